// `export`: every frame of recordings as PNG pictures, tables and JSON that
// other tools read; the layout is in docs/export.md.
#include "Export.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "Common.hpp"
#include "Orvo/OpenNI.hpp"
#include "Pictures.hpp"
#include "Png.hpp"
#include "Session.hpp"
#include "Signals.hpp"

namespace Orvo::Tool {

using namespace OpenNI;
namespace fs = std::filesystem;

namespace {

/// The file written last into a recording's folder: while it is missing,
/// the folder is not complete, whatever else it holds.
constexpr const char* markerName = "export.json";
/// Everything an export writes into a recording's folder, which a new export
/// of it removes first (with the hidden files of an export cut short).
constexpr std::array outputFolders = {"depth", "image", "labels", "cloud"};
constexpr std::array outputFiles = {"frames.csv", "skeleton.jsonl", "intrinsics.json", "export.json"};

/// Shortest round-trip decimal form, whatever the locale.
template <typename Number>
std::string Decimal(Number value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    std::array<char, 64> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    return {text.data(), result.ptr};
}

std::string JsonString(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            std::array<char, 8> escaped{};
            std::snprintf(escaped.data(), escaped.size(), "\\u%04x", static_cast<unsigned>(c));
            quoted += escaped.data();
        } else {
            quoted += c;
        }
    }
    return quoted + '"';
}

std::string JsonVector(const Vector3& v) {
    return "[" + Decimal(v.X) + "," + Decimal(v.Y) + "," + Decimal(v.Z) + "]";
}

/// "000042.png": sorted by name, the files are in frame order.
std::string FrameFileName(std::uint32_t index, const char* extension) {
    std::array<char, 32> name{};
    std::snprintf(name.data(), name.size(), "%06u.%s", index, extension);
    return name.data();
}

/// The folder name of a recording: its file name without ".oni".
std::string FolderName(const std::string& recording) {
    const std::string name = fs::path(recording).filename().string();
    return name.substr(0, name.size() - 4);
}

/// A text file written as frames come, under a hidden name, and given its
/// own name only when complete.
class StreamedFile {
public:
    explicit StreamedFile(fs::path target)
        : target(std::move(target)), written(MakeFileBeside(this->target, "")), file(written) {
        if (!file) {
            throw std::runtime_error("cannot write " + written.string());
        }
    }
    StreamedFile(const StreamedFile&) = delete;
    StreamedFile& operator=(const StreamedFile&) = delete;
    ~StreamedFile() {
        if (!done) {
            file.close();
            std::error_code ignored;
            fs::remove(written, ignored);
        }
    }

    std::ofstream& Out() { return file; }

    /// Flushes and renames; throws std::runtime_error naming the file.
    void Finish() {
        file.close();
        if (!file) {
            throw std::runtime_error("cannot write " + target.string() + ": the disk may be full");
        }
        MoveIntoPlace(written, target, true);
        done = true;
    }

private:
    fs::path target;
    fs::path written;
    std::ofstream file;
    bool done = false;
};

/// What one recording's export came to.
struct Outcome {
    enum class Kind { Exported, Complete, Failed, Stopped } kind = Kind::Failed;
    std::uint64_t frames = 0;
    std::string message;
};

/// The streams chosen.
struct Streams {
    bool depth = false, image = false, labels = false, skeleton = false, cloud = false;

    explicit Streams(const ExportOptions& options) {
        for (const std::string& name : options.Streams) {
            depth = depth || name == "depth";
            image = image || name == "image";
            labels = labels || name == "labels";
            skeleton = skeleton || name == "skeleton";
            cloud = cloud || name == "cloud";
        }
        cloud = cloud || options.Cloud;
    }
    [[nodiscard]] bool NeedUsers() const { return labels || skeleton; }
    [[nodiscard]] std::string List() const {
        std::string list;
        const auto add = [&list](bool chosen, const char* name) {
            if (chosen) {
                list += (list.empty() ? "" : ",") + JsonString(name);
            }
        };
        add(depth, "depth");
        add(image, "image");
        add(labels, "labels");
        add(skeleton, "skeleton");
        add(cloud, "cloud");
        return "[" + list + "]";
    }
};

/// Removes what an earlier export of this folder wrote, whole or cut short;
/// anything else in the folder stays.
void ClearFolder(const fs::path& folder) {
    // The marker first: from here on the folder never looks complete.
    for (const char* name : outputFiles) {
        fs::remove(folder / name);
    }
    for (const char* name : outputFolders) {
        fs::remove_all(folder / name);
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        for (const char* file : outputFiles) {
            if (name.rfind("." + std::string(file) + ".", 0) == 0) {
                fs::remove(entry.path());
            }
        }
    }
}

