#include <XnOpenNI.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "Orvo/OpenNI/Frames.hpp"
#include "errors/Check.hpp"

namespace Orvo::OpenNI {

namespace {

/// The depth at which the rays are asked of the framework; its conversion is
/// linear in depth, which the probes below make sure of.
constexpr float kRayDepth = 1000.0F;

/// How far a point made from the rays may lie from the framework's own
/// conversion of the same pixel: float rounding of both, far below 0.5 mm.
bool Agrees(float ours, float theirs) noexcept {
    return std::abs(ours - theirs) <= 1e-3F + 1e-5F * std::abs(theirs);
}

/// The bits of a quiet NaN. OR-ed into the bits of 0.0F (all zero) they give
/// that NaN: a select between two floats would keep the vectoriser away
/// (GCC treats a float comparison as a possible trap).
constexpr std::int32_t kInvalidBits = 0x7FC00000;
static_assert(std::numeric_limits<float>::is_iec559);
// Points are written as consecutive floats.
static_assert(sizeof(Vector3) == 3 * sizeof(float) && std::is_standard_layout_v<Vector3>);

/// The depth of one pixel as the cloud's Z: millimetres, NaN for none.
inline float Depth(std::uint16_t millimetres) noexcept {
    // Through a signed integer: x86 converts those in one instruction.
    const std::int32_t value = millimetres;
    return std::bit_cast<float>(std::bit_cast<std::int32_t>(static_cast<float>(value)) |
                                (value == 0 ? kInvalidBits : 0));
}

// Four lanes of the compiler's generic vectors (GCC and Clang), which it maps
// onto whatever the target has (SSE2, AVX2, NEON).
using Float4 = float __attribute__((vector_size(16)));
using Int4 = std::int32_t __attribute__((vector_size(16)));
using Depth4 = std::uint16_t __attribute__((vector_size(8)));

/// One row of the cloud: point i is the column's ray times the depth, the
/// row's ray times the depth, and the depth; no depth gives NaN. Four points
/// are twelve floats, written as three whole vectors: left to the
/// auto-vectoriser, the interleaved X, Y, Z became one scalar store per float
/// and ran at half this speed. The x86 build also gets an AVX2 clone, picked
/// at load time. Not under the sanitizers: the loader runs the clone's
/// resolver before their runtimes are up (ThreadSanitizer crashes there).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__clang__)
__attribute__((target_clones("default", "avx2")))
#endif
void FillRow(const std::uint16_t* __restrict depth, const float* __restrict columns, float row,
             Vector3* __restrict points, std::size_t count) noexcept {
    auto* out = reinterpret_cast<float*>(points);
    const Float4 rows = {row, row, row, row};
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        Depth4 millimetres;
        std::memcpy(&millimetres, depth + i, sizeof millimetres);
        const Int4 value = __builtin_convertvector(millimetres, Int4);
        const Int4 bits = std::bit_cast<Int4>(__builtin_convertvector(value, Float4)) | ((value == 0) & kInvalidBits);
        const auto z = std::bit_cast<Float4>(bits);
        Float4 ray;
        std::memcpy(&ray, columns + i, sizeof ray);
        const Float4 x = ray * z;
        const Float4 y = rows * z;
        // x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3
        const Float4 xy01 = __builtin_shufflevector(x, y, 0, 4, 1, 5);
        const Float4 first = __builtin_shufflevector(xy01, z, 0, 1, 4, 2);
        const Float4 yz12 = __builtin_shufflevector(y, z, 1, 5, 2, 6);
        const Float4 second = __builtin_shufflevector(yz12, x, 0, 1, 6, 2);
        const Float4 zx23 = __builtin_shufflevector(z, x, 2, 7, 0, 3);
        const Float4 third = __builtin_shufflevector(zx23, y, 0, 1, 7, 3);
        std::memcpy(out + 3 * i, &first, sizeof first);
        std::memcpy(out + 3 * i + 4, &second, sizeof second);
        std::memcpy(out + 3 * i + 8, &third, sizeof third);
    }
    for (; i < count; ++i) {
        const float z = Depth(depth[i]);
        points[i].X = columns[i] * z;
        points[i].Y = row * z;
        points[i].Z = z;
    }
}

}  // namespace

