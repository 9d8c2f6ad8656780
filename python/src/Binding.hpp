// What the parts of the Python module share: the session of one context, the
// rule for calling into the library, and the functions that bind each part.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Orvo/OpenNI/Context.hpp"
#include "Orvo/OpenNI/Frames.hpp"
#include "Orvo/OpenNI/Nodes.hpp"

namespace Orvo::OpenNI::Python {

namespace py = pybind11;

/// The interpreter lock given up around library calls, and taken back. Every
/// release of the lock by this module goes through it, for the interpreter's
/// exit: once the module's exit handler has run (see Interpreter.cpp), a
/// thread other than the exiting one never takes the lock back through here
/// and stops where it is instead (the process ends under it). The
/// interpreter ends such a thread inside its lock request by unwinding it,
/// which aborts the process when it passes a destructor or a noexcept frame.
class Released {
public:
    Released();
    ~Released();
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

private:
    PyThreadState* state;
};

/// Whether the interpreter may be entered from this thread: false once it is
/// exiting, except on the exiting thread. On true, call Entered() once the
/// interpreter lock is held.
bool MayEnter();
void Entered();

/// One context as Python sees it. Every Python object made from the context
/// (nodes, their readers) holds the session, so the context lives while any of
/// them does.
///
/// `lock` serialises everything Python does with the context: updates, frame
/// reads, node calls and disposal. The library allows views of a node to be
/// made only while no other thread updates the context, and never during
/// Dispose(); with the interpreter lock released around updates, two Python
/// threads could otherwise do both. It is recursive because the user-event
/// subscribers run inside the update, on the updating thread, and may read
/// frames there.
///
/// The module keeps the live sessions: its exit handler disposes them while
/// the interpreter can still run the subscribers. A session belongs to the
/// process that made it: in a child forked from that process the framework's
/// threads are gone, so every use raises and nothing reaches the framework
/// (disposal marks it disposed and leaves the framework as it is).
struct Session {
    /// A session of `context`, known to the exit handler.
    static std::shared_ptr<Session> Make(std::shared_ptr<Context> context);
    explicit Session(std::shared_ptr<Context> context);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// Throws std::runtime_error (OpenNIError) in a process forked from the
    /// one that made the session.
    void CheckProcess() const;
    [[nodiscard]] bool IsForeign() const;
    /// Disposes the context; in a forked child only marks the session disposed.
    void Dispose();
    [[nodiscard]] bool IsDisposed() const;

    std::shared_ptr<Context> context;
    std::recursive_mutex lock;

private:
    int process;                         // the pid of the process that made it
    std::atomic<bool> abandoned{false};  // disposed in a forked child
};

/// Runs `release` with the interpreter lock released when this thread holds
/// it: for destructors, which Python may run with or without it, and which
/// wait for an update whose subscribers need it. During and after the
/// interpreter's finalisation it runs as it is called.
template <typename Release>
void WithoutInterpreterLock(Release&& release) {
    if (Py_IsInitialized() != 0 && PyGILState_Check() != 0) {
        Released released;
        release();
    } else {
        release();
    }
}

/// Runs `call` on the library with the interpreter lock released and the
/// session's lock held, and returns what it returns. Every call into the
/// library goes through here: a call that waits for an update on another
/// thread must not hold the interpreter lock, which that update's subscribers
/// need. Call it with the interpreter lock held.
template <typename Call>
decltype(auto) Locked(Session& session, Call&& call) {
    session.CheckProcess();
    Released released;
    std::lock_guard<std::recursive_mutex> guard(session.lock);
    return std::forward<Call>(call)();
}

/// Runs `dispose` as Locked does, except in a process forked from the
/// session's, where it does nothing: disposing (a recorder, a user node, a
/// subscription) is the parent's there, and a child that leaves its `with`
/// blocks on the way out must not fail.
template <typename Dispose>
void Disposing(Session& session, Dispose&& dispose) {
    if (!session.IsForeign()) {
        Locked(session, std::forward<Dispose>(dispose));
    }
}

/// A node object of the library and the session of its context. The node is
/// destroyed with the interpreter lock released, as the session is, and
/// under the session's lock; in a forked child it is left as it is, as the
/// session's context is.
template <typename NodeType>
struct Bound {
    Bound(std::shared_ptr<Session> session, NodeType node)
        : session(std::move(session)), node(std::make_unique<NodeType>(std::move(node))) {}
    ~Bound() {
        if (session->IsForeign()) {
            static_cast<void>(node.release());  // the framework's state of another process
            return;
        }
        // Under the session's lock: destroying a recorder completes its file,
        // which must not run during an update on another thread.
        WithoutInterpreterLock([this] {
            std::lock_guard<std::recursive_mutex> guard(session->lock);
            node.reset();
        });
    }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;

