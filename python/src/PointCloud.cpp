// The point cloud of a depth frame, through the library's PointCloud, as numpy
// arrays that own their values.
#include <pybind11/numpy.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>

#include "Binding.hpp"
#include "Orvo/OpenNI/Nodes.hpp"

namespace Orvo::OpenNI::Python {

namespace {

/// The library's cloud; it keeps the rays of the last node it computed for,
/// so computing every frame with one object costs no trigonometry.
///
/// compute() and write_ply() run with the interpreter lock released, so
/// another thread may read the cloud meanwhile: every use of `cloud` holds
/// `lock`, which is taken with the interpreter lock released and never held
/// while waiting for it (compute() waits for the context's update under it,
/// and that update's subscribers need the interpreter lock).
struct Cloud {
    PointCloud cloud;
    std::mutex lock;

    /// Returns `read(cloud)`, under the cloud's lock, with the interpreter lock held.
    template <typename Reader>
    auto Read(Reader&& read) {
        std::unique_lock<std::mutex> held(lock, std::defer_lock);
        {
            Released released;
            held.lock();
        }
        return read(static_cast<const PointCloud&>(cloud));
    }
};

py::array_t<float> Points(const PointCloud& cloud) {
    py::array_t<float> points(
        {static_cast<py::ssize_t>(cloud.Height()), static_cast<py::ssize_t>(cloud.Width()), py::ssize_t{3}});
    float* out = points.mutable_data();
    for (const Vector3& point : cloud.Points()) {
        *out++ = point.X;
        *out++ = point.Y;
        *out++ = point.Z;
    }
    return points;
}

py::object Colours(const PointCloud& cloud) {
    if (!cloud.HasColours()) {
        return py::none();
    }
    py::array_t<std::uint8_t> colours(
        {static_cast<py::ssize_t>(cloud.Height()), static_cast<py::ssize_t>(cloud.Width()), py::ssize_t{3}});
    std::uint8_t* out = colours.mutable_data();
    for (const RgbPixel& pixel : cloud.Colours()) {
        *out++ = pixel.Red;
        *out++ = pixel.Green;
        *out++ = pixel.Blue;
    }
    return colours;
}

}  // namespace

void BindPointCloud(py::module_& module) {
    py::class_<Cloud>(module, "PointCloud", R"doc(
The real-world points of a depth node's current frame, in millimetres
(x to the right, y up, z away from the sensor), optionally coloured by the
image node the depth node is registered to (its viewpoint is the image's).

Keep one object and call compute() every frame: it reuses its buffers and the
rays of the node's output mode. points() and colours() are copies that stay
valid whatever happens later.
)doc")
        .def(py::init<>())
        .def(
            "compute",
            [](Cloud& self, Bound<DepthGenerator>& depth, const py::object& imageNode) {
                if (!imageNode.is_none() && !py::isinstance<Bound<ImageGenerator>>(imageNode)) {
                    throw py::type_error("image: expected an ImageGenerator or None");
                }
                Bound<ImageGenerator>* image =
                    imageNode.is_none() ? nullptr : &imageNode.cast<Bound<ImageGenerator>&>();
                if (image != nullptr && image->session != depth.session) {
                    throw py::value_error("the image node is of another context than the depth node");
                }
                Locked(*depth.session, [&] {
                    // After the context's lock: a thread holding it never waits for the cloud's.
                    std::lock_guard<std::mutex> held(self.lock);
                    if (image != nullptr) {
                        self.cloud.Compute(depth.node->Frame(), image->node->Frame());
                    } else {
                        self.cloud.Compute(depth.node->Frame());
                    }
                });
            },
            py::arg("depth").none(false), py::arg("image") = py::none(), R"doc(
Computes the points of ``depth``'s current frame, coloured by ``image``'s
current frame when given. ValueError when the depth node's viewpoint is not
the image's, the image is not RGB24 or of another resolution; OpenNIError
before the first frame or after the context's disposal.
)doc")
        .def(
            "points", [](Cloud& self) { return self.Read(Points); }, R"doc(
A (height, width, 3) float32 array of x, y, z in millimetres; NaN for the
pixels without depth.
)doc")
        .def(
            "colours", [](Cloud& self) { return self.Read(Colours); },
            "A (height, width, 3) uint8 array of red, green, blue; None when compute() had no image.")
        .def_property_readonly(
            "frame_id", [](Cloud& self) { return self.Read([](const PointCloud& c) { return c.FrameId(); }); },
            "The depth frame the points came from.")
        .def_property_readonly(
            "timestamp", [](Cloud& self) { return self.Read([](const PointCloud& c) { return c.Timestamp(); }); },
            "That depth frame's timestamp, in microseconds.")
        .def_property_readonly(
            "valid_count", [](Cloud& self) { return self.Read([](const PointCloud& c) { return c.ValidCount(); }); },
            "How many points have a depth.")
        .def(
            "write_ply",
            [](Cloud& self, const py::object& path) {
                std::string file = PathArgument(path);
                Released released;
                std::lock_guard<std::mutex> held(self.lock);
                self.cloud.WritePly(file);
            },
            py::arg("path"), R"doc(
Writes the valid points (and their colours) to ``path`` as a binary PLY file,
coordinates in millimetres; OpenNIError naming the path when it cannot.
)doc");
}

}  // namespace Orvo::OpenNI::Python