void PointCloud::UpdateRays(const DepthFrame& depth) {
    const detail::FrameSource& source = depth.parts.source;
    const MapDescription& frame = depth.Description();
    XnNodeHandle node = source.node;

    XnMapOutputMode mode{};
    detail::Check(xnGetMapOutputMode(node, &mode));
    XnFieldOfView fieldOfView{};
    detail::Check(xnGetDepthFieldOfView(node, &fieldOfView));
    // A module that gives no full resolution does not crop.
    const std::uint32_t frameWidth = frame.FullWidth != 0 ? frame.FullWidth : frame.Width;
    const std::uint32_t frameHeight = frame.FullHeight != 0 ? frame.FullHeight : frame.Height;
    if (mode.nXRes == 0 || mode.nYRes == 0) {
        throw std::runtime_error("the depth node has no output mode to take rays from");
    }
    if (rays.node == node && rays.context == source.context && rays.modeWidth == mode.nXRes &&
        rays.modeHeight == mode.nYRes && rays.frameWidth == frameWidth && rays.frameHeight == frameHeight &&
        rays.horizontal == fieldOfView.fHFOV && rays.vertical == fieldOfView.fVFOV) {
        return;
    }

    // One framework conversion for every column and every row, then probes
    // across the frame at two depths: the rays must give the framework's own
    // points, or the cloud would silently disagree with the conversion.
    // A frame made before a mode change keeps its resolution; its pixels are
    // placed where they lie in the node's current output mode.
    const double xScale = static_cast<double>(mode.nXRes) / frameWidth;
    const double yScale = static_cast<double>(mode.nYRes) / frameHeight;
    const auto projectiveX = [&](std::uint32_t x) { return static_cast<float>(x * xScale); };
    const auto projectiveY = [&](std::uint32_t y) { return static_cast<float>(y * yScale); };
    std::vector<XnPoint3D> projective;
    projective.reserve(std::size_t{frameWidth} + frameHeight + 10);
    for (std::uint32_t x = 0; x < frameWidth; ++x) {
        projective.push_back({projectiveX(x), 0, kRayDepth});
    }
    for (std::uint32_t y = 0; y < frameHeight; ++y) {
        projective.push_back({0, projectiveY(y), kRayDepth});
    }
    const std::size_t probesAt = projective.size();
    const std::uint32_t probeColumns[] = {0, frameWidth / 3, frameWidth - 1};
    const std::uint32_t probeRows[] = {0, frameHeight / 2, frameHeight - 1};
    for (std::size_t i = 0; i < 9; ++i) {
        // Corners, edges and middle, at 0.4 m and 9 m.
        projective.push_back(
            {projectiveX(probeColumns[i % 3]), projectiveY(probeRows[i / 3 % 3]), i % 2 == 0 ? 400.0F : 9000.0F});
    }
    std::vector<XnPoint3D> realWorld(projective.size());
    detail::Check(xnConvertProjectiveToRealWorld(node, static_cast<XnUInt32>(projective.size()), projective.data(),
                                                 realWorld.data()));

    std::vector<float> columns(frameWidth);
    std::vector<float> rows(frameHeight);
    for (std::uint32_t x = 0; x < frameWidth; ++x) {
        columns[x] = static_cast<float>(static_cast<double>(realWorld[x].X) / kRayDepth);
    }
    for (std::uint32_t y = 0; y < frameHeight; ++y) {
        rows[y] = static_cast<float>(static_cast<double>(realWorld[frameWidth + y].Y) / kRayDepth);
    }
    for (std::size_t i = 0; i < 9; ++i) {
        const XnPoint3D& asked = projective[probesAt + i];
        const XnPoint3D& given = realWorld[probesAt + i];
        const float z = asked.Z;
        if (!Agrees(columns[probeColumns[i % 3]] * z, given.X) || !Agrees(rows[probeRows[i / 3 % 3]] * z, given.Y) ||
            given.Z != z) {
            throw std::runtime_error(
                "the framework's conversion of this depth node does not factor into one ray per column and per row");
        }
    }

    rays.node = node;
    rays.context = source.context;
    rays.modeWidth = mode.nXRes;
    rays.modeHeight = mode.nYRes;
    rays.frameWidth = frameWidth;
    rays.frameHeight = frameHeight;
    rays.horizontal = fieldOfView.fHFOV;
    rays.vertical = fieldOfView.fVFOV;
    rays.columns = std::move(columns);
    rays.rows = std::move(rows);
}