    std::shared_ptr<Session> session;
    std::unique_ptr<NodeType> node;
};

/// A Python callable held by a library subscriber, which the library may
/// copy and drop on any thread: references change only under the
/// interpreter lock. The module keeps the live ones: its exit handler drops
/// their functions, so that a subscriber the library still holds when the
/// process ends (a player's, kept with its context's state) neither calls
/// nor releases anything of an interpreter that is gone.
class Callable {
public:
    explicit Callable(py::function function);
    ~Callable();
    Callable(const Callable&) = delete;
    Callable& operator=(const Callable&) = delete;

    /// Calls the function with the interpreter lock; an exception it raises is
    /// reported through sys.unraisablehook, as Python does for callbacks it
    /// cannot hand an exception back from, and never reaches the framework.
    /// Once the interpreter is exiting, or its function is dropped, it does
    /// nothing.
    template <typename... Args>
    void operator()(const char* event, Args... args) const {
        if (!MayEnter()) {
            return;
        }
        py::gil_scoped_acquire held;
        Entered();
        if (!function) {
            return;
        }
        const Running running;
        try {
            function(args...);
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable(event);
        }
    }

    /// Takes the function away (with the interpreter lock held).
    py::object Drop() { return std::move(function); }

private:
    /// Marks this thread as running a subscriber (InsideSubscriber).
    struct Running {
        Running();
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
    };

    py::object function;
};

/// Whether this thread runs one of the module's subscribers now.
bool InsideSubscriber();

/// One subscriber of a library event, as Python holds it: `remove` takes the
/// subscriber off (it holds the node's Bound, so the node lives while the
/// subscription does). Bound as orvo_openni.Subscription.
class Subscription {
public:
    Subscription(std::shared_ptr<Session> session, std::function<void()> remove)
        : session(std::move(session)), remove(std::make_shared<const std::function<void()>>(std::move(remove))) {}

    /// Runs `remove` once, with the interpreter lock released: it waits for
    /// the subscriber running on another thread, which needs the lock (inside
    /// the subscriber itself it does not wait). A second thread unsubscribing
    /// meanwhile waits for the first to finish, unless it runs a subscriber
    /// itself (the first may be waiting for that run). Nothing in a process
    /// forked from the session's.
    void Unsubscribe();

private:
    enum class State { Subscribed, Removing, Removed };

    std::shared_ptr<Session> session;
    std::mutex guard;  // over state and remove; never held while taking the interpreter lock
    std::condition_variable removed;
    State state = State::Subscribed;
    std::shared_ptr<const std::function<void()>> remove;
};

/// Waits for new data on all nodes and updates them, with the interpreter
/// lock released; a signal that arrived meanwhile is raised first.
void WaitAndUpdateAll(Session& session);

/// A node made with `make(context)` under the session's lock, bound to the
/// session and shared (for the classes whose subscriptions hold their node).
template <typename NodeType, typename Make>
std::shared_ptr<Bound<NodeType>> MakeShared(const std::shared_ptr<Session>& session, Make&& make) {
    return std::make_shared<Bound<NodeType>>(session, Locked(*session, [&] { return make(session->context); }));
}

/// The generator of a Python node object: a DepthGenerator or an
/// ImageGenerator. TypeError for anything else.
const Generator& GeneratorOf(const py::handle& node);

/// A file name from Python (str, bytes or os.PathLike) as the library takes it:
/// the file system's bytes, unchanged. TypeError for anything else.
std::string PathArgument(const py::object& path);

/// Raises the Python exception of a signal that arrived (KeyboardInterrupt
/// for SIGINT) as pybind11's error_already_set.
void CheckSignals();

/// The frame as a numpy array of the matching orvo_openni frame class, which
/// owns the copy: depth (H, W) uint16, labels (H, W) uint16, an image (H, W, 3)
/// uint8 for RGB24 (see ImageArray for the other formats).
py::object DepthArray(FrameCopy<DepthFrame>&& frame);
py::object LabelArray(FrameCopy<LabelFrame>&& frame);
py::object ImageArray(FrameCopy<ImageFrame>&& frame);

void BindInterpreter(py::module_& module);
void BindErrors(py::module_& module);
void BindSession(py::module_& module);
void BindFrames(py::module_& module);
void BindNodes(py::module_& module);
void BindUsers(py::module_& module);
void BindEvents(py::module_& module);
void BindRecording(py::module_& module);
void BindPointCloud(py::module_& module);

}  // namespace Orvo::OpenNI::Python
