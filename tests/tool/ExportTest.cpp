// `orvo-openni export` through the real runtime: recordings of the virtual
// sensor, made by the library's recorder and by the framework's own C
// recorder with its default codecs, exported by the tool and read back
// against what the player and a user node give for the same frames.
#include <XnCodecIDs.h>
#include <XnOpenNI.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ModuleRegistry.hpp"
#include "Orvo/OpenNI.hpp"
#include "RecordingSession.hpp"
#include "ToolRun.hpp"

#include <nlohmann/json.hpp>

namespace Orvo::OpenNI::Testing {
namespace {

namespace fs = std::filesystem;

// Sixty frames at the 30 FPS that LiveConfig asks for. Tests that count rows or files, like the
// range test's 000060.png and the 60-frame checks of both recorders, rest on this count.
constexpr int kFrames = 60;  // two seconds: the person is found, calibrated and tracked

/// A PNG as stored: its size, bit depth, colour type and the sample bytes,
/// 16-bit samples in the machine's order.
struct Png {
    // Pixel width and height as read from the PNG header.
    std::uint32_t width = 0, height = 0;
    // depth is bits per sample and colour the libpng colour type; -1 marks a Png that no decode
    // has filled.
    int depth = 0, colour = -1;
    // Rows packed end to end, each png_get_rowbytes long. A 320-wide 16-bit grey picture gives 640
    // bytes per row.
    std::vector<std::uint8_t> bytes;
};

// Holds the jump buffer that OnReadError reaches through libpng's error pointer, so each decode
// has its own place to return to.
struct PngFailure {
    std::jmp_buf jump{};
};

// libpng's error callback. It jumps back to the setjmp in DecodePng through the PngFailure set as
// the error pointer, so it never returns into libpng.
[[noreturn]] void OnReadError(png_structp png, png_const_charp) {
    std::longjmp(static_cast<PngFailure*>(png_get_error_ptr(png))->jump, 1);
}

// Decodes a whole PNG from an already open file into result and returns false if libpng reports an
// error at any step. The caller keeps the file and closes it.
bool DecodePng(std::FILE* file, PngFailure& failure, Png& result) {
    // The PngFailure is given as the error pointer. A null warning function leaves warnings to
    // libpng's default handler.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, OnReadError, nullptr);
    png_infop info = png_create_info_struct(png);
    // The jump point is set only after both structs exist, so an error from any later libpng call
    // lands here. Both structs are freed and false is returned, leaving result partly filled.
    if (setjmp(failure.jump) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    result.width = png_get_image_width(png, info);
    result.height = png_get_image_height(png, info);
    result.depth = png_get_bit_depth(png, info);
    result.colour = png_get_color_type(png, info);
    // PNG stores 16-bit samples high byte first. png_set_swap makes libpng return them low byte
    // first, so they compare byte for byte with the pixel buffers the player gives on a
    // little-endian machine.
    if (result.depth == 16) {
        png_set_swap(png);
    }
    // Applies the swap to the read state before the row size is asked for and rows are read.
    png_read_update_info(png, info);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    result.bytes.resize(rowBytes * result.height);
    // Row y is read straight into its slot, starting at y * rowBytes. For a 240-row depth picture
    // this gives 240 * 640 bytes.
    for (std::uint32_t y = 0; y < result.height; ++y) {
        png_read_row(png, result.bytes.data() + y * rowBytes, nullptr);
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// Opens, decodes and closes a PNG. It returns nullopt when the file cannot be opened or decoding
// fails, and the tests treat both as the picture being absent.
std::optional<Png> ReadPng(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    PngFailure failure;
    Png result;
    const bool read = DecodePng(file, failure, result);
    // Closed on both outcomes, after any longjmp has already brought control back out of
    // DecodePng.
    std::fclose(file);
    return read ? std::optional<Png>(result) : std::nullopt;
}

/// Every file under `folder` (hidden ones included) with its bytes, by relative path.
std::map<std::string, std::string> Tree(const fs::path& folder) {
    // Keys are paths relative to folder, such as "b/export.json" or "depth/000001.png". Values are
    // the whole file contents, so two trees compare by names and bytes at once.
    std::map<std::string, std::string> files;
    // The recursion reaches the pictures in subfolders such as depth/ and image/. Folders
    // themselves are not entered as keys, only regular files.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), folder).string()] = ReadFile(entry.path());
        }
    }
    return files;
}

/// Starts `orvo-openni` with `arguments` (its command first), its output into
/// `logs`.out and .err, and its syncs and renames written to `syncLog` in
/// order (SyncLog.c, preloaded).
pid_t StartToolLoggingSyncs(const std::vector<std::string>& arguments, const fs::path& logs, const fs::path& syncLog) {
    // ASAN_OPTIONS from the test's own environment, if any, is kept and extended rather than
    // replaced.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // A sanitized tool would refuse a library preloaded before its runtime.
    const std::string asanOptions = (asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    // LD_PRELOAD loads the sync logger into the tool, and ORVO_OPENNI_SYNC_LOG tells it which file
    // to write its lines to.
    return StartProgram(ORVO_OPENNI_TOOL, arguments, logs,
                        {{"LD_PRELOAD", ORVO_OPENNI_SYNC_LOG},
                         {"ORVO_OPENNI_SYNC_LOG", syncLog.string()},
                         {"ASAN_OPTIONS", asanOptions}});
}

// std::to_chars with no format gives the shortest text that reads back as the same float; for
// instance 1.5f becomes "1.5". The expected skeleton pieces are spelled this way.
std::string Decimal(float value) {
    std::array<char, 32> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    // The text runs from the buffer start to result.ptr. No terminating zero is written or needed
    // for the string built from that range.
    return {text.data(), result.ptr};
}

/// What the player and a user node give for one frame of a recording.
struct Played {
    // Frame ids and timestamps of the depth and image generators after one update.
    // ExpectMatchesPlayer compares them with the matching frames.csv row.
    std::uint32_t depthId = 0, imageId = 0;
    std::uint64_t depthTimestamp = 0, imageTimestamp = 0;
    // Raw bytes of the depth pixels, the image buffer and the all-users label map. Each is
    // compared byte for byte with the decoded PNG of the same frame.
    std::vector<std::uint8_t> depth, image, labels;
    /// Pieces each skeleton line must hold: each user's id and state, and
    /// each tracked joint's position.
    std::vector<std::string> skeleton;
    // How many users GetUsers reported this frame. It is checked against the count of user objects
    // in the exported skeleton line.
    int users = 0;
    // Whether any user was being tracked this frame, so a run can require that someone was tracked
    // at least once.
    bool tracked = false;
};

// Views a pixel span as its bytes in memory order; for example 48 uint16_t pixels give 96 bytes.
template <typename Pixel>
std::vector<std::uint8_t> BytesOf(std::span<const Pixel> pixels) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(pixels.data());
    return {first, first + pixels.size_bytes()};
}

/// Plays `recording` frame by frame, calibrating whoever enters and
/// tracking whoever is calibrated, as the export does.
std::vector<Played> Play(const fs::path& recording) {
    // The recording is opened as a context, and its player drives the depth and image nodes found
    // in it.
    auto context = OpenRecording(recording.string());
    Player player = Player::Find(context);
    // No repeat, so reaching the end of the file ends the loop below. As fast as possible, so
    // playback does not wait on the recorded timing.
    player.SetRepeat(false);
    player.SetPlaybackSpeed(Player::AsFastAsPossible);
    DepthGenerator depth = DepthGenerator::Find(context);
    ImageGenerator image = ImageGenerator::Find(context);
    // A user node created on the played context. It computes labels and skeletons from the played
    // depth, as the export must do for its own files to match.
    UserGenerator users(context);
    // The two subscriptions are kept in this vector until Play returns, so the handlers stay
    // attached while frames are read.
    std::vector<EventSubscription> subscriptions;
    // Whoever enters is asked to calibrate. A failed calibration asks again and a successful one
    // starts tracking, so each person keeps trying until tracked.
    subscriptions.push_back(
        users.SubscribeUserEntered([&](std::uint16_t user) { users.RequestSkeletonCalibration(user, true); }));
    subscriptions.push_back(users.SubscribeCalibrationEnd([&](std::uint16_t user, bool success) {
        if (success) {
            users.StartSkeletonTracking(user);
        } else {
            users.RequestSkeletonCalibration(user, true);
        }
    }));
    // The active joint list is read once, before starting. Only the first activeCount entries of
    // the 32-slot array are valid.
    std::array<SkeletonJoint, 32> active{};
    const std::uint16_t activeCount = users.GetActiveJoints(active);
    // The context has to start before the loop updates it.
    EXPECT_EQ(context->Start(), Status::Ok);
    std::vector<Played> played;
    // One Played per successful WaitAndUpdateAll, in playback order, until the update throws.
    while (true) {
        try {
            context->WaitAndUpdateAll();
        } catch (const std::runtime_error&) {
            EXPECT_TRUE(player.IsEndOfFile());
            break;
        }
        Played frame;
        const DepthFrame d = depth.Frame();
        const ImageFrame i = image.Frame();
        frame.depthId = d.FrameId();
        frame.depthTimestamp = d.Timestamp();
        frame.imageId = i.FrameId();
        frame.imageTimestamp = i.Timestamp();
        frame.depth = BytesOf(d.Pixels());
        frame.image = std::vector<std::uint8_t>(i.Bytes().begin(), i.Bytes().end());
        frame.labels = BytesOf(users.AllUsersFrame().Pixels());
        // First piece: the 1-based index and the depth frame id. For the first frame with depth id
        // 1 it is {"index":1,"frame_id":1, and the trailing comma pins what follows.
        frame.skeleton.push_back("{\"index\":" + std::to_string(played.size() + 1) +
                                 ",\"frame_id\":" + std::to_string(d.FrameId()) + ",");
        // Room for 16 users; GetUsers returns how many of them it filled.
        std::array<std::uint16_t, 16> ids{};
        frame.users = users.GetUsers(ids);
        for (int u = 0; u < frame.users; ++u) {
            const std::uint16_t user = ids[static_cast<std::size_t>(u)];
            const bool tracked = users.IsSkeletonTracking(user);
            frame.tracked = frame.tracked || tracked;
            // For an untracked user the piece stops after "state":" so any state text matches. A
            // tracked user must read "tracked", as in {"id":1,"state":"tracked".
            frame.skeleton.push_back("{\"id\":" + std::to_string(user) + ",\"state\":\"" +
                                     (tracked ? "tracked\"" : ""));
            // The centre of mass piece is added only when the user node gives a value, so frames
            // without one expect none.
            if (const auto centre = users.GetUserCenterOfMass(user)) {
                frame.skeleton.push_back("\"centre_of_mass\":[" + Decimal(centre->X) + "," + Decimal(centre->Y) + "," +
                                         Decimal(centre->Z) + "]");
            }
            // Joints are read only for tracked users, in the order of the active joint list. Each
            // joint adds one piece with its position and position confidence.
            for (std::uint16_t j = 0; tracked && j < activeCount; ++j) {
                const auto transform = users.GetSkeletonJoint(user, active[j]);
                // A tracked user missing a joint fails the test, but the loop goes on to read the
                // remaining joints.
                if (!transform) {
                    ADD_FAILURE() << "no joint";
                    continue;
                }
                const Vector3& p = transform->Position.Position;
                frame.skeleton.push_back("{\"position\":[" + Decimal(p.X) + "," + Decimal(p.Y) + "," + Decimal(p.Z) +
                                         "],\"position_confidence\":" + Decimal(transform->Position.Confidence));
            }
        }
        // Frames are kept in playback order, so played[k] belongs with exported index k + 1.
        played.push_back(std::move(frame));
    }
    return played;
}

// Each test gets a fresh ModuleRegistry whose folder holds every recording, config, log and export
// the test makes.
class ExportTest : public ::testing::Test {
protected:
    // The virtual sensor, mock nodes, codecs and recorder modules are registered. Tests that must
    // run without the virtual sensor build their own registry instead.
    ModuleRegistry registry{{VirtualSensorModule(), MockNodesModule(), CodecsModule(), RecorderModule()}};

    // Every name a test uses is resolved inside the registry's folder.
    [[nodiscard]] fs::path PathOf(const std::string& name) const { return registry.Folder() / name; }

    // Writes live.xml with an image node and a depth node, both 320 by 240 at 30 FPS, free-running
    // and playing the export scenario, and returns the file's path.
    [[nodiscard]] std::string LiveConfig() const {
        const std::string mode = R"(<MapOutputMode xRes="320" yRes="240" FPS="30"/>)";
        const std::string sensor =
            R"(<Property type="string" name="Pacing" value="FreeRunning"/>)"
            R"(<Property type="string" name="Scenario" value=")" ORVO_OPENNI_EXPORT_SCENARIO R"("/>)";
        return registry
            .WriteConfig("live.xml", "<Node type=\"Image\"><Configuration>" + mode + sensor +
                                         "</Configuration></Node>\n<Node type=\"Depth\"><Configuration>" + mode +
                                         sensor + "</Configuration></Node>\n")
            .string();
    }

    /// `kFrames` frames of the live sensor recorded by the library's recorder.
    fs::path RecordWithLibrary(const std::string& name) {
        auto live = Context::Create(LiveConfig());
        {
            Recorder recorder(live, PathOf(name).string());
            recorder.AddNodeToRecording(DepthGenerator::Find(live));
            recorder.AddNodeToRecording(ImageGenerator::Find(live));
            EXPECT_EQ(live->Start(), Status::Ok);
            // Each update is one recorded frame, so the file holds kFrames frames of each node.
            for (int i = 0; i < kFrames; ++i) {
                live->WaitAndUpdateAll();
            }
        }
        return PathOf(name);
    }

    /// The same through the framework's own C calls, with its default codecs.
    fs::path RecordWithFramework(const std::string& name) {
        // The same kFrames frames as RecordWithLibrary, made through the C API and its own
        // recorder.
        XnContext* context = nullptr;
        EXPECT_EQ(xnInit(&context), XN_STATUS_OK);
        XnNodeHandle script = nullptr, depth = nullptr, image = nullptr, recorder = nullptr;
        // Running the config creates the nodes. script holds what the script made and is released
        // with the rest at the end.
        EXPECT_EQ(xnContextRunXmlScriptFromFileEx(context, LiveConfig().c_str(), nullptr, &script), XN_STATUS_OK);
        EXPECT_EQ(xnFindExistingRefNodeByType(context, XN_NODE_TYPE_DEPTH, &depth), XN_STATUS_OK);
        EXPECT_EQ(xnFindExistingRefNodeByType(context, XN_NODE_TYPE_IMAGE, &image), XN_STATUS_OK);
        EXPECT_EQ(xnCreateRecorder(context, "oni", &recorder), XN_STATUS_OK);
        EXPECT_EQ(xnSetRecorderDestination(recorder, XN_RECORD_MEDIUM_FILE, PathOf(name).c_str()), XN_STATUS_OK);
        // XN_CODEC_NULL leaves the codec choice to the framework for both nodes.
        EXPECT_EQ(xnAddNodeToRecording(recorder, depth, XN_CODEC_NULL), XN_STATUS_OK);
        EXPECT_EQ(xnAddNodeToRecording(recorder, image, XN_CODEC_NULL), XN_STATUS_OK);
        EXPECT_EQ(xnStartGeneratingAll(context), XN_STATUS_OK);
        for (int i = 0; i < kFrames; ++i) {
            EXPECT_EQ(xnWaitAndUpdateAll(context), XN_STATUS_OK);
        }
        // The recorder is released first, while the nodes it records still exist. Then generation
        // stops and the nodes, the script and the context are released.
        xnProductionNodeRelease(recorder);
        xnStopGeneratingAll(context);
        xnProductionNodeRelease(image);
        xnProductionNodeRelease(depth);
        xnProductionNodeRelease(script);
        xnContextRelease(context);
        return PathOf(name);
    }

    // Runs `orvo-openni export` with the given arguments and waits for it to end. Each call logs
    // to its own folder, export1, export2 and so on, so outputs of successive runs do not mix.
    ToolRun Export(const std::vector<std::string>& arguments) {
        const fs::path logs = PathOf("export" + std::to_string(++runs));
        return Finish(StartTool(WithCommand("export", arguments), logs), logs);
    }

    // Counts Export calls; only used to name their log folders.
    int runs = 0;
};

/// The files of one recording's export against what the player gives.
void ExpectMatchesPlayer(const fs::path& folder, const std::vector<Played>& played) {
    // The marker must be there before any other file is read. Without it the remaining checks
    // would only report missing files.
    ASSERT_TRUE(fs::exists(folder / "export.json"));
    std::istringstream csv(ReadFile(folder / "frames.csv"));
    std::string line;
    // The header row comes first and names the five columns.
    std::getline(csv, line);
    EXPECT_EQ(line, "index,depth_frame_id,depth_timestamp_us,image_frame_id,image_timestamp_us");
    std::istringstream skeleton(ReadFile(folder / "skeleton.jsonl"));
    bool someoneTracked = false;
    // Frame k of played is CSV row k + 1 and picture number k + 1. Rows, pictures and skeleton
    // lines are all read in step.
    for (std::size_t k = 0; k < played.size(); ++k) {
        SCOPED_TRACE("frame index " + std::to_string(k + 1));
        const Played& frame = played[k];
        std::getline(csv, line);
        EXPECT_EQ(line, std::to_string(k + 1) + "," + std::to_string(frame.depthId) + "," +
                            std::to_string(frame.depthTimestamp) + "," + std::to_string(frame.imageId) + "," +
                            std::to_string(frame.imageTimestamp));
        std::array<char, 32> name{};
        // Six digits, starting at one: k = 0 gives 000001.png and k = 59 gives 000060.png.
        std::snprintf(name.data(), name.size(), "%06zu.png", k + 1);
        const auto depth = ReadPng(folder / "depth" / name.data());
        ASSERT_TRUE(depth);
        EXPECT_EQ(depth->depth, 16);
        EXPECT_EQ(depth->colour, PNG_COLOR_TYPE_GRAY);
        EXPECT_EQ(depth->width, 320U);
        // Equal bytes rest on DecodePng returning samples low byte first, matching the depth
        // pixels as Played holds them.
        EXPECT_TRUE(depth->bytes == frame.depth) << "depth differs from the played frame";
        const auto image = ReadPng(folder / "image" / name.data());
        ASSERT_TRUE(image);
        EXPECT_EQ(image->colour, PNG_COLOR_TYPE_RGB);
        EXPECT_TRUE(image->bytes == frame.image) << "image differs from the played frame";
        const auto labels = ReadPng(folder / "labels" / name.data());
        ASSERT_TRUE(labels);
        EXPECT_EQ(labels->depth, 16);
        EXPECT_TRUE(labels->bytes == frame.labels) << "labels differ from the user node's";
        std::getline(skeleton, line);
        // at moves past each piece found, so the pieces must appear in the order Play added them.
        // A missing piece leaves at where it was, so the next piece is still looked for.
        std::size_t at = 0;
        for (const std::string& piece : frame.skeleton) {
            const std::size_t found = line.find(piece, at);
            EXPECT_NE(found, std::string::npos) << "'" << piece << "' missing in order from " << line;
            at = found == std::string::npos ? at : found + piece.size();
        }
        std::size_t users = 0;
        // Counts users by the {"id": that opens each user object. The count must equal what
        // GetUsers gave, so both extra and missing users fail.
        for (std::size_t p = line.find("{\"id\":"); p != std::string::npos; p = line.find("{\"id\":", p + 1)) {
            ++users;
        }
        EXPECT_EQ(users, static_cast<std::size_t>(frame.users)) << line;
        someoneTracked = someoneTracked || frame.tracked;
    }
    EXPECT_TRUE(someoneTracked) << "nobody was tracked: the skeleton lines show no joints";
    // Both files must end with the last played frame; a further row or line fails.
    EXPECT_FALSE(std::getline(csv, line)) << "frames.csv has more rows than the recording frames: " << line;
    EXPECT_FALSE(std::getline(skeleton, line)) << "skeleton.jsonl has more lines than frames: " << line;
    const std::string intrinsics = ReadFile(folder / "intrinsics.json");
    // These are text searches, so they rest on the file's spacing ("width": 320,) as well as its
    // values.
    EXPECT_NE(intrinsics.find("\"width\": 320,"), std::string::npos) << intrinsics;
    EXPECT_NE(intrinsics.find("\"intrinsic_matrix\": ["), std::string::npos) << intrinsics;
}

TEST_F(ExportTest, McapFilesReadByIndependentReadersHoldThePlayersFrames) {
    const fs::path recording = RecordWithLibrary("ros.oni");
    // A single worker writes the MCAP file for one recording.
    const ToolRun run = Export({recording.string(), "--out", PathOf("mcap").string(), "--format", "mcap", "--jobs", "1"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const fs::path file = PathOf("mcap/ros.mcap");
    ASSERT_TRUE(fs::exists(file));
    // The output folder must hold only the finished file, with nothing left from writing it.
    EXPECT_EQ(FilesIn(PathOf("mcap")), std::vector<std::string>{"ros.mcap"}) << "a temporary file is left";

    // @mcap/core and @foxglove/rosmsg2-serialization read it (tests/ros2/read-mcap.mjs).
    const fs::path read = PathOf("read");
    const fs::path logs = PathOf("node");
    // The reader script reads the file and writes summary.json, plus one raw depth file per frame,
    // into read.
    const ToolRun node = Finish(
        StartProgram(ORVO_OPENNI_NODE, {ORVO_OPENNI_ROS2_READERS "/read-mcap.mjs", file.string(), read.string()}, logs),
        logs);
    ASSERT_EQ(node.code, 0) << node.err;
    const nlohmann::json summary = nlohmann::json::parse(ReadFile(read / "summary.json"));
    EXPECT_EQ(summary["profile"], "ros2");
    // More than one chunk, and each one indexed, so the indexes point at distinct places in the
    // file.
    EXPECT_GT(summary["chunks"].get<int>(), 1) << "one chunk: nothing for the indexes to seek";
    EXPECT_EQ(summary["indexedChunks"], summary["chunks"]);

    const std::vector<Played> played = Play(recording);
    // One depth message per played frame. The colour topic must also have one compressed message
    // per frame.
    ASSERT_EQ(summary["topics"]["/camera/depth/image_raw"]["count"].get<std::size_t>(), played.size());
    EXPECT_EQ(summary["topics"]["/camera/depth/image_raw"]["encoding"], "16UC1");
    EXPECT_EQ(summary["topics"]["/camera/color/image_raw/compressed"]["count"].get<std::size_t>(), played.size());
    EXPECT_EQ(summary["topics"]["/camera/labels/image_raw"]["encoding"], "mono16");
    std::vector<std::size_t> trackedJoints;
    for (std::size_t k = 0; k < played.size(); ++k) {
        // depth-1.raw is the first frame, matching played[0].
        const std::string raw = ReadFile(read / ("depth-" + std::to_string(k + 1) + ".raw"));
        EXPECT_TRUE(std::vector<std::uint8_t>(raw.begin(), raw.end()) == played[k].depth)
            << "depth image " << k + 1 << " differs from the played frame";
        EXPECT_EQ(summary["depthStamps"][k].get<std::uint64_t>(), played[k].depthTimestamp) << k;
        // Counts the joint pieces Play made for frame k. rfind from position 0 only tests whether
        // the piece begins with {"position":.
        const auto joints = static_cast<std::size_t>(std::count_if(
            played[k].skeleton.begin(), played[k].skeleton.end(),
            [](const std::string& piece) { return piece.rfind("{\"position\":", 0) == 0; }));
        // Only frames with a tracked joint are kept. trackedJoints[m] is then the joint count of
        // the m-th tracked frame and pairs with the m-th tf message.
        if (joints > 0) {
            trackedJoints.push_back(joints);
        }
    }
    // One /tf frame per tracked joint, each a frame of its body under the depth camera's.
    ASSERT_FALSE(trackedJoints.empty()) << "nobody was tracked";
    // One tf message per frame that had tracked joints, no more and no fewer.
    ASSERT_EQ(summary["tf"].size(), trackedJoints.size());
    for (std::size_t m = 0; m < trackedJoints.size(); ++m) {
        EXPECT_EQ(summary["tf"][m].size(), trackedJoints[m]) << "message " << m;
        for (const auto& transform : summary["tf"][m]) {
            EXPECT_EQ(transform["parent"], "camera_depth_optical_frame");
            EXPECT_EQ(transform["child"].get<std::string>().rfind("body_", 0), 0U) << transform;
        }
    }

    // The camera info is intrinsics.json's camera.
    ASSERT_EQ(Export({recording.string(), "--out", PathOf("folder").string(), "--streams", "depth", "--jobs", "1"}).code, 0);
    const nlohmann::json intrinsics = nlohmann::json::parse(ReadFile(PathOf("folder/ros/intrinsics.json")));
    const nlohmann::json& info = summary["cameraInfo"]["/camera/depth/camera_info"];
    EXPECT_EQ(info["width"], intrinsics["width"]);
    EXPECT_EQ(info["height"], intrinsics["height"]);
    // ROS's K is the 3 by 3 camera matrix stored row by row. Index 0 is fx, 2 is cx, 4 is fy and 5
    // is cy.
    for (const auto& [index, name] : {std::pair{0, "fx"}, std::pair{2, "cx"}, std::pair{4, "fy"}, std::pair{5, "cy"}}) {
        EXPECT_NEAR(info["k"][index].get<double>(), intrinsics[name].get<double>(), 1e-6) << name;
    }

    // And back: the MCAP file converts to a recording of the same depth frames.
    const fs::path back = PathOf("back.oni");
    // convert turns the MCAP file back into a recording, which Play then reads like any other.
    const ToolRun converted = Finish(StartTool({"convert", file.string(), back.string()}, PathOf("convert")), PathOf("convert"));
    ASSERT_EQ(converted.code, 0) << converted.err;
    const std::vector<Played> again = Play(back);
    ASSERT_EQ(again.size(), played.size());
    for (std::size_t k = 0; k < played.size(); ++k) {
        EXPECT_TRUE(again[k].depth == played[k].depth) << "frame " << k + 1 << " changed on the way back";
        // Timestamps are compared relative to each recording's first frame, so a shift of the
        // whole run passes but a change between frames does not. Played 0 and 33333 against again
        // 100 and 33433 both give 33333.
        EXPECT_EQ(again[k].depthTimestamp - again[0].depthTimestamp, played[k].depthTimestamp - played[0].depthTimestamp);
    }
}

TEST_F(ExportTest, FilesAreThePlayersFramesForRecordingsOfEitherRecorder) {
    // The same live scenario recorded by both recorders, so the export is checked against two
    // different writers of the file format.
    const std::vector<fs::path> recordings = {RecordWithLibrary("library.oni"), RecordWithFramework("framework.oni")};
    // Two workers, one per recording.
    const ToolRun run =
        Export({recordings[0].string(), recordings[1].string(), "--out", PathOf("out").string(), "--jobs", "2"});
    // Two workers, one per recording, into a shared out folder.
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    for (const fs::path& recording : recordings) {
        SCOPED_TRACE(recording.string());
        // Each recording must play back exactly kFrames frames. Its export lies in out/<stem>,
        // such as out/library.
        const std::vector<Played> played = Play(recording);
        ASSERT_EQ(played.size(), static_cast<std::size_t>(kFrames));
        ExpectMatchesPlayer(PathOf("out") / recording.stem(), played);
    }
}

/// The lines of a SyncLog.c log, each split in its words: call, path, and a
/// rename's destination.
std::vector<std::vector<std::string>> SyncCalls(const fs::path& log) {
    // Each log line is split at whitespace. An fsync line gives two words, call and path; a rename
    // gives three, call, source and destination.
    std::vector<std::vector<std::string>> calls;
    std::istringstream lines(ReadFile(log));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        calls.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
    }
    return calls;
}

// No power cut is at hand: the order of the tool's syncs and renames shows
// that a file takes its name only once its bytes are on the disk. The
// export's marker export.json is renamed in after a sync of the whole file
// system (every picture and table before it); a repaired recording is
// renamed in after a sync of that very file.
TEST_F(ExportTest, FilesReachTheDiskBeforeTheyTakeTheirNames) {
    // The export is run once with the sync logger preloaded; its log is then checked for the order
    // of syncs and renames.
    const fs::path recording = RecordWithLibrary("synced.oni");
    const fs::path exported = PathOf("synced-export");
    const fs::path exportLog = PathOf("export-syncs.log");
    const fs::path logs = PathOf("synced-run");
    const ToolRun run =
        Finish(StartToolLoggingSyncs({"export", recording.string(), "--out", exported.string()}, logs, exportLog), logs);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const auto calls = SyncCalls(exportLog);
    // Made canonical so it compares with the canonical form of each rename's destination.
    const fs::path folder = fs::canonical(exported / recording.stem());
    std::optional<std::size_t> marker, lastOther, lastSync;
    // One pass over the log. marker is the rename of export.json into the folder, and lastOther is
    // the last other rename directly into it. lastSync is the last syncfs before the marker, since
    // it stops updating once marker is set.
    for (std::size_t k = 0; k < calls.size(); ++k) {
        const auto& call = calls[k];
        // Only renames whose destination's parent is the folder itself count. A picture renamed
        // into depth/ has depth/ as its parent and is not counted here.
        if (call[0] == "rename" && call.size() == 3 && fs::weakly_canonical(call[2]).parent_path() == folder) {
            (fs::path(call[2]).filename() == "export.json" ? marker : lastOther) = k;
        } else if (call[0] == "syncfs" && !marker) {
            lastSync = k;
        }
    }
    ASSERT_TRUE(marker) << "export.json was not renamed into " << folder;
    ASSERT_TRUE(lastOther) << "no other file was renamed into " << folder;
    EXPECT_TRUE(lastSync) << "export.json was renamed in without a sync of the file system before it";
    // The last other rename must come before that sync. value_or(0) makes a missing sync fail this
    // check as well.
    EXPECT_LT(*lastOther, lastSync.value_or(0)) << "the file system was not synced after the last table was renamed in";

    // A recording cut short, repaired, and one recorded: each file is synced,
    // then named.
    const std::string whole = ReadFile(recording);
    const fs::path cut = PathOf("synced-cut.oni");
    // Two thirds of the bytes, so the copy ends partway through the recording.
    std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() * 2 / 3);
    const fs::path repaired = PathOf("synced-repaired.oni");
    const fs::path recorded = PathOf("synced-recorded.oni");
    // Each command with its arguments and the file it must leave at its final name.
    const struct {
        const char* command;
        std::vector<std::string> arguments;
        fs::path made;
    } runs[] = {
        {"repair", {cut.string(), repaired.string()}, repaired},
        {"record", {recorded.string(), LiveConfig(), "--frames", "5"}, recorded},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.command);
        const fs::path log = PathOf(std::string(r.command) + "-syncs.log");
        const ToolRun done = Finish(StartToolLoggingSyncs(WithCommand(r.command, r.arguments), logs, log), logs);
        ASSERT_EQ(done.code, 0) << done.out << done.err;
        ASSERT_TRUE(fs::exists(r.made));
        const auto made = SyncCalls(log);
        bool renamed = false;
        for (std::size_t k = 0; k < made.size(); ++k) {
            const auto& call = made[k];
            // Only renames whose destination is the made file are checked.
            if (call[0] != "rename" || call.size() != 3 || call[2] != r.made.string()) {
                continue;
            }
            renamed = true;
            // Some earlier line must fsync or fdatasync the rename's source path, call[1], before
            // it takes its name.
            const bool synced = std::any_of(made.begin(), made.begin() + static_cast<std::ptrdiff_t>(k),
                                            [&](const std::vector<std::string>& before) {
                                                return (before[0] == "fsync" || before[0] == "fdatasync") &&
                                                       before.size() == 2 && before[1] == call[1];
                                            });
            EXPECT_TRUE(synced) << call[1] << " was renamed to " << call[2] << " without a sync of it first";
        }
        // At least one rename must put the made file into place.
        EXPECT_TRUE(renamed) << r.made << " was not renamed into place";
    }
}

TEST_F(ExportTest, ARunStoppedMidwayThenRunAgainGivesTheFilesOfOneCleanRun) {
    const fs::path recording = RecordWithLibrary("first.oni");
    std::vector<std::string> recordings;
    // Two copies of one recording, named a and b so their exports land in out/a and out/b.
    for (const char* name : {"a.oni", "b.oni"}) {
        fs::copy_file(recording, PathOf(name));
        recordings.push_back(PathOf(name).string());
    }
    // Builds the export arguments for an output folder and a worker count, one by default.
    const auto arguments = [&](const std::string& out, const std::string& jobs = "1") {
        std::vector<std::string> all = recordings;
        all.insert(all.end(), {"--out", PathOf(out).string(), "--jobs", jobs});
        return all;
    };
    // A clean run with one worker gives the reference tree that every stopped and resumed run must
    // reproduce.
    ASSERT_EQ(Export(arguments("clean")).code, 0);
    const auto clean = Tree(PathOf("clean"));
    ASSERT_TRUE(clean.contains("b/export.json"));

    for (const int signal : {SIGINT, SIGKILL}) {
        SCOPED_TRACE(signal);
        const std::string out = "stopped" + std::to_string(signal);
        const fs::path logs = PathOf(out + ".log");
        // Ctrl-C with workers, which the tool stops; a kill of the tool exporting alone.
        const pid_t pid = StartTool(WithCommand("export", arguments(out, signal == SIGINT ? "3" : "1")), logs);
        // Stopped while the second recording's pictures are being written.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls every millisecond until b/depth exists and holds a file, or 60 seconds pass.
        while (!(fs::exists(PathOf(out) / "b" / "depth") && !fs::is_empty(PathOf(out) / "b" / "depth")) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        kill(pid, signal);
        const ToolRun stopped = Finish(pid, logs);
        // 128 plus the signal number: 130 for SIGINT (2), 137 for SIGKILL (9).
        ASSERT_EQ(stopped.code, 128 + signal) << stopped.out << stopped.err;
        // b's marker must be absent, so the rerun sees b as unfinished.
        EXPECT_FALSE(fs::exists(PathOf(out) / "b" / "export.json")) << "a folder stopped midway looks complete";
        if (signal == SIGINT) {
            EXPECT_NE(stopped.out.find("b.oni: stopped; "), std::string::npos) << stopped.out;
        }
        // A rerun into the same folder with two workers must finish what was left.
        const ToolRun again = Export(arguments(out, "2"));
        ASSERT_EQ(again.code, 0) << again.out << again.err;
        if (signal == SIGKILL) {
            // With one worker, a was done before b's pictures began, so the rerun skips a.
            EXPECT_NE(again.out.find("a.oni: complete already"), std::string::npos) << again.out;
        }
        const auto resumed = Tree(PathOf(out));
        // The resumed tree must equal the clean one both ways: same names, same bytes, nothing
        // missing and nothing left over.
        EXPECT_EQ(resumed.size(), clean.size());
        for (const auto& [name, bytes] : clean) {
            EXPECT_TRUE(resumed.contains(name) && resumed.at(name) == bytes) << name << " differs";
        }
        for (const auto& [name, bytes] : resumed) {
            EXPECT_TRUE(clean.contains(name)) << name << " is left over";
        }
    }
}

TEST_F(ExportTest, ABadRecordingIsReportedAndTheOthersAreExported) {
    const fs::path good = RecordWithLibrary("good.oni");
    fs::copy_file(good, PathOf("second.oni"));
    // Plain text, not a recording.
    std::ofstream(PathOf("garbage.oni")) << "not a recording at all, but long enough to be read as one";
    const std::string whole = ReadFile(good);
    // Half of a good recording's bytes.
    std::ofstream(PathOf("cut.oni"), std::ios::binary) << whole.substr(0, whole.size() / 2);
    // Five inputs: good and its copy second, plus three bad ones, unreadable, cut and absent.
    const std::vector<std::string> arguments = {good.string(),
                                                PathOf("garbage.oni").string(),
                                                PathOf("cut.oni").string(),
                                                PathOf("missing.oni").string(),
                                                PathOf("second.oni").string(),
                                                "--out",
                                                PathOf("out").string()};
    // Two runs into the same out folder, first with one worker and then with three.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt == 0 ? "first run, alone" : "second run, with workers");
        std::vector<std::string> all = arguments;
        all.insert(all.end(), {"--jobs", attempt == 0 ? "1" : "3"});
        const ToolRun run = Export(all);
        // Exit code 1 when some recordings failed even though others were exported.
        EXPECT_EQ(run.code, 1) << run.out << run.err;
        for (const char* bad : {"garbage.oni", "cut.oni", "missing.oni"}) {
            const std::string said = "cannot export " + PathOf(bad).string() + ": ";
            EXPECT_NE(run.err.find(said), std::string::npos) << said << " not in " << run.err;
            // A failed recording leaves no marker, so a later run does not take it for complete.
            EXPECT_FALSE(fs::exists(PathOf("out") / fs::path(bad).stem() / "export.json"));
        }
        // The message for the cut recording names the repair command for that very file.
        EXPECT_NE(run.err.find("`orvo-openni repair " + PathOf("cut.oni").string() + "`"), std::string::npos)
            << run.err;
        // The first run exports good and second. The second run finds both complete already. Three
        // fail both times.
        EXPECT_NE(run.out.find("recordings: 5: " + std::string(attempt == 0 ? "2 exported, 0" : "0 exported, 2") +
                               " complete already, 3 failed"),
                  std::string::npos)
            << run.out;
        EXPECT_TRUE(fs::exists(PathOf("out") / "good" / "export.json"));
        EXPECT_TRUE(fs::exists(PathOf("out") / "second" / "export.json"));
    }
}

TEST_F(ExportTest, WrongOutputsAreRefusedBeforeAnyRecordingIsRead) {
    const fs::path recording = RecordWithLibrary("one.oni");
    std::ofstream(PathOf("afile")) << "a file, not a folder";
    fs::create_directory(PathOf("elsewhere"));
    fs::copy_file(recording, PathOf("elsewhere") / "one.oni");
    // A case pairs arguments with the expected exit code and a piece of its error output.
    struct Case {
        std::vector<std::string> arguments;
        int code;
        std::string said;
    };
    // Per these cases, outputs the tool cannot make or write give exit 1. Wrong or missing
    // arguments give exit 2. That includes two inputs sharing the stem one, whose exports would
    // collide in out/one.
    const std::vector<Case> cases = {
        {{recording.string(), "--out", PathOf("afile/out").string()}, 1, "cannot make the output folder"},
        {{recording.string(), "--out", "/proc/orvo-export"}, 1, "cannot make the output folder /proc/orvo-export"},
        // A folder that exists and takes no new file, even from root.
        {{recording.string(), "--out", "/proc"}, 1, "cannot write in /proc"},
        {{recording.string(), (PathOf("elsewhere") / "one.oni").string(), "--out", PathOf("out").string()},
         2,
         recording.string() + " and " + (PathOf("elsewhere") / "one.oni").string() + " would both export into " +
             (PathOf("out") / "one").string()},
        {{recording.string(), "--out", PathOf("out").string(), "--streams", "depth,sound"}, 2, "--streams"},
        {{recording.string(), "--out", PathOf("out").string(), "--every", "0"}, 2, "--every"},
        {{recording.string(), "--out", PathOf("out").string(), "--from", "9", "--to", "3"},
         2,
         "--to 3 is before --from 9"},
        {{recording.string()}, 2, "--out is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        const ToolRun run = Export(c.arguments);
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        // No summary line with "exported" is printed for a refused run.
        EXPECT_EQ(run.out.find("exported"), std::string::npos) << run.out;
        // out/one never appears, so the refusal came before any recording was read.
        EXPECT_FALSE(fs::exists(PathOf("out") / "one")) << "work started";
    }
}

TEST_F(ExportTest, RangeEveryAndStreamsChooseWhatIsWritten) {
    const fs::path recording = RecordWithLibrary("chosen.oni");
    const fs::path out = PathOf("out") / "chosen";
    // --from 5 --to 11 --every 3 picks frames 5, 8 and 11 (5, then 5 + 3, then 8 + 3). --streams
    // depth drops the image, and --cloud adds one PLY per chosen frame.
    const ToolRun run = Export({recording.string(), "--out", PathOf("out").string(), "--from", "5", "--to", "11",
                                "--every", "3", "--streams", "depth", "--cloud"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    std::set<std::string> names;
    for (const auto& [name, bytes] : Tree(out)) {
        names.insert(name);
    }
    // Exactly these files: no image, labels or skeleton output for a depth-only export.
    EXPECT_EQ(names, (std::set<std::string>{"cloud/000005.ply", "cloud/000008.ply", "cloud/000011.ply",
                                            "depth/000005.png", "depth/000008.png", "depth/000011.png", "export.json",
                                            "frames.csv", "intrinsics.json"}));
    const std::vector<Played> played = Play(recording);
    std::string expected = "index,depth_frame_id,depth_timestamp_us,image_frame_id,image_timestamp_us\n";
    for (const int index : {5, 8, 11}) {
        // played is 0-based, so index 5 is played[4].
        const Played& frame = played[static_cast<std::size_t>(index - 1)];
        expected += std::to_string(index) + "," + std::to_string(frame.depthId) + "," +
                    std::to_string(frame.depthTimestamp) + "," + std::to_string(frame.imageId) + "," +
                    std::to_string(frame.imageTimestamp) + "\n";
        std::array<char, 32> name{};
        std::snprintf(name.data(), name.size(), "%06d.png", index);
        const auto depth = ReadPng(out / "depth" / name.data());
        ASSERT_TRUE(depth);
        EXPECT_TRUE(depth->bytes == frame.depth) << name.data();
    }
    // frames.csv holds only the three chosen rows, keeping their original indexes.
    EXPECT_EQ(ReadFile(out / "frames.csv"), expected);

    // Complete: skipped, its files untouched, until --overwrite.
    const auto before = fs::last_write_time(out / "export.json");
    // The same folder again without --overwrite: the recording is skipped.
    const ToolRun again = Export({recording.string(), "--out", PathOf("out").string()});
    EXPECT_EQ(again.code, 0);
    EXPECT_NE(again.out.find("complete already"), std::string::npos) << again.out;
    // An unchanged write time shows the marker was not rewritten.
    EXPECT_EQ(fs::last_write_time(out / "export.json"), before);
    // Another export into the same folder (a shared lock on it) does not
    // stand in the way; one of the same recording (its folder locked) does.
    const int top = open(PathOf("out").c_str(), O_RDONLY | O_DIRECTORY);
    // A shared lock on the top output folder, as another export into it would hold.
    ASSERT_EQ(flock(top, LOCK_SH), 0);
    const int mine = open(out.c_str(), O_RDONLY | O_DIRECTORY);
    // An exclusive lock on out/chosen, as an export of this same recording would hold.
    ASSERT_EQ(flock(mine, LOCK_EX), 0);
    const ToolRun busy = Export({recording.string(), "--out", PathOf("out").string(), "--overwrite"});
    // The locked recording folder gives exit 1 and names the folder in use.
    EXPECT_EQ(busy.code, 1) << busy.out << busy.err;
    EXPECT_NE(busy.err.find("the output folder " + out.string() + " is in use by another orvo-openni run"),
              std::string::npos)
        << busy.err;
    // Only the recording folder's lock is released. The shared lock on out stays held through the
    // next export.
    close(mine);
    const ToolRun overwritten =
        Export({recording.string(), "--out", PathOf("out").string(), "--overwrite", "--image-format", "jpeg"});
    close(top);
    EXPECT_EQ(overwritten.code, 0) << overwritten.out << overwritten.err;
    // The overwrite replaces the folder's content. The earlier cloud/ must be gone and all 60
    // depth frames and the skeleton present.
    EXPECT_FALSE(fs::exists(out / "cloud")) << "the last export's cloud/ is left beside the new files";
    EXPECT_TRUE(fs::exists(out / "depth" / "000060.png"));
    EXPECT_TRUE(fs::exists(out / "skeleton.jsonl"));
    const std::string jpeg = ReadFile(out / "image" / "000060.jpg");
    // The JPEG check tests only its size and leading bytes.
    EXPECT_TRUE(jpeg.size() > 1000 && jpeg.compare(0, 3, "\xff\xd8\xff") == 0) << "not a JPEG";
    EXPECT_FALSE(fs::exists(out / "image" / "000060.png"));
}

TEST_F(ExportTest, NodesOfUnequalLengthShowTheirMissingFramesAndNoUserNodeIsSaidOnce) {
    // The expected rows below show depth-longer.oni with no image at its third step, and
    // image-longer.oni with depth only at its first.
    RecordMockSteps(PathOf("depth-longer.oni"), {"di", "di", "d"});
    RecordMockSteps(PathOf("image-longer.oni"), {"di", "i", "i"});
    // Without the virtual sensor no module makes a user node.
    const ModuleRegistry plain{{MockNodesModule(), CodecsModule(), RecorderModule()}};
    const ToolRun run = Export({PathOf("depth-longer.oni").string(), PathOf("image-longer.oni").string(), "--out",
                                PathOf("out").string(), "--jobs", "2"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    // With two recordings and two workers, the missing user node is reported once, not once per
    // recording.
    const std::size_t said = run.out.find("No user node");
    EXPECT_NE(said, std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("No user node", said + 1), std::string::npos) << "said more than once: " << run.out;
    const std::string header = "index,depth_frame_id,depth_timestamp_us,image_frame_id,image_timestamp_us\n";
    struct Case {
        const char* name;
        std::string rows;
        std::set<std::string> files;
    };
    // A frame a node lacks leaves that node's id and timestamp empty in its row, as in
    // "3,3,66666,,". Only frames a node gave have pictures, and timestamps step by 33333 µs.
    for (const Case& c :
         {Case{"depth-longer",
               "1,1,0,1,0\n2,2,33333,2,33333\n3,3,66666,,\n",
               {"depth/000001.png", "depth/000002.png", "depth/000003.png", "image/000001.png", "image/000002.png"}},
          Case{"image-longer",
               "1,1,0,1,0\n2,,,2,33333\n3,,,3,66666\n",
               {"depth/000001.png", "image/000001.png", "image/000002.png", "image/000003.png"}}}) {
        SCOPED_TRACE(c.name);
        const fs::path folder = PathOf("out") / c.name;
        EXPECT_EQ(ReadFile(folder / "frames.csv"), header + c.rows);
        std::set<std::string> files = c.files;
        // Every export folder also holds the marker, the frame table and the intrinsics.
        files.insert({"export.json", "frames.csv", "intrinsics.json"});
        std::set<std::string> written;
        for (const auto& [name, bytes] : Tree(folder)) {
            written.insert(name);
        }
        EXPECT_EQ(written, files);
    }
    const auto depth = ReadPng(PathOf("out") / "depth-longer" / "depth" / "000003.png");
    ASSERT_TRUE(depth);
    // Every pixel of the mock node's frame 3 is 3.
    const std::vector<std::uint16_t> threes(8 * 6, 3);
    // Forty-eight uint16_t threes as bytes, compared with the decoded low-byte-first samples of
    // depth frame 3.
    EXPECT_TRUE(depth->bytes == BytesOf(std::span<const std::uint16_t>(threes)));
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing
