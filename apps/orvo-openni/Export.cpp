// `export`: every frame of recordings as PNG pictures, tables and JSON that
// other tools read; the layout is in docs/export.md.
#include "Export.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "Common.hpp"
#include "Orvo/OpenNI.hpp"
#include "Pictures.hpp"
#include "Png.hpp"
#include "Session.hpp"
#include "Signals.hpp"
#include "Tracking.hpp"
#include "export/Playback.hpp"
#include "mcap/McapExport.hpp"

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
// ClearFolder removes these files in this order, together with any hidden entry whose name begins
// with a dot, one of these names and another dot.
constexpr std::array outputFiles = {"frames.csv", "skeleton.jsonl", "intrinsics.json", "export.json"};

/// Shortest round-trip decimal form, whatever the locale.
template <typename Number>
std::string Decimal(Number value) {
    // JSON has no NaN or infinity, so such values are written as null.
    if (!std::isfinite(value)) {
        return "null";
    }
    std::array<char, 64> text{};
    // to_chars with no format or precision writes the shortest text that reads back to the same
    // value; 64 characters is room enough for any float or double.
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
    // %06u pads to six digits, so index 42 gives "000042.png".
    std::snprintf(name.data(), name.size(), "%06u.%s", index, extension);
    return name.data();
}

/// The folder name of a recording: its file name without ".oni".
std::string FolderName(const std::string& recording) {
    const std::string name = fs::path(recording).filename().string();
    // The last four characters are cut off, which relies on the RecordingName check having
    // required ".oni": "/data/walk.oni" gives "walk", and ".oni" gives "", which Export refuses.
    return name.substr(0, name.size() - 4);
}

/// What one recording's export came to.
struct Outcome {
    // An Outcome starts as Failed, so only a path that sets its kind reports anything else.
    enum class Kind { Exported, Complete, Failed, Stopped } kind = Kind::Failed;
    std::uint64_t frames = 0;
    std::string message;
};

/// The streams chosen.
struct Streams {
    bool depth = false, image = false, labels = false, skeleton = false, cloud = false;

    // The flags are ORed over the list, so a stream named twice changes nothing; --cloud adds the
    // cloud stream as well.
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
    // Labels and skeletons both come from the user node, so either one needs it.
    [[nodiscard]] bool NeedUsers() const { return labels || skeleton; }
    // The JSON array always follows this fixed order, whatever order --streams gave:
    // ["depth","image"].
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
    // This clears hidden partial files; for example, any name beginning with ".frames.csv." is
    // removed.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        for (const char* file : outputFiles) {
            // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about "." + a temporary string.
            std::string hidden(".");
            hidden.append(file).append(".");
            if (name.rfind(hidden, 0) == 0) {
                fs::remove(entry.path());
            }
        }
    }
}

/// Tracks the users as `track` does, for skeleton.jsonl.
class Tracker {
public:
    // Members are set up in the order they are declared, so `users` is bound before the joint list
    // is read from it. The joints are read once, at construction.
    explicit Tracker(UserGenerator& users) : users(users), joints(ActiveJoints(users)), tracking(users) {}

