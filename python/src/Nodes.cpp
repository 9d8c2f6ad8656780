// The depth, image and scene nodes: finding and creating them, their modes,
// and their frames as numpy arrays.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <utility>

#include "Binding.hpp"
#include "Orvo/OpenNI/Nodes.hpp"

namespace Orvo::OpenNI::Python {

namespace {

/// Makes a node with `make(context)` under the session's lock.
template <typename NodeType, typename Make>
std::unique_ptr<Bound<NodeType>> MakeBound(const std::shared_ptr<Session>& session, Make&& make) {
    // The node is made inside Locked on the session's context and then wrapped together with that
    // session, so the Bound object keeps the session it belongs to; `make` decides whether a new
    // node is created or an existing one found, and if it fails nothing is bound.
    return std::make_unique<Bound<NodeType>>(session, Locked(*session, [&] { return make(session->context); }));
}

/// The generator calls every generator node has.
template <typename NodeType, typename Class>
void BindGenerator(Class& generator) {
    // The members are chained on the class object the caller already built, so DepthGenerator and
    // ImageGenerator get the same members without any shared Python base class.
    generator
        .def(
            "wait",
            [](Bound<NodeType>& self) {
                // The wait runs inside Locked and hands back its Status instead of raising, so the
                // two checks below run only after the session's lock is left.
                Status status = Locked(*self.session, [&] { return self.node->Wait(); });
                // CheckSignals comes before the status check, so whatever it raises takes
                // precedence over a failed wait.
                CheckSignals();
                Context::Check(status);
            },
            "Waits until this node has new data and updates all nodes; raises as Context.wait_and_update_all.")
        .def_property(
            "map_output_mode",
            [](Bound<NodeType>& self) { return Locked(*self.session, [&] { return self.node->MapOutputMode(); }); },
            [](Bound<NodeType>& self, const MapOutputMode& mode) {
                // The setter takes a MapOutputMode; pybind11 refuses a Python object of another
                // type with TypeError before the lock is taken.
                Locked(*self.session, [&] { self.node->SetMapOutputMode(mode); });
            },
            "The resolution and frame rate; setting raises OpenNIError when the framework refuses.")
        .def_property_readonly(
            "supported_map_output_modes",
            [](Bound<NodeType>& self) {
                // The list of modes is copied out under the lock, and pybind11/stl.h converts it
                // to a Python list only after the outer lambda returns.
                return Locked(*self.session, [&] { return self.node->SupportedMapOutputModes(); });
            },
            "The output modes the node can be set to, in the framework's order.")
        .def(
            "set_view_point",
            [](Bound<NodeType>& self, const py::object& other) {
                // None maps to a null generator, which the library takes as resetting the node's
                // own viewpoint; any other object goes through GeneratorOf, so a wrong type raises
                // TypeError before the session's lock is taken.
                const Generator* generator = other.is_none() ? nullptr : &GeneratorOf(other);
                Locked(*self.session, [&] { self.node->SetViewPoint(generator); });
            },
            py::arg("other"), R"doc(
Takes the viewpoint of ``other`` (a DepthGenerator or ImageGenerator): for a
depth node, its pixels then line up with the image's. None resets the node's
own viewpoint. OpenNIError when the framework refuses.
)doc");
}

}  // namespace

// Returns the library node inside a bound depth or image node. The reference points into the
// Python object, so it stays valid only while `node` is alive, which callers ensure for the length
// of their call. A SceneAnalyzer, None or any other object raises TypeError.
const Generator& GeneratorOf(const py::handle& node) {
    if (py::isinstance<Bound<DepthGenerator>>(node)) {
        return *node.cast<Bound<DepthGenerator>&>().node;
    }
    if (py::isinstance<Bound<ImageGenerator>>(node)) {
        return *node.cast<Bound<ImageGenerator>&>().node;
    }
    throw py::type_error("expected a DepthGenerator or an ImageGenerator");
}

// Each node class holds a Bound, which pairs the library node with the Session it was made in;
// every method below reaches the node through that session's Locked.
void BindNodes(py::module_& module) {
    py::class_<MapOutputMode>(module, "MapOutputMode", "A resolution and frame rate.")
        .def(py::init([](std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
                 return MapOutputMode{width, height, fps};
             }),
             py::arg("width") = 0, py::arg("height") = 0, py::arg("frames_per_second") = 0)
        .def_readwrite("width", &MapOutputMode::Width, "pixels per row")
        .def_readwrite("height", &MapOutputMode::Height, "rows")
        .def_readwrite("frames_per_second", &MapOutputMode::FramesPerSecond, "frames per second")
        // An operator: another kind of object gives NotImplemented, so Python
        // finds it unequal instead of raising TypeError.
        .def(
            "__eq__",
            [](const MapOutputMode& a, const MapOutputMode& b) {
                // Equal only when all three fields match: 640x480 at 30 and 640x480 at 60 compare
                // unequal.
                return a.Width == b.Width && a.Height == b.Height && a.FramesPerSecond == b.FramesPerSecond;
            },
            py::is_operator())
        .def("__repr__", [](const MapOutputMode& mode) { return "MapOutputMode(" + mode.ToString() + ")"; });

    // No py::init is bound, so Python cannot construct a FieldOfView; it only comes from
    // DepthGenerator.field_of_view, and its fields are read-only.
    py::class_<FieldOfView>(module, "FieldOfView", "A horizontal and vertical field of view, in radians.")
        .def_readonly("horizontal", &FieldOfView::Horizontal, "radians")
        .def_readonly("vertical", &FieldOfView::Vertical, "radians")
        .def("__repr__", [](const FieldOfView& fov) { return "FieldOfView(" + fov.ToString() + ")"; });

    using Depth = Bound<DepthGenerator>;
    // Kept as a named object so BindGenerator can add the common members after the depth-only ones
    // below.
    py::class_<Depth> depth(module, "DepthGenerator", "The depth node: 16-bit depth maps in millimetres.");
    depth
        .def(py::init([](const std::shared_ptr<Session>& context) {
                 // The constructor makes a new node in the context, whereas find looks up the one
                 // already there.
                 return MakeBound<DepthGenerator>(context, [](const auto& c) { return DepthGenerator(c); });
             }),
             py::arg("context").none(false), "Creates a new depth node in ``context``.")
        .def_static(
            "find",
            [](const std::shared_ptr<Session>& context) {
                return MakeBound<DepthGenerator>(context, [](const auto& c) { return DepthGenerator::Find(c); });
            },
            py::arg("context").none(false),
            "The depth node that ``context`` already holds; OpenNIError when it has none.")
        .def(
            "frame",
            [](Depth& self) { return DepthArray(Locked(*self.session, [&] { return self.node->Frame().Copy(); })); },
            R"doc(
The current depth frame as a DepthFrame: a (height, width) uint16 numpy array
in millimetres (0 where there is no reading) with the attributes frame_id,
timestamp (microseconds), description (MapDescription) and max_depth.

The array owns a copy of the frame: it stays valid and unchanged whatever
happens to the node or the context later. Before the node's first frame it
is empty (0, 0).
)doc")
        .def_property_readonly(
            "field_of_view",
            [](Depth& self) { return Locked(*self.session, [&] { return self.node->FieldOfView(); }); },
            "The horizontal and vertical field of view, in radians.");
    // Adds wait, map_output_mode, supported_map_output_modes and set_view_point to DepthGenerator.
    BindGenerator<DepthGenerator>(depth);

    using Image = Bound<ImageGenerator>;
    py::class_<Image> image(module, "ImageGenerator", "The image node: colour pictures.");
    image
        .def(py::init([](const std::shared_ptr<Session>& context) {
                 return MakeBound<ImageGenerator>(context, [](const auto& c) { return ImageGenerator(c); });
             }),
             py::arg("context").none(false),
             "The image node that ``context`` already holds; OpenNIError when it has none.")
        .def_static(
            "find",
            [](const std::shared_ptr<Session>& context) {
                return MakeBound<ImageGenerator>(context, [](const auto& c) { return ImageGenerator::Find(c); });
            },
            py::arg("context").none(false), "The same as the constructor.")
        .def(
            "frame",
            [](Image& self) { return ImageArray(Locked(*self.session, [&] { return self.node->Frame().Copy(); })); },
            R"doc(
The current image frame as an ImageFrame numpy array with the attributes
frame_id, timestamp and description: (height, width, 3) uint8 for RGB24,
(height, width) uint8 or uint16 for the grey formats, (height, width/2, 4)
uint8 for YUV422 and the raw bytes for MJPEG. It owns a copy of the frame, as
DepthGenerator.frame() does.
)doc");
    BindGenerator<ImageGenerator>(image);

    using Scene = Bound<SceneAnalyzer>;
    // SceneAnalyzer gets no BindGenerator members, and GeneratorOf does not accept it, so it
    // cannot serve as a viewpoint or be added to a recorder.
    py::class_<Scene>(module, "SceneAnalyzer", "A scene analyzer node: the label map and the floor.")
        .def(py::init([](const std::shared_ptr<Session>& context) {
                 return MakeBound<SceneAnalyzer>(context, [](const auto& c) { return SceneAnalyzer(c); });
             }),
             py::arg("context").none(false), "Creates a new scene analyzer in ``context``.")
        .def(
            "frame",
            [](Scene& self) { return LabelArray(Locked(*self.session, [&] { return self.node->Frame().Copy(); })); },
            R"doc(
The current label frame as a LabelFrame: a (height, width) uint16 numpy array,
the id of the user at each pixel and 0 elsewhere, with frame_id, timestamp and
description. It owns a copy of the frame, as DepthGenerator.frame() does.
)doc")
        .def(
            "floor",
            [](Scene& self) -> py::object {
                // Floor() is read under the session's lock; an empty optional, when there is no
                // floor, returns None.
                std::optional<PositionNormal> floor = Locked(*self.session, [&] { return self.node->Floor(); });
                if (!floor) {
                    return py::none();
                }
                // The two arrays are allocated only after Locked has returned, with the
                // interpreter lock held, and each gets its own copy of the three values, so
                // neither refers to the library's data.
                py::array_t<float> point({3});
                py::array_t<float> normal({3});
                auto p = point.mutable_unchecked<1>();
                auto n = normal.mutable_unchecked<1>();
                // Each line fills x, y, z at indices 0, 1 and 2 through the unchecked view, which
                // skips bounds checks; the shape {3} above keeps those indices in range.
                p(0) = floor->Position.X, p(1) = floor->Position.Y, p(2) = floor->Position.Z;
                n(0) = floor->Normal.X, n(1) = floor->Normal.Y, n(2) = floor->Normal.Z;
                return py::make_tuple(point, normal);
            },
            "The floor plane as (point, normal), two float32 arrays of 3 in millimetres; None when there is none.");
}

}  // namespace Orvo::OpenNI::Python
