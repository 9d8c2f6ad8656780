#include "Session.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "FrameStamp.hpp"
#include "Orvo/OpenNI.hpp"
#include "Pictures.hpp"
#include "Signals.hpp"

namespace Orvo::Tool {

using namespace OpenNI;
namespace fs = std::filesystem;

namespace {

constexpr const char* pointingHint =
    "To use another sensor, give its configuration file, with its module registered in the system "
    "(sudo niReg -r MODULE.so) or OPEN_NI_INSTALL_PATH set to a private registry; "
    "tools/register-virtual-sensor.sh FOLDER makes one for the virtual sensor.";

/// The framework's status text of `status`, as the library words it.
std::string StatusText(Status status) {
    try {
        Context::Check(status);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "ok";
}

bool NoModuleForNode(const std::string& statusText) {
    return statusText.rfind("0001001D", 0) == 0;
}

std::string Fixed(double value, int decimals) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    return text.data();
}

template <typename Node>
std::optional<Node> TryFind(const std::shared_ptr<Context>& context) {
    try {
        return Node::Find(context);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

std::string ModeText(const MapOutputMode& mode) {
    return std::to_string(mode.Width) + " x " + std::to_string(mode.Height) + " at " +
           std::to_string(mode.FramesPerSecond) + " frames per second";
}

std::string CapabilitiesText(const Node& node) {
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

std::vector<SkeletonJoint> ActiveJoints(const UserGenerator& users) {
    std::array<SkeletonJoint, 32> joints{};
    const std::uint16_t count = users.GetActiveJoints(joints);
    return {joints.begin(), joints.begin() + count};
}

/// What a run has seen so far, for the status line and the summary.
struct Tally {
    std::uint64_t frames = 0;
    std::uint32_t firstId = 0, lastId = 0;
    std::uint64_t firstTimestamp = 0, lastTimestamp = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> dropped;
    std::map<std::uint16_t, std::uint64_t> trackedFrames;  // every user seen, with their tracked frames
    std::map<std::uint16_t, bool> trackedNow;

    [[nodiscard]] double SensorSeconds() const { return static_cast<double>(lastTimestamp - firstTimestamp) / 1e6; }
    [[nodiscard]] std::size_t TrackedCount() const {
        return static_cast<std::size_t>(
            std::count_if(trackedNow.begin(), trackedNow.end(), [](const auto& entry) { return entry.second; }));
    }
};

std::string DroppedText(const Tally& tally) {
    if (tally.dropped.empty()) {
        return "none";
    }
    std::string text;
    std::uint64_t count = 0;
    for (const auto& [from, to] : tally.dropped) {
        count += to - from + 1;
        if (text.size() < 200) {
            text += (text.empty() ? "" : ", ") + std::to_string(from) + (from == to ? "" : "-" + std::to_string(to));
        } else if (text.back() != '.') {
            text += ", ...";
        }
    }
    return std::to_string(count) + " (" + text + ")";
}

/// Each tracked user's joints and every user's centre of mass, where the depth camera sees them.
std::vector<DrawnUser> DrawnUsers(const DepthGenerator& depth, const UserGenerator& users,
                                  const std::vector<SkeletonJoint>& joints) {
    std::array<std::uint16_t, 32> ids{};
    const std::int32_t count = users.GetUsers(ids);
    std::vector<DrawnUser> drawn;
    for (std::int32_t u = 0; u < count; ++u) {
        DrawnUser user{ids[u], {}, {}};
        std::vector<Vector3> world;
        std::vector<std::size_t> slots;  // joint number of each point; 0 stands for the centre of mass
        std::vector<float> confidences;
        if (auto centre = users.GetUserCenterOfMass(ids[u]); centre && centre->Z > 0) {
            world.push_back(*centre);
            slots.push_back(0);
            confidences.push_back(1);
        }
        if (users.IsSkeletonTracking(ids[u])) {
            for (SkeletonJoint joint : joints) {
                if (auto transform = users.GetSkeletonJoint(ids[u], joint); transform) {
                    world.push_back(transform->Position.Position);
                    slots.push_back(static_cast<std::size_t>(joint));
                    confidences.push_back(transform->Position.Confidence);
                }
            }
        }
        if (!world.empty()) {
            std::vector<Vector3> projective(world.size());
            depth.ConvertRealWorldToProjective(world, static_cast<std::int32_t>(world.size()), projective);
            for (std::size_t i = 0; i < world.size(); ++i) {
                const DrawnJoint point{projective[i].X, projective[i].Y, confidences[i]};
                if (slots[i] == 0) {
                    user.CentreOfMass = point;
                } else {
                    user.Joints[slots[i]] = point;
                }
            }
        }
        drawn.push_back(user);
    }
    return drawn;
}

}  // namespace

std::string DefaultSource(Console& console) {
    const char* registry = std::getenv("OPEN_NI_INSTALL_PATH");
    if (registry != nullptr && *registry != '\0') {
        const fs::path config = fs::path(registry) / "VirtualSensor.xml";
        if (fs::exists(config)) {
            return config.string();
        }
    }
#ifdef ORVO_OPENNI_BUILD_REGISTRY
    // Run from the build tree with no registry chosen: use the one the build made.
    std::error_code error;
    const bool inBuildTree = fs::read_symlink("/proc/self/exe", error).parent_path() == ORVO_OPENNI_BUILD_DIR;
    if (inBuildTree && (registry == nullptr || *registry == '\0') &&
        fs::exists(fs::path(ORVO_OPENNI_BUILD_REGISTRY) / "VirtualSensor.xml")) {
        setenv("OPEN_NI_INSTALL_PATH", ORVO_OPENNI_BUILD_REGISTRY, 1);
        console.Line("Using the virtual sensor registered in " ORVO_OPENNI_BUILD_REGISTRY);
        return (fs::path(ORVO_OPENNI_BUILD_REGISTRY) / "VirtualSensor.xml").string();
    }
#endif
#ifdef ORVO_OPENNI_INSTALLED_CONFIG
    if (fs::exists(ORVO_OPENNI_INSTALLED_CONFIG)) {
        return ORVO_OPENNI_INSTALLED_CONFIG;
    }
#endif
    (void)console;
    throw std::runtime_error(
        "no configuration given, and no virtual sensor configuration found. "
        "Register the virtual sensor (tools/register-virtual-sensor.sh FOLDER, then OPEN_NI_INSTALL_PATH=FOLDER) "
        "or give a configuration file.");
}

std::shared_ptr<Context> OpenSource(const std::string& source) {
    // PLUG-IN play: a RECORDING.oni opens through the player (Recording.hpp) once it is on main.
    if (source.size() > 4 && source.compare(source.size() - 4, 4, ".oni") == 0) {
        throw std::runtime_error("cannot open " + source + ": recordings need the player, which this build lacks");
    }
    ErrorCollection errors;
    try {
        return Context::Create(source, &errors);
    } catch (const std::runtime_error& e) {
        std::string message = "cannot open " + source + ": " + e.what();
        bool noModule = NoModuleForNode(e.what());
        for (Status status : errors) {
            const std::string text = StatusText(status);
            message += "\n  the framework also reported " + text;
            noModule = noModule || NoModuleForNode(text);
        }
        if (noModule) {
            message +=
                "\nNo registered module could provide a node of this configuration. " + std::string(pointingHint);
        }
        throw std::runtime_error(message);
    }
}

int Info(const std::string& givenSource, Console& console) {
    const std::string source = givenSource.empty() ? DefaultSource(console) : givenSource;
    auto context = OpenSource(source);
    console.Line("Configuration " + source);
    auto depth = TryFind<DepthGenerator>(context);
    auto image = TryFind<ImageGenerator>(context);
    auto users = TryFind<UserGenerator>(context);
    std::optional<SceneAnalyzer> scene;
    try {
        scene.emplace(context);
    } catch (const std::runtime_error&) {
    }
    // The maximum depth and the floor come with a frame.
    Context::Check(context->Start());
    context->WaitAndUpdateAll();
    if (depth) {
        const FieldOfView fov = depth->FieldOfView();
        console.Line("Depth node");
        console.Line("  output mode: " + ModeText(depth->MapOutputMode()));
        console.Line("  field of view: " + Fixed(fov.Horizontal * 180 / M_PI, 1) + " x " +
                     Fixed(fov.Vertical * 180 / M_PI, 1) + " degrees (" + fov.ToString() + " rad)");
        console.Line("  maximum depth: " + std::to_string(MaximumDepth(depth->MetaData())) + " mm");
        console.Line("  capabilities: " + CapabilitiesText(*depth));
    } else {
        console.Line("No depth node");
    }
    if (image) {
        console.Line("Image node");
        console.Line("  output mode: " + ModeText(image->MapOutputMode()));
        console.Line("  capabilities: " + CapabilitiesText(*image));
    }
    if (users) {
        console.Line("User node");
        console.Line("  capabilities: " + CapabilitiesText(*users));
        if (users->IsCapabilitySupported(Capability::UserSkeleton)) {
            const auto joints = ActiveJoints(*users);
            std::string names;
            for (SkeletonJoint joint : joints) {
                names += (names.empty() ? "" : ", ") + std::string(JointName(joint));
            }
            console.Line("  skeleton: " + std::to_string(joints.size()) + " active joints: " + names);
        }
        console.Line("  users now: " + std::to_string(users->Count()));
    }
    if (scene) {
        console.Line("Scene node");
        auto floor = scene->Floor();
        console.Line("  floor: " + (floor ? floor->ToString() : std::string("not seen")));
    }
    (void)context->Stop();
    console.Line(pointingHint);
    return 0;
}

int Track(const TrackOptions& options, Console& console) {
    const std::string source = options.Source.empty() ? DefaultSource(console) : options.Source;
    auto context = OpenSource(source);
    std::optional<DepthGenerator> depth = TryFind<DepthGenerator>(context);
    if (!depth) {
        throw std::runtime_error(source + " gives no depth node, which tracking needs");
    }
    auto image = TryFind<ImageGenerator>(context);
    auto users = TryFind<UserGenerator>(context);
    std::optional<SceneAnalyzer> scene;
    try {
        scene.emplace(context);
    } catch (const std::runtime_error& e) {
        console.Line(std::string("No scene node: ") + e.what());
    }

    std::optional<JointsTable> table;
    if (options.Out) {
        PrepareOutputFolder(*options.Out);
        if (users) {
            table.emplace(*options.Out / "joints.csv");
        }
    }

    Tally tally;
    const auto sensorTime = [&tally] { return Fixed(tally.SensorSeconds(), 1) + " s  "; };
    std::vector<EventSubscription> subscriptions;
    std::vector<SkeletonJoint> joints;
    if (users) {
        UserGenerator& tracker = *users;
        joints = ActiveJoints(tracker);
        // Whoever enters is calibrated; whoever is calibrated is tracked; a failed calibration is tried again.
        const auto guarded = [&console](const char* what, std::uint16_t user, auto&& step) {
            try {
                step();
            } catch (const std::runtime_error& e) {
                console.Line("cannot " + std::string(what) + " user " + std::to_string(user) + ": " + e.what());
            }
        };
        subscriptions.push_back(tracker.SubscribeUserEntered([&, guarded](std::uint16_t user) {
            console.Line(sensorTime() + "user " + std::to_string(user) + " entered");
            tally.trackedFrames.try_emplace(user, 0);
            guarded("calibrate", user, [&] { tracker.RequestSkeletonCalibration(user, true); });
        }));
        subscriptions.push_back(tracker.SubscribeCalibrationStart(
            [&](std::uint16_t user) { console.Line(sensorTime() + "user " + std::to_string(user) + " calibrating"); }));
        subscriptions.push_back(tracker.SubscribeCalibrationEnd([&, guarded](std::uint16_t user, bool success) {
            if (success) {
                console.Line(sensorTime() + "user " + std::to_string(user) + " calibrated");
                guarded("track", user, [&] { tracker.StartSkeletonTracking(user); });
            } else {
                console.Line(sensorTime() + "user " + std::to_string(user) + " failed to calibrate; trying again");
                guarded("calibrate", user, [&] { tracker.RequestSkeletonCalibration(user, true); });
            }
        }));
        subscriptions.push_back(tracker.SubscribeUserLeft([&](std::uint16_t user) {
            console.Line(sensorTime() + "user " + std::to_string(user) + " left");
            tally.trackedNow.erase(user);
        }));
    }

    const MapOutputMode mode = depth->MapOutputMode();
    const double frameMicroseconds = 1e6 / std::max<std::uint32_t>(mode.FramesPerSecond, 1);
    console.Line("Tracking on " + source + ": depth " + ModeText(mode) +
                 (options.Frames    ? ", " + std::to_string(*options.Frames) + " frames"
                  : options.Seconds ? ", " + Fixed(*options.Seconds, 1) + " s"
                                    : ", until Ctrl-C"));
    Context::Check(context->Start());

    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    auto measured = started;
    std::uint64_t measuredFrames = 0;
    double fps = 0;
    while (StopSignal() == 0) {
        try {
            context->WaitAndUpdateAll();
        } catch (const std::runtime_error&) {
            if (StopSignal() != 0) {
                break;
            }
            // PLUG-IN play: the end of a recording ends the run here.
            throw;
        }
        const FrameStamp stamp = ReadFrameStamp(depth->MetaData());
        if (tally.frames == 0) {
            tally.firstId = stamp.Id;
            tally.firstTimestamp = stamp.Timestamp;
        } else if (stamp.Id > tally.lastId + 1) {
            tally.dropped.emplace_back(tally.lastId + 1, stamp.Id - 1);
        }
        tally.lastId = stamp.Id;
        tally.lastTimestamp = stamp.Timestamp;
        ++tally.frames;

        if (users) {
            std::array<std::uint16_t, 32> ids{};
            const std::int32_t count = users->GetUsers(ids);
            for (std::int32_t u = 0; u < count; ++u) {
                const std::uint16_t user = ids[u];
                auto& trackedFrames = tally.trackedFrames[user];
                const bool tracking = users->IsSkeletonTracking(user);
                bool& wasTracking = tally.trackedNow[user];
                if (tracking && !wasTracking) {
                    console.Line(sensorTime() + "user " + std::to_string(user) + " tracked");
                }
                wasTracking = tracking;
                if (!tracking) {
                    continue;
                }
                ++trackedFrames;
                if (table) {
                    for (SkeletonJoint joint : joints) {
                        if (auto transform = users->GetSkeletonJoint(user, joint)) {
                            table->Add(stamp.Id, stamp.Timestamp, user, joint, transform->Position);
                        }
                    }
                }
            }
            if (table) {
                table->EndFrame();
            }
        }

        const auto now = Clock::now();
        const double sinceMeasure = std::chrono::duration<double>(now - measured).count();
        if (sinceMeasure >= 0.5) {
            fps = static_cast<double>(tally.frames - measuredFrames) / sinceMeasure;
            measured = now;
            measuredFrames = tally.frames;
        }
        console.Status(Fixed(std::chrono::duration<double>(now - started).count(), 1) + " s  frame " +
                       std::to_string(stamp.Id) + "  " + Fixed(fps, 1) +
                       " fps  users: " + std::to_string(tally.trackedFrames.size()) + " seen, " +
                       std::to_string(tally.TrackedCount()) + " tracked");

        if (options.Frames && tally.frames >= *options.Frames) {
            break;
        }
        if (options.Seconds && static_cast<double>(stamp.Timestamp - tally.firstTimestamp) + frameMicroseconds * 1.5 >
                                   *options.Seconds * 1e6) {
            break;
        }
    }
    console.EndStatus();
    const double clockSeconds = std::chrono::duration<double>(Clock::now() - started).count();

    std::vector<std::string> written;
    if (options.Out && tally.frames > 0) {
        const fs::path& out = *options.Out;
        const std::uint16_t* depthMap = depth->Map();
        if (depthMap != nullptr) {
            WritePng(out / "depth.png", DepthPicture(depthMap, mode.Width, mode.Height));
            written.emplace_back("depth.png");
            const std::uint16_t* labels = scene ? scene->LabelMap() : nullptr;
            WritePng(out / "labels.png",
                     LabelPicture(depthMap, labels, mode.Width, mode.Height,
                                  users ? DrawnUsers(*depth, *users, joints) : std::vector<DrawnUser>{}));
            written.emplace_back("labels.png");
        }
        if (image && image->Map() != nullptr) {
            const MapOutputMode imageMode = image->MapOutputMode();
            WritePng(out / "image.png", ImagePicture(image->Map(), imageMode.Width, imageMode.Height));
            written.emplace_back("image.png");
        }
        // PLUG-IN cloud.ply: write the last frame's point cloud (Frames.hpp), coloured where an image
        // is registered, as out / "cloud.ply", once the point cloud is on main.
        if (table) {
            written.emplace_back("joints.csv");
        }
    }
    (void)context->Stop();

    console.Line("Summary");
    console.Line("  frames: " + std::to_string(tally.frames) +
                 (tally.frames > 0
                      ? " (ids " + std::to_string(tally.firstId) + " to " + std::to_string(tally.lastId) + ")"
                      : std::string()));
    console.Line("  duration: " + Fixed(tally.SensorSeconds(), 2) + " s of sensor time, " + Fixed(clockSeconds, 2) +
                 " s on the clock");
    if (users) {
        console.Line("  users seen: " + std::to_string(tally.trackedFrames.size()));
        for (const auto& [user, frames] : tally.trackedFrames) {
            console.Line("  user " + std::to_string(user) + ": tracked in " + std::to_string(frames) + " frames");
        }
    }
    console.Line("  dropped frame ids: " + DroppedText(tally));
    if (!written.empty()) {
        std::string files;
        for (const auto& name : written) {
            files += (files.empty() ? "" : ", ") + name;
        }
        console.Line("  wrote in " + options.Out->string() + ": " + files);
    }
    if (StopSignal() != 0) {
        console.Line(std::string("Stopped by ") + (StopSignal() == SIGINT ? "Ctrl-C" : "SIGTERM"));
        return 128 + StopSignal();
    }
    return 0;
}

}  // namespace Orvo::Tool
