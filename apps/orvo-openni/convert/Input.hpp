// What `convert` reads: depth frames (and images) from elsewhere, in time
// order, with the depth camera they were taken with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Orvo::Tool {

/// The depth camera as a pinhole: its size and, in pixels, focal lengths and principal point.
struct DepthCamera {
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    double Fx = 0, Fy = 0, Cx = 0, Cy = 0;
};

/// One step of the input: a depth frame, an image, or both (as a row of an
/// export's frames.csv). Timestamps in microseconds.
struct InputStep {
    std::optional<std::uint64_t> DepthTime;
    std::vector<std::uint16_t> Depth;  ///< millimetres, Width x Height of the camera
    std::optional<std::uint64_t> ImageTime;
    std::vector<std::uint8_t> Rgb;  ///< ImageWidth x ImageHeight RGB
};

/// An input opened and checked as far as can be before its frames are read.
class Input {
public:
    virtual ~Input() = default;
    Input() = default;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    [[nodiscard]] virtual DepthCamera Camera() const = 0;
    /// The images' size, when the input has images.
    [[nodiscard]] virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> ImageSize() const = 0;
    /// The frame rate the depth node claims.
    [[nodiscard]] virtual std::uint32_t FramesPerSecond() const = 0;
    /// The number of depth frames, for progress.
    [[nodiscard]] virtual std::size_t DepthFrames() const = 0;
    /// "300 depth frames of topic /camera/depth/image_raw, ...".
    [[nodiscard]] virtual std::string Description() const = 0;
    /// The next step; false after the last. Throws std::runtime_error naming
    /// the file (and topic or frame) for anything it cannot use.
    virtual bool Next(InputStep& step) = 0;
};

/// The frame rate of timestamps (microseconds) from their median interval;
/// std::runtime_error naming `what` unless they strictly increase.
std::uint32_t RateOf(const std::vector<std::uint64_t>& timestamps, const std::string& what);

/// The input of a folder of PNGs: an export's layout (depth/, image/,
/// intrinsics.json, frames.csv) or numbered depth PNGs with the camera and
/// rate given.
struct FolderSettings {
    std::string Intrinsics;                     ///< an intrinsics.json, for a plain folder
    std::optional<std::pair<double, double>> Fov;  ///< degrees, for a plain folder
    std::optional<double> Fps;                  ///< for a plain folder
};
std::unique_ptr<Input> OpenFolder(const std::string& folder, const FolderSettings& settings);

/// The input of a ROS 2 MCAP file: a depth Image topic (16UC1 or 32FC1) with
/// its CameraInfo, and optionally an image topic (rgb8, bgr8, or a jpeg or
/// png CompressedImage). Empty topics are chosen when there is one candidate.
std::unique_ptr<Input> OpenMcap(const std::string& file, const std::string& depthTopic, const std::string& imageTopic);

}  // namespace Orvo::Tool
