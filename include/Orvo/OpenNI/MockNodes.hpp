// Depth and image nodes whose frames the program gives: recordings of data
// from elsewhere, made with Recorder.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "Orvo/OpenNI/Context.hpp"
#include "Orvo/OpenNI/Nodes.hpp"
#include "Orvo/OpenNI/Records.hpp"

namespace Orvo::OpenNI {

/// A depth node of `context` (the framework's mock depth node) whose frames
/// are given with SetFrame; Recorder records it like a sensor's depth node,
/// with its output mode, field of view and greatest depth, so that the
/// recording plays with that geometry (points, the user tracker). `mode`
/// is the resolution of every frame and the frame rate the node claims.
///
/// The node says it mirrors, as a sensor's does by default: the framework's
/// recorder takes a mock node only then (and its player reports no mirroring
/// either way). The frames are recorded as given.
///
/// The context must offer the framework's mock nodes (its module registry
/// lists them, as Debian's does). Throws std::invalid_argument for a null
/// context, an empty name or one with a NUL, a zero width, height or frame
/// rate, or a field of view that is not finite and between 0 and pi;
/// std::runtime_error with the framework's status when it refuses.
class MockDepthGenerator : public DepthGenerator {
public:
    /// Creates the node `name` in `context`, with every frame `mode`'s
    /// resolution, the field of view and the greatest depth (millimetres)
    /// that a recording of it keeps; the checks are the class's.
    MockDepthGenerator(const std::shared_ptr<Context>& context, const std::string& name,
                       const OpenNI::MapOutputMode& mode, const OpenNI::FieldOfView& fieldOfView,
                       std::uint16_t maxDepth = 10000);

    /// Makes `pixels` (Width x Height millimetres, row after row) the node's
    /// frame `frameId` taken at `timestamp` (microseconds), for the next
    /// update and the recorder. Throws std::invalid_argument when the pixels
    /// are not one frame of the node's resolution.
    void SetFrame(std::uint32_t frameId, std::uint64_t timestamp, std::span<const std::uint16_t> pixels);

private:
    OpenNI::MapOutputMode mode;
};

/// An RGB24 image node of `context` whose frames are given, as
/// MockDepthGenerator; the same checks.
class MockImageGenerator : public ImageGenerator {
public:
    /// Creates the node `name` in `context`, every frame `mode`'s resolution.
    MockImageGenerator(const std::shared_ptr<Context>& context, const std::string& name,
                       const OpenNI::MapOutputMode& mode);

    /// Makes `rgb` (Width x Height pixels of three bytes) the node's frame.
    void SetFrame(std::uint32_t frameId, std::uint64_t timestamp, std::span<const std::uint8_t> rgb);

private:
    OpenNI::MapOutputMode mode;
};

}  // namespace Orvo::OpenNI