/// Calibrates whoever enters and tracks whoever is calibrated, as `track`
/// does, and keeps who is calibrating (the framework has no query for it).
class Tracker {
public:
    explicit Tracker(UserGenerator& users) : users(users), joints(ActiveJoints(users)) {
        subscriptions.push_back(users.SubscribeUserEntered([this](std::uint16_t user) { Calibrate(user); }));
        subscriptions.push_back(
            users.SubscribeCalibrationStart([this](std::uint16_t user) { calibrating.insert(user); }));
        subscriptions.push_back(users.SubscribeCalibrationEnd([this](std::uint16_t user, bool success) {
            calibrating.erase(user);
            if (success) {
                this->users.StartSkeletonTracking(user);
            } else {
                Calibrate(user);
            }
        }));
        subscriptions.push_back(users.SubscribeUserLeft([this](std::uint16_t user) { calibrating.erase(user); }));
    }

    /// The frame's line of skeleton.jsonl, without the line end.
    [[nodiscard]] std::string Line(std::uint32_t index, const DepthFrame& depth) const {
        std::string line = "{\"index\":" + std::to_string(index);
        if (!depth.IsEmpty()) {
            line += ",\"frame_id\":" + std::to_string(depth.FrameId()) +
                    ",\"timestamp_us\":" + std::to_string(depth.Timestamp());
        }
        line += ",\"users\":[";
        std::array<std::uint16_t, 64> ids{};
        const std::int32_t count = users.GetUsers(ids);
        for (std::int32_t u = 0; u < count; ++u) {
            const std::uint16_t user = ids[static_cast<std::size_t>(u)];
            const bool tracked = users.IsSkeletonTracking(user);
            const char* state = tracked ? "tracked" : calibrating.contains(user) ? "calibrating" : "seen";
            line += (u == 0 ? "" : ",") + std::string("{\"id\":") + std::to_string(user) + ",\"state\":\"" + state +
                    "\",\"centre_of_mass\":";
            const auto centre = users.GetUserCenterOfMass(user);
            line += centre ? JsonVector(*centre) : "null";
            if (tracked) {
                line += ",\"joints\":{";
                bool first = true;
                for (const SkeletonJoint joint : joints) {
                    const auto transform = users.GetSkeletonJoint(user, joint);
                    if (!transform) {
                        continue;
                    }
                    const Matrix3x3& m = transform->Orientation.Orientation;
                    line += (first ? "\"" : ",\"") + std::string(JointName(joint)) +
                            "\":{\"position\":" + JsonVector(transform->Position.Position) +
                            ",\"position_confidence\":" + Decimal(transform->Position.Confidence) +
                            ",\"orientation\":[" + Decimal(m.M11) + "," + Decimal(m.M12) + "," + Decimal(m.M13) + "," +
                            Decimal(m.M21) + "," + Decimal(m.M22) + "," + Decimal(m.M23) + "," + Decimal(m.M31) + "," +
                            Decimal(m.M32) + "," + Decimal(m.M33) +
                            "],\"orientation_confidence\":" + Decimal(transform->Orientation.Confidence) + "}";
                    first = false;
                }
                line += "}";
            }
            line += "}";
        }
        return line + "]}";
    }

private:
    void Calibrate(std::uint16_t user) {
        try {
            users.RequestSkeletonCalibration(user, true);
        } catch (const std::runtime_error&) {
            // The user is exported as seen; the next entry or failed calibration tries again.
        }
    }

    UserGenerator& users;
    std::vector<SkeletonJoint> joints;
    std::set<std::uint16_t> calibrating;
    std::vector<EventSubscription> subscriptions;
};

