// Frames: what a frame is, typed views of the framework's frame buffers,
// copies that keep the pixels, and the whole-frame point cloud.
//
// Lifetime of a frame, in one place:
//
// - A view (DepthFrame, ImageFrame, LabelFrame, and the typed views an
//   ImageFrame gives) reads the framework's own buffer without copying. It is
//   valid until the next update of its node (Context::WaitAndUpdateAll or a
//   Generator::Wait that brings the node a new frame) or the disposal of its
//   Context, whichever comes first. An update that brings the node nothing
//   new leaves its views valid.
// - IsCurrent() tells whether a view may still be read (one framework call).
// - Checked reads. In every build, the reads that take a whole row or all
//   pixels (Pixels(), Row(), Bytes()) throw std::runtime_error for a view
//   whose Context was disposed (one load and compare per call), so that no
//   order of calls on one thread reads freed framework memory through them.
//   In a debug build (NDEBUG not defined, or ORVO_OPENNI_FRAME_CHECKS set to
//   1) they and the per-pixel at() also throw std::runtime_error for a view
//   read after its node moved on (or its Context was disposed); a release
//   build does not check at(), nor a view read after its node moved on.
//   Copy() and PointCloud::Compute always make the full check.
// - A span taken from a view (Pixels(), Row(), Bytes()) borrows the pixels
//   as std::span does: it is not checked, and must not be read once the view
//   may no longer be (after the node's next update or the Context's
//   disposal). Copy() keeps pixels beyond that.
// - Disposing a Context on another thread while a view of it is read is a
//   race the checks do not cover, like an update there.
// - Copy() gives a FrameCopy that owns its pixels: it stays valid whatever
//   happens to the node or the Context, and reads like the view it came from.
// - The pixels of a view are never written by the library; making a view
//   allocates nothing.
// - Views of one node are made from the node's metadata record (see
//   DepthGenerator::MetaData()): make them from one thread at a time per node,
//   and not while another thread updates the Context.
//
// Coordinates: x runs along a row (0 .. Width()-1), y down the rows
// (0 .. Height()-1); at(x, y) and Row(y) throw std::out_of_range outside.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "Orvo/OpenNI/Records.hpp"

#if !defined(ORVO_OPENNI_FRAME_CHECKS)
#if defined(NDEBUG)
#define ORVO_OPENNI_FRAME_CHECKS 0
#else
#define ORVO_OPENNI_FRAME_CHECKS 1
#endif
#endif

struct XnInternalNodeData;

