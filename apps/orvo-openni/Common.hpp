// What the subcommands share: finding nodes and putting what they say into words.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Orvo/OpenNI.hpp"
#include "Output.hpp"

namespace Orvo::Tool {

/// The node of that type that `context` holds, if any.
template <typename Node>
std::optional<Node> TryFind(const std::shared_ptr<OpenNI::Context>& context) {
    try {
        return Node::Find(context);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

/// `value` with `decimals` digits after the point, whatever the locale.
std::string Fixed(double value, int decimals);
/// "640 x 480 at 30 frames per second".
std::string ModeText(const OpenNI::MapOutputMode& mode);
/// "640 x 480 at 30, 320 x 240 at 60 frames per second" ("none listed" when empty).
std::string ModesText(const std::vector<OpenNI::MapOutputMode>& modes);
/// The capabilities the node supports, by the library's names, or "none".
std::string CapabilitiesText(const OpenNI::Node& node);
/// "Depth", "Image", ... for a node type of a recording.
std::string NodeTypeName(OpenNI::NodeType type);
/// "RGB24", "YUV422", ...
std::string PixelFormatName(OpenNI::PixelFormat format);
/// "12.3 MB" for a number of bytes.
std::string SizeText(std::uintmax_t bytes);

/// The joints the user node tracks.
std::vector<OpenNI::SkeletonJoint> ActiveJoints(const OpenNI::UserGenerator& users);

/// Sets the depth node's viewpoint to the image node's when the depth node
/// supports it, so that depth pixels, labels and the point cloud line up with
/// the image. Returns whether the viewpoint is the image's; says on `console`
/// why not when the node supports it and the framework still refused.
bool RegisterDepthToImage(OpenNI::DepthGenerator& depth, const OpenNI::ImageGenerator& image, Console& console);

/// A new scene node in `context`; none when the framework cannot make one,
/// which `console` is told with its reason.
std::optional<OpenNI::SceneAnalyzer> MakeScene(const std::shared_ptr<OpenNI::Context>& context, Console& console);

/// Says on `console` what stopped the run, when a signal did. Returns the
/// exit code: 128 + that signal, else 0.
int SayIfStopped(Console& console);

/// One update of every node of `context`. False when a stop signal (Ctrl-C)
/// ended the wait, or when the update failed and `ended` says why that is
/// the end (a recording played to its end); any other failure is thrown.
bool UpdateUnlessStopped(OpenNI::Context& context, const std::function<bool()>& ended = {});

/// The time since a run began and its frames per second, measured over
/// about half a second, for the status line.
class Pace {
public:
    using Clock = std::chrono::steady_clock;

    /// Counts one more frame at `now`.
    void Frame(Clock::time_point now);
    [[nodiscard]] double Seconds(Clock::time_point now) const;
    [[nodiscard]] double FramesPerSecond() const { return fps; }
    /// "12.3 s  frame 370  30.0 fps".
    [[nodiscard]] std::string Text(Clock::time_point now, std::uint32_t frameId) const;

private:
    Clock::time_point started = Clock::now();
    Clock::time_point measured = started;
    std::uint64_t frames = 0;
    std::uint64_t measuredFrames = 0;
    double fps = 0;
};

}  // namespace Orvo::Tool
