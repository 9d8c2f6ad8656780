/*
 * Opens a live sensor or a recording, encodes each depth frame once (compressed depth, JPEG image,
 * compressed labels, user skeletons) and hands it to the web server, and carries out the browsers'
 * control requests between sensor updates. Viewer::Run sets up the nodes, does a first update so
 * the maximum depth is known, then starts the server and runs Loop. Loop drains queued requests,
 * then updates and publishes. The PlayState `state` is shared across these steps and is sent to
 * the server after each change. PageRecording wraps the recorder, and its frame count is kept by
 * PublishFrame, which compares depth frame ids.
 */
#include "View.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <random>
#include <stdexcept>
#include <utility>

#include "../Common.hpp"
#include "../NewRecording.hpp"
#include "../Png.hpp"
#include "../Session.hpp"
#include "../Signals.hpp"
#include "../Tracking.hpp"
#include "Messages.hpp"
#include "Server.hpp"

namespace Orvo::Tool {

using namespace OpenNI;
using namespace Web;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/// The image's JPEG quality in the browser: a few tens of kB a frame.
constexpr int imageQuality = 85;

/// 128 random bits in hex.
std::string NewToken() {
    // Four draws, each printed as exactly eight zero-padded hex digits (0x1a2b becomes
    // "00001a2b"), so the token is always 32 characters; the 9-byte buffer holds the eight digits
    // and the terminator.
    std::random_device random;
    std::string token;
    for (int i = 0; i < 4; ++i) {
        std::array<char, 9> part{};
        std::snprintf(part.data(), part.size(), "%08x", static_cast<unsigned>(random()));
        token += part.data();
    }
    return token;
}

// Views the 16-bit pixels as their bytes in memory order; the byte count is twice the pixel count,
// so a 640x480 frame gives 614400 bytes.
std::span<const std::uint8_t> Bytes(std::span<const std::uint16_t> pixels) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size_bytes()};
}

/// A name for a new recording in `folder` that no file has now: view-DATE-TIME.oni, -2, -3... after.
fs::path FreeRecordingName(const fs::path& folder) {
    // The stamp "view-" plus 8 date digits, a dash and 6 time digits is 20 characters, well within
    // the 32-byte buffer.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::array<char, 32> stamp{};
    std::strftime(stamp.data(), stamp.size(), "view-%Y%m%d-%H%M%S", &local);
    // The first try (n = 1) is the bare stamp with ".oni"; later tries add "-2", "-3" and so on.
    // The loop returns only once a name is free.
    for (int n = 1;; ++n) {
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict)
        // about a literal + a temporary string.
        std::string name(stamp.data());
        if (n > 1) {
            name.append("-").append(std::to_string(n));
        }
        name.append(".oni");
        const fs::path candidate = folder / name;
        // symlink_status makes a dangling symbolic link count as taken, which plain exists() would
        // not.
        if (!fs::exists(fs::symlink_status(candidate))) {
            return candidate;
        }
    }
}

/// A recording the page started: made under a name of its own, renamed
/// (never over an existing file) once complete.
struct PageRecording {
    // Members are built in declaration order, so `file` exists before `recorder` opens at
    // file.Path(); reordering the fields would break this. Depth is recorded with Depth16Z and the
    // optional image with Jpeg.
    explicit PageRecording(const std::shared_ptr<Context>& context, const fs::path& output, const DepthGenerator& depth,
                           const std::optional<ImageGenerator>& image)
        : output(output), file(output.string()), recorder(context, file.Path().string()) {
        recorder.AddNodeToRecording(depth, Codec::Depth16Z);
        if (image) {
            recorder.AddNodeToRecording(*image, Codec::Jpeg);
        }
    }