namespace Orvo::OpenNI {

struct DepthMetaData;
struct SceneMetaData;

/// How the pixels of a map are laid out (the framework's XnPixelFormat).
enum class PixelFormat : std::int32_t {
    Rgb24 = 1,        ///< RgbPixel
    Yuv422 = 2,       ///< Yuv422Pair: two pixels in four bytes
    Grayscale8 = 3,   ///< std::uint8_t
    Grayscale16 = 4,  ///< std::uint16_t (also depth and labels)
    Mjpeg = 5,        ///< compressed: bytes only
};

/// One pixel of an RGB24 image (XnRGB24Pixel).
struct RgbPixel {
    std::uint8_t Red = 0;    ///< red intensity
    std::uint8_t Green = 0;  ///< green intensity
    std::uint8_t Blue = 0;   ///< blue intensity
    /// Equal when the three channels are.
    bool operator==(const RgbPixel&) const = default;
};

/// Two neighbouring pixels of a YUV422 image, which share U and V (XnYUV422DoublePixel).
struct Yuv422Pair {
    std::uint8_t U = 0;   ///< blue difference, for both pixels
    std::uint8_t Y1 = 0;  ///< luma of the first pixel
    std::uint8_t V = 0;   ///< red difference, for both pixels
    std::uint8_t Y2 = 0;  ///< luma of the second pixel
    /// Equal when the four bytes are.
    bool operator==(const Yuv422Pair&) const = default;
};

/// What a frame says about itself: the framework's map description. A record
/// the framework did not fill describes a frame with every member zero.
struct MapDescription {
    std::uint32_t Width = 0;            ///< pixels per row of this map (after cropping)
    std::uint32_t Height = 0;           ///< rows of this map
    std::uint32_t XOffset = 0;          ///< where the map starts within the full resolution
    std::uint32_t YOffset = 0;          ///< the row where the map starts
    std::uint32_t FullWidth = 0;        ///< the output mode's resolution
    std::uint32_t FullHeight = 0;       ///< rows of the output mode's resolution
    std::uint32_t FramesPerSecond = 0;  ///< the output mode's frame rate
    PixelFormat Format{};               ///< 0 when the framework gave none
    std::uint32_t FrameId = 0;          ///< the node's frame counter
    std::uint64_t Timestamp = 0;        ///< microseconds, on the node's clock
    std::uint32_t DataSize = 0;         ///< bytes of pixel data
};

/// The map description that a metadata record of this library points at
/// (DepthMetaData::Map, SceneMetaData::Map): no framework header, no cast.
/// A record with a null Map gives an all-zero description. Read it before the
/// record's next fill (see DepthGenerator::MetaData()).
[[nodiscard]] MapDescription Describe(const DepthMetaData& metaData) noexcept;
[[nodiscard]] MapDescription Describe(const SceneMetaData& metaData) noexcept;

template <typename View>
class FrameCopy;
class ImageFrame;
class PointCloud;

namespace detail {

inline constexpr bool kFrameChecks = ORVO_OPENNI_FRAME_CHECKS != 0;

/// The node a view reads, for its checks; a copy has none.
struct FrameSource {
    XnInternalNodeData* node = nullptr;
    /// The serial of the node's Context (never reused in the process).
    std::uint64_t context = 0;
    /// Holds `context` while that Context is open; never freed (a later
    /// Context may hold it then, under another serial).
    const std::atomic<std::uint64_t>* open = nullptr;
};

/// True while the view's Context is open (always for a copy): one load.
[[nodiscard]] inline bool IsOpen(const FrameSource& source) noexcept {
    return source.open == nullptr || source.open->load(std::memory_order_acquire) == source.context;
}

/// What a view reads. No member initialisers: the library gives every member
/// when it makes a view, and a default view value-initialises them.
struct FrameParts {
    const void* data;
    std::size_t bytes;      ///< what the view may read
    std::uint32_t columns;  ///< elements per row
    std::uint32_t rows;
    MapDescription description;
    FrameSource source;
    std::uint16_t maxDepth;
};

/// Makes the parts of a view in place: the view's parts are initialised
/// from what `make` returns, each member written once, with no copy in
/// between (a view is made on every Frame() call; a view filled after its
/// construction had its description zeroed first, and a copy of parts made
/// elsewhere cost as much again).
template <typename Make>
struct InPlace {
    Make make;
};
// Spelled out for compilers without deduction for aggregates (Clang before 17).
template <typename Make>
InPlace(Make) -> InPlace<Make>;

struct FrameMaker;

/// True when the view's node still shows frame `frameId` (always for a copy).
[[nodiscard]] bool IsCurrent(const FrameSource& source, std::uint32_t frameId);
/// Throws std::runtime_error when IsCurrent is false.
void RequireCurrent(const FrameSource& source, std::uint32_t frameId);
/// Throws std::runtime_error: frame `frameId` was read after its Context's disposal.
[[noreturn]] void ThrowDisposed(std::uint32_t frameId);
[[noreturn]] void ThrowOutside(std::uint32_t x, std::uint32_t y, std::uint32_t columns, std::uint32_t rows);
[[noreturn]] void ThrowFormat(PixelFormat frame, PixelFormat asked);

}  // namespace detail

/// What every frame view has: its description and its link to the node.
class FrameBase {
public:
    /// The frame's map description.
    [[nodiscard]] const MapDescription& Description() const noexcept { return parts.description; }
    /// The node's frame counter at this frame.
    [[nodiscard]] std::uint32_t FrameId() const noexcept { return parts.description.FrameId; }
    /// Microseconds, on the node's clock.
    [[nodiscard]] std::uint64_t Timestamp() const noexcept { return parts.description.Timestamp; }
    /// Pixels per row.
    [[nodiscard]] std::uint32_t Width() const noexcept { return parts.description.Width; }
    /// Rows.
    [[nodiscard]] std::uint32_t Height() const noexcept { return parts.description.Height; }
    /// How the pixels are laid out.
    [[nodiscard]] PixelFormat Format() const noexcept { return parts.description.Format; }
    /// True when there are no pixels (the node has not produced a frame yet, or a default view).
    [[nodiscard]] bool IsEmpty() const noexcept { return parts.data == nullptr; }
    /// True while the pixels may be read: a copy always, a view until its node
    /// moves to another frame or its Context is disposed.
    [[nodiscard]] bool IsCurrent() const { return detail::IsCurrent(parts.source, parts.description.FrameId); }

protected:
    FrameBase() noexcept : parts{} {}
    /// A view of parts that the library filled.
    explicit FrameBase(const detail::FrameParts& parts) noexcept : parts(parts) {}
    /// A view of the parts that `place` makes.
    template <typename Make>
    explicit FrameBase(detail::InPlace<Make> place) : parts(place.make()) {}
    ~FrameBase() = default;
    /// Views are values: a copy reads the same pixels.
    FrameBase(const FrameBase&) = default;
    /// Reads the pixels that `other` reads.
    FrameBase& operator=(const FrameBase&) = default;
    /// The same as a copy.
    FrameBase(FrameBase&&) noexcept = default;
    /// The same as a copy.
    FrameBase& operator=(FrameBase&&) noexcept = default;