/// intrinsics.json: the pinhole camera of the depth node, from its field of
/// view as the framework's own projection uses it, in Open3D's layout too.
std::string IntrinsicsJson(const DepthGenerator& depth, std::uint32_t width, std::uint32_t height) {
    const FieldOfView fov = depth.FieldOfView();
    const double fx = width / (2 * std::tan(fov.Horizontal / 2));
    const double fy = height / (2 * std::tan(fov.Vertical / 2));
    const double cx = width / 2.0;
    const double cy = height / 2.0;
    return "{\n  \"width\": " + std::to_string(width) + ",\n  \"height\": " + std::to_string(height) +
           ",\n  \"intrinsic_matrix\": [" + Decimal(fx) + ", 0, 0, 0, " + Decimal(fy) + ", 0, " + Decimal(cx) + ", " +
           Decimal(cy) + ", 1],\n  \"fx\": " + Decimal(fx) + ",\n  \"fy\": " + Decimal(fy) +
           ",\n  \"cx\": " + Decimal(cx) + ",\n  \"cy\": " + Decimal(cy) +
           ",\n  \"horizontal_fov_rad\": " + Decimal(fov.Horizontal) +
           ",\n  \"vertical_fov_rad\": " + Decimal(fov.Vertical) +
           ",\n  \"depth_unit_m\": 0.001,\n  \"depth_scale\": 1000,\n  \"y_axis\": \"down in pixels, up in the "
           "library's points\"\n}\n";
}

/// Writes `text` as the file `name` of `out`, whole or not at all.
void WriteText(const OutputFolder& out, const std::string& name, const std::string& text) {
    out.WriteWhole(name, [&text](const fs::path& path) {
        std::ofstream file(path);
        file << text;
        file.close();
        if (!file) {
            throw std::runtime_error("the disk may be full");
        }
    });
}

void WriteImagePng(const fs::path& path, const ImageFrame& image) {
    if (image.Format() == PixelFormat::Rgb24) {
        WriteRgbPng(path, image.Width(), image.Height(), image.Bytes());
        return;
    }
    if (image.Format() == PixelFormat::Grayscale16) {
        WriteGray16Png(path, image.Width(), image.Height(), image.As<std::uint16_t>().Pixels());
        return;
    }
    const std::optional<Picture> picture = ImagePicture(image);
    if (!picture) {
        throw std::runtime_error("cannot write " + path.string() + ": the image is " + PixelFormatName(image.Format()));
    }
    WriteRgbPng(path, picture->Width, picture->Height, picture->Rgb);
}

/// Progress of the whole run, for the status line.
struct Progress {
    std::size_t recordings = 0;
    std::size_t done = 0;
    Pace::Clock::time_point started = Pace::Clock::now();
    std::uint64_t frames = 0;
};