    /// The frame's line of skeleton.jsonl, without the line end.
    [[nodiscard]] std::string Line(std::uint32_t index, const DepthFrame& depth) const {
        std::string line = "{\"index\":" + std::to_string(index);
        if (!depth.IsEmpty()) {
            line += ",\"frame_id\":" + std::to_string(depth.FrameId()) +
                    ",\"timestamp_us\":" + std::to_string(depth.Timestamp());
        }
        line += ",\"users\":[";
        std::array<std::uint16_t, 64> ids{};
        // Up to 64 user ids are read; `count` says how many of them were filled.
        const std::int32_t count = users.GetUsers(ids);
        for (std::int32_t u = 0; u < count; ++u) {
            const std::uint16_t user = ids[static_cast<std::size_t>(u)];
            // Joints are written only for users in the Tracked state; other users get just their
            // id, state and centre of mass.
            const TrackingPolicy::UserState state = tracking.State(user);
            const bool tracked = state == TrackingPolicy::UserState::Tracked;
            line += (u == 0 ? "" : ",") + std::string("{\"id\":") + std::to_string(user) + ",\"state\":\"" +
                    TrackingPolicy::StateName(state) + "\",\"centre_of_mass\":";
            const auto centre = users.GetUserCenterOfMass(user);
            // A user with no centre of mass gets null.
            line += centre ? JsonVector(*centre) : "null";
            if (tracked) {
                line += ",\"joints\":{";
                bool first = true;
                for (const SkeletonJoint joint : joints) {
                    const auto transform = users.GetSkeletonJoint(user, joint);
                    // A joint the node gives no transform for is left out, so a tracked user's
                    // "joints" object can be {}.
                    if (!transform) {
                        continue;
                    }
                    // The nine orientation values are written row by row, from M11 to M33.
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
    UserGenerator& users;
    std::vector<SkeletonJoint> joints;
    // Silent: a user the framework will not calibrate or track is exported as seen.
    TrackingPolicy tracking;
};

/// intrinsics.json: the pinhole camera of the depth node, from its field of
/// view as the framework's own projection uses it, in Open3D's layout too.
std::string IntrinsicsJson(const DepthGenerator& depth, std::uint32_t width, std::uint32_t height) {
    const FieldOfView fov = depth.FieldOfView();
    // This is the pinhole focal length from the field of view: a width of 640 with a horizontal
    // FOV of 1.0 rad gives 640 / (2 · tan 0.5) ≈ 585.7 pixels.
    const double fx = width / (2 * std::tan(fov.Horizontal / 2));
    const double fy = height / (2 * std::tan(fov.Vertical / 2));
    // The principal point is placed at the image centre, so a 640 x 480 frame gives (320, 240).
    const double cx = width / 2.0;
    const double cy = height / 2.0;
    // intrinsic_matrix is written column by column: [fx,0,0, 0,fy,0, cx,cy,1].
    return "{\n  \"width\": " + std::to_string(width) + ",\n  \"height\": " + std::to_string(height) +
           ",\n  \"intrinsic_matrix\": [" + Decimal(fx) + ", 0, 0, 0, " + Decimal(fy) + ", 0, " + Decimal(cx) + ", " +
           Decimal(cy) + ", 1],\n  \"fx\": " + Decimal(fx) + ",\n  \"fy\": " + Decimal(fy) +
           ",\n  \"cx\": " + Decimal(cx) + ",\n  \"cy\": " + Decimal(cy) +
           ",\n  \"horizontal_fov_rad\": " + Decimal(fov.Horizontal) +
           ",\n  \"vertical_fov_rad\": " + Decimal(fov.Vertical) +
           ",\n  \"depth_unit_m\": 0.001,\n  \"depth_scale\": 1000,\n  \"y_axis\": \"down in pixels, up in the "
           "library's points\"\n}\n";
}

/// Writes `text` as the file `name` of `out`, whole or not at all; with
/// `onDisk`, the file gets its name only once it and everything written
/// before it are on the disk.
void WriteText(const OutputFolder& out, const std::string& name, const std::string& text, bool onDisk = false) {
    out.WriteWhole(name, [&text, onDisk](const fs::path& path) {
        std::ofstream file(path);
        file << text;
        // Closing first flushes the buffer, so a write that fails during the final flush still
        // makes the stream test fail.
        file.close();
        if (!file) {
            throw std::runtime_error("the disk may be full");
        }
        if (onDisk) {
            // The file, and every picture and table written before it.
            SyncToDisk(path, Sync::FileSystem);
        }
    });
}

void WriteImagePng(const fs::path& path, const ImageFrame& image, bool jpeg) {
    if (jpeg) {
        // JPEG output: RGB24 is written directly, any other format is first converted by
        // ImagePicture, and a format it cannot convert throws with that format's name.
        if (image.Format() == PixelFormat::Rgb24) {
            WriteRgbJpeg(path, image.Width(), image.Height(), image.Bytes());
            return;
        }
        const std::optional<Picture> picture = ImagePicture(image);
        if (!picture) {
            throw std::runtime_error("cannot write " + path.string() + ": the image is " +
                                     PixelFormatName(image.Format()));
        }
        WriteRgbJpeg(path, picture->Width, picture->Height, picture->Rgb);
        return;
    }
    if (image.Format() == PixelFormat::Rgb24) {
        WriteRgbPng(path, image.Width(), image.Height(), image.Bytes());
        return;
    }
    // A 16-bit grey image is kept at 16 bits in the PNG; other formats are converted to 8-bit RGB.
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

/// What a recording's export makes: its folder, or its MCAP file beside where the folder would be.
fs::path OutputName(const fs::path& folder, const ExportOptions& options) {
    // For mcap, "DIR/walk" becomes "DIR/walk.mcap".
    return options.Format == "mcap" ? fs::path(folder.string() + ".mcap") : folder;
}

/// Called after each played frame with the frames played and to play.
using StepHandler = std::function<void(std::uint32_t played, std::uint32_t total)>;

/// Exports one recording into `folder`.
Outcome ExportRecording(const std::string& recording, const fs::path& folder, const ExportOptions& options,
                        Console& console, const StepHandler& step, bool& toldNoUsers) {
    Outcome outcome;
    // An MCAP export has no marker: an existing file counts as complete unless --overwrite is
    // given.
    if (options.Format == "mcap") {
        const fs::path file = OutputName(folder, options);
        if (!options.Overwrite && fs::exists(file)) {
            outcome.kind = Outcome::Kind::Complete;
            return outcome;
        }
        const auto started = Pace::Clock::now();
        outcome.frames = ExportMcap(recording, file, options, console, step, toldNoUsers);
        // Whether it was stopped is read from the signal after ExportMcap returns; it throws on
        // failure, which ExportHere turns into a Failed outcome.
        outcome.kind = StopSignal() != 0 ? Outcome::Kind::Stopped : Outcome::Kind::Exported;
        outcome.message = std::to_string(outcome.frames) + " frames in " +
                          Fixed(std::chrono::duration<double>(Pace::Clock::now() - started).count(), 1) + " s";
        return outcome;
    }
    // Only the marker decides completeness; a folder that has pictures but no export.json is
    // cleared and exported again.
    if (!options.Overwrite && fs::exists(folder / markerName)) {
        outcome.kind = Outcome::Kind::Complete;
        return outcome;
    }
    const Streams streams(options);
    const OutputFolder out(folder);
    ClearFolder(folder);

    ExportPlayback playback(recording, options);
    auto& context = playback.context;
    Player& player = playback.player;
    const auto& depth = playback.depth;
    const auto& image = playback.image;
    const std::uint32_t first = playback.first;
    const std::uint32_t last = playback.last;

    std::optional<UserGenerator> users;
    // The user node is sought only when there is a depth node and labels or skeleton were asked
    // for. `toldNoUsers` carries over between recordings, so the caller can say once that no user
    // node exists.
    if (depth && streams.NeedUsers()) {
        users = UsersOfRecording(context, console, ", so no skeleton.jsonl and no labels", &toldNoUsers);
    }
    std::optional<Tracker> tracker;
    if (users) {
        tracker.emplace(*users);
    }

    const bool writeDepth = depth && streams.depth;
    const bool writeImage = image && streams.image;
    const bool writeLabels = users && streams.labels;
    const bool writeCloud = depth && streams.cloud;
    const bool jpeg = options.ImageFormat == "jpeg";
    // Subfolders are made only for the streams that will actually be written.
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
    // frames.csv is written for every export, whatever streams are chosen, and always with this
    // header.
    StreamedFile frames(folder / "frames.csv");
    frames.Out() << "index,depth_frame_id,depth_timestamp_us,image_frame_id,image_timestamp_us\n";
    std::optional<StreamedFile> skeleton;
    if (tracker && streams.skeleton) {
        skeleton.emplace(folder / "skeleton.jsonl");
    }

    Context::Check(context->Start());
    bool endOfFile = false;
    // A failed update at the end of the file makes UpdateUnlessStopped return false instead of
    // throwing.
    const auto playedToTheEnd = [&] {
        endOfFile = player.IsEndOfFile();
        return endOfFile;
    };
    std::uint32_t index = first;
    PointCloud cloud;
    const std::string name = fs::path(recording).filename().string();
    const auto started = Pace::Clock::now();
    // Frames run from `first` to `last` inclusive, one update each. The loop also ends early when
    // the file ends or a stop is asked for.
    while (index <= last && UpdateUnlessStopped(*context, playedToTheEnd)) {
        // The count starts at `first`: with first 10 and every 3, frames 10, 13, 16… are written.
        const bool chosen = (index - first) % options.Every == 0;
        // A node that brought no new frame in this update leaves its two CSV fields empty:
        // "12,,,345,67890" is a row with no new depth.
        const auto [d, newDepth, i, newImage] = playback.Current();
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
                out.WriteWhole("image/" + FrameFileName(index, jpeg ? "jpg" : "png"),
                               [&](const fs::path& path) { WriteImagePng(path, i, jpeg); });
            }
            // Labels follow new depth frames only, and an empty label frame writes no file.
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
                // Every chosen frame gets a skeleton line. Without new depth, an empty DepthFrame
                // leaves out frame_id and timestamp_us.
                skeleton->Out() << tracker->Line(index, newDepth ? d : DepthFrame()) << '\n';
            }
            ++outcome.frames;
        }
        ++index;
        // Progress counts every frame played, chosen or not, out of last − first + 1.
        step(index - first, last - first + 1);
    }
    (void)context->Stop();
    // A stopped export returns before the files are finished and before the marker is written, so
    // its folder stays incomplete.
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
        // These are the frame counts of the whole recording, whatever --from, --to and --every
        // chose.
        nodes += "\"depth\":" + std::to_string(player.NumberOfFrames(*depth));
    }
    if (image) {
        nodes += (nodes.empty() ? "" : ",") + std::string("\"image\":") + std::to_string(player.NumberOfFrames(*image));
    }
    // The marker says the folder is complete, also after a power cut: one
    // sync of the file system for the whole recording, before the marker
    // gets its name (a sync per file would cost a disk wait per picture).
    WriteText(out, markerName,
              "{\n  \"recording\": " + JsonString(name) + ",\n  \"recorded_frames\": {" + nodes +
                  "},\n  \"exported_frames\": " + std::to_string(outcome.frames) +
                  ",\n  \"from\": " + std::to_string(first) + ",\n  \"to\": " + std::to_string(last) +
                  ",\n  \"every\": " + std::to_string(options.Every) + ",\n  \"streams\": " + streams.List() +
                  ",\n  \"image_format\": " + JsonString(options.ImageFormat) + ",\n  \"skeleton\": " +
                  (skeleton ? "true" : "false") + ",\n  \"labels\": " + (writeLabels ? "true" : "false") + "\n}\n",
              true);
    outcome.kind = Outcome::Kind::Exported;
    outcome.message = std::to_string(outcome.frames) + " frames in " +
                      Fixed(std::chrono::duration<double>(Pace::Clock::now() - started).count(), 1) + " s";
    return outcome;
}

/// What the run has done so far, for the status line and the summary.
class Tally {
public:
    Tally(Console& console, const ExportOptions& options, std::size_t recordings)
        : console(console), options(options), recordings(recordings) {}

