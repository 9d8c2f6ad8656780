// Recording to .oni files and playing them back: the recorder (a context
// manager), the player with its seeks, speed, repeat and end-of-file event,
// and a loop over a recording's frames that ends at its end.
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "Binding.hpp"
#include "Orvo/OpenNI/Recording.hpp"

namespace Orvo::OpenNI::Python {

namespace {

using BoundPlayer = Bound<Player>;
using BoundRecorder = Bound<Recorder>;

/// Calls `call` with the player and the node that `node` names: a recorded
/// node's name (str) or a node object of the context.
template <typename Call>
decltype(auto) WithNode(BoundPlayer& self, const py::object& node, Call&& call) {
    // A str is checked first and names a recorded node; the name is copied into a std::string
    // here, outside Locked, and passed on as a string_view that stays valid for the whole call.
    if (py::isinstance<py::str>(node)) {
        std::string name = node.cast<std::string>();
        return Locked(*self.session, [&] { return call(*self.node, std::string_view(name)); });
    }
    // Any other object must be a DepthGenerator or ImageGenerator: GeneratorOf raises TypeError
    // otherwise, before the session's lock is taken. decltype(auto) passes on whatever `call`
    // returns, which is nothing for the seeks.
    const Generator& generator = GeneratorOf(node);
    return Locked(*self.session, [&] { return call(*self.node, generator); });
}

/// What `for ... in player.frames()` iterates: each step one update of the
/// context; the end of the recording ends the loop.
struct PlayerFrames {
    // Holding the player by shared_ptr keeps it, and through it its session, alive as long as the
    // iterator, even when the loop holds the only reference.
    std::shared_ptr<BoundPlayer> player;
    py::object node;  // None, or the node whose frame each step gives

