// What the tool reads from a depth frame's metadata besides the pixels.
#pragma once

#include <cstdint>

#include "Orvo/OpenNI/Records.hpp"

namespace Orvo::Tool {

struct FrameStamp {
    std::uint32_t Id = 0;
    /// Microseconds on the sensor's clock.
    std::uint64_t Timestamp = 0;
};

/// The frame id and timestamp of the frame `metaData` describes.
/// Replace with the frame views (Frames.hpp) once they are on main: this is
/// the only place where the tool looks through DepthMetaData::Map.
FrameStamp ReadFrameStamp(const OpenNI::DepthMetaData& metaData);

/// The largest depth a pixel can hold. The metadata's Depth is the framework's
/// Z resolution, the number of depth values counting 0, so one more than the
/// maximum depth.
inline std::uint16_t MaximumDepth(const OpenNI::DepthMetaData& metaData) {
    return metaData.Depth == 0 ? 0 : static_cast<std::uint16_t>(metaData.Depth - 1);
}

}  // namespace Orvo::Tool