    /// The check of the reads that take a whole row or all pixels: in every
    /// build that the Context is open, in a debug build CheckRead() as well.
    void CheckWholeRead() const {
        if (!detail::IsOpen(parts.source)) [[unlikely]] {
            detail::ThrowDisposed(parts.description.FrameId);
        }
        CheckRead();
    }

    /// The debug-build check of every pixel access; a view without pixels
    /// has nothing to read out of date.
    void CheckRead() const {
        if constexpr (detail::kFrameChecks) {
            if (parts.data != nullptr) {
                detail::RequireCurrent(parts.source, parts.description.FrameId);
            }
        }
    }

    /// What the view reads: pixels, their size, the description and the node.
    detail::FrameParts parts;

    template <typename View>
    friend class FrameCopy;
    friend class ImageFrame;
    friend class PointCloud;
};

/// A view of a map whose elements are `Pixel`s, row after row.
template <typename Pixel>
class FrameView : public FrameBase {
public:
    FrameView() = default;

    /// Every element, row after row.
    [[nodiscard]] std::span<const Pixel> Pixels() const {
        CheckWholeRead();
        return {static_cast<const Pixel*>(parts.data), std::size_t{parts.columns} * parts.rows};
    }
    /// Row `y`; throws std::out_of_range for y >= Height().
    [[nodiscard]] std::span<const Pixel> Row(std::uint32_t y) const {
        if (y >= parts.rows) [[unlikely]] {
            detail::ThrowOutside(0, y, parts.columns, parts.rows);
        }
        CheckWholeRead();
        return {static_cast<const Pixel*>(parts.data) + std::size_t{y} * parts.columns, parts.columns};
    }
    /// The element at column `x` of row `y`; throws std::out_of_range outside the map.
    [[nodiscard]] const Pixel& at(std::uint32_t x, std::uint32_t y) const {
        if (x >= parts.columns || y >= parts.rows) [[unlikely]] {
            detail::ThrowOutside(x, y, parts.columns, parts.rows);
        }
        CheckRead();
        return static_cast<const Pixel*>(parts.data)[std::size_t{y} * parts.columns + x];
    }
    /// Elements per row: Width(), or Width() / 2 for Yuv422Pair.
    [[nodiscard]] std::uint32_t Columns() const noexcept { return parts.columns; }

