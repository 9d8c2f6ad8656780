// `convert`: recordings from depth data made elsewhere (docs/ros2.md).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Output.hpp"

namespace Orvo::Tool {

struct ConvertOptions {
    /// A ROS 2 MCAP file (.mcap) or a folder of PNGs.
    std::string Input;
    /// The recording made, ending in .oni.
    std::string Output;
    /// MCAP: the depth and image topics, when the file has several.
    std::string DepthTopic;
    std::string ImageTopic;
    /// A plain folder: the camera (an intrinsics.json, or the field of view in
    /// degrees) and the frame rate.
    std::string Intrinsics;
    std::vector<double> Fov;  ///< degrees: none, or horizontal and vertical
    std::optional<double> Fps;
    /// Mirrors every frame left to right, for a camera that does not mirror
    /// (ROS's cameras give the true view), so that left and right are as in
    /// the recordings of a sensor's node, which mirrors.
    bool Mirror = false;
    /// Replaces an existing output.
    bool Overwrite = false;
};

/// 0 when the recording was made, 128 + the signal when stopped; throws for failures.
int Convert(const ConvertOptions& options, Console& console);

}  // namespace Orvo::Tool
