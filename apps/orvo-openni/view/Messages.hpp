// The viewer's messages between the server and the page (docs/viewer.md):
// JSON text both ways, and one binary message per frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Orvo/OpenNI/Records.hpp"

namespace Orvo::Tool::Web {

/// A control message from a browser, its fields checked for their types and ranges.
struct Command {
    enum class Kind { Play, Pause, Step, Seek, Speed, Repeat, RecordStart, RecordStop, Received };
    Kind What = Kind::Play;
    /// Step: -1 or 1; Seek: the 0-based frame index (at least 0; the player
    /// checks the end); Received: how many frames the page has taken in.
    std::int64_t Frame = 0;
    /// Speed: 0 (as fast as possible) to 1000.
    double Speed = 1;
    /// Repeat.
    bool Repeat = false;

    /// Whether the player (rather than the recorder) carries it out.
    [[nodiscard]] bool ForPlayer() const noexcept {
        return What != Kind::RecordStart && What != Kind::RecordStop && What != Kind::Received;
    }
};

/// The command that `text` asks for. Every message is untrusted: anything but
/// a JSON object with a known "type" and fields of the right type and range
/// throws std::invalid_argument with the reply's text.
Command ParseCommand(std::string_view text);

/// What the source is, sent to each browser when it connects.
struct Hello {
    bool Recording = false;
    std::string Name;
    std::uint32_t Width = 0, Height = 0;
    double HorizontalFov = 0, VerticalFov = 0;
    std::uint32_t MaxDepth = 0;
    std::vector<std::string> Streams;
    /// Recordings only: the depth node's frames.
    std::optional<std::uint32_t> Frames;
    bool CanRecord = false;
};

/// Playback and recording as they stand.
struct PlayState {
    bool Playing = true;
    double Speed = 1;
    bool Repeat = false;
    /// The recording being made, by its file name.
    std::optional<std::string> Recording;
};

std::string HelloMessage(const Hello& hello, bool control);
std::string StateMessage(const PlayState& state);
/// A user event: "new-user", "lost-user", "calibration-start", "calibration-complete" (users are calibrated
/// without a pose, so there is no pose event).
std::string EventMessage(std::string_view event, std::uint16_t user, std::uint32_t frameId, std::string_view detail);
std::string ErrorMessage(std::string_view message);
std::string RecordedMessage(std::string_view file, std::uint64_t frames);

/// The library's joint in the page's snake case: "head", "left_shoulder"; "" for None or an unknown value.
const char* JointKey(OpenNI::SkeletonJoint joint) noexcept;

struct FrameJoint {
    OpenNI::SkeletonJoint Joint = OpenNI::SkeletonJoint::None;
    OpenNI::Vector3 Position;
    /// Depth pixels (X column, Y row).
    OpenNI::Vector3 Projective;
    float Confidence = 0;
};

struct FrameUser {
    std::uint16_t Id = 0;
    /// "seen", "calibrating" or "tracked".
    std::string State;
    std::optional<OpenNI::Vector3> CentreOfMass;
    /// Tracked users only.
    std::vector<FrameJoint> Joints;
};

/// A stream's pixels, copied into the frame's payload.
struct StreamPixels {
    const char* Name;
    /// "u16" or "rgb8": what the pixels are once decoded.
    const char* Format;
    std::uint32_t Width, Height;
    /// The pixels as sent: raw, or encoded as `Encoding` says.
    std::span<const std::uint8_t> Bytes;
    /// nullptr for raw pixels, "deflate" (one zlib stream) or "jpeg".
    const char* Encoding = nullptr;
};

/// One frame as every browser receives it: made once, then shared (read only)
/// by every connection, which adds only its own counts to the header.
class EncodedFrame {
public:
    /// `updatedAtMs`: when the update that brought the frame returned, in
    /// milliseconds since the Unix epoch (the page, on the same machine, takes
    /// its latency from it).
    EncodedFrame(std::uint32_t frameId, std::uint64_t timestamp, std::optional<std::uint32_t> frameIndex,
                 double updatedAtMs, const std::vector<FrameUser>& users, std::span<const StreamPixels> streams);

    /// The message's start for one browser: the header's length (4 bytes,
    /// little-endian), the header with that browser's counts, padded with
    /// spaces so that the payload starts at a multiple of 8.
    [[nodiscard]] std::string Head(std::uint64_t sent, std::uint64_t skipped) const;
    /// The streams' bytes, each at a multiple of 8.
    [[nodiscard]] std::span<const std::uint8_t> Payload() const noexcept { return payload; }
    [[nodiscard]] std::uint32_t FrameId() const noexcept { return frameId; }

private:
    std::uint32_t frameId;
    /// The header's JSON less its closing brace.
    std::string headerStart;
    std::vector<std::uint8_t> payload;
};

}  // namespace Orvo::Tool::Web
