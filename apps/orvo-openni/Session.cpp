/*
 * Opens what the tool's commands run on and runs `track`. A source is either a configuration or a
 * .oni recording; when none is given, the virtual sensor's configuration is looked up, and a
 * failed open gets the library's message plus every status the framework also reported. Track
 * drives an update loop over the depth node: Tally gathers frame ids, timestamps, skipped id
 * ranges and each user's tracked frames, and TrackingPolicy hooks print user events. With an
 * output folder, each frame is scored by TrackedUsersInView, and the best one is copied into a
 * KeptFrame. After the loop, that frame (or else the last one) is written as pictures and a PLY
 * cloud, and a summary is printed.
 */
#include "Session.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "Common.hpp"
#include "Orvo/OpenNI.hpp"
#include "Pictures.hpp"
#include "Signals.hpp"
#include "Tracking.hpp"

namespace Orvo::Tool {

using namespace OpenNI;
namespace fs = std::filesystem;

namespace {

// OpenSource appends this only when the failed open or one of the framework's extra statuses
// begins with the no-module code.
constexpr const char* pointingHint =
    "To use another sensor, give its configuration file, with its module registered in the system "
    "(sudo niReg -r MODULE.so) or OPEN_NI_INSTALL_PATH set to a private registry; "
    "tools/register-virtual-sensor.sh FOLDER makes one for the virtual sensor.";

/// The framework's status text of `status`, as the library words it.
std::string StatusText(Status status) {
    // Check throws for a failing status with the library's own wording, so catching it reuses that
    // text; a status that does not throw comes back as "ok".
    try {
        Context::Check(status);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "ok";
}

bool NoModuleForNode(const std::string& statusText) {
    // rfind from position 0 compares only at the start, so this is a prefix test: the code
    // appearing later in the text does not count.
    return statusText.rfind("0001001D", 0) == 0;
}

/// What a run has seen so far, for the status line and the summary.
struct Tally {
    // One per depth update, so a repeated frame id is still counted.
    std::uint64_t frames = 0;
    std::uint32_t firstId = 0, lastId = 0;
    std::uint64_t firstTimestamp = 0, lastTimestamp = 0;
    // Inclusive ranges of skipped ids: an update with id 10 followed by one with id 13 stores (11,
    // 12).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> dropped;
    std::map<std::uint16_t, std::uint64_t> trackedFrames;  // every user seen, with their tracked frames
    // Whether each user was skeleton-tracked at the last update; the Left hook erases the user, so
    // only users still present can count as tracked.
    std::map<std::uint16_t, bool> trackedNow;

    // Timestamps are microseconds, hence the division by 1e6; this is 0 until a second frame has
    // come.
    [[nodiscard]] double SensorSeconds() const { return static_cast<double>(lastTimestamp - firstTimestamp) / 1e6; }
    [[nodiscard]] std::size_t TrackedCount() const {
        return static_cast<std::size_t>(
            std::count_if(trackedNow.begin(), trackedNow.end(), [](const auto& entry) { return entry.second; }));
    }
};

// Counts every skipped id but lists ranges only while the text is under 200 characters. Ranges (5,
// 5) and (9, 11) give "4 (5, 9-11)".
std::string DroppedText(const Tally& tally) {
    if (tally.dropped.empty()) {
        return "none";
    }
    std::string text;
    std::uint64_t count = 0;
    for (const auto& [from, to] : tally.dropped) {
        // Ranges are inclusive, so a range of one id adds 1.
        count += to - from + 1;
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict)
        // about a literal + a temporary string.
        if (text.size() < 200) {
            text.append(text.empty() ? "" : ", ").append(std::to_string(from));
            if (from != to) {
                text.append("-").append(std::to_string(to));
            }
        } else if (text.back() != '.') {
            text += ", ...";
        }
    }
    return std::to_string(count) + " (" + text + ")";
}

/// Each tracked user's joints and every user's centre of mass, where the depth camera sees them.
std::vector<DrawnUser> DrawnUsers(const DepthGenerator& depth, const UserGenerator& users,
                                  const std::vector<SkeletonJoint>& joints) {
    // GetUsers fills at most these 32 slots and returns how many it filled.
    std::array<std::uint16_t, 32> ids{};
    const std::int32_t count = users.GetUsers(ids);
    std::vector<DrawnUser> drawn;
    for (std::int32_t u = 0; u < count; ++u) {
        DrawnUser user{ids[u], {}, {}};
        std::vector<Vector3> world;
        std::vector<std::size_t> slots;  // joint number of each point; 0 stands for the centre of mass
        std::vector<float> confidences;
        // A centre whose Z is not above zero is left out, and the user then has no centre-of-mass
        // point.
        if (auto centre = users.GetUserCenterOfMass(ids[u]); centre && centre->Z > 0) {
            world.push_back(*centre);
            slots.push_back(0);
            confidences.push_back(1);
        }
        if (users.IsSkeletonTracking(ids[u])) {
            // Joints are read only for users whose skeleton is tracked; a joint the node does not
            // return is skipped and keeps its default in Joints.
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
            // One conversion call covers the centre and all joints of this user, in the order they
            // were pushed.
            depth.ConvertRealWorldToProjective(world, static_cast<std::int32_t>(world.size()), projective);
            for (std::size_t i = 0; i < world.size(); ++i) {
                const DrawnJoint point{projective[i].X, projective[i].Y, confidences[i]};
                // The parallel slot vector routes each converted point: slot 0 goes to
                // CentreOfMass, and any other slot indexes Joints by the joint's number.
                if (slots[i] == 0) {
                    user.CentreOfMass = point;
                } else {
                    user.Joints[slots[i]] = point;
                }
            }
        }
        // A user with neither a centre nor joints is still added, with its points left at their
        // defaults.
        drawn.push_back(user);
    }
    return drawn;
}

/// Computes the point cloud of `depth` into `cloud`, coloured by `image`
/// when the depth is registered to it and the image is RGB24 of the same
/// size; returns what colours it has. The framework's player keeps no
/// viewpoint: the depth of a recording is never registered, even when it was
/// recorded so.
std::string ComputeCloud(PointCloud& cloud, const DepthFrame& depth, const ImageFrame& image, bool registered,
                         bool played) {
    // The cases are tried in order: no image, depth not registered (worded by whether it is
    // played), image not RGB24, then a size mismatch. Only when all of them pass is a coloured
    // cloud attempted.
    std::string colours;
    bool coloured = false;
    if (image.IsEmpty()) {
        colours = "no colours: there is no image";
    } else if (!registered) {
        colours = played ? "no colours: a played depth node cannot be registered to the image"
                         : "no colours: the depth cannot be registered to the image";
    } else if (image.Format() != PixelFormat::Rgb24) {
        colours = "no colours: the image is " + PixelFormatName(image.Format());
    } else if (image.Width() != depth.Width() || image.Height() != depth.Height()) {
        colours = "no colours: the image is " + std::to_string(image.Width()) + " x " + std::to_string(image.Height()) +
                  ", the depth " + std::to_string(depth.Width()) + " x " + std::to_string(depth.Height());
    } else {
        try {
            cloud.Compute(depth, image);
            coloured = true;
            colours = "coloured by the image";
        } catch (const std::invalid_argument& e) {
            colours = std::string("no colours: ") + e.what();
        }
    }
    if (!coloured) {
        cloud.Compute(depth);
    }
    // For example, "1234 points of the 640 x 480 pixels (frame 17), coloured by the image".
    return std::to_string(cloud.ValidCount()) + " points of the " + std::to_string(cloud.Width()) + " x " +
           std::to_string(cloud.Height()) + " pixels (frame " + std::to_string(cloud.FrameId()) + "), " + colours;
}

/// How much of the tracked users a frame shows: how many of them are whole
/// in the picture (none of their pixels on its edge), how many are in view,
/// and how many labelled pixels they fill. Frames compare in that order:
/// both people whole beat one near the camera cut by the picture's edge.
struct TrackedInView {
    std::size_t whole = 0;
    std::size_t users = 0;
    std::size_t pixels = 0;
    // Stays 0 when TrackedUsersInView returns early, which Percent guards against.
    std::size_t total = 0;  // the picture's pixels

