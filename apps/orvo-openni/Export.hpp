// `export`: recordings into files other tools read (docs/export.md).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Output.hpp"

namespace Orvo::Tool {

struct ExportOptions {
    /// The recordings, each ending in .oni.
    std::vector<std::string> Recordings;
    /// Each recording goes to Out / its file name without ".oni".
    std::filesystem::path Out;
    /// The streams: any of depth, image, labels, skeleton, cloud.
    std::vector<std::string> Streams = {"depth", "image", "labels", "skeleton"};
    /// Adds cloud to the streams.
    bool Cloud = false;
    /// "folder" (docs/export.md) or "mcap": one DIR/NAME.mcap of ROS 2 messages (docs/ros2.md).
    std::string Format = "folder";
    /// "png" (lossless) or "jpeg" for image/; in an MCAP file, an rgb8 Image or a jpeg CompressedImage.
    std::string ImageFormat = "png";
    /// The first and last frame index exported (1 is the first frame).
    std::optional<std::uint32_t> From;
    std::optional<std::uint32_t> To;
    /// Every n-th frame from the first.
    std::uint32_t Every = 1;
    /// Recordings exported at once; 0 for one per core.
    std::uint32_t Jobs = 0;
    /// Exports again recordings whose folder is complete.
    bool Overwrite = false;
    /// Only the checks made before any work (the arguments, DIR made,
    /// writable and not in use): exits 0 when the export would start.
    bool CheckOnly = false;
    /// Internal: run by a parent export for one recording, whose folder
    /// lock, progress and summary the parent keeps.
    bool Worker = false;
};

/// The streams `export` knows, for the parser.
const std::vector<std::string>& ExportStreamNames();

/// 0 when every recording was exported (or complete already), 1 when some
/// failed, 128 + the signal when stopped.
int Export(const ExportOptions& options, Console& console);

}  // namespace Orvo::Tool