    /// Closes the recording complete and gives it its name; false when it
    /// holds no frame (then no file is left).
    bool Finish() {
        // The recorder is disposed first, so the file is closed in every case, including the empty
        // one.
        recorder.Dispose();
        if (frames == 0) {
            return false;
        }
        try {
            // On a failed check the file is kept and the error is rethrown with its kept path
            // appended, for the caller to report.
            file.CheckPlays(output.string());
        } catch (const std::runtime_error& e) {
            // Frames cut short of the closing tables are still frames.
            throw std::runtime_error(std::string(e.what()) + "; kept as " + file.Keep().string() +
                                     ", which orvo-openni repair recovers");
        }
        file.MoveTo(output.string(), false);
        return true;
    }

    fs::path output;
    NewFile file;
    Recorder recorder;
    // Counted by Viewer::PublishFrame, one per new depth frame id, not by the recorder.
    std::uint64_t frames = 0;
};

/// The sensor loop: frames to the server, the server's requests to the player and recorder.
class Viewer {
public:
    // Only references are held, so `options` and `console` must outlive the Viewer.
    Viewer(const ViewOptions& options, Console& console) : options(options), console(console) {}

    int Run() {
        // An empty Source falls back to DefaultSource.
        const std::string source = options.Source.empty() ? DefaultSource(console) : options.Source;
        const bool played = IsRecordingName(source);
        // Both option checks run before the source is opened, so a usage error never starts a
        // sensor.
        if (played && options.RecordDir) {
            throw UsageError("--record-dir records a live sensor; " + source + " is a recording");
        }
        if (options.RecordDir && !fs::is_directory(*options.RecordDir)) {
            throw UsageError("--record-dir " + options.RecordDir->string() +
                             (fs::exists(*options.RecordDir) ? " is not a folder" : " does not exist"));
        }
        if (played) {
            // The virtual sensor's user node finds the users in a played depth node.
            UseBuildRegistry(console);
        }
        context = OpenSource(source);
        depth = TryFind<DepthGenerator>(context);
        if (!depth) {
            throw std::runtime_error(source + " gives no depth node, which the viewer shows");
        }
        image = TryFind<ImageGenerator>(context);
        if (played) {
            // Repeat is turned off so that reaching the end makes the update return false, which
            // pauses the loop instead of wrapping around.
            player.emplace(Player::Find(context));
            player->SetRepeat(false);
            users = UsersOfRecording(context, console);
        } else {
            users = TryFind<UserGenerator>(context);
            if (image) {
                // Labels and the point cloud then line up with the image, pixel for pixel.
                (void)RegisterDepthToImage(*depth, *image, console);
            }
        }
        // A scene analyzer stands in for labels only when there are no users to label; either one
        // adds the "labels" stream.
        if (!users) {
            scene = MakeScene(context, console);
        }
        // Subscribing before Start lets the hooks see the users of the first update; their events
        // are dropped until the server exists.
        Subscribe();

        Hello hello;
        hello.Recording = played;
        hello.Name = fs::path(source).filename().string();
        const MapOutputMode mode = depth->MapOutputMode();
        hello.Width = mode.Width;
        hello.Height = mode.Height;
        const FieldOfView fov = depth->FieldOfView();
        hello.HorizontalFov = fov.Horizontal;
        hello.VerticalFov = fov.Vertical;
        hello.Streams.emplace_back("depth");
        if (image) {
            hello.Streams.emplace_back("image");
        }
        if (users || scene) {
            hello.Streams.emplace_back("labels");
        }
        if (player) {
            // Counted in depth frames; speed and repeat are read back from the player so the first
            // state sent matches it.
            frames = player->NumberOfFrames(*depth);
            hello.Frames = frames;
            state.Speed = player->PlaybackSpeed();
            state.Repeat = player->Repeat();
        }
        hello.CanRecord = !played && options.RecordDir.has_value();
        // The first frame says the maximum depth, and is there for the first browser.
        Context::Check(context->Start());
        // A stop during the first update ends the run with 0 before any server is made.
        if (!UpdateUnlessStopped(*context)) {
            return 0;
        }
        hello.MaxDepth = depth->Frame().MaxDepth();

        ServerOptions serverOptions;
        serverOptions.Port = options.Port;
        if (options.Listen) {
            serverOptions.Address = *options.Listen;
            serverOptions.Token = NewToken();
            serverOptions.LoopbackHostsOnly = false;
        }
        server.emplace(serverOptions, hello, state);
        const std::string& address = serverOptions.Address;
        // An address with ':' is IPv6 and needs brackets in a URL: "::1" becomes "[::1]".
        const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
        if (options.Listen) {
            std::cerr << "orvo-openni: listening on " << address
                      << ", not only on this machine: anyone who reaches it can watch; control needs the token in "
                         "the address below\n";
        }
        // Uses server->Port() rather than the option, since an option of 0 picks any free port.
        console.Line("Open http://" + host + ":" + std::to_string(server->Port()) + "/" +
                     (serverOptions.Token.empty() ? std::string() : "?token=" + serverOptions.Token));
        std::cout.flush();

        // The frame from the first update is published before the loop, so the first browser gets
        // it at once.
        PublishFrame();
        Loop();
        // Stopped before the server, because StopRecording sends messages through it.
        if (recording) {
            StopRecording();
        }
        const ServerCounts counts = server->Stop();
        (void)context->Stop();
        console.EndStatus();
        // Encoding plus network CPU per published frame: 2 s encoding and 1 s network over 1000
        // frames give 0.003 s, printed as 3 ms. With no frame published it is 0, not a division by
        // zero.
        const double perFrame =
            published == 0 ? 0 : (encodeSeconds + counts.CpuSeconds) / static_cast<double>(published);
        console.Line("Summary");
        console.Line("  frames: " + std::to_string(published) + " encoded, " + std::to_string(counts.FramesSent) +
                     " sent, " + std::to_string(counts.FramesSkipped) + " skipped for slow browsers, to " +
                     std::to_string(counts.Connections) + " connections");
        console.Line("  server CPU per frame: " + Fixed(perFrame * 1e3, 3) + " ms (encoding " +
                     Fixed(encodeSeconds, 2) + " s, network " + Fixed(counts.CpuSeconds, 2) + " s)");
        // Stopping is the viewer's way to end: it exits 0 all the same.
        (void)SayIfStopped(console);
        return 0;
    }

private:
    void Subscribe() {
        // Without a user node there is no tracking policy, and Users() returns no users.
        if (!users) {
            return;
        }
        // Events of the first update come before the server listens.
        const auto event = [this](const char* name, std::uint16_t user, std::string_view detail = {}) {
            // The server is empty during the first update, so those events go nowhere.
            if (server) {
                server->SendAll(EventMessage(name, user, lastFrameId, detail));
            }
        };
        TrackingPolicy::Hooks hooks;
        hooks.Entered = [event](std::uint16_t user) { event("new-user", user); };
        hooks.CalibrationStarted = [event](std::uint16_t user) { event("calibration-start", user); };
        hooks.CalibrationEnded = [event](std::uint16_t user, bool success) {
            event("calibration-complete", user, success ? "success" : "failed");
        };
        hooks.Left = [event](std::uint16_t user) { event("lost-user", user); };
        hooks.Refused = [this](const std::string& text) { console.Line(text); };
        // `tracking` exists exactly when `users` does; Users() relies on this.
        tracking.emplace(*users, std::move(hooks));
        joints = ActiveJoints(*users);
    }