    /// At least 1 % of the picture: the tracker keeps a user for a while
    /// after they left the view, and a foot at the edge shows nobody.
    [[nodiscard]] bool Shown() const { return users > 0 && pixels >= total / 100; }
    [[nodiscard]] bool operator>(const TrackedInView& other) const {
        // Lexicographic: whole first, then users, then pixels, so {whole 2, users 2, 5000 px}
        // beats {whole 1, users 2, 90000 px}.
        return std::tie(whole, users, pixels) > std::tie(other.whole, other.users, other.pixels);
    }
    [[nodiscard]] double Percent() const { return total == 0 ? 0 : 100.0 * static_cast<double>(pixels) / total; }
};

// Scans the label image once, counting only labels of users tracked at the last update. It returns
// all zeros when nobody is tracked or there is no label frame.
TrackedInView TrackedUsersInView(const UserGenerator& users, const Tally& tally) {
    TrackedInView seen;
    if (tally.TrackedCount() == 0) {
        return seen;
    }
    const LabelFrame labels = users.AllUsersFrame();
    if (labels.IsEmpty()) {
        return seen;
    }
    const std::span<const std::uint16_t> pixels = labels.Pixels();
    const std::size_t width = labels.Width();
    const std::size_t height = labels.Height();
    seen.total = pixels.size();
    std::map<std::uint16_t, bool> shown;  // tracked users in view, and whether they touch the edge
    std::uint16_t last = 0;               // the last label looked up, and its entry when it is tracked
    bool* lastCut = nullptr;
    for (std::size_t y = 0; y < height; ++y) {
        const bool edgeRow = y == 0 || y + 1 == height;
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint16_t label = pixels[y * width + x];
            if (label == 0) {
                continue;
            }
            // Runs of one label need a single map lookup. An untracked label sets lastCut to null,
            // so its pixels are skipped until another label appears.
            if (label != last) {
                last = label;
                const auto now = tally.trackedNow.find(label);
                // shown[label] inserts the user as not cut on first sight. Pointers to std::map
                // values stay valid when later labels are inserted.
                lastCut = now != tally.trackedNow.end() && now->second ? &shown[label] : nullptr;
            }
            // A pixel in the first or last row or column marks its user as cut, and the flag, once
            // set, stays set.
            if (lastCut != nullptr) {
                ++seen.pixels;
                *lastCut = *lastCut || edgeRow || x == 0 || x + 1 == width;
            }
        }
    }
    // users counts tracked users with at least one pixel; whole counts those of them that never
    // touched the edge.
    seen.users = shown.size();
    seen.whole = static_cast<std::size_t>(
        std::count_if(shown.begin(), shown.end(), [](const auto& entry) { return !entry.second; }));
    return seen;
}

/// One frame kept whole for the pictures and the cloud written at the end of
/// a run: its pixels copied, its users drawn and its cloud computed while the
/// frame was current.
struct KeptFrame {
    // Copies are needed because the generators' frames change with the next update, while writing
    // happens after the loop.
    FrameCopy<DepthFrame> depth;
    FrameCopy<LabelFrame> labels;
    FrameCopy<ImageFrame> image;
    std::vector<DrawnUser> users;
    PointCloud cloud;
    std::string cloudText;
    bool tracked = false;  // someone was tracked in it