    /// The pixels, kept: throws std::runtime_error when this view is no longer current.
    [[nodiscard]] FrameCopy<FrameView> Copy() const;

protected:
    /// A view of parts that the library filled.
    explicit FrameView(const detail::FrameParts& parts) noexcept : FrameBase(parts) {}
    /// A view of the parts that `place` makes.
    template <typename Make>
    explicit FrameView(detail::InPlace<Make> place) : FrameBase(place) {}

private:
    friend class ImageFrame;
    friend struct detail::FrameMaker;
};

/// A depth frame: one 16-bit depth per pixel in millimetres, 0 where the
/// sensor has no reading. From DepthGenerator::Frame().
class DepthFrame : public FrameView<std::uint16_t> {
public:
    DepthFrame() = default;
    /// The largest depth the node can give, in millimetres: one less than the
    /// framework's Z resolution (DepthMetaData::Depth), which counts the
    /// values 0 to the largest; 0 before the node has a frame.
    [[nodiscard]] std::uint16_t MaxDepth() const noexcept { return parts.maxDepth; }
    /// The pixels, kept: throws std::runtime_error when this view is no longer current.
    [[nodiscard]] FrameCopy<DepthFrame> Copy() const;

private:
    /// A view of the parts that `place` makes (FrameMaker).
    template <typename Make>
    explicit DepthFrame(detail::InPlace<Make> place) : FrameView(place) {}
    friend struct detail::FrameMaker;
};

/// A label frame: one 16-bit label per pixel, a user id where a user is, 0
/// elsewhere. From SceneAnalyzer::Frame(), UserGenerator::UserFrame() and
/// UserGenerator::AllUsersFrame().
class LabelFrame : public FrameView<std::uint16_t> {
public:
    LabelFrame() = default;
    /// The pixels, kept: throws std::runtime_error when this view is no longer current.
    [[nodiscard]] FrameCopy<LabelFrame> Copy() const;

private:
    /// A view of the parts that `place` makes (FrameMaker).
    template <typename Make>
    explicit LabelFrame(detail::InPlace<Make> place) : FrameView(place) {}
    friend struct detail::FrameMaker;
};

/// An image frame, in whichever pixel format the node gives. Its pixels are
/// read through the view of that format: As<RgbPixel>() (or Rgb()) for
/// Rgb24, As<Yuv422Pair>() for Yuv422, As<std::uint8_t>() for Grayscale8,
/// As<std::uint16_t>() for Grayscale16. Asking for another format throws
/// std::invalid_argument: the bytes are never reinterpreted. Bytes() gives the
/// raw buffer whatever the format (Mjpeg has no other access).
class ImageFrame : public FrameBase {
public:
    ImageFrame() = default;

    /// The pixels as `Pixel`s, for a frame of that format (see the class
    /// comment); std::invalid_argument for a frame of another format.
    template <typename Pixel>
    [[nodiscard]] FrameView<Pixel> As() const {
        constexpr PixelFormat format = FormatOf<Pixel>();
        if (parts.description.Format != format) [[unlikely]] {
            detail::ThrowFormat(parts.description.Format, format);
        }
        detail::FrameParts typed = parts;
        // A Yuv422Pair covers two pixels. The frame was made only when its
        // data holds every pixel of its format.
        typed.columns = std::is_same_v<Pixel, Yuv422Pair> ? parts.columns / 2 : parts.columns;
        typed.bytes = std::size_t{typed.columns} * typed.rows * sizeof(Pixel);
        return FrameView<Pixel>(typed);
    }
    /// As<RgbPixel>(): the pixels of an Rgb24 image.
    [[nodiscard]] FrameView<RgbPixel> Rgb() const { return As<RgbPixel>(); }

    /// The framework's buffer as it is, DataSize bytes.
    [[nodiscard]] std::span<const std::uint8_t> Bytes() const {
        CheckWholeRead();
        return {static_cast<const std::uint8_t*>(parts.data), parts.bytes};
    }

