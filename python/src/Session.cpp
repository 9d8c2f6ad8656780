// Context: made from a configuration file or a recording, a context manager,
// and the update loop with the interpreter lock released.
#include <pybind11/stl.h>

#include <unistd.h>

#include <exception>
#include <optional>
#include <string>

#include "Binding.hpp"
#include "Orvo/OpenNI/Recording.hpp"

namespace Orvo::OpenNI::Python {

Session::Session(std::shared_ptr<Context> context) : context(std::move(context)), process(getpid()) {}

Session::~Session() {
    if (IsForeign()) {
        // A fork's child: the framework's threads are in the parent, and its
        // shutdown would wait for them. The process's end frees the memory.
        static_cast<void>(new std::shared_ptr<Context>(std::move(context)));
        return;
    }
    // Disposal waits for an update running on another thread, whose
    // subscribers may need the interpreter lock.
    WithoutInterpreterLock([this] { context->Dispose(); });
}

bool Session::IsForeign() const {
    return getpid() != process;
}

void Session::CheckProcess() const {
    if (IsForeign()) {
        throw std::runtime_error("Context belongs to process " + std::to_string(process) +
                                 ": this process was forked from it and cannot use it (make a new process with "
                                 "subprocess or multiprocessing's spawn for a context of its own)");
    }
}

void Session::Dispose() {
    if (IsForeign()) {
        abandoned = true;
    } else {
        context->Dispose();
    }
}

bool Session::IsDisposed() const {
    return abandoned || context->IsDisposed();
}

std::string PathArgument(const py::object& path) {
    // os.fsencode takes str, bytes and path-like objects, and keeps every
    // character (a NUL included) for the library to refuse.
    return py::bytes(py::module_::import("os").attr("fsencode")(path));
}

namespace {

std::shared_ptr<Session> MakeSession(const py::object& configuration) {
    std::optional<std::string> path;
    if (!configuration.is_none()) {
        path = PathArgument(configuration);
    }
    std::shared_ptr<Context> context;
    {
        Released released;
        context = path ? Context::Create(*path) : Context::Create();
    }
    return Session::Make(std::move(context));
}

std::shared_ptr<Session> OpenRecordingSession(const py::object& recording) {
    std::string path = PathArgument(recording);
    std::shared_ptr<Context> context;
    {
        Released released;
        context = OpenRecording(path);
    }
    return Session::Make(std::move(context));
}

/// Disposes the session under its lock; in a forked child it only marks it
/// disposed, without the lock (which a thread of the parent may have held at
/// the fork).
void Dispose(Session& session) {
    if (session.IsForeign()) {
        session.Dispose();
    }
    Disposing(session, [&] { session.Dispose(); });
}

}  // namespace

void WaitAndUpdateAll(Session& session) {
    try {
        Locked(session, [&] { session.context->WaitAndUpdateAll(); });
    } catch (...) {
        // A signal that arrived during the wait comes first (Ctrl-C ends a
        // loop whose waits fail), then the failure.
        CheckSignals();
        throw;
    }
    CheckSignals();
}

void BindSession(py::module_& module) {
    py::class_<Session, std::shared_ptr<Session>>(module, "Context", R"doc(
An OpenNI context: the nodes made from a configuration file or a recording,
their generation and the update step.

Use it as a context manager: leaving the ``with`` block disposes it, also on
an exception or Ctrl-C. Nodes, frames and callbacks made from a context keep
no pointer into it that could outlive it: after disposal every operation
raises OpenNIError, and arrays already read stay valid.

Threads: every call is serialised per context (an update, a frame read and
disposal never run at the same time). The interpreter lock is released while
the library waits or updates, so other Python threads run meanwhile.
)doc")
        .def(py::init(&MakeSession), py::arg("configuration") = py::none(), R"doc(
A context built from a framework XML configuration file, or a plain context
without nodes when ``configuration`` is None.

Raises OpenNIError with the framework's status for a missing (0x00020004) or
unreadable file (0x00010014) or a node that no module can create, ValueError
for a path with a NUL character.
)doc")
        .def_static("open_recording", &OpenRecordingSession, py::arg("recording"), R"doc(
A context playing back the .oni recording ``recording``: a player and one node
per recorded node, generating at once.

Raises OpenNIError naming the file when it is missing, not a recording or
damaged, ValueError for an empty name or one with a NUL character.
)doc")
        .def(
            "start", [](Session& self) { Locked(self, [&] { Context::Check(self.context->Start()); }); },
            "Starts generation on all nodes; raises OpenNIError with the framework's status on failure.")
        .def(
            "stop", [](Session& self) { Locked(self, [&] { Context::Check(self.context->Stop()); }); },
            "Stops generation on all nodes; raises OpenNIError with the framework's status on failure.")
        .def("wait_and_update_all", &WaitAndUpdateAll, R"doc(
Waits for new data on all nodes and updates them, with the interpreter lock
released. A signal that arrives meanwhile is raised when the wait returns
(KeyboardInterrupt for Ctrl-C). Raises WaitTimeoutError when no data came in
time, EndOfFileError at the end of a recording played without repeat,
OpenNIError for other failures and once the context is disposed.
)doc")
        .def(
            "dispose", [](Session& self) { Dispose(self); }, R"doc(
Shuts the context down (stopping generation first); a second call does nothing.
In a process forked from the one that made the context it only marks the
context disposed: the framework's shutdown belongs to the parent.
)doc")
        .def_property_readonly(
            "is_disposed", [](Session& self) { return self.IsDisposed(); },
            "True once dispose() was called or the ``with`` block was left.")
        .def(
            "__enter__", [](std::shared_ptr<Session> self) { return self; }, "Returns the context itself.")
        .def(
            "__exit__",
            [](Session& self, const py::args&) {
                Dispose(self);
                return false;
            },
            "Disposes the context; the exception, if any, goes on.");

    module.def("open_recording", &OpenRecordingSession, py::arg("recording"),
               "The same as Context.open_recording: a context playing back the recording.");
}

}  // namespace Orvo::OpenNI::Python