/// Exports one recording into `folder`.
Outcome ExportRecording(const std::string& recording, const fs::path& folder, const ExportOptions& options,
                        Console& console, Progress& progress, bool& toldNoUsers) {
    Outcome outcome;
    if (!options.Overwrite && fs::exists(folder / markerName)) {
        outcome.kind = Outcome::Kind::Complete;
        return outcome;
    }
    const Streams streams(options);
    const OutputFolder out(folder);
    ClearFolder(folder);

    auto context = OpenSource(recording);
    auto player = Player::Find(context);
    auto depth = TryFind<DepthGenerator>(context);
    auto image = TryFind<ImageGenerator>(context);
    if (!depth && !image) {
        throw std::runtime_error(recording + " holds neither depth nor image");
    }
    player.SetRepeat(false);
    player.SetPlaybackSpeed(Player::AsFastAsPossible);
    const Generator& counted = depth ? static_cast<const Generator&>(*depth) : *image;
    const std::uint32_t recorded = player.NumberOfFrames(counted);
    const std::uint32_t first = options.From.value_or(1);
    if (first > recorded) {
        throw std::runtime_error("--from " + std::to_string(first) + ": " + recording + " holds " +
                                 std::to_string(recorded) + " frames");
    }
    if (first > 1) {
        player.SeekToFrame(counted, static_cast<std::int32_t>(first));
    }
    const std::uint32_t last = std::min(recorded, options.To.value_or(recorded));

    std::optional<UserGenerator> users;
    if (depth && streams.NeedUsers()) {
        try {
            users.emplace(context);
        } catch (const std::runtime_error& e) {
            if (!toldNoUsers) {
                console.Line(std::string("No user node, so no skeleton.jsonl and no labels: ") + e.what() +
                             "\nThe virtual sensor's module makes one: tools/register-virtual-sensor.sh FOLDER, then "
                             "OPEN_NI_INSTALL_PATH=FOLDER.");
                toldNoUsers = true;
            }
        }
    }
    std::optional<Tracker> tracker;
    if (users) {
        tracker.emplace(*users);
    }

    const bool writeDepth = depth && streams.depth;
    const bool writeImage = image && streams.image;
    const bool writeLabels = users && streams.labels;
    const bool writeCloud = depth && streams.cloud;
    for (const auto& [chosen, name] : {std::pair{writeDepth, "depth"}, std::pair{writeImage, "image"},
                                       std::pair{writeLabels, "labels"}, std::pair{writeCloud, "cloud"}}) {
        if (chosen) {
            fs::create_directory(folder / name);
        }
    }
    if (depth) {
        const MapOutputMode mode = depth->MapOutputMode();
        WriteText(out, "intrinsics.json", IntrinsicsJson(*depth, mode.Width, mode.Height));
    }
    StreamedFile frames(folder / "frames.csv");
    frames.Out() << "index,depth_frame_id,depth_timestamp_us,image_frame_id,image_timestamp_us\n";
    std::optional<StreamedFile> skeleton;
    if (tracker && streams.skeleton) {
        skeleton.emplace(folder / "skeleton.jsonl");
    }

    Context::Check(context->Start());
    bool endOfFile = false;
    const auto playedToTheEnd = [&] {
        endOfFile = player.IsEndOfFile();
        return endOfFile;
    };
    std::uint32_t index = first;
    std::uint32_t depthFrame = 0;
    std::uint32_t imageFrame = 0;
    PointCloud cloud;
    const std::string name = fs::path(recording).filename().string();
    Pace pace;
    while (index <= last && UpdateUnlessStopped(*context, playedToTheEnd)) {
        const bool chosen = (index - first) % options.Every == 0;
        // A node that has played all its frames keeps its last one: no new frame of it.
        const DepthFrame d = depth ? depth->Frame() : DepthFrame();
        const bool newDepth = depth && !d.IsEmpty() && player.CurrentFrame(*depth) != depthFrame;
        const ImageFrame i = image ? image->Frame() : ImageFrame();
        const bool newImage = image && !i.IsEmpty() && player.CurrentFrame(*image) != imageFrame;
        depthFrame = depth ? player.CurrentFrame(*depth) : 0;
        imageFrame = image ? player.CurrentFrame(*image) : 0;
        if (chosen) {
            auto& row = frames.Out();
            row << index << ',';
            if (newDepth) {
                row << d.FrameId() << ',' << d.Timestamp();
            } else {
                row << ',';
            }
            row << ',';
            if (newImage) {
                row << i.FrameId() << ',' << i.Timestamp();
            } else {
                row << ',';
            }
            row << '\n';
            if (newDepth && writeDepth) {
                out.WriteWhole("depth/" + FrameFileName(index, "png"),
                               [&](const fs::path& path) { WriteGray16Png(path, d.Width(), d.Height(), d.Pixels()); });
            }
            if (newImage && writeImage) {
                out.WriteWhole("image/" + FrameFileName(index, "png"),
                               [&](const fs::path& path) { WriteImagePng(path, i); });
            }
            if (newDepth && writeLabels) {
                const LabelFrame labels = users->AllUsersFrame();
                if (!labels.IsEmpty()) {
                    out.WriteWhole("labels/" + FrameFileName(index, "png"), [&](const fs::path& path) {
                        WriteGray16Png(path, labels.Width(), labels.Height(), labels.Pixels());
                    });
                }
            }
            if (newDepth && writeCloud) {
                cloud.Compute(d);
                cloud.WritePly(folder / "cloud" / FrameFileName(index, "ply"));
            }
            if (skeleton) {
                skeleton->Out() << tracker->Line(index, newDepth ? d : DepthFrame()) << '\n';
            }
            ++outcome.frames;
        }
        ++index;
        ++progress.frames;
        const auto now = Pace::Clock::now();
        pace.Frame(now);
        if (console.Live()) {
            const double within = static_cast<double>(index - first) / std::max<std::uint32_t>(last - first + 1, 1);
            const double fraction = (static_cast<double>(progress.done) + within) / progress.recordings;
            const double elapsed = std::chrono::duration<double>(now - progress.started).count();
            const double left = fraction > 0 ? elapsed / fraction - elapsed : 0;
            console.Status("recordings " + std::to_string(progress.done) + "/" + std::to_string(progress.recordings) +
                           " done  " + name + " frame " + std::to_string(index - 1) + "/" + std::to_string(last) +
                           "  " + Fixed(pace.FramesPerSecond(), 0) + " fps  " + Fixed(left, 0) + " s left");
        }
    }
    (void)context->Stop();
    if (StopSignal() != 0) {
        outcome.kind = Outcome::Kind::Stopped;
        return outcome;
    }
    frames.Finish();
    if (skeleton) {
        skeleton->Finish();
    }
    std::string nodes;
    if (depth) {
        nodes += "\"depth\":" + std::to_string(player.NumberOfFrames(*depth));
    }
    if (image) {
        nodes += (nodes.empty() ? "" : ",") + std::string("\"image\":") + std::to_string(player.NumberOfFrames(*image));
    }
    WriteText(out, markerName,
              "{\n  \"recording\": " + JsonString(name) + ",\n  \"recorded_frames\": {" + nodes +
                  "},\n  \"exported_frames\": " + std::to_string(outcome.frames) +
                  ",\n  \"from\": " + std::to_string(first) + ",\n  \"to\": " + std::to_string(last) +
                  ",\n  \"every\": " + std::to_string(options.Every) + ",\n  \"streams\": " + streams.List() +
                  ",\n  \"skeleton\": " + (skeleton ? "true" : "false") +
                  ",\n  \"labels\": " + (writeLabels ? "true" : "false") + "\n}\n");
    outcome.kind = Outcome::Kind::Exported;
    outcome.message =
        std::to_string(outcome.frames) + " frames in " + Fixed(pace.Seconds(Pace::Clock::now()), 1) + " s";
    return outcome;
}

}  // namespace

