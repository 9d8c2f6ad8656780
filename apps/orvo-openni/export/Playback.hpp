// A recording played for export, whatever the files written from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Export.hpp"
#include "Orvo/OpenNI.hpp"

namespace Orvo::Tool {

/// The recording's player and nodes, from the first frame index asked for
/// (`--from`, where playback is sought) to the last. The index counts the
/// frames of the longest node (the depth node's when they are as long): the
/// player goes on until that node ends.
struct ExportPlayback {
    std::shared_ptr<OpenNI::Context> context;
    OpenNI::Player player;
    std::optional<OpenNI::DepthGenerator> depth;
    std::optional<OpenNI::ImageGenerator> image;
    std::uint32_t first = 1;
    std::uint32_t last = 0;

    /// Opens `recording` to play once, as fast as possible; throws naming
    /// it when it holds neither depth nor image or fewer frames than --from.
    ExportPlayback(const std::string& recording, const ExportOptions& options);

    /// The frames after an update, and whether each is new: a node that has
    /// played all its frames keeps its last one.
    struct Step {
        OpenNI::DepthFrame depth;
        bool newDepth = false;
        OpenNI::ImageFrame image;
        bool newImage = false;
    };
    [[nodiscard]] Step Current();

private:
    std::uint32_t depthFrame = 0;
    std::uint32_t imageFrame = 0;
};

}  // namespace Orvo::Tool