void PointCloud::Fill(const DepthFrame& depth) {
    if (depth.parts.source.node == nullptr) {
        throw std::invalid_argument(depth.IsEmpty() ? "the depth frame is empty"
                                                    : "a copied depth frame has no node to take rays from");
    }
    detail::RequireCurrent(depth.parts.source, depth.FrameId());
    if (depth.IsEmpty()) {
        throw std::invalid_argument("the depth node has no frame yet");
    }
    UpdateRays(depth);
    const MapDescription& frame = depth.Description();
    if (std::size_t{frame.XOffset} + frame.Width > rays.columns.size() ||
        std::size_t{frame.YOffset} + frame.Height > rays.rows.size()) {
        throw std::runtime_error("the depth frame lies outside its full resolution");
    }

    count = std::size_t{frame.Width} * frame.Height;
    if (points.size() < count) {
        points.resize(count);
    }
    const auto* pixels = static_cast<const std::uint16_t*>(depth.parts.data);
    const float* columns = rays.columns.data() + frame.XOffset;
    for (std::uint32_t y = 0; y < frame.Height; ++y) {
        const std::size_t first = std::size_t{y} * frame.Width;
        FillRow(pixels + first, columns, rays.rows[frame.YOffset + y], points.data() + first, frame.Width);
    }
    width = frame.Width;
    height = frame.Height;
    frameId = frame.FrameId;
    timestamp = frame.Timestamp;
    hasColours = false;
}

void PointCloud::Compute(const DepthFrame& depth) {
    Fill(depth);
}

void PointCloud::Compute(const DepthFrame& depth, const ImageFrame& image) {
    const detail::FrameSource& imageSource = image.parts.source;
    if (imageSource.node == nullptr) {
        throw std::invalid_argument(image.IsEmpty() ? "the image frame is empty"
                                                    : "a copied image frame has no node to check registration with");
    }
    if (image.Format() != PixelFormat::Rgb24) {
        detail::ThrowFormat(image.Format(), PixelFormat::Rgb24);
    }
    if (image.Width() != depth.Width() || image.Height() != depth.Height()) {
        throw std::invalid_argument("the image is " + std::to_string(image.Width()) + "x" +
                                    std::to_string(image.Height()) + ", the depth frame " +
                                    std::to_string(depth.Width()) + "x" + std::to_string(depth.Height()));
    }
    detail::RequireCurrent(imageSource, image.FrameId());
    if (depth.parts.source.node == nullptr) {
        Fill(depth);  // refuses it
    }
    detail::RequireCurrent(depth.parts.source, depth.FrameId());
    // Only a depth node registered to the image sees each pixel where the image does.
    if (xnIsViewPointAs(depth.parts.source.node, imageSource.node) == FALSE) {
        throw std::invalid_argument("the depth node's viewpoint is not the image node's: set it with SetViewPoint");
    }
    Fill(depth);
    if (colours.size() < count) {
        colours.resize(count);
    }
    if (count != 0) {
        std::memcpy(colours.data(), image.parts.data, count * sizeof(RgbPixel));
    }
    hasColours = true;
}

std::size_t PointCloud::ValidCount() const noexcept {
    return static_cast<std::size_t>(
        std::count_if(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(count), IsValid));
}

}  // namespace Orvo::OpenNI