    /// A recording's share played, from 0 to 1, while it is exported.
    void Step(const std::string& recording, double share, std::uint64_t frames) {
        // Each recording's share is replaced, not added, while the frames are added to the total
        // played.
        playing[recording] = share;
        played += frames;
        // Pace gets one Frame call per frame, so its rate counts the frames of every worker.
        for (std::uint64_t i = 0; i < frames; ++i) {
            pace.Frame(Pace::Clock::now());
        }
        if (!console.Live()) {
            return;
        }
        // Progress is finished recordings plus the shares of those still running, divided by all
        // recordings. With 4 recordings, 1 done and two at 0.5, that is (1 + 1) / 4 = 0.5, so
        // after 60 s about 60 s are left.
        double fraction = static_cast<double>(done);
        for (const auto& [name, part] : playing) {
            fraction += part;
        }
        fraction /= static_cast<double>(recordings);
        const double elapsed = pace.Seconds(Pace::Clock::now());
        const double left = fraction > 0 ? elapsed / fraction - elapsed : 0;
        // Below 1% done the estimate is too rough, so no time is shown.
        console.Status("recordings " + std::to_string(done) + "/" + std::to_string(recordings) + " done  " +
                       Fixed(pace.FramesPerSecond(), 0) + " frames/s  " +
                       (fraction > 0.01 ? Fixed(left, 0) + " s left" : std::string("time left unknown yet")));
    }

