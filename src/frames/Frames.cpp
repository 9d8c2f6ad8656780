/*
 * Checks at compile time that this library's pixel records and format values match the
 * framework's, so frame views can read framework buffers in place and convert formats by a plain
 * cast. The detail helpers are used by frame views: IsCurrent and RequireCurrent test whether a
 * view still describes the frame its node holds, and the Throw functions build the error for each
 * kind of bad read. A source with no node, such as a copied frame, always passes both tests.
 * Describe turns the integer address kept in a metadata record back into a map description.
 */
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
// The YUV 4:2:2 pair covers two pixels that share one U and one V, so a buffer of pairs holds half
// as many records as pixels.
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

// Gives names for error messages; a value with no case, such as a framework format cast in with no
// matching enumerator, prints as unknown.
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

}  // namespace

// The message reports the described size beside the caller's byte count. For example, a 640x480
// map at two bytes a pixel needs 614400 bytes.
void ThrowShort(const XnMapMetaData& map, std::size_t needed) {
    const MapDescription description = Describe(&map);
    throw std::runtime_error("frame " + std::to_string(description.FrameId) + " holds " +
                             std::to_string(description.DataSize) + " bytes, fewer than its " +
                             std::to_string(description.Width) + "x" + std::to_string(description.Height) +
                             " pixels need (" + std::to_string(needed) + ")");
}

// This is the non-throwing form of RequireCurrent. A false result means the node has gone on to a
// later frame or its context is closed, so the buffer no longer holds this frame's pixels.
bool IsCurrent(const FrameSource& source, std::uint32_t frameId) {
    if (source.node == nullptr) {
        return true;  // a copy, or a view of nothing
    }
    // The node is freed with its context: ask the framework only while it is open.
    return IsOpen(source) && xnGetFrameID(source.node) == frameId;
}

// The disposed-context case is checked before the frame id is read, because the node handle is not
// valid once its context is gone.
void RequireCurrent(const FrameSource& source, std::uint32_t frameId) {
    if (source.node == nullptr) {
        return;
    }
    if (!IsOpen(source)) {
        ThrowDisposed(frameId);
    }
    const XnUInt32 now = xnGetFrameID(source.node);
    // For example, a view of frame 41 read after the node reports 42 throws, and the message names
    // both ids.
    if (now != frameId) {
        throw std::runtime_error("frame " + std::to_string(frameId) + " was read after its node moved on to frame " +
                                 std::to_string(now));
    }
}

void ThrowDisposed(std::uint32_t frameId) {
    throw std::runtime_error("frame " + std::to_string(frameId) + " was read after its Context was disposed");
}

void ThrowOutside(std::uint32_t x, std::uint32_t y, std::uint32_t columns, std::uint32_t rows) {
    throw std::out_of_range("(" + std::to_string(x) + ", " + std::to_string(y) + ") is outside the " +
                            std::to_string(columns) + "x" + std::to_string(rows) + " map");
}

void ThrowFormat(PixelFormat frame, PixelFormat asked) {
    throw std::invalid_argument(std::string("the frame's pixels are ") + NameOf(frame) + ", not " + NameOf(asked));
}

}  // namespace detail

// ToRecord stores the record's pMap as an integer; this casts it back for the shared Describe.
MapDescription Describe(const DepthMetaData& metaData) noexcept {
    // The record carries the framework's map description as an address.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return detail::Describe(reinterpret_cast<const XnMapMetaData*>(metaData.Map));
}

MapDescription Describe(const SceneMetaData& metaData) noexcept {
    // The record carries the framework's map description as an address.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return detail::Describe(reinterpret_cast<const XnMapMetaData*>(metaData.Map));
}

}  // namespace Orvo::OpenNI