    /// The pixels, kept: throws std::runtime_error when this view is no longer current.
    [[nodiscard]] FrameCopy<ImageFrame> Copy() const;

private:
    /// A view of the parts that `place` makes (FrameMaker).
    template <typename Make>
    explicit ImageFrame(detail::InPlace<Make> place) : FrameBase(place) {}
    friend struct detail::FrameMaker;

    template <typename Pixel>
    static constexpr PixelFormat FormatOf() {
        if constexpr (std::is_same_v<Pixel, RgbPixel>) {
            return PixelFormat::Rgb24;
        } else if constexpr (std::is_same_v<Pixel, Yuv422Pair>) {
            return PixelFormat::Yuv422;
        } else if constexpr (std::is_same_v<Pixel, std::uint8_t>) {
            return PixelFormat::Grayscale8;
        } else {
            static_assert(std::is_same_v<Pixel, std::uint16_t>,
                          "an image pixel is RgbPixel, Yuv422Pair, "
                          "std::uint8_t or std::uint16_t");
            return PixelFormat::Grayscale16;
        }
    }
};

/// A frame that owns its pixels: made by Copy() of a view, it reads like that
/// view (same description, same accessors) and stays valid whatever happens
/// to the node or its Context. IsCurrent() is always true.
template <typename View>
class FrameCopy : public View {
public:
    FrameCopy() = default;
    /// Copies the pixels of `view`; throws std::runtime_error when it is no
    /// longer current (its pixels may be gone).
    explicit FrameCopy(const View& view) : View(view) {
        detail::RequireCurrent(view.parts.source, view.parts.description.FrameId);
        if (view.parts.data != nullptr) {
            const auto* first = static_cast<const std::byte*>(view.parts.data);
            storage.assign(first, first + view.parts.bytes);
        }
        Attach();
    }
    /// Copies the pixels of `other`.
    FrameCopy(const FrameCopy& other) : View(other), storage(other.storage) { Attach(); }
    /// Copies the pixels of `other`.
    FrameCopy& operator=(const FrameCopy& other) {
        if (this != &other) {
            View::operator=(other);
            storage = other.storage;
            Attach();
        }
        return *this;
    }
    /// Takes `other`'s pixels; `other` is left an empty frame.
    FrameCopy(FrameCopy&& other) noexcept : View(std::move(other)), storage(std::move(other.storage)) {
        Attach();
        other.Clear();
    }
    /// Takes `other`'s pixels; `other` is left an empty frame.
    FrameCopy& operator=(FrameCopy&& other) noexcept {
        View::operator=(std::move(other));
        storage = std::move(other.storage);
        Attach();
        other.Clear();
        return *this;
    }
    ~FrameCopy() = default;

private:
    void Attach() noexcept {
        this->parts.source = {};
        this->parts.data = storage.empty() ? nullptr : storage.data();
    }
    void Clear() noexcept {
        this->parts = detail::FrameParts{};
        storage.clear();
    }
    std::vector<std::byte> storage;
};

template <typename Pixel>
FrameCopy<FrameView<Pixel>> FrameView<Pixel>::Copy() const {
    return FrameCopy<FrameView<Pixel>>(*this);
}
inline FrameCopy<DepthFrame> DepthFrame::Copy() const {
    return FrameCopy<DepthFrame>(*this);
}
inline FrameCopy<LabelFrame> LabelFrame::Copy() const {
    return FrameCopy<LabelFrame>(*this);
}
inline FrameCopy<ImageFrame> ImageFrame::Copy() const {
    return FrameCopy<ImageFrame>(*this);
}

/// An organised point cloud in real-world millimetres: one point per pixel of
/// a depth frame, row after row, with the framework's axes (X to the right,
/// Y up, Z away from the sensor). A pixel without depth gives an invalid
/// point, all three coordinates NaN (IsValid() is false).
///
/// The points agree with DepthGenerator::ConvertProjectiveToRealWorld of each
/// pixel (x, y, depth): they are computed from rays that the framework's own
/// conversion gives, one per column and one per row of the node's output
/// mode, made once and made again when the output mode or the field of view
/// changes. Keep one PointCloud and compute into it frame after frame: after
/// the first frame (and while the resolution stays) nothing is allocated.
/// The cloud owns its points and colours: unlike a view, it stays readable
/// after its node updates, until the next Compute().
class PointCloud {
public:
    PointCloud() = default;

