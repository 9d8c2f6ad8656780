/*
 * Turns OpenNI values into the text the subcommands print, and holds the steps they share:
 * aligning the depth node to the image viewpoint, making an optional scene node, and one update of
 * the nodes that yields to a stop signal. The stop handling reads the process-wide StopSignal, so
 * SayIfStopped and UpdateUnlessStopped agree on whether a run was stopped. Pace counts frames for
 * the status line: Frame refreshes its frames per second about every half second, and Seconds and
 * Text read from the moment the Pace was made.
 */
#include "Common.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "Signals.hpp"

namespace Orvo::Tool {

using namespace OpenNI;

std::string Fixed(double value, int decimals) {
    std::array<char, 64> text{};
    // The precision comes from `decimals`, so Fixed(12.34, 1) gives "12.3".
    std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    return text.data();
}

std::string ModeText(const MapOutputMode& mode) {
    return std::to_string(mode.Width) + " x " + std::to_string(mode.Height) + " at " +
           std::to_string(mode.FramesPerSecond) + " frames per second";
}

std::string ModesText(const std::vector<MapOutputMode>& modes) {
    if (modes.empty()) {
        return "none listed";
    }
    std::string text;
    for (const MapOutputMode& mode : modes) {
        // A comma goes before every mode but the first, and the unit is added once at the end:
        // "640 x 480 at 30, 320 x 240 at 60 frames per second".
        text += (text.empty() ? "" : ", ") + std::to_string(mode.Width) + " x " + std::to_string(mode.Height) + " at " +
                std::to_string(mode.FramesPerSecond);
    }
    return text + " frames per second";
}

std::string CapabilitiesText(const Node& node) {
    // Only these capabilities are asked for, and the text lists the supported ones in this order.
    static constexpr std::pair<Capability, const char*> all[] = {
        {Capability::AlternativeViewPoint, "AlternativeViewPoint"},
        {Capability::Cropping, "Cropping"},
        {Capability::ErrorState, "ErrorState"},
        {Capability::ExtendedSerialization, "ExtendedSerialization"},
        {Capability::FrameSync, "FrameSync"},
        {Capability::LockAware, "LockAware"},
        {Capability::Mirror, "Mirror"},
        {Capability::UserPoseDetection, "UserPoseDetection"},
        {Capability::UserSkeleton, "UserSkeleton"},
        {Capability::UserPosition, "UserPosition"}};
    std::string text;
    for (const auto& [capability, name] : all) {
        if (node.IsCapabilitySupported(capability)) {
            text += (text.empty() ? "" : ", ") + std::string(name);
        }
    }
    return text.empty() ? "none" : text;
}

std::string NodeTypeName(NodeType type) {
    switch (type) {
        case NodeType::Device:
            return "Device";
        case NodeType::Depth:
            return "Depth";
        case NodeType::Image:
            return "Image";
        case NodeType::Audio:
            return "Audio";
        case NodeType::IR:
            return "IR";
        case NodeType::User:
            return "User";
        case NodeType::Recorder:
            return "Recorder";
        case NodeType::Player:
            return "Player";
        case NodeType::Gesture:
            return "Gesture";
        case NodeType::Scene:
            return "Scene";
        case NodeType::Hands:
            return "Hands";
        case NodeType::Codec:
            return "Codec";
        case NodeType::Invalid:
            break;
    }
    // Invalid, and any value outside the cases above, falls through to its number, for example
    // "type 7".
    return "type " + std::to_string(static_cast<std::int32_t>(type));
}

std::string PixelFormatName(PixelFormat format) {
    switch (format) {
        case PixelFormat::Rgb24:
            return "RGB24";
        case PixelFormat::Yuv422:
            return "YUV422";
        case PixelFormat::Grayscale8:
            return "Grayscale8";
        case PixelFormat::Grayscale16:
            return "Grayscale16";
        case PixelFormat::Mjpeg:
            return "MJPEG";
    }
    return "format " + std::to_string(static_cast<std::int32_t>(format));
}

// The units are decimal: 999 gives "999 bytes", 1500 gives "1.5 kB" and 2500000 gives "2.5 MB".
std::string SizeText(std::uintmax_t bytes) {
    if (bytes < 1000) {
        return std::to_string(bytes) + " bytes";
    }
    if (bytes < 1000 * 1000) {
        return Fixed(static_cast<double>(bytes) / 1e3, 1) + " kB";
    }
    return Fixed(static_cast<double>(bytes) / 1e6, 1) + " MB";
}

std::vector<SkeletonJoint> ActiveJoints(const UserGenerator& users) {
    // The array has room for 32 joints; GetActiveJoints returns how many it filled, and only that
    // many are copied into the vector.
    std::array<SkeletonJoint, 32> joints{};
    const std::uint16_t count = users.GetActiveJoints(joints);
    return {joints.begin(), joints.begin() + count};
}

bool RegisterDepthToImage(DepthGenerator& depth, const ImageGenerator& image, Console& console) {
    // A depth node already in the image's viewpoint is left alone and counts as registered.
    if (depth.IsViewPointAs(image)) {
        return true;
    }
    // When the node cannot change its viewpoint, the function returns false without a message;
    // only a refused attempt is reported.
    if (!depth.IsCapabilitySupported(Capability::AlternativeViewPoint) || !depth.IsViewPointSupported(image)) {
        return false;
    }
    try {
        depth.SetViewPoint(&image);
    } catch (const std::runtime_error& e) {
        console.Line(std::string("The depth stays in its own viewpoint: ") + e.what());
        return false;
    }
    // The result is read back from the node after the call, not taken from the call having
    // succeeded.
    return depth.IsViewPointAs(image);
}

std::optional<SceneAnalyzer> MakeScene(const std::shared_ptr<Context>& context, Console& console) {
    try {
        // The constructor throws when the framework cannot make a scene node, and that becomes
        // nullopt.
        return SceneAnalyzer(context);
    } catch (const std::runtime_error& e) {
        console.Line(std::string("No scene node: ") + e.what());
        return std::nullopt;
    }
}

int SayIfStopped(Console& console) {
    if (StopSignal() == 0) {
        return 0;
    }
    console.Line("Stopped by " + StopReason());
    // For example SIGINT (2) gives 130 and SIGPIPE (13) gives 141, matching the codes in the help
    // footer.
    return 128 + StopSignal();
}

bool UpdateUnlessStopped(OpenNI::Context& context, const std::function<bool()>& ended) {
    // Checking before the wait means no new wait begins once a stop was asked for.
    if (StopSignal() != 0) {
        return false;
    }
    try {
        context.WaitAndUpdateAll();
        return true;
    } catch (const std::runtime_error&) {
        // A signal breaks the wait; say why the run ends only when it is not that.
        if (StopSignal() != 0 || (ended && ended())) {
            return false;
        }
        // The bare throw rethrows the original exception unchanged.
        throw;
    }
}

void Pace::Frame(Clock::time_point now) {
    ++frames;
    // `measured` starts at construction, so the first window runs from when the Pace was made.
    const double since = std::chrono::duration<double>(now - measured).count();
    // The rate is measured over windows of at least half a second: 15 frames in 0.5 s gives 30
    // fps. Until the first window closes, fps stays 0.
    if (since >= 0.5) {
        fps = static_cast<double>(frames - measuredFrames) / since;
        measured = now;
        measuredFrames = frames;
    }
}

double Pace::Seconds(Clock::time_point now) const {
    // `started` is set when the Pace is made, so the time counts from construction.
    return std::chrono::duration<double>(now - started).count();
}

std::string Pace::Text(Clock::time_point now, std::uint32_t frameId) const {
    return Fixed(Seconds(now), 1) + " s  frame " + std::to_string(frameId) + "  " + Fixed(fps, 1) + " fps";
}

}  // namespace Orvo::Tool