    void Loop() {
        // A live sensor never ends; only a player reaching its end does.
        const auto ended = [this] { return player && player->IsEndOfFile(); };
        while (StopSignal() == 0) {
            // Every queued request is handled before the next update. While playing it does not
            // wait, so frames are not held back; while paused it waits up to 50 ms, so the loop
            // does not spin.
            while (auto request = server->NextRequest(state.Playing ? 0ms : 50ms)) {
                CarryOut(*request);
                if (StopSignal() != 0) {
                    return;
                }
            }
            if (!state.Playing) {
                // Paused: back to the stop check and the request queue, with no update.
                continue;
            }
            bool updated = false;
            try {
                updated = UpdateUnlessStopped(*context, ended);
            } catch (const std::runtime_error& e) {
                // A recording that ran out of room (a full disk, a file-size
                // limit) ends, with its frames kept; the viewer goes on.
                if (!recording) {
                    throw;
                }
                StopRecording(e.what());
                server->SetState(state);
                continue;
            }
            // False means either a stop signal or the end of the recording; the signal is checked
            // first to tell them apart.
            if (!updated) {
                if (StopSignal() != 0) {
                    return;
                }
                // Played to the end: the last frame stays shown.
                state.Playing = false;
                server->SetState(state);
                continue;
            }
            PublishFrame();
        }
    }