    // keep returns before copying when the depth frame is empty, so a non-empty KeptFrame always
    // has depth; labels and image may still be empty.
    [[nodiscard]] bool IsEmpty() const { return depth.IsEmpty(); }
};

}  // namespace

// Compares the name's last four characters, with ASCII capitals lowered, to ".oni", so "Walk.ONI"
// is a recording. A name that is only ".oni" fails the size check.
bool IsRecordingName(const std::string& name) {
    constexpr std::string_view extension = ".oni";
    if (name.size() <= extension.size()) {
        return false;
    }
    return std::equal(extension.begin(), extension.end(), name.end() - extension.size(), name.end(),
                      [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
}

// Without the build macro, this only returns false. With it, all of these must hold: the
// executable's folder is the build folder, the variable is unset or empty, and the build registry
// holds VirtualSensor.xml. The variable is then set for this process.
bool UseBuildRegistry(Console& console) {
#ifdef ORVO_OPENNI_BUILD_REGISTRY
    // Run from the build tree with no registry chosen: use the one the build made.
    const char* registry = std::getenv("OPEN_NI_INSTALL_PATH");
    std::error_code error;
    // On failure, read_symlink with an error_code returns an empty path, whose parent never equals
    // the build folder.
    const bool inBuildTree = fs::read_symlink("/proc/self/exe", error).parent_path() == ORVO_OPENNI_BUILD_DIR;
    if (inBuildTree && (registry == nullptr || *registry == '\0') &&
        fs::exists(fs::path(ORVO_OPENNI_BUILD_REGISTRY) / "VirtualSensor.xml")) {
        setenv("OPEN_NI_INSTALL_PATH", ORVO_OPENNI_BUILD_REGISTRY, 1);
        console.Line("Using the virtual sensor registered in " ORVO_OPENNI_BUILD_REGISTRY);
        return true;
    }
#endif
    (void)console;
    return false;
}

// Tried in order: a set OPEN_NI_INSTALL_PATH holding VirtualSensor.xml, then the build's registry,
// then the installed configuration, else an error.
std::string DefaultSource(Console& console) {
    const char* registry = std::getenv("OPEN_NI_INSTALL_PATH");
    if (registry != nullptr && *registry != '\0') {
        const fs::path config = fs::path(registry) / "VirtualSensor.xml";
        if (fs::exists(config)) {
            return config.string();
        }
    }
    if (UseBuildRegistry(console)) {
        // getenv cannot be null here: UseBuildRegistry returns true only right after setting the
        // variable.
        return (fs::path(std::getenv("OPEN_NI_INSTALL_PATH")) / "VirtualSensor.xml").string();
    }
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

// Any exception from opening a recording is caught. A cut recording gets a message pointing to
// `repair`; any other is rethrown as runtime_error with the same text, so callers need catch only
// that type.
std::shared_ptr<Context> OpenSource(const std::string& source) {
    if (IsRecordingName(source)) {
        try {
            return OpenRecording(source);
        } catch (const std::exception& e) {
            // The library's message names the file already.
            // Where it was cut, repair says; here what to do about it.
            if (IsCutRecording(source)) {
                throw std::runtime_error("cannot play '" + source + "': " + source +
                                         " looks cut short (its recorder never finished it); `orvo-openni repair " +
                                         source + "` recovers its complete frames");
            }
            throw std::runtime_error(e.what());
        }
    }
    // Collects the further statuses the framework reports while creating; each is added on its own
    // line, and any of them can trigger the hint.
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

// An existing user node is preferred, else one is created on the context. A null `told` prints
// each failure; a non-null one prints only the first and is then set, so later calls stay quiet.
std::optional<UserGenerator> UsersOfRecording(const std::shared_ptr<Context>& context, Console& console,
                                              const std::string& without, bool* told) {
    if (auto found = TryFind<UserGenerator>(context)) {
        return found;
    }
    // A recording holds depth and image; users are found again in the played depth.
    try {
        return UserGenerator(context);
    } catch (const std::runtime_error& e) {
        if (told == nullptr || !*told) {
            console.Line("No user node" + without + ": " + e.what() +
                         (NoModuleForNode(e.what())
                              ? "\nNo registered module makes a user node, which finds the users in a recording; "
                                "the virtual sensor's does: tools/register-virtual-sensor.sh FOLDER, then "
                                "OPEN_NI_INSTALL_PATH=FOLDER."
                              : ""));
        }
        if (told != nullptr) {
            *told = true;
        }
        return std::nullopt;
    }
}

int Track(const TrackOptions& options, Console& console) {
    const std::string source = options.Source.empty() ? DefaultSource(console) : options.Source;
    // Decided by the name alone, as OpenSource does.
    const bool played = IsRecordingName(source);
    if (played) {
        // The virtual sensor's user node finds the users in a played depth node.
        UseBuildRegistry(console);
    }
    auto context = OpenSource(source);
    std::optional<DepthGenerator> depth = TryFind<DepthGenerator>(context);
    if (!depth) {
        throw std::runtime_error(source + " gives no depth node, which tracking needs");
    }
    auto image = TryFind<ImageGenerator>(context);
    std::optional<UserGenerator> users;
    std::optional<Player> player;
    if (played) {
        // Repeat is turned off so the player reaches its end and the loop can stop there; without
        // --speed the recording plays in real time.
        player.emplace(Player::Find(context));
        player->SetRepeat(false);
        player->SetPlaybackSpeed(options.Speed.value_or(Player::RealTime));
        if (options.From) {
            const std::uint32_t recorded = player->NumberOfFrames(*depth);
            // Seeking to the count itself is allowed; only a frame beyond the recorded count is
            // refused.
            if (*options.From > recorded) {
                throw UsageError("--from " + std::to_string(*options.From) + ": " + source + " holds " +
                                 std::to_string(recorded) + " depth frames");
            }
            player->SeekToFrame(*depth, static_cast<std::int32_t>(*options.From));
        }
        users = UsersOfRecording(context, console);
    } else {
        users = TryFind<UserGenerator>(context);
    }
    std::optional<SceneAnalyzer> scene = MakeScene(context, console);
    // Depth, labels and the point cloud then line up with the image, and the cloud takes its colours.
    const bool registered = image && RegisterDepthToImage(*depth, *image, console);

    std::optional<OutputFolder> out;
    std::optional<JointsTable> table;
    // joints.csv is made only when there is a user node to fill it.
    if (options.Out) {
        out.emplace(*options.Out);
        if (users) {
            table.emplace(out->Path() / "joints.csv");
        }
    }

    Tally tally;
    const auto sensorTime = [&tally] { return Fixed(tally.SensorSeconds(), 1) + " s  "; };
    const auto said = [&console, sensorTime](std::uint16_t user, const char* what) {
        console.Line(sensorTime() + "user " + std::to_string(user) + " " + what);
    };
    std::optional<TrackingPolicy> tracking;
    std::vector<SkeletonJoint> joints;
    if (users) {
        joints = ActiveJoints(*users);
        TrackingPolicy::Hooks hooks;
        // Registering the user with 0 frames lets a user who is never tracked still appear in the
        // summary.
        hooks.Entered = [&tally, said](std::uint16_t user) {
            said(user, "entered");
            tally.trackedFrames.try_emplace(user, 0);
        };
        hooks.CalibrationStarted = [said](std::uint16_t user) { said(user, "calibrating"); };
        hooks.CalibrationEnded = [said](std::uint16_t user, bool success) {
            said(user, success ? "calibrated" : "failed to calibrate; trying again");
        };
        // trackedFrames keeps the user for the summary; only the tracked-now state goes.
        hooks.Left = [&tally, said](std::uint16_t user) {
            said(user, "left");
            tally.trackedNow.erase(user);
        };
        hooks.Refused = [&console](const std::string& text) { console.Line(text); };
        tracking.emplace(*users, std::move(hooks));
    }

    const MapOutputMode mode = depth->MapOutputMode();
    // A reported rate of 0 is treated as 1 frame per second, so a frame lasts 1e6 µs instead of
    // dividing by zero.
    const double frameMicroseconds = 1e6 / std::max<std::uint32_t>(mode.FramesPerSecond, 1);
    std::string until = options.Frames    ? ", " + std::to_string(*options.Frames) + " frames"
                        : options.Seconds ? ", " + Fixed(*options.Seconds, 1) + " s"
                        : played          ? ", to its end"
                                          : ", until Ctrl-C";
    if (player) {
        const double speed = player->PlaybackSpeed();
        until +=
            speed == Player::AsFastAsPossible ? ", as fast as possible" : ", at " + Fixed(speed, 2) + " x its pace";
        if (options.From) {
            until += ", from frame " + std::to_string(*options.From);
        }
    }
    console.Line((played ? "Playing " : "Tracking on ") + source + ": depth " + ModeText(mode) +
                 (registered ? " registered to the image" : "") + until);
    Context::Check(context->Start());

    // The pictures and cloud show the frame that shows the most of the
    // tracked users (the most of them in view, then the most of their
    // pixels: people walk in and out of the picture), else the last frame.
    // A frame is kept by copying its pixels: about a millisecond, and only
    // when it shows more than the one kept.
    KeptFrame kept;
    // Starts at all zeros, and Shown needs users > 0, so the first shown frame always beats it.
    TrackedInView best;
    // Copies whatever frames the nodes hold now; if the depth frame is empty, nothing changes and
    // the previous kept frame stays.
    const auto keep = [&](bool tracked) {
        const DepthFrame depthFrame = depth->Frame();
        if (depthFrame.IsEmpty()) {
            return;
        }
        const ImageFrame imageFrame = image ? image->Frame() : ImageFrame();
        kept.depth = depthFrame.Copy();
        kept.labels = scene ? scene->Frame().Copy() : FrameCopy<LabelFrame>();
        kept.image = imageFrame.IsEmpty() ? FrameCopy<ImageFrame>() : imageFrame.Copy();
        kept.users = users ? DrawnUsers(*depth, *users, joints) : std::vector<DrawnUser>{};
        kept.cloudText = ComputeCloud(kept.cloud, depthFrame, imageFrame, registered, played);
        kept.tracked = tracked;
    };

    Pace pace;
    bool endOfFile = false;
    // Sets endOfFile each time it is asked, so after the loop it says whether playback reached the
    // recording's end.
    const auto playedToTheEnd = [&] {
        endOfFile = player && player->IsEndOfFile();
        return endOfFile;
    };
    while (UpdateUnlessStopped(*context, playedToTheEnd)) {
        const DepthFrame frame = depth->Frame();
        // Only an id more than one past the last is a gap: ids 10 then 13 store (11, 12), while a
        // repeated or lower id stores nothing.
        if (tally.frames == 0) {
            tally.firstId = frame.FrameId();
            tally.firstTimestamp = frame.Timestamp();
        } else if (frame.FrameId() > tally.lastId + 1) {
            tally.dropped.emplace_back(tally.lastId + 1, frame.FrameId() - 1);
        }
        tally.lastId = frame.FrameId();
        tally.lastTimestamp = frame.Timestamp();
        ++tally.frames;

        if (users) {
            std::array<std::uint16_t, 32> ids{};
            const std::int32_t count = users->GetUsers(ids);
            for (std::int32_t u = 0; u < count; ++u) {
                const std::uint16_t user = ids[u];
                // operator[] adds a user that GetUsers reports even if the Entered hook never ran
                // for them.
                auto& trackedFrames = tally.trackedFrames[user];
                const bool tracking = users->IsSkeletonTracking(user);
                // Inserted as not tracked on first sight, so "tracked" is printed on every change
                // from untracked to tracked.
                bool& wasTracking = tally.trackedNow[user];
                if (tracking && !wasTracking) {
                    said(user, "tracked");
                }
                wasTracking = tracking;
                if (!tracking) {
                    continue;
                }
                ++trackedFrames;
                if (table) {
                    for (SkeletonJoint joint : joints) {
                        if (auto transform = users->GetSkeletonJoint(user, joint)) {
                            table->Add(frame.FrameId(), frame.Timestamp(), user, joint, transform->Position);
                        }
                    }
                }
            }
            if (table) {
                // Called on every update, including those with no rows.
                table->EndFrame();
            }
            if (out) {
                // A frame is kept only if it shows enough of the tracked users and strictly more
                // than the one kept; a tie keeps the earlier frame.
                if (const TrackedInView seen = TrackedUsersInView(*users, tally); seen.Shown() && seen > best) {
                    keep(true);
                    best = seen;
                }
            }
        }

        const auto now = Pace::Clock::now();
        pace.Frame(now);
        console.Status(pace.Text(now, frame.FrameId()) + "  users: " + std::to_string(tally.trackedFrames.size()) +
                       " seen, " + std::to_string(tally.TrackedCount()) + " tracked");

        if (options.Frames && tally.frames >= *options.Frames) {
            break;
        }
        // The run stops when the next frame would pass the limit: at 30 frames per second (33333
        // µs) and --seconds 2, it ends once 1.95e6 µs of sensor time have passed (2e6 minus 1.5
        // frames).
        if (options.Seconds && static_cast<double>(frame.Timestamp() - tally.firstTimestamp) + frameMicroseconds * 1.5 >
                                   *options.Seconds * 1e6) {
            break;
        }
    }
    console.EndStatus();
    if (endOfFile) {
        console.Line(sensorTime() + "end of the recording");
    }
    const double clockSeconds = pace.Seconds(Pace::Clock::now());

    std::vector<std::string> written;
    std::string cloudText;
    if (out && tally.frames > 0) {
        // Each file whole or not at all: a run stopped at once keeps the last run's.
        const auto writePicture = [&](const std::string& name, const Picture& picture) {
            out->WriteWhole(name, [&picture](const fs::path& path) { WritePng(path, picture); });
            written.push_back(name);
        };
        // With no tracked frame kept, the frames still current after the loop, the last ones, are
        // kept instead.
        if (!kept.tracked) {
            keep(false);
        }
        // Both pictures need the depth; labels.png is drawn even when the scene gave no labels.
        if (!kept.IsEmpty()) {
            writePicture("depth.png", DepthPicture(kept.depth));
            writePicture("labels.png", LabelPicture(kept.depth, kept.labels, kept.users));
        }
        if (!kept.image.IsEmpty()) {
            // ImagePicture gives nothing for a pixel format it cannot picture, which is reported
            // instead of written.
            if (auto picture = ImagePicture(kept.image)) {
                writePicture("image.png", *picture);
            } else {
                console.Line("No image.png: the image is " + PixelFormatName(kept.image.Format()));
            }
        }
        if (!kept.IsEmpty()) {
            // The cloud goes with the kept depth; its text is shown only when the file was
            // written.
            out->WriteWhole("cloud.ply", [&](const fs::path& path) { kept.cloud.WritePly(path); });
            written.emplace_back("cloud.ply");
            cloudText = kept.cloudText;
        }
        if (table) {
            // Listed whenever the table exists; its rows were added during the loop.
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
    // Ranges summed and listed as DroppedText formats them.
    console.Line("  dropped frame ids: " + DroppedText(tally));
    if (!written.empty()) {
        std::string files;
        for (const auto& name : written) {
            files += (files.empty() ? "" : ", ") + name;
        }
        console.Line("  wrote in " + options.Out->string() + ": " + files);
    }
    // The chosen frame is described only if files were written for it.
    if (!kept.IsEmpty() && !written.empty()) {
        console.Line(
            "  pictures and cloud: frame " + std::to_string(kept.depth.FrameId()) +
            (kept.tracked ? ", the one showing the most of the tracked users: " + std::to_string(best.users) +
                                (best.users == 1 ? " user, " : " users, ") + std::to_string(best.whole) +
                                " whole in the picture, " + Fixed(best.Percent(), 1) + " % of it"
                          : std::string(", the last (nobody tracked in view)")));
    }
    if (!cloudText.empty()) {
        console.Line("  cloud.ply: " + cloudText);
    }
    return SayIfStopped(console);
}

}  // namespace Orvo::Tool
