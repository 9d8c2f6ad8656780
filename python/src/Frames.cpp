// Frames as numpy arrays. Each array owns a copy of its frame (FrameCopy,
// moved into the array's base object without a second copy): the framework
// reuses its buffers at the next update and frees them at disposal, and an
// array must stay valid and unchanged for as long as Python holds it.
#include <pybind11/numpy.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Binding.hpp"

namespace Orvo::OpenNI::Python {

namespace {

/// The frame classes of orvo_openni._frames, looked up once. Never released:
/// the interpreter may be gone when static objects are destroyed.
struct FrameClasses {
    py::object depth;
    py::object image;
    py::object label;
};
FrameClasses& Classes() {
    static FrameClasses* classes = [] {
        py::module_ frames = py::module_::import("orvo_openni._frames");
        return new FrameClasses{frames.attr("DepthFrame"), frames.attr("ImageFrame"), frames.attr("LabelFrame")};
    }();
    return *classes;
}

/// How many frame copies arrays own now (for the tests: an array that never
/// frees its copy leaks a frame per read).
std::atomic<std::int64_t> liveCopies{0};

/// A frame copy an array owns, counted.
template <typename Frame>
struct Owned {
    explicit Owned(FrameCopy<Frame>&& frame) : copy(std::move(frame)) { ++liveCopies; }
    ~Owned() { --liveCopies; }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    FrameCopy<Frame> copy;
};

/// An array of `shape` over the pixels that `frame` owns; the array's base
/// owns `frame`, so the pixels live as long as the array and its views.
template <typename Element, typename Copy>
py::array Over(std::unique_ptr<Copy> frame, const Element* pixels, std::vector<py::ssize_t> shape) {
    py::capsule owner(frame.get(), [](void* owned) { delete static_cast<Copy*>(owned); });
    frame.release();  // the capsule owns it now
    if (pixels == nullptr) {
        // No frame yet: an empty array of the right rank.
        std::fill(shape.begin(), shape.end(), 0);
        return py::array_t<Element>(shape);
    }
    return py::array_t<Element>(shape, pixels, owner);
}

py::object AsFrame(const py::object& kind, const py::array& array, const FrameBase& frame) {
    py::object result = array.attr("view")(kind);
    result.attr("frame_id") = frame.FrameId();
    result.attr("timestamp") = frame.Timestamp();
    result.attr("description") = frame.Description();
    return result;
}

}  // namespace

py::object DepthArray(FrameCopy<DepthFrame>&& frame) {
    auto owned = std::make_unique<Owned<DepthFrame>>(std::move(frame));
    const FrameCopy<DepthFrame>& kept = owned->copy;
    const std::uint16_t* pixels = kept.IsEmpty() ? nullptr : kept.Pixels().data();
    py::array array = Over(std::move(owned), pixels, {kept.Height(), kept.Columns()});
    py::object result = AsFrame(Classes().depth, array, kept);
    result.attr("max_depth") = kept.MaxDepth();
    return result;
}

py::object LabelArray(FrameCopy<LabelFrame>&& frame) {
    auto owned = std::make_unique<Owned<LabelFrame>>(std::move(frame));
    const FrameCopy<LabelFrame>& kept = owned->copy;
    const std::uint16_t* pixels = kept.IsEmpty() ? nullptr : kept.Pixels().data();
    py::array array = Over(std::move(owned), pixels, {kept.Height(), kept.Columns()});
    return AsFrame(Classes().label, array, kept);
}

py::object ImageArray(FrameCopy<ImageFrame>&& frame) {
    auto owned = std::make_unique<Owned<ImageFrame>>(std::move(frame));
    const FrameCopy<ImageFrame>& kept = owned->copy;
    const std::uint8_t* bytes = kept.IsEmpty() ? nullptr : kept.Bytes().data();
    const py::ssize_t rows = kept.Height();
    const py::ssize_t width = kept.Width();
    py::array array;
    switch (kept.Format()) {
        case PixelFormat::Rgb24:
            array = Over(std::move(owned), bytes, {rows, width, 3});
            break;
        case PixelFormat::Grayscale8:
            array = Over(std::move(owned), bytes, {rows, width});
            break;
        case PixelFormat::Grayscale16:
            array = Over(std::move(owned), reinterpret_cast<const std::uint16_t*>(bytes), {rows, width});
            break;
        case PixelFormat::Yuv422:
            array = Over(std::move(owned), bytes, {rows, width / 2, 4});
            break;
        default:  // compressed (Mjpeg), or no format: the bytes as they are
            array = Over(std::move(owned), bytes, {static_cast<py::ssize_t>(kept.Bytes().size())});
            break;
    }
    return AsFrame(Classes().image, array, kept);
}

void BindFrames(py::module_& module) {
    py::enum_<PixelFormat>(module, "PixelFormat", "How the pixels of a map are laid out.")
        .value("RGB24", PixelFormat::Rgb24, "three bytes per pixel: red, green, blue")
        .value("YUV422", PixelFormat::Yuv422, "two pixels in four bytes: U, Y1, V, Y2")
        .value("GRAYSCALE8", PixelFormat::Grayscale8, "one byte per pixel")
        .value("GRAYSCALE16", PixelFormat::Grayscale16, "two bytes per pixel")
        .value("MJPEG", PixelFormat::Mjpeg, "compressed: bytes only");

    py::class_<MapDescription>(module, "MapDescription",
                               "What a frame says about itself: the framework's map description.")
        .def_readonly("width", &MapDescription::Width, "pixels per row of this map (after cropping)")
        .def_readonly("height", &MapDescription::Height, "rows of this map")
        .def_readonly("x_offset", &MapDescription::XOffset, "where the map starts within the full resolution")
        .def_readonly("y_offset", &MapDescription::YOffset, "the row where the map starts")
        .def_readonly("full_width", &MapDescription::FullWidth, "the output mode's resolution")
        .def_readonly("full_height", &MapDescription::FullHeight, "rows of the output mode's resolution")
        .def_readonly("frames_per_second", &MapDescription::FramesPerSecond, "the output mode's frame rate")
        .def_readonly("pixel_format", &MapDescription::Format, "how the pixels are laid out")
        .def_readonly("frame_id", &MapDescription::FrameId, "the node's frame counter")
        .def_readonly("timestamp", &MapDescription::Timestamp, "microseconds, on the node's clock")
        .def_readonly("data_size", &MapDescription::DataSize, "bytes of pixel data")
        .def("__repr__",
             [](const MapDescription& d) {
                 return "MapDescription(" + std::to_string(d.Width) + "x" + std::to_string(d.Height) +
                        ", frame_id=" + std::to_string(d.FrameId) + ", timestamp=" + std::to_string(d.Timestamp) + ")";
             })
        // Pickled by value, through a function of the package (pickle's protocols 0 and 1
        // would otherwise make the object without its constructor, and a function of the
        // extension cannot be pickled by name).
        .def(
            "__reduce__",
            [](const MapDescription& d) {
                return py::make_tuple(py::module_::import("orvo_openni._frames").attr("_map_description"),
                                      py::make_tuple(d.Width, d.Height, d.XOffset, d.YOffset, d.FullWidth, d.FullHeight,
                                                     d.FramesPerSecond, static_cast<std::int32_t>(d.Format), d.FrameId,
                                                     d.Timestamp, d.DataSize));
            },
            "Pickles the description by value.");

    module.def(
        "_map_description",
        [](std::uint32_t width, std::uint32_t height, std::uint32_t xOffset, std::uint32_t yOffset,
           std::uint32_t fullWidth, std::uint32_t fullHeight, std::uint32_t framesPerSecond, std::int32_t format,
           std::uint32_t frameId, std::uint64_t timestamp, std::uint32_t dataSize) {
            return MapDescription{width,     height,     xOffset,         yOffset,
                                  fullWidth, fullHeight, framesPerSecond, static_cast<PixelFormat>(format),
                                  frameId,   timestamp,  dataSize};
        },
        "A MapDescription from its fields (unpickling).");
    module.def(
        "_frame_copies_alive", [] { return liveCopies.load(); },
        "How many frame copies arrays own now (for the package's tests).");
}

}  // namespace Orvo::OpenNI::Python
