// The module and the interpreter's life: the interpreter lock given up and
// taken back, what the module keeps for the interpreter's exit (the live
// sessions and callables), and a fork's child.
//
// At exit the interpreter first waits for its non-daemon threads, then runs
// the atexit handlers, then finalises: from then on a daemon thread that asks
// for the interpreter lock is unwound by the interpreter, which aborts the
// process when the unwinding passes a destructor or a noexcept frame (as in
// every release of the lock around a library call, and in the framework's
// update running a subscriber). So the module's atexit handler disposes the
// live contexts while their subscribers can still run, and closes the gate:
// after it, threads other than the exiting one never ask for the lock through
// this module; they stop where they are and the process ends under them. It
// also drops every Python function the library still holds, so that nothing
// of Python's is released after the interpreter is gone (a player's
// subscribers live with its context's state until the process ends).
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Binding.hpp"

namespace Orvo::OpenNI::Python {

namespace {

/// Who may take the interpreter lock through the module. `returning` counts
/// the threads admitted and not yet holding it: the exit handler waits for
/// them, so that none is still asking when the interpreter finalises.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    std::thread::id exiting;
    int returning = 0;
};
Gate& TheGate() {
    static auto* gate = new Gate;  // never destroyed: threads may use it while the process ends
    return *gate;
}

/// What the exit handler disposes and drops.
struct Live {
    std::mutex mutex;
    std::vector<std::weak_ptr<Session>> sessions;
    std::set<Callable*> callables;
};
Live& TheLive() {
    static auto* live = new Live;
    return *live;
}

thread_local int subscribersRunning = 0;

/// Where a thread that may not enter the interpreter any more stays.
[[noreturn]] void Park() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

void AtExit() {
    Gate& gate = TheGate();
    Live& live = TheLive();
    PyThreadState* state = PyEval_SaveThread();  // this thread is the exiting one: not through the gate
    {
        std::lock_guard<std::mutex> held(gate.mutex);
        gate.closed = true;
        gate.exiting = std::this_thread::get_id();
    }
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> held(live.mutex);
        for (const std::weak_ptr<Session>& weak : live.sessions) {
            if (std::shared_ptr<Session> session = weak.lock()) {
                sessions.push_back(std::move(session));
            }
        }
    }
    // Waits for the updates under way, whose subscribers run meanwhile.
    for (const std::shared_ptr<Session>& session : sessions) {
        if (!session->IsForeign()) {
            std::lock_guard<std::recursive_mutex> guard(session->lock);
            session->Dispose();
        }
    }
    {
        std::unique_lock<std::mutex> held(gate.mutex);
        gate.changed.wait(held, [&] { return gate.returning == 0; });
    }
    PyEval_RestoreThread(state);
    sessions.clear();  // with the interpreter lock: the last owners may be here
    std::vector<py::object> functions;
    {
        std::lock_guard<std::mutex> held(live.mutex);
        for (Callable* callable : live.callables) {
            functions.push_back(callable->Drop());
        }
    }
    functions.clear();  // a function's finaliser may subscribe again: not under the mutex
}

// A fork copies the mutexes as they are; taken around it, they are free in
// the child (whose other threads are gone).
void BeforeFork() {
    TheGate().mutex.lock();
    TheLive().mutex.lock();
}
void AfterForkInParent() {
    TheLive().mutex.unlock();
    TheGate().mutex.unlock();
}
void AfterForkInChild() {
    TheGate().returning = 0;
    AfterForkInParent();
}

}  // namespace

bool MayEnter() {
    Gate& gate = TheGate();
    std::lock_guard<std::mutex> held(gate.mutex);
    if (gate.closed && std::this_thread::get_id() != gate.exiting) {
        return false;
    }
    ++gate.returning;
    return true;
}

void Entered() {
    Gate& gate = TheGate();
    std::lock_guard<std::mutex> held(gate.mutex);
    if (--gate.returning == 0) {
        gate.changed.notify_all();
    }
}

Released::Released() : state(PyEval_SaveThread()) {}

Released::~Released() {
    if (!MayEnter()) {
        Park();
    }
    PyEval_RestoreThread(state);
    Entered();
}

std::shared_ptr<Session> Session::Make(std::shared_ptr<Context> context) {
    auto session = std::make_shared<Session>(std::move(context));
    Live& live = TheLive();
    std::lock_guard<std::mutex> held(live.mutex);
    std::erase_if(live.sessions, [](const std::weak_ptr<Session>& weak) { return weak.expired(); });
    live.sessions.push_back(session);
    return session;
}

Callable::Callable(py::function function) : function(std::move(function)) {
    Live& live = TheLive();
    std::lock_guard<std::mutex> held(live.mutex);
    live.callables.insert(this);
}

Callable::~Callable() {
    {
        Live& live = TheLive();
        std::lock_guard<std::mutex> held(live.mutex);
        live.callables.erase(this);
    }
    if (!function) {
        return;
    }
    if (Py_IsInitialized() == 0) {
        static_cast<void>(function.release());  // finalising: the interpreter frees what it frees
        return;
    }
    if (PyGILState_Check() != 0) {
        function = py::object();
        return;
    }
    if (!MayEnter()) {
        static_cast<void>(function.release());
        return;
    }
    py::gil_scoped_acquire held;
    Entered();
    function = py::object();
}

Callable::Running::Running() {
    ++subscribersRunning;
}
Callable::Running::~Running() {
    --subscribersRunning;
}

bool InsideSubscriber() {
    return subscribersRunning > 0;
}

void BindInterpreter(py::module_& module) {
    py::module_::import("atexit").attr("register")(py::cpp_function(&AtExit));
    static std::once_flag registered;
    std::call_once(registered, [] {
        if (pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild) != 0) {
            throw std::runtime_error("orvo_openni: cannot register the module's fork handlers");
        }
    });
    static_cast<void>(module);
}

}  // namespace Orvo::OpenNI::Python