    void CarryOut(const Request& request) {
        const Command& command = request.Asked;
        // Errors go only to the asking connection, and a refused command returns before the state
        // is resent.
        const auto refuse = [&](const std::string& why) { server->Send(request.Connection, ErrorMessage(why)); };
        // Checked before the switch, so player commands from a page watching a live sensor are
        // refused before any player call.
        if (command.ForPlayer() && !player) {
            refuse("a live sensor has no playback to control");
            return;
        }
        try {
            switch (command.What) {
                case Command::Kind::Play:
                    // Player frames count from 1; Play at the end rewinds to the first.
                    if (player->IsEndOfFile()) {
                        player->SeekToFrame(*depth, 1);
                    }
                    state.Playing = true;
                    break;
                case Command::Kind::Pause:
                    state.Playing = false;
                    break;
                case Command::Kind::Step: {
                    // Computed in 64 bits so a negative step cannot wrap. From frame 1, a step of
                    // -1 gives 0 and is refused. From frame 100 of 100, a step of +1 gives 101 and
                    // is refused.
                    const std::int64_t target = std::int64_t{player->CurrentFrame(*depth)} + command.Frame;
                    if (target < 1 || target > frames) {
                        refuse(command.Frame < 0 ? "no frame before the first" : "no frame after the last");
                        return;
                    }
                    state.Playing = false;
                    Show(static_cast<std::uint32_t>(target));
                    break;
                }
                case Command::Kind::Seek:
                    // The page counts frames from 0 and the player from 1. With 100 frames, 99
                    // seeks to player frame 100, and 100 is refused as past the last, 99.
                    if (command.Frame >= frames) {
                        refuse("frame " + std::to_string(command.Frame) + " is past the recording's last, " +
                               std::to_string(frames - 1));
                        return;
                    }
                    // While playing, seeking is enough, since the next update shows the frame;
                    // while paused, Show updates and publishes it now.
                    if (state.Playing) {
                        player->SeekToFrame(*depth, static_cast<std::int32_t>(command.Frame + 1));
                    } else {
                        Show(static_cast<std::uint32_t>(command.Frame + 1));
                    }
                    break;
                case Command::Kind::Speed:
                    player->SetPlaybackSpeed(command.Speed);
                    // Read back from the player instead of echoing the asked speed.
                    state.Speed = player->PlaybackSpeed();
                    break;
                case Command::Kind::Repeat:
                    player->SetRepeat(command.Repeat);
                    state.Repeat = command.Repeat;
                    break;
                case Command::Kind::RecordStart:
                    StartRecording();
                    break;
                case Command::Kind::RecordStop:
                    if (!recording) {
                        refuse("not recording");
                        return;
                    }
                    StopRecording();
                    break;
                case Command::Kind::Received:
                    // Returns without resending the state.
                    return;  // the server's network thread takes these
            }
        } catch (const std::exception& e) {
            // Any failure of the player or the recording reaches only the asker, and the state is
            // not resent.
            refuse(e.what());
            return;
        }
        // Reached only after a command succeeded; every browser gets the new state.
        server->SetState(state);
    }

    /// Seeks to depth frame `number` (1 the first) and shows it, paused.
    void Show(std::uint32_t number) {
        // A frame is published only when the update after the seek succeeds, so a stop signal or
        // end of file shows nothing new.
        player->SeekToFrame(*depth, static_cast<std::int32_t>(number));
        if (UpdateUnlessStopped(*context, [this] { return player->IsEndOfFile(); })) {
            PublishFrame();
        }
    }