    void End(const std::string& recording, const std::string& name, const Outcome& outcome) {
        // The share is removed before `done` grows, so a finished recording is not counted twice.
        playing.erase(recording);
        ++done;
        const std::string folder = OutputName(options.Out / name, options).string();
        switch (outcome.kind) {
            case Outcome::Kind::Exported:
                ++exported;
                console.Line(recording + ": exported " + outcome.message + " into " + folder);
                break;
            case Outcome::Kind::Complete:
                ++complete;
                console.Line(recording + ": complete already in " + folder + " (--overwrite exports it again)");
                break;
            case Outcome::Kind::Failed:
                failed.push_back(recording);
                // The status line is ended and stdout flushed before writing to stderr, so the
                // message does not land inside the status line.
                console.EndStatus();
                std::cout.flush();
                std::cerr << "orvo-openni: cannot export " << recording << ": " << outcome.message << '\n';
                break;
            case Outcome::Kind::Stopped:
                // A stopped recording adds to none of the counters and is not listed as failed.
                console.Line(recording + ": stopped; " + folder + " is left incomplete, a new run exports it again");
                break;
        }
    }

    int Summary() {
        console.EndStatus();
        const double seconds = pace.Seconds(Pace::Clock::now());
        console.Line("Summary");
        console.Line("  recordings: " + std::to_string(recordings) + ": " + std::to_string(exported) + " exported, " +
                     std::to_string(complete) + " complete already, " + std::to_string(failed.size()) + " failed");
        console.Line("  frames played: " + std::to_string(played) + " in " + Fixed(seconds, 1) + " s (" +
                     Fixed(seconds > 0 ? static_cast<double>(played) / seconds : 0, 0) + " per second)");
        for (const std::string& recording : failed) {
            console.Line("  failed: " + recording);
        }
        // A stop signal takes precedence over failures for the exit code.
        if (StopSignal() != 0) {
            console.Line("Stopped by " + StopReason());
            return 128 + StopSignal();
        }
        return failed.empty() ? 0 : 1;
    }

private:
    Console& console;
    const ExportOptions& options;
    std::size_t recordings = 0;
    std::size_t done = 0, exported = 0, complete = 0;
    std::vector<std::string> failed;
    std::map<std::string, double> playing;
    std::uint64_t played = 0;
    Pace pace;
};

/// Exports one recording in this process; failures become the outcome.
Outcome ExportHere(const std::string& recording, const fs::path& folder, const ExportOptions& options, Console& console,
                   const StepHandler& step, bool& toldNoUsers) {
    // Any std::exception becomes a Failed outcome with its message, so one bad recording does not
    // end the export of the others.
    try {
        return ExportRecording(recording, folder, options, console, step, toldNoUsers);
    } catch (const std::exception& e) {
        Outcome outcome;
        outcome.kind = Outcome::Kind::Failed;
        outcome.message = e.what();
        return outcome;
    }
}

// These names are in the order of Outcome::Kind: the worker indexes by the kind, and the parent
// maps a name back by its position.
constexpr std::array outcomeNames = {"exported", "complete", "failed", "stopped"};

/// --worker: one recording for a parent export, which reads these lines.
int RunAsWorker(const std::string& recording, const fs::path& folder, const ExportOptions& options, Console& console) {
    auto reported = Pace::Clock::now();
    bool toldNoUsers = false;
    const Outcome outcome = ExportHere(
        recording, folder, options, console,
        [&](std::uint32_t played, std::uint32_t total) {
            const auto now = Pace::Clock::now();
            // Progress lines go out at most every 100 ms, but the last frame is always reported.
            if (now - reported >= std::chrono::milliseconds(100) || played == total) {
                console.Line("@progress " + std::to_string(played) + " " + std::to_string(total));
                reported = now;
            }
        },
        toldNoUsers);
    // One line, whatever the message: its line ends travel as unit separators.
    std::string message = outcome.message;
    // Line ends in the message are sent as 0x1f; ReadLines turns them back.
    std::replace(message.begin(), message.end(), '\n', '\x1f');
    console.Line(std::string("@outcome ") + outcomeNames[static_cast<std::size_t>(outcome.kind)] + " " +
                 std::to_string(outcome.frames) + " " + message);
    // A failure gives 1 even when a stop signal also came.
    return outcome.kind == Outcome::Kind::Failed ? 1 : StopSignal() != 0 ? 128 + StopSignal() : 0;
}

/// A child process exporting one recording, its standard output read through a pipe.
struct Worker {
    pid_t pid = -1;
    int output = -1;
    std::string recording, name, buffer;
    std::uint32_t played = 0;
    Outcome outcome;
    bool reported = false;
    bool signalled = false;
};

/// The arguments of a worker for `recording`.
std::vector<std::string> WorkerArguments(const std::string& recording, const ExportOptions& options) {
    // Each worker gets exactly one recording and the same output options. --jobs and --check are
    // not passed on.
    std::vector<std::string> arguments = {"orvo-openni",        "export",  recording, "--out",
                                          options.Out.string(), "--worker"};
    std::string streams;
    for (const std::string& stream : options.Streams) {
        streams += (streams.empty() ? "" : ",") + stream;
    }
    // The streams are joined back into the comma list that --streams splits.
    arguments.insert(arguments.end(), {"--streams", streams, "--every", std::to_string(options.Every)});
    if (options.Cloud) {
        arguments.emplace_back("--cloud");
    }
    arguments.insert(arguments.end(), {"--image-format", options.ImageFormat, "--format", options.Format});
    if (options.From) {
        arguments.insert(arguments.end(), {"--from", std::to_string(*options.From)});
    }
    if (options.To) {
        arguments.insert(arguments.end(), {"--to", std::to_string(*options.To)});
    }
    if (options.Overwrite) {
        arguments.emplace_back("--overwrite");
    }
    return arguments;
}

Worker StartWorker(const std::string& recording, const std::string& name, const ExportOptions& options) {
    std::array<int, 2> pipe{};
    // With O_CLOEXEC both ends close at exec, so other workers do not inherit this pipe. The child
    // keeps only its dup2 copy on standard output, which does not carry the flag.
    if (pipe2(pipe.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("cannot start a worker: ") + std::strerror(errno));
    }
    std::vector<std::string> arguments = WorkerArguments(recording, options);
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // The parent's id is taken before the fork so that the child can tell if it was orphaned.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // A worker whose parent is gone stops as if asked to.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(128 + SIGTERM);
        }
        // Only standard output goes into the pipe; the child's standard error stays the parent's.
        dup2(pipe[1], STDOUT_FILENO);
        // The child runs this same program again through /proc/self/exe; 127 means the exec
        // failed.
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    // The parent closes its copy of the write end, so a read returns 0 once the child is gone.
    close(pipe[1]);
    if (pid < 0) {
        close(pipe[0]);
        throw std::runtime_error(std::string("cannot start a worker: ") + std::strerror(errno));
    }
    Worker worker;
    worker.pid = pid;
    worker.output = pipe[0];
    worker.recording = recording;
    worker.name = name;
    return worker;
}

