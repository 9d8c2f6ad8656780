// `export --format mcap`: a recording as one MCAP file of ROS 2 messages
// (docs/ros2.md).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "Export.hpp"
#include "Output.hpp"

namespace Orvo::Tool {

/// Exports `recording` into `file` (written under a temporary name beside it
/// and renamed once complete): the streams of `options` as ROS 2 topics,
/// `step` told after each played frame. Returns the frames exported; when a
/// stop signal ends the run, nothing is left and the count is of no use.
/// Throws std::runtime_error naming the file or the recording.
std::uint64_t ExportMcap(const std::string& recording, const std::filesystem::path& file,
                         const ExportOptions& options, Console& console,
                         const std::function<void(std::uint32_t played, std::uint32_t total)>& step,
                         bool& toldNoUsers);

}  // namespace Orvo::Tool