    void StartRecording() {
        if (player) {
            // These throws reach CarryOut's catch and go back to the asking page as its error.
            throw std::invalid_argument("a recording is played, not recorded: record a live sensor");
        }
        if (!options.RecordDir) {
            throw std::invalid_argument("recording needs a folder: start the viewer with --record-dir DIR");
        }
        if (recording) {
            throw std::invalid_argument("already recording to " + recording->output.filename().string());
        }
        recording.emplace(context, FreeRecordingName(*options.RecordDir), *depth, image);
        // The page learns the file name through the SetState that CarryOut sends next.
        state.Recording = recording->output.filename().string();
        console.Line("Recording to " + recording->output.string());
    }

    /// Closes the recording, keeps what it holds, and tells every page;
    /// `failure`, when not empty, is why it ended before being asked to.
    void StopRecording(const std::string& failure = {}) {
        // The path and count are copied before `recording.reset()` destroys the PageRecording they
        // live in.
        state.Recording.reset();
        const fs::path output = recording->output;
        const std::uint64_t count = recording->frames;
        bool written = false;
        // What became of the frames, when the page has to be told.
        std::string problem;
        try {
            written = recording->Finish();
            // Without a failure, an empty recording raises no problem; the page only gets a
            // Recorded message with 0 frames.
            if (!failure.empty()) {
                problem = written ? "the frames recorded before it are in " + output.filename().string()
                                  : "no frame was recorded";
            }
        } catch (const std::exception& e) {
            // Finish's error already names the kept file.
            problem = e.what();
        }
        recording.reset();
        if (written) {
            console.Line("Recorded " + std::to_string(count) + " frames to " + output.string());
        }
        if (!failure.empty()) {
            // A failure reads as its cause, then what was kept, such as "<why>; no frame was
            // recorded".
            problem = failure + "; " + problem;
        }
        if (!problem.empty()) {
            std::cerr << "orvo-openni: " << problem << "\n";
            server->SendAll(ErrorMessage(problem));
        }
        // Always sent, with 0 frames when nothing was written, so the page can leave its recording
        // state.
        server->SendAll(RecordedMessage(output.filename().string(), written ? count : 0));
    }

    void PublishFrame() {
        // CPU time of this thread, covering compression, JPEG encoding and Users(), summed into
        // encodeSeconds.
        const double started = ThreadCpuSeconds();
        // Wall-clock milliseconds since the epoch, as a fraction.
        const std::chrono::duration<double, std::milli> updatedAt = std::chrono::system_clock::now().time_since_epoch();
        const DepthFrame depthFrame = depth->Frame();
        // An empty frame is neither published nor counted.
        if (depthFrame.IsEmpty()) {
            return;
        }
        // Counting by a change of frame id keeps a frame published twice from being counted twice.
        if (recording && depthFrame.FrameId() != lastFrameId) {
            ++recording->frames;
        }
        // Also stamped on the tracking events sent between frames.
        lastFrameId = depthFrame.FrameId();
        const std::uint32_t width = depthFrame.Width();
        const std::uint32_t height = depthFrame.Height();
        // Sent compressed, encoded once for every browser: a browser takes in
        // a WebSocket message at tens of MB/s at best (docs/performance.md),
        // so 2 MB of raw pixels a frame would hold it to a few frames a second.
        std::vector<StreamPixels> streams;
        const std::vector<std::uint8_t> depthBytes = ZlibCompressed(Bytes(depthFrame.Pixels()));
        streams.push_back({"depth", "u16", width, height, depthBytes, "deflate"});
        std::vector<std::uint8_t> imageBytes;
        if (image) {
            const ImageFrame imageFrame = image->Frame();
            // The image is sent only as RGB24 at the depth frame's size; otherwise that frame goes
            // without it.
            if (!imageFrame.IsEmpty() && imageFrame.Format() == PixelFormat::Rgb24 && imageFrame.Width() == width &&
                imageFrame.Height() == height) {
                imageBytes = RgbJpeg(width, height, imageFrame.Bytes(), imageQuality);
                streams.push_back({"image", "rgb8", width, height, imageBytes, "jpeg"});
            }
        }
        // Labels come from the user node, else from the scene analyzer, else they are empty and
        // skipped.
        const LabelFrame labels = users ? users->AllUsersFrame() : scene ? scene->Frame() : LabelFrame();
        std::vector<std::uint8_t> labelBytes;
        if (!labels.IsEmpty() && labels.Width() == width && labels.Height() == height) {
            labelBytes = ZlibCompressed(Bytes(labels.Pixels()));
            streams.push_back({"labels", "u16", width, height, labelBytes, "deflate"});
        }
        std::optional<std::uint32_t> index;
        if (player) {
            const std::uint32_t current = player->CurrentFrame(*depth);
            // Converted to the page's 0-based index, so player frame 1 becomes 0; a current frame
            // of 0 also maps to 0 instead of wrapping.
            index = current == 0 ? 0 : current - 1;
        }
        server->Publish(std::make_shared<const EncodedFrame>(depthFrame.FrameId(), depthFrame.Timestamp(), index,
                                                             updatedAt.count(), Users(), streams));
        ++published;
        encodeSeconds += ThreadCpuSeconds() - started;
    }