/// Takes the worker's whole lines: progress, its outcome, and notes, which
/// are shown once however many workers say them.
void ReadLines(Worker& worker, Tally& tally, Console& console, std::set<std::string>& notes) {
    std::size_t end = 0;
    // A line that is not yet complete stays in the buffer until its newline arrives.
    while ((end = worker.buffer.find('\n')) != std::string::npos) {
        const std::string line = worker.buffer.substr(0, end);
        worker.buffer.erase(0, end + 1);
        if (line.rfind("@progress ", 0) == 0) {
            std::uint32_t played = 0, total = 1;
            if (std::sscanf(line.c_str(), "@progress %u %u", &played, &total) == 2 && total > 0) {
                // `played - worker.played` is the number of frames since the last report, which is
                // what Tally::Step adds.
                tally.Step(worker.recording, static_cast<double>(played) / total, played - worker.played);
                worker.played = played;
            }
        } else if (line.rfind("@outcome ", 0) == 0) {
            // Nine characters is the length of "@outcome ".
            std::istringstream words(line.substr(9));
            std::string kind;
            words >> kind >> worker.outcome.frames;
            std::getline(words >> std::ws, worker.outcome.message);
            std::replace(worker.outcome.message.begin(), worker.outcome.message.end(), '\x1f', '\n');
            const auto found = std::find(outcomeNames.begin(), outcomeNames.end(), kind);
            // An unknown kind points past the names, but `reported` is then false, and the exit
            // status decides the outcome instead.
            worker.outcome.kind = static_cast<Outcome::Kind>(found - outcomeNames.begin());
            worker.reported = found != outcomeNames.end();
        } else if (notes.insert(line).second) {
            console.Line(line);
        }
    }
}