    // Each step runs one WaitAndUpdateAll on the player's session. A runtime_error from it ends
    // the loop only when the player then reports end of file; any other failure is rethrown
    // unchanged. Because frames() turned repeat off, reaching the end makes the update fail with
    // IsEndOfFile set, and this catch turns that into StopIteration.
    py::object Next() {
        try {
            WaitAndUpdateAll(*player->session);
        } catch (const std::runtime_error&) {
            if (Locked(*player->session, [&] { return player->node->IsEndOfFile(); })) {
                throw py::stop_iteration();
            }
            throw;
        }
        // With no node, the step yields the player's current timestamp, in microseconds, as a
        // Python int.
        if (node.is_none()) {
            return py::int_(Locked(*player->session, [&] { return player->node->CurrentTimestamp(); }));
        }
        // Otherwise the node's own frame() is called by attribute, so any object with a frame()
        // method works, and it is called after this step's update.
        return node.attr("frame")();
    }
};

}  // namespace

// The enums are registered first so that their values can serve as the default arguments of
// add_node and of the seeks below.
void BindRecording(py::module_& module) {
    py::enum_<Codec>(module, "Codec", "How a recorder compresses a node's frames.")
        .value("DEFAULT", Codec::Default, "lossless 16-bit Z for depth, the framework's choice for other nodes")
        .value("UNCOMPRESSED", Codec::Uncompressed, "frames as they are, for any node")
        .value("DEPTH16Z", Codec::Depth16Z, "lossless 16-bit depth compression, depth nodes only")
        .value("JPEG", Codec::Jpeg, "lossy JPEG, image nodes only");

    py::enum_<NodeType>(module, "NodeType", "The framework's node types, as far as a recording holds them.")
        .value("INVALID", NodeType::Invalid)
        .value("DEVICE", NodeType::Device)
        .value("DEPTH", NodeType::Depth)
        .value("IMAGE", NodeType::Image)
        .value("AUDIO", NodeType::Audio)
        .value("IR", NodeType::IR)
        .value("USER", NodeType::User)
        .value("RECORDER", NodeType::Recorder)
        .value("PLAYER", NodeType::Player)
        .value("GESTURE", NodeType::Gesture)
        .value("SCENE", NodeType::Scene)
        .value("HANDS", NodeType::Hands)
        .value("CODEC", NodeType::Codec);

    py::enum_<SeekOrigin>(module, "SeekOrigin", "Where a seek counts from.")
        .value("SET", SeekOrigin::Set, "from the start: frame 1, the first recorded timestamp")
        .value("CURRENT", SeekOrigin::Current, "from the current frame or timestamp")
        .value("END", SeekOrigin::End, "from the last frame, the last recorded timestamp");

    // Recorder uses the default unique_ptr holder: nothing keeps a reference to it beyond its
    // Python object, unlike Player.
    py::class_<BoundRecorder>(module, "Recorder", R"doc(
Records depth and image nodes of a context to a .oni file.

Every wait_and_update_all records the new frame of each added node; record()
writes the current frames not written yet (right after adding nodes). The
file is complete once the recorder is disposed: use it as a context manager,
or call dispose(); disposing the context completes it too.
)doc")
        .def(py::init([](const std::shared_ptr<Session>& context, const py::object& file) {
                 // PathArgument converts str, bytes or a path-like object to a string before the
                 // lock is taken, so a name it refuses raises without touching the context.
                 std::string path = PathArgument(file);
                 // The Recorder is made inside Locked on the session's context and bound to that
                 // same session, which the recorder's other methods lock.
                 return std::make_unique<BoundRecorder>(
                     context, Locked(*context, [&] { return Recorder(context->context, path); }));
             }),
             py::arg("context").none(false), py::arg("file"), R"doc(
A recorder writing to ``file`` (str, bytes or path-like), created or emptied
now. ValueError for a name that is empty, holds a NUL or does not end in
.oni; OpenNIError naming the file when it cannot be written.
)doc")
        .def(
            "add_node",
            [](BoundRecorder& self, const py::object& node, Codec codec) {
                // GeneratorOf runs before the lock, so a node of the wrong type raises TypeError
                // without locking; the library then checks the context and the codec.
                const Generator& generator = GeneratorOf(node);
                Locked(*self.session, [&] { self.node->AddNodeToRecording(generator, codec); });
            },
            py::arg("node"), py::arg("codec") = Codec::Default, R"doc(
Records ``node`` (a DepthGenerator or ImageGenerator of the same context) with
``codec``. ValueError for a node already added, of another context, or a
codec that does not fit it (JPEG for images, DEPTH16Z for depth).
)doc")
        .def(
            "remove_node",
            [](BoundRecorder& self, const py::object& node) {
                const Generator& generator = GeneratorOf(node);
                Locked(*self.session, [&] { self.node->RemoveNodeFromRecording(generator); });
            },
            py::arg("node"), "Stops recording ``node``; ValueError when it is not added.")
        .def(
            "record", [](BoundRecorder& self) { Locked(*self.session, [&] { self.node->Record(); }); },
            "Writes the current frame of every added node not written yet.")
        .def_property_readonly(
            "file_name", [](BoundRecorder& self) { return self.node->FileName(); }, "The file, as given.")
        .def_property_readonly(
            "is_disposed", [](BoundRecorder& self) { return self.node->IsDisposed(); },
            "True once dispose() was called (or the ``with`` block left).")
        .def(
            "dispose", [](BoundRecorder& self) { Disposing(*self.session, [&] { self.node->Dispose(); }); },
            "Completes and closes the file; a second call does nothing (nor does a call in a forked child).")
        .def(
            "__enter__", [](BoundRecorder& self) -> BoundRecorder& { return self; }, py::return_value_policy::reference,
            "Returns the recorder itself.")
        .def(
            "__exit__",
            [](BoundRecorder& self, const py::args&) {
                // __exit__ disposes through Disposing, as dispose() does, and returns False so
                // that Python re-raises any exception from the with block.
                Disposing(*self.session, [&] { self.node->Dispose(); });
                return false;
            },
            "Disposes the recorder, completing the file; the exception, if any, goes on.");

    // __iter__ returns the same object by reference, so iter(it) is it and a loop continues from
    // where the iterator stands.
    py::class_<PlayerFrames>(module, "PlayerFrames", "An iterator over the updates of a recording, to its end.")
        .def(
            "__iter__", [](PlayerFrames& self) -> PlayerFrames& { return self; }, py::return_value_policy::reference)
        .def("__next__", &PlayerFrames::Next);

    // Player is held by shared_ptr because frames() and on_end_of_file keep the player alive
    // through copies of that pointer.
    py::class_<BoundPlayer, std::shared_ptr<BoundPlayer>>(module, "Player", R"doc(
The player of a context opened from a recording (open_recording).

Nodes are named by their recorded name (str) or given as node objects of the
context. Frames count from 1 to number_of_frames(node); timestamps are the
recorded ones, in microseconds. With playback_speed 0 (as fast as possible)
each update delivers the next frame; with repeat off the update after the
last frame raises EndOfFileError and calls the on_end_of_file callables.
After a seek the next update delivers the frame sought.

for frame in player.frames(depth): ... plays the rest of the recording once,
one update per step, and ends at its end.
)doc")
        .def(py::init([](const std::shared_ptr<Session>& context) {
                 // MakeShared is used here instead of MakeBound's unique_ptr, to match the
                 // shared_ptr holder declared above.
                 return MakeShared<Player>(context, [](const auto& c) { return Player(c); });
             }),
             py::arg("context").none(false), "The player of ``context``; OpenNIError when it holds none.")
        .def_static(
            "find",
            [](const std::shared_ptr<Session>& context) {
                return MakeShared<Player>(context, [](const auto& c) { return Player::Find(c); });
            },
            py::arg("context").none(false), "The same as the constructor.")
        .def_property_readonly(
            "file_name", [](BoundPlayer& self) { return Locked(*self.session, [&] { return self.node->FileName(); }); },
            "The recording's file, as given to open_recording.")
        .def(
            "nodes",
            [](BoundPlayer& self) {
                // Nodes() is copied out under the session's lock; the list of (name, NodeType)
                // tuples is built afterwards, with only the interpreter lock held.
                py::list nodes;
                for (const PlayedNode& node : Locked(*self.session, [&] { return self.node->Nodes(); })) {
                    nodes.append(py::make_tuple(node.Name, node.Type));
                }
                return nodes;
            },
            "The recorded nodes as (name, NodeType) pairs, in the framework's order.")
        .def(
            "number_of_frames",
            [](BoundPlayer& self, const py::object& node) {
                // The generic lambda serves both overloads, a string_view name or a Generator,
                // whichever one WithNode passes.
                return WithNode(self, node, [](Player& p, const auto& n) { return p.NumberOfFrames(n); });
            },
            py::arg("node"), "The frames recorded for ``node``; ValueError for a node the recording lacks.")
        .def(
            "current_frame",
            [](BoundPlayer& self, const py::object& node) {
                return WithNode(self, node, [](Player& p, const auto& n) { return p.CurrentFrame(n); });
            },
            py::arg("node"),
            "The frame of ``node`` that the last update delivered (or the next delivers after a seek); 0 before the "
            "first.")
        .def_property_readonly(
            "current_timestamp",
            [](BoundPlayer& self) { return Locked(*self.session, [&] { return self.node->CurrentTimestamp(); }); },
            "The timestamp of the frame last read from the recording, in microseconds.")
        .def(
            "seek_to_frame",
            [](BoundPlayer& self, const py::object& node, std::int32_t offset, SeekOrigin origin) {
                // The lambda captures offset and origin by reference; the seek runs inside
                // WithNode's Locked and returns nothing.
                WithNode(self, node, [&](Player& p, const auto& n) { p.SeekToFrame(n, offset, origin); });
            },
            py::arg("node"), py::arg("frame"), py::arg("origin") = SeekOrigin::Set, R"doc(
Seeks ``node`` to a frame: from SET ``frame`` is the frame number, from
CURRENT it is added to the current frame, from END to the last (END with 0 is
the last frame). Clamped to the recording. The other nodes go to their frame
recorded at or before that frame's time.
)doc")
        .def(
            "seek_to_timestamp",
            [](BoundPlayer& self, std::int64_t offset, SeekOrigin origin) {
                Locked(*self.session, [&] { self.node->SeekToTimestamp(offset, origin); });
            },
            py::arg("offset"), py::arg("origin") = SeekOrigin::Set, R"doc(
Seeks every node to ``offset`` microseconds after the first recorded
timestamp (SET), the current one (CURRENT) or the last (END): each node's last
frame recorded at or before that time.
)doc")
        .def_property(
            "playback_speed",
            [](BoundPlayer& self) { return Locked(*self.session, [&] { return self.node->PlaybackSpeed(); }); },
            [](BoundPlayer& self, double speed) { Locked(*self.session, [&] { self.node->SetPlaybackSpeed(speed); }); },
            "The pace as a factor of the recorded one: 1 real time, 0 as fast as possible; ValueError below 0.")
        .def_property(
            "repeat", [](BoundPlayer& self) { return Locked(*self.session, [&] { return self.node->Repeat(); }); },
            [](BoundPlayer& self, bool repeat) { Locked(*self.session, [&] { self.node->SetRepeat(repeat); }); },
            "Whether playback starts again after the last frame (the framework's default: True).")
        .def_property_readonly(
            "is_end_of_file",
            [](BoundPlayer& self) { return Locked(*self.session, [&] { return self.node->IsEndOfFile(); }); },
            "True once an update found the end with repeat off, until the next seek.")
        .def(
            "on_end_of_file",
            [](const std::shared_ptr<BoundPlayer>& self, py::function function) {
                // CheckProcess runs before anything is created, so if it raises, no Callable is
                // left behind.
                self->session->CheckProcess();
                // The Callable's constructor enters it in the module's live set, so the exit
                // handler can drop the Python function; the handler owns it through a copy of this
                // shared_ptr, so the function lives as long as the library keeps the handler.
                auto callable = std::make_shared<Callable>(std::move(function));
                EventToken token;
                {
                    // The interpreter lock is given up while the handler is added; Released's
                    // destructor takes it back only when MayEnter allows, and otherwise parks the
                    // thread.
                    Released released;
                    token = self->node->add_EndOfFileReached([callable] { (*callable)("EndOfFileReached"); });
                }
                // The Subscription holds the session and a removal function that captures the
                // player's shared_ptr and the token, so the player outlives every subscription
                // made on it.
                return std::make_unique<Subscription>(self->session,
                                                      [self, token] { self->node->remove_EndOfFileReached(token); });
            },
            py::arg("callback"), R"doc(
Calls ``callback()`` when an update finds the end of the recording (once, with
repeat off) or passes it (each time, with repeat on), inside the update on the
updating thread. Returns a Subscription.
)doc")
        .def(
            "frames",
            [](const std::shared_ptr<BoundPlayer>& self, const py::object& node) {
                // Repeat is turned off under the lock before the iterator exists, so the end of
                // the recording raises instead of restarting; it stays off after the loop.
                Locked(*self->session, [&] { self->node->SetRepeat(false); });
                // The iterator keeps `node` as given, None included, and calls nothing on it until
                // the first step.
                return PlayerFrames{self, node};
            },
            py::arg("node") = py::none(), R"doc(
An iterator that plays the rest of the recording once: it turns repeat off,
and each step updates the context and gives ``node.frame()`` (or, without a
node, the current timestamp). It ends at the end of the recording; other
failures raise as wait_and_update_all does.
)doc");
}

}  // namespace Orvo::OpenNI::Python