const std::vector<std::string>& ExportStreamNames() {
    static const std::vector<std::string> names = {"depth", "image", "labels", "skeleton", "cloud"};
    return names;
}

int Export(const ExportOptions& options, Console& console) {
    // Two recordings of one file name would write into one folder.
    std::map<std::string, std::string> folders;
    std::vector<std::pair<std::string, std::string>> work;
    for (const std::string& recording : options.Recordings) {
        const std::string name = FolderName(recording);
        const auto [found, added] = folders.try_emplace(name, recording);
        if (added) {
            work.emplace_back(recording, name);
            continue;
        }
        std::error_code ignored;
        if (!fs::equivalent(found->second, recording, ignored)) {
            throw UsageError(found->second + " and " + recording + " would both export into " +
                             (options.Out / name).string() + "; export them into different --out folders");
        }
    }
    // Made, proven writable and locked before any recording is opened.
    std::optional<OutputFolder> out;
    if (!options.Worker) {
        out.emplace(options.Out);
    }
    // The virtual sensor's user node finds the users in a played depth node.
    UseBuildRegistry(console);

    Progress progress;
    progress.recordings = work.size();
    std::size_t exported = 0, complete = 0;
    std::vector<std::string> failed;
    bool toldNoUsers = false;
    for (const auto& [recording, name] : work) {
        if (StopSignal() != 0) {
            break;
        }
        Outcome outcome;
        try {
            outcome = ExportRecording(recording, options.Out / name, options, console, progress, toldNoUsers);
        } catch (const std::exception& e) {
            outcome.kind = Outcome::Kind::Failed;
            outcome.message = e.what();
        }
        ++progress.done;
        switch (outcome.kind) {
            case Outcome::Kind::Exported:
                ++exported;
                console.Line(recording + ": exported " + outcome.message + " into " + (options.Out / name).string());
                break;
            case Outcome::Kind::Complete:
                ++complete;
                console.Line(recording + ": complete already in " + (options.Out / name).string() +
                             " (--overwrite exports it again)");
                break;
            case Outcome::Kind::Failed:
                failed.push_back(recording);
                console.EndStatus();
                std::cerr << "orvo-openni: cannot export " << recording << ": " << outcome.message << '\n';
                break;
            case Outcome::Kind::Stopped:
                console.Line(recording + ": stopped; " + (options.Out / name).string() +
                             " is left incomplete, a new run exports it again");
                break;
        }
    }
    console.EndStatus();
    const double seconds = std::chrono::duration<double>(Pace::Clock::now() - progress.started).count();
    console.Line("Summary");
    console.Line("  recordings: " + std::to_string(work.size()) + ": " + std::to_string(exported) + " exported, " +
                 std::to_string(complete) + " complete already, " + std::to_string(failed.size()) + " failed");
    console.Line("  frames played: " + std::to_string(progress.frames) + " in " + Fixed(seconds, 1) + " s (" +
                 Fixed(seconds > 0 ? static_cast<double>(progress.frames) / seconds : 0, 0) + " per second)");
    for (const std::string& recording : failed) {
        console.Line("  failed: " + recording);
    }
    if (StopSignal() != 0) {
        console.Line("Stopped by " + StopReason());
        return 128 + StopSignal();
    }
    return failed.empty() ? 0 : 1;
}

}  // namespace Orvo::Tool