/// Runs up to `jobs` workers at a time until every recording is done.
void RunWorkers(const std::vector<std::pair<std::string, std::string>>& work, const ExportOptions& options,
                std::uint32_t jobs, Tally& tally, Console& console) {
    std::vector<Worker> running;
    std::set<std::string> notes;
    std::size_t next = 0;
    while (next < work.size() || !running.empty()) {
        // New workers start only while no stop is asked for and fewer than `jobs` are running.
        while (StopSignal() == 0 && next < work.size() && running.size() < jobs) {
            running.push_back(StartWorker(work[next].first, work[next].second, options));
            ++next;
        }
        if (StopSignal() != 0) {
            // Once stopped, no more recordings are started, but the loop keeps reading until every
            // running worker has ended.
            next = work.size();
            for (Worker& worker : running) {
                if (!worker.signalled) {
                    // Ctrl-C reaches the workers from the terminal; SIGTERM to this process does not.
                    kill(worker.pid, SIGTERM);
                    worker.signalled = true;
                }
            }
        }
        std::vector<pollfd> waiting;
        waiting.reserve(running.size());
        for (const Worker& worker : running) {
            waiting.push_back({worker.output, POLLIN, 0});
        }
        // The 200 ms timeout, like an interrupted poll, leads back to the stop check at the top of
        // the loop.
        if (poll(waiting.data(), waiting.size(), 200) <= 0) {
            continue;  // a signal or the time: look at the stop request again
        }
        // Going backwards lets a worker be erased without moving the ones still to visit.
        for (std::size_t i = running.size(); i-- > 0;) {
            if (waiting[i].revents == 0) {
                continue;
            }
            Worker& worker = running[i];
            std::array<char, 4096> chunk{};
            // Each ready worker gets one read per round; more output waits for the next poll.
            const ssize_t got = read(worker.output, chunk.data(), chunk.size());
            if (got > 0) {
                worker.buffer.append(chunk.data(), static_cast<std::size_t>(got));
                ReadLines(worker, tally, console, notes);
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // End of file or a read error ends the worker: its pipe is closed and the process
            // reaped.
            close(worker.output);
            int status = 0;
            // waitpid is retried when a signal interrupts it, so no child is left unreaped.
            while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
            }
            // A worker that sent no valid @outcome line gets one from its exit status: Stopped
            // while stopping, else Failed.
            if (!worker.reported) {
                worker.outcome.kind = StopSignal() != 0 ? Outcome::Kind::Stopped : Outcome::Kind::Failed;
                worker.outcome.message =
                    WIFSIGNALED(status)
                        ? std::string("its worker was ended by signal ") + std::to_string(WTERMSIG(status))
                        : "its worker exited " + std::to_string(WEXITSTATUS(status)) + " without a word";
            }
            tally.End(worker.recording, worker.name, worker.outcome);
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

}  // namespace

const std::vector<std::string>& ExportStreamNames() {
    static const std::vector<std::string> names = {"depth", "image", "labels", "skeleton", "cloud"};
    return names;
}

int Export(const ExportOptions& options, Console& console) {
    // Both bounds must be given for this check; one bound alone is left to the playback code.
    if (options.From && options.To && *options.To < *options.From) {
        throw UsageError("--to " + std::to_string(*options.To) + " is before --from " + std::to_string(*options.From));
    }
    // Two recordings of one file name would write into one folder.
    std::map<std::string, std::string> folders;
    std::vector<std::pair<std::string, std::string>> work;
    for (const std::string& recording : options.Recordings) {
        const std::string name = FolderName(recording);
        // ".oni", "..oni" and "...oni" would export into DIR itself or its parent.
        if (name.empty() || name == "." || name == "..") {
            throw UsageError("cannot export " + recording + ": its name without .oni, '" + name +
                             "', names no folder of its own in " + options.Out.string() + "; rename the recording");
        }
        // The first recording with a name claims that folder.
        const auto [found, added] = folders.try_emplace(name, recording);
        if (added) {
            work.emplace_back(recording, name);
            continue;
        }
        std::error_code ignored;
        // The same file given twice is exported once. Paths that cannot be compared, such as a
        // missing file, count as different and raise the error.
        if (!fs::equivalent(found->second, recording, ignored)) {
            throw UsageError(found->second + " and " + recording + " would both export into " +
                             (options.Out / name).string() + "; export them into different --out folders");
        }
    }
    // --check takes the same shared lock on DIR as a real run, then returns without reading any
    // recording.
    if (options.CheckOnly) {
        const OutputFolder out(options.Out, OutputFolder::Lock::Shared);
        console.Line("the arguments are right: " + std::to_string(work.size()) + " recording" +
                     (work.size() == 1 ? "" : "s") + " to export into " + options.Out.string());
        return 0;
    }
    if (options.Worker) {
        // A worker is always started with a single recording, so only the front of the work list
        // is used.
        return RunAsWorker(work.front().first, options.Out / work.front().second, options, console);
    }
    // Made, proven writable and locked before any recording is opened; shared,
    // so that exports of other recordings may run into the same folder at
    // once (each recording's folder is locked on its own).
    const OutputFolder out(options.Out, OutputFolder::Lock::Shared);
    // The virtual sensor's user node finds the users in a played depth node.
    UseBuildRegistry(console);

    Tally tally(console, options, work.size());
    // The job count is --jobs, or the number of cores (at least 1), capped at the number of
    // recordings: 3 recordings on 8 cores give 3 jobs.
    const std::uint32_t jobs = std::min<std::size_t>(
        options.Jobs != 0 ? options.Jobs : std::max(1U, std::thread::hardware_concurrency()), work.size());
    // With more than one job the recordings go to child processes; with one, they are exported in
    // this process, one after another.
    if (jobs > 1) {
        RunWorkers(work, options, jobs, tally, console);
        return tally.Summary();
    }
    bool toldNoUsers = false;
    for (const auto& item : work) {
        if (StopSignal() != 0) {
            break;
        }
        const std::string& recording = item.first;
        const std::string& name = item.second;
        // `before` holds the frames already reported for this recording, so each Step adds only
        // the new ones.
        std::uint32_t before = 0;
        const Outcome outcome = ExportHere(
            recording, options.Out / name, options, console,
            [&](std::uint32_t played, std::uint32_t total) {
                tally.Step(recording, static_cast<double>(played) / total, played - before);
                before = played;
            },
            toldNoUsers);
        // Every recording that started is counted, whatever its outcome; the loop stops before the
        // next one once a stop signal arrives.
        tally.End(recording, name, outcome);
    }
    return tally.Summary();
}

}  // namespace Orvo::Tool