    std::vector<FrameUser> Users() {
        std::vector<FrameUser> seen;
        if (!users) {
            return seen;
        }
        // At most 32 ids are fetched; `count` says how many are filled.
        std::array<std::uint16_t, 32> ids{};
        const std::int32_t count = users->GetUsers(ids);
        for (std::int32_t u = 0; u < count; ++u) {
            FrameUser user;
            user.Id = ids[static_cast<std::size_t>(u)];
            // `tracking` is set whenever `users` is, by Subscribe.
            const TrackingPolicy::UserState state = tracking->State(user.Id);
            const bool tracked = state == TrackingPolicy::UserState::Tracked;
            user.State = TrackingPolicy::StateName(state);
            user.CentreOfMass = users->GetUserCenterOfMass(user.Id);
            // Only tracked users get joints; joints the node does not give are skipped.
            if (tracked) {
                std::vector<Vector3> world;
                for (SkeletonJoint joint : joints) {
                    if (auto transform = users->GetSkeletonJoint(user.Id, joint)) {
                        user.Joints.push_back(
                            {joint, transform->Position.Position, {}, transform->Position.Confidence});
                        world.push_back(transform->Position.Position);
                    }
                }
                if (!world.empty()) {
                    // Joints and `world` are appended together, so projective[j] belongs to
                    // Joints[j].
                    std::vector<Vector3> projective(world.size());
                    depth->ConvertRealWorldToProjective(world, static_cast<std::int32_t>(world.size()), projective);
                    for (std::size_t j = 0; j < projective.size(); ++j) {
                        user.Joints[j].Projective = projective[j];
                    }
                }
            }
            seen.push_back(std::move(user));
        }
        return seen;
    }

    const ViewOptions& options;
    Console& console;
    std::shared_ptr<Context> context;
    std::optional<DepthGenerator> depth;
    std::optional<ImageGenerator> image;
    std::optional<UserGenerator> users;
    std::optional<SceneAnalyzer> scene;
    std::optional<Player> player;
    std::vector<SkeletonJoint> joints;
    // The recording's depth frame count; 0 for a live sensor, where Step and Seek are refused
    // earlier.
    std::uint32_t frames = 0;
    // The latest published depth frame id, used for recorded-frame counting and event messages.
    std::uint32_t lastFrameId = 0;
    PlayState state;
    // Empty until after the first update, which the event hook checks.
    std::optional<Server> server;
    std::optional<PageRecording> recording;
    std::optional<TrackingPolicy> tracking;
    std::uint64_t published = 0;
    double encodeSeconds = 0;
};

}  // namespace

int View(const ViewOptions& options, Console& console) {
    return Viewer(options, console).Run();
}

}  // namespace Orvo::Tool
