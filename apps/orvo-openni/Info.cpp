// `info`: what a configuration gives, or what a recording holds.
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "Common.hpp"
#include "Session.hpp"

namespace Orvo::Tool {

using namespace OpenNI;
namespace fs = std::filesystem;

namespace {

/// One short line on pointing the tool at something else, after a successful info.
constexpr const char* otherSensorLine =
    "Another sensor: orvo-openni info ITS-CONFIG.xml, with its module registered (see orvo-openni --help).";

/// The skeleton profile that the active joints make (the framework sets a
/// profile but cannot tell which one is set).
std::string ProfileOf(const std::vector<SkeletonJoint>& joints) {
    // A set gives fast lookup and drops repeated joints, so `active.size()` below counts distinct
    // joints, not entries of `joints`.
    const std::set<SkeletonJoint> active(joints.begin(), joints.end());
    // True only when every joint listed is active; an empty list would give true.
    const auto has = [&active](std::initializer_list<SkeletonJoint> some) {
        for (SkeletonJoint joint : some) {
            if (!active.contains(joint)) {
                return false;
            }
        }
        return true;
    };
    using enum SkeletonJoint;
    const bool head = has({Head});
    const bool hands = has({LeftHand, RightHand});
    const bool arms = has({Neck, Torso, LeftShoulder, LeftElbow, RightShoulder, RightElbow});
    const bool legs = has({LeftHip, LeftKnee, LeftFoot, RightHip, RightKnee, RightFoot});
    // The checks go from the widest profile down: the whole body also meets the upper-body test,
    // so it must be tested first.
    if (head && hands && arms && legs) {
        return "the whole body";
    }
    if (head && hands && arms) {
        return "the upper body";
    }
    // Arm joints may still be active here; only the head and the hands must be missing.
    if (legs && !head && !hands) {
        return "the lower body";
    }
    // With exactly three distinct joints, the active set is Head, LeftHand and RightHand and
    // nothing else.
    if (head && hands && active.size() == 3) {
        return "head and hands";
    }
    return "some joints";
}

// Joined with ", " in the order given, e.g. {Head, LeftHand} gives "Head, LeftHand"; no joints
// give an empty string.
std::string JointNames(const std::vector<SkeletonJoint>& joints) {
    std::string names;
    for (SkeletonJoint joint : joints) {
        names += (names.empty() ? "" : ", ") + std::string(JointName(joint));
    }
    return names;
}

/// The depth node: modes, field of view, maximum depth (read from its frame), capabilities.
void DescribeDepth(const DepthGenerator& depth, Console& console) {
    // The frame is read as the node holds it now, so the caller must have started generation and
    // updated first, or the maximum depth has no frame to come from.
    const FieldOfView fov = depth.FieldOfView();
    const DepthFrame frame = depth.Frame();
    console.Line("  output mode: " + ModeText(depth.MapOutputMode()));
    console.Line("  supported output modes: " + ModesText(depth.SupportedMapOutputModes()));
    // Radians turned into degrees with one decimal, e.g. 1.0 rad gives "57.3".
    console.Line("  field of view: " + Fixed(fov.Horizontal * 180 / M_PI, 1) + " x " +
                 Fixed(fov.Vertical * 180 / M_PI, 1) + " degrees (" + fov.ToString() + " rad)");
    console.Line("  maximum depth: " + std::to_string(frame.MaxDepth()) + " mm");
    console.Line("  capabilities: " + CapabilitiesText(depth));
}

void DescribeImage(const ImageGenerator& image, Console& console) {
    const ImageFrame frame = image.Frame();
    console.Line("  output mode: " + ModeText(image.MapOutputMode()));
    console.Line("  supported output modes: " + ModesText(image.SupportedMapOutputModes()));
    // The pixel format is read from a frame, so the line is left out when no frame has arrived.
    if (!frame.IsEmpty()) {
        console.Line("  pixel format: " + PixelFormatName(frame.Format()));
    }
    console.Line("  capabilities: " + CapabilitiesText(image));
}

// Opens the configuration, finds whichever nodes it makes, generates a single frame for the values
// that need one, prints each node's section and stops generation.
int InfoOnConfiguration(const std::string& source, Console& console) {
    auto context = OpenSource(source);
    console.Line("Configuration " + source);
    auto depth = TryFind<DepthGenerator>(context);
    auto image = TryFind<ImageGenerator>(context);
    auto users = TryFind<UserGenerator>(context);
    // Built in place: a runtime_error from the constructor is taken as "no scene node", and the
    // report goes on without that section.
    std::optional<SceneAnalyzer> scene;
    try {
        scene.emplace(context);
    } catch (const std::runtime_error&) {
    }
    // The maximum depth, the pixel format and the floor come with a frame.
    Context::Check(context->Start());
    // One update is enough: each value printed below needs only the first frame.
    context->WaitAndUpdateAll();
    if (depth) {
        console.Line("Depth node");
        DescribeDepth(*depth, console);
    } else {
        console.Line("No depth node");
    }
    if (image) {
        console.Line("Image node");
        DescribeImage(*image, console);
    }
    if (users) {
        console.Line("User node");
        console.Line("  capabilities: " + CapabilitiesText(*users));
        // The skeleton line is printed only when the user node supports skeletons, since
        // ActiveJoints would have nothing to report otherwise.
        if (users->IsCapabilitySupported(Capability::UserSkeleton)) {
            const auto joints = ActiveJoints(*users);
            console.Line("  skeleton: " + ProfileOf(joints) + ", " + std::to_string(joints.size()) +
                         " active joints: " + JointNames(joints));
        }
        console.Line("  users now: " + std::to_string(users->Count()));
    }
    if (scene) {
        console.Line("Scene node");
        auto floor = scene->Floor();
        console.Line("  floor: " + (floor ? floor->ToString() : std::string("not seen")));
    }
    (void)context->Stop();
    console.Line(otherSensorLine);
    return 0;
}

// No repeat, so seeking to the end stays on the last frames instead of wrapping to the start; as
// fast as possible, so updates do not wait out the recorded timing.
int InfoOnRecording(const std::string& source, Console& console) {
    auto context = OpenSource(source);
    Player player = Player::Find(context);
    player.SetRepeat(false);
    player.SetPlaybackSpeed(Player::AsFastAsPossible);
    // Reading the file size cannot fail the command: on an error the size is left out of the line.
    std::error_code error;
    const auto bytes = fs::file_size(source, error);
    console.Line("Recording " + source + (error ? std::string() : ", " + SizeText(bytes)));
    const std::vector<PlayedNode> nodes = player.Nodes();
    // The largest frame count of any node; zero means no node has a frame, and the duration is
    // skipped before playback starts.
    std::uint32_t most = 0;
    for (const PlayedNode& node : nodes) {
        const std::uint32_t frames = player.NumberOfFrames(node.Name);
        most = std::max(most, frames);
        console.Line(NodeTypeName(node.Type) + " node " + node.Name + ": " + std::to_string(frames) + " frames");
    }
    if (nodes.empty()) {
        console.Line("No recorded nodes");
    }
    auto depth = TryFind<DepthGenerator>(context);
    auto image = TryFind<ImageGenerator>(context);
    if (depth) {
        // The registration note needs both nodes, and is added only when the depth node's
        // viewpoint is the image's.
        console.Line("  depth: " + ModeText(depth->MapOutputMode()) + "; capabilities: " + CapabilitiesText(*depth) +
                     (image && depth->IsViewPointAs(*image) ? "; registered to the image" : ""));
    }
    if (image) {
        console.Line("  image: " + ModeText(image->MapOutputMode()) + "; capabilities: " + CapabilitiesText(*image));
    }
    if (most == 0) {
        console.Line("Duration: no frames");
        return 0;
    }
    // The first and the last recorded timestamps, read from the frames of the
    // depth and image nodes played first and last (the player's own
    // timestamp is that of the last frame it read, which may be ahead).
    const auto timestamp = [&](bool earliest) {
        // Empty frames are skipped; of the frames present the smallest or largest timestamp is
        // kept, e.g. depth 1000 and image 1033 give 1000 for the first and 1033 for the last.
        std::optional<std::uint64_t> found;
        const auto take = [&](const FrameBase& frame) {
            if (!frame.IsEmpty()) {
                found = !found     ? frame.Timestamp()
                        : earliest ? std::min(*found, frame.Timestamp())
                                   : std::max(*found, frame.Timestamp());
            }
        };
        if (depth) {
            take(depth->Frame());
        }
        if (image) {
            take(image->Frame());
        }
        // When neither node has a frame, the player's own timestamp is used instead.
        return found.value_or(player.CurrentTimestamp());
    };
    Context::Check(context->Start());
    context->WaitAndUpdateAll();
    const std::uint64_t first = timestamp(true);
    // Offset 0 from the end places playback at the last frames; the update that follows loads them
    // into the nodes.
    player.SeekToTimestamp(0, SeekOrigin::End);
    context->WaitAndUpdateAll();
    const std::uint64_t last = timestamp(false);
    (void)context->Stop();
    // Microseconds become seconds with two decimals, e.g. 1000000 to 5000000 us gives "4.00 s".
    console.Line("Duration: " + Fixed(static_cast<double>(last - first) / 1e6, 2) + " s (timestamps " +
                 std::to_string(first) + " to " + std::to_string(last) + " us)");
    return 0;
}

}  // namespace

// An empty source falls back to DefaultSource; the source's name alone chooses between the
// recording and the configuration report.
int Info(const std::string& givenSource, Console& console) {
    const std::string source = givenSource.empty() ? DefaultSource(console) : givenSource;
    return IsRecordingName(source) ? InfoOnRecording(source, console) : InfoOnConfiguration(source, console);
}

}  // namespace Orvo::Tool