    /// Fills the cloud from `depth`, a current view of a depth node (a copy has
    /// no node to ask: std::invalid_argument). Throws std::runtime_error when
    /// the view is no longer current, or with the status text when the
    /// framework cannot give the node's output mode or field of view.
    void Compute(const DepthFrame& depth);
    /// The same, and each point gets the colour of the pixel at the same place
    /// of `image`, a current Rgb24 view of the image node that the depth node
    /// is registered to (its viewpoint is the image's, see
    /// Generator::SetViewPoint). Throws std::invalid_argument when the depth
    /// node's viewpoint is not the image node's, when the image is not Rgb24 or
    /// has another resolution than the depth frame.
    void Compute(const DepthFrame& depth, const ImageFrame& image);

    /// Points per row: the depth frame's width.
    [[nodiscard]] std::uint32_t Width() const noexcept { return width; }
    /// Rows of points.
    [[nodiscard]] std::uint32_t Height() const noexcept { return height; }
    /// The depth frame the points came from.
    [[nodiscard]] std::uint32_t FrameId() const noexcept { return frameId; }
    /// The timestamp of that depth frame, in microseconds.
    [[nodiscard]] std::uint64_t Timestamp() const noexcept { return timestamp; }
    /// Width() x Height() points, row after row.
    [[nodiscard]] std::span<const Vector3> Points() const noexcept { return {points.data(), count}; }
    /// One colour per point when the last Compute() had an image, none otherwise.
    [[nodiscard]] std::span<const RgbPixel> Colours() const noexcept {
        return {colours.data(), hasColours ? count : 0};
    }
    /// True when the last Compute() had an image.
    [[nodiscard]] bool HasColours() const noexcept { return hasColours; }
    /// The point of pixel (x, y); throws std::out_of_range outside the frame.
    [[nodiscard]] const Vector3& at(std::uint32_t x, std::uint32_t y) const {
        if (x >= width || y >= height) [[unlikely]] {
            detail::ThrowOutside(x, y, width, height);
        }
        return points[std::size_t{y} * width + x];
    }
    /// False for the point of a pixel without depth.
    [[nodiscard]] static bool IsValid(const Vector3& point) noexcept { return !std::isnan(point.Z); }
    /// How many points are valid.
    [[nodiscard]] std::size_t ValidCount() const noexcept;

    /// Writes the valid points (and their colours, when the cloud has them) to
    /// `path` as a binary little-endian PLY file, coordinates in millimetres.
    /// The file is written under a temporary name in the same folder and
    /// renamed to `path` once complete, so `path` holds either what it held
    /// before or the whole new file (a link is written through: its target
    /// is replaced). Throws std::invalid_argument for an empty path or one
    /// with a NUL character; std::runtime_error naming the path when it names
    /// something other than a regular file (a folder, a FIFO, a device) or
    /// the file cannot be written.
    void WritePly(const std::filesystem::path& path) const;

private:
    void Fill(const DepthFrame& depth);

    /// The rays of one output mode of one node: real-world X per millimetre of
    /// depth for each column, Y for each row.
    struct Rays {
        XnInternalNodeData* node = nullptr;
        std::uint64_t context = 0;
        std::uint32_t modeWidth = 0;
        std::uint32_t modeHeight = 0;
        std::uint32_t frameWidth = 0;
        std::uint32_t frameHeight = 0;
        double horizontal = 0;
        double vertical = 0;
        std::vector<float> columns;
        std::vector<float> rows;
    };
    void UpdateRays(const DepthFrame& depth);

    Rays rays;
    std::vector<Vector3> points;
    std::vector<RgbPixel> colours;
    std::size_t count = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frameId = 0;
    std::uint64_t timestamp = 0;
    bool hasColours = false;
};

}  // namespace Orvo::OpenNI
