#include <XnOpenNI.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "Access.hpp"
#include "Orvo/OpenNI/Frames.hpp"
#include "context/ContextState.hpp"
#include "frames/FrameMaker.hpp"

namespace Orvo::OpenNI {

// The pixel records are read straight from the framework's buffers.
static_assert(sizeof(RgbPixel) == sizeof(XnRGB24Pixel) && offsetof(RgbPixel, Red) == offsetof(XnRGB24Pixel, nRed) &&
              offsetof(RgbPixel, Green) == offsetof(XnRGB24Pixel, nGreen) &&
              offsetof(RgbPixel, Blue) == offsetof(XnRGB24Pixel, nBlue));
static_assert(sizeof(Yuv422Pair) == sizeof(XnYUV422DoublePixel) &&
              offsetof(Yuv422Pair, U) == offsetof(XnYUV422DoublePixel, nU) &&
              offsetof(Yuv422Pair, Y1) == offsetof(XnYUV422DoublePixel, nY1) &&
              offsetof(Yuv422Pair, V) == offsetof(XnYUV422DoublePixel, nV) &&
              offsetof(Yuv422Pair, Y2) == offsetof(XnYUV422DoublePixel, nY2));
static_assert(static_cast<int>(PixelFormat::Rgb24) == XN_PIXEL_FORMAT_RGB24 &&
              static_cast<int>(PixelFormat::Yuv422) == XN_PIXEL_FORMAT_YUV422 &&
              static_cast<int>(PixelFormat::Grayscale8) == XN_PIXEL_FORMAT_GRAYSCALE_8_BIT &&
              static_cast<int>(PixelFormat::Grayscale16) == XN_PIXEL_FORMAT_GRAYSCALE_16_BIT &&
              static_cast<int>(PixelFormat::Mjpeg) == XN_PIXEL_FORMAT_MJPEG);

namespace detail {

namespace {

const char* NameOf(PixelFormat format) noexcept {
    switch (format) {
        case PixelFormat::Rgb24:
            return "Rgb24";
        case PixelFormat::Yuv422:
            return "Yuv422";
        case PixelFormat::Grayscale8:
            return "Grayscale8";
        case PixelFormat::Grayscale16:
            return "Grayscale16";
        case PixelFormat::Mjpeg:
            return "Mjpeg";
    }
    return "unknown";
}

/// Bytes per pixel of the formats whose size the resolution fixes; 0 for the rest.
std::size_t BytesPerPixel(PixelFormat format) noexcept {
    switch (format) {
        case PixelFormat::Rgb24:
            return 3;
        case PixelFormat::Yuv422:
        case PixelFormat::Grayscale16:
            return 2;
        case PixelFormat::Grayscale8:
            return 1;
        case PixelFormat::Mjpeg:
            break;
    }
    return 0;
}

[[noreturn]] void ThrowShort(const MapDescription& description, std::size_t needed) {
    throw std::runtime_error("frame " + std::to_string(description.FrameId) + " holds " +
                             std::to_string(description.DataSize) + " bytes, fewer than its " +
                             std::to_string(description.Width) + "x" + std::to_string(description.Height) +
                             " pixels need (" + std::to_string(needed) + ")");
}

/// Fills the parts of a view over `data` in place (a view is made often:
/// copies of its parts between calls cost more than the rest). A frame whose
/// data is shorter than its resolution needs is refused: a view of it would
/// read past the buffer.
void Fill(FrameParts& parts, const XnMapMetaData* map, const void* data, std::size_t bytesPerPixel,
          const FrameSource& source) {
    Describe(parts.description, map);
    parts.source = source;
    parts.maxDepth = 0;
    if (data == nullptr) {
        // No frame yet: an empty view that still describes the map.
        parts.data = nullptr;
        parts.bytes = 0;
        parts.columns = 0;
        parts.rows = 0;
        return;
    }
    const MapDescription& description = parts.description;
    const std::size_t needed = std::size_t{description.Width} * description.Height * bytesPerPixel;
    if (description.DataSize < needed) [[unlikely]] {
        ThrowShort(description, needed);
    }
    parts.data = data;
    parts.columns = description.Width;
    parts.rows = description.Height;
    parts.bytes = bytesPerPixel == 0 ? description.DataSize : needed;
}

}  // namespace

void Describe(MapDescription& description, const XnMapMetaData* map) noexcept {
    if (map == nullptr) {
        description = {};
        return;
    }
    description.Width = map->Res.X;
    description.Height = map->Res.Y;
    description.XOffset = map->Offset.X;
    description.YOffset = map->Offset.Y;
    description.FullWidth = map->FullRes.X;
    description.FullHeight = map->FullRes.Y;
    description.FramesPerSecond = map->nFPS;
    description.Format = static_cast<PixelFormat>(map->PixelFormat);
    const XnOutputMetaData* output = map->pOutput;
    description.FrameId = output != nullptr ? output->nFrameID : 0;
    description.Timestamp = output != nullptr ? output->nTimestamp : 0;
    description.DataSize = output != nullptr ? output->nDataSize : 0;
}

FrameSource FrameMaker::SourceOf(const Node& node, XnNodeHandle handle) noexcept {
    return {handle, Access::State(Access::ContextOf(node)).Serial()};
}

DepthFrame FrameMaker::Depth(const XnDepthMetaData& record, const FrameSource& source) {
    DepthFrame frame{Unfilled{}};
    Fill(frame.parts, record.pMap, record.pData, sizeof(XnDepthPixel), source);
    frame.parts.maxDepth = record.nZRes == 0 ? 0 : static_cast<std::uint16_t>(record.nZRes - 1);
    return frame;
}

LabelFrame FrameMaker::Labels(const XnSceneMetaData& record, const FrameSource& source) {
    LabelFrame frame{Unfilled{}};
    Fill(frame.parts, record.pMap, record.pData, sizeof(XnLabel), source);
    return frame;
}

ImageFrame FrameMaker::Image(const XnImageMetaData& record, const FrameSource& source) {
    const PixelFormat format =
        record.pMap != nullptr ? static_cast<PixelFormat>(record.pMap->PixelFormat) : PixelFormat{};
    ImageFrame frame{Unfilled{}};
    Fill(frame.parts, record.pMap, record.pData, BytesPerPixel(format), source);
    return frame;
}

bool IsCurrent(const FrameSource& source, std::uint32_t frameId) {
    if (source.node == nullptr) {
        return true;  // a copy, or a view of nothing
    }
    // The node is freed with its context: ask the framework only while it is open.
    return ContextState::IsOpen(source.context) && xnGetFrameID(source.node) == frameId;
}

void RequireCurrent(const FrameSource& source, std::uint32_t frameId) {
    if (source.node == nullptr) {
        return;
    }
    if (!ContextState::IsOpen(source.context)) {
        throw std::runtime_error("frame " + std::to_string(frameId) + " was read after its Context was disposed");
    }
    const XnUInt32 now = xnGetFrameID(source.node);
    if (now != frameId) {
        throw std::runtime_error("frame " + std::to_string(frameId) + " was read after its node moved on to frame " +
                                 std::to_string(now));
    }
}

void ThrowOutside(std::uint32_t x, std::uint32_t y, std::uint32_t columns, std::uint32_t rows) {
    throw std::out_of_range("(" + std::to_string(x) + ", " + std::to_string(y) + ") is outside the " +
                            std::to_string(columns) + "x" + std::to_string(rows) + " map");
}

void ThrowFormat(PixelFormat frame, PixelFormat asked) {
    throw std::invalid_argument(std::string("the frame's pixels are ") + NameOf(frame) + ", not " + NameOf(asked));
}

}  // namespace detail

MapDescription Describe(const DepthMetaData& metaData) noexcept {
    MapDescription description;
    // The record carries the framework's map description as an address.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    detail::Describe(description, reinterpret_cast<const XnMapMetaData*>(metaData.Map));
    return description;
}

MapDescription Describe(const SceneMetaData& metaData) noexcept {
    MapDescription description;
    // The record carries the framework's map description as an address.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    detail::Describe(description, reinterpret_cast<const XnMapMetaData*>(metaData.Map));
    return description;
}

}  // namespace Orvo::OpenNI
