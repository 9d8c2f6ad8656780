// `orvo-openni convert` through the real runtime: recordings made from an
// export's folder, from numbered depth PNGs and from ROS 2 MCAP files play
// through the framework's player with exactly the depth given, and inputs
// that cannot be used are refused by name, leaving nothing behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "Mcap.hpp"
#include "ModuleRegistry.hpp"
#include "Orvo/OpenNI.hpp"
#include "RecordingSession.hpp"
#include "RosMessages.hpp"
#include "ToolRun.hpp"

namespace Orvo::OpenNI::Testing {
namespace {

namespace fs = std::filesystem;
using namespace Orvo::Formats;

/// What the player gives of a recording's depth node, frame by frame.
struct PlayedDepth {
    // The field of view and map size are read before playback starts and are not updated again.
    FieldOfView fov;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint64_t> timestamps;
    // One entry per distinct depth frame id, in playback order; timestamps has the same length.
    std::vector<std::vector<std::uint16_t>> frames;
    // Filled only when the recording has an image node, and then with one image per depth frame.
    std::vector<std::vector<std::uint8_t>> images;
};

// Plays a recording once, as fast as possible, and collects each new depth frame, plus the image
// alongside it when an image node exists.
PlayedDepth PlayDepth(const fs::path& recording) {
    auto context = OpenRecording(recording.string());
    Player player = Player::Find(context);
    // With repeat off, the player stops at the end of the recording instead of looping back to the
    // start.
    player.SetRepeat(false);
    player.SetPlaybackSpeed(Player::AsFastAsPossible);
    DepthGenerator depth = DepthGenerator::Find(context);
    std::optional<ImageGenerator> image;
    // A recording without an image node makes Find throw runtime_error; the image is then left
    // empty and only depth is collected.
    try {
        image = ImageGenerator::Find(context);
    } catch (const std::runtime_error&) {
    }
    PlayedDepth played;
    played.fov = depth.FieldOfView();
    const MapOutputMode mode = depth.MapOutputMode();
    played.width = mode.Width;
    played.height = mode.Height;
    EXPECT_EQ(context->Start(), Status::Ok);
    std::uint32_t lastId = 0;
    while (true) {
        // The loop ends at the first update that throws runtime_error; any other exception
        // propagates out of PlayDepth.
        try {
            context->WaitAndUpdateAll();
        } catch (const std::runtime_error&) {
            break;
        }
        const DepthFrame frame = depth.Frame();
        // An update that leaves the depth frame id unchanged adds nothing, so each depth frame is
        // recorded once. Since lastId starts at 0, a frame with id 0 would also be skipped.
        if (frame.FrameId() == lastId) {
            continue;
        }
        lastId = frame.FrameId();
        played.timestamps.push_back(frame.Timestamp());
        played.frames.emplace_back(frame.Pixels().begin(), frame.Pixels().end());
        // The image is sampled only when depth brings a new frame, so images and frames stay the
        // same length.
        if (image) {
            const ImageFrame i = image->Frame();
            played.images.emplace_back(i.Bytes().begin(), i.Bytes().end());
        }
    }
    return played;
}

/// A depth MCAP file as a ROS 2 camera driver writes it; each part can be changed to make it wrong.
struct McapFile {
    // Defaults: 8 x 6 pixels, five frames, 16-bit millimetre depth, camera info and Zstd
    // compression.
    std::uint32_t width = 8, height = 6;
    int frames = 5;
    std::string encoding = "16UC1";
    std::string depthTopic = "/camera/depth/image_raw";
    bool cameraInfo = true;
    double fx = 6.0, fy = 6.5, cx = 4.0, cy = 3.0;
    std::string imageEncoding;  // "bgr8", "rgb8" or empty for none
    bool bigEndian = false;
    // Frames are 33,333,333 ns apart, so converting the nanoseconds to microseconds for the
    // recording gives about 33333 µs per frame.
    std::function<std::uint64_t(int)> stamp = [](int frame) { return 1'700'000'000'000'000'000ULL + frame * 33'333'333ULL; };
    // Empty means every frame uses width; camera info and the colour image keep width even when
    // this differs.
    std::function<std::uint32_t(int)> frameWidth;  // a frame's width, when it differs
    McapCompression compression = McapCompression::Zstd;
};

// For example, frame 2 pixel 3 gives 523; at 8 x 6 the largest value is 500 + 50 + 47 = 597.
std::uint16_t DepthAt(int frame, std::size_t pixel) { return static_cast<std::uint16_t>(500 + frame * 10 + pixel); }

void WriteMcap(const fs::path& path, const McapFile& described) {
    std::ofstream file(path, std::ios::binary);
    McapWriterOptions options;
    options.Compression = described.compression;
    McapWriter writer(file, options);
    const auto imageSchema = writer.AddSchema(std::string(kImageType.Name), "ros2msg", kImageType.Definition);
    const auto infoSchema = writer.AddSchema(std::string(kCameraInfoType.Name), "ros2msg", kCameraInfoType.Definition);
    const auto depthChannel = writer.AddChannel(imageSchema, described.depthTopic, "cdr");
    const auto infoChannel = writer.AddChannel(infoSchema, "/camera/depth/camera_info", "cdr");
    const auto colourChannel = writer.AddChannel(imageSchema, "/camera/color/image_raw", "cdr");
    for (int frame = 1; frame <= described.frames; ++frame) {
        const std::uint64_t time = described.stamp(frame);
        // Only the depth message takes the per-frame width, which lets a single frame disagree in
        // size.
        const std::uint32_t width = described.frameWidth ? described.frameWidth(frame) : described.width;
        RosImage depth;
        depth.Header.Stamp = RosTime::FromNanoseconds(time);
        depth.Header.FrameId = "camera_depth_optical_frame";
        depth.Width = width;
        depth.Height = described.height;
        depth.Encoding = described.encoding;
        depth.BigEndian = described.bigEndian;
        std::vector<std::uint8_t> bytes;
        for (std::size_t pixel = 0; pixel < std::size_t{width} * described.height; ++pixel) {
            const std::uint16_t mm = DepthAt(frame, pixel);
            // 32FC1 stores metres as a float in host byte order; 16UC1 is written low byte first
            // whatever bigEndian says, so that flag changes only the message header.
            if (described.encoding == "32FC1") {
                const float metres = static_cast<float>(mm) / 1000.0F;
                const auto* p = reinterpret_cast<const std::uint8_t*>(&metres);
                bytes.insert(bytes.end(), p, p + 4);
            } else {
                bytes.push_back(static_cast<std::uint8_t>(mm & 0xFF));
                bytes.push_back(static_cast<std::uint8_t>(mm >> 8));
            }
        }
        // Step is bytes per row: 8 pixels give 16 for 16UC1 and 32 for 32FC1, and a 9-pixel frame
        // gets its own 18.
        depth.Step = static_cast<std::uint32_t>(bytes.size() / described.height);
        depth.Data = bytes;
        writer.Write(depthChannel, time, time, Serialize(depth));
        if (described.cameraInfo) {
            // Camera info carries the same header and timestamp as its depth frame.
            writer.Write(infoChannel, time, time,
                         Serialize(RosCameraInfo::Pinhole(depth.Header, described.width, described.height, described.fx, described.fy,
                                                          described.cx, described.cy)));
        }
        if (!described.imageEncoding.empty()) {
            // Every pixel is bytes 200, 100, 10 in message order; the copy of depth keeps its
            // stamp, height and endianness flag.
            std::vector<std::uint8_t> colour(std::size_t{described.width} * described.height * 3);
            for (std::size_t i = 0; i < colour.size(); ++i) {
                colour[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 200 : i % 3 == 1 ? 100 : 10);
            }
            RosImage image = depth;
            image.Header.FrameId = "camera_color_optical_frame";
            image.Encoding = described.imageEncoding;
            image.Width = described.width;
            image.Step = described.width * 3;
            image.Data = colour;
            // Written 1000 ns after its depth frame, so the colour and depth of one frame are not
            // at the same time.
            writer.Write(colourChannel, time + 1000, time + 1000, Serialize(image));
        }
    }
    // Finish runs while the stream is still open; the ofstream is closed only when it goes out of
    // scope.
    writer.Finish();
}

class ConvertTest : public RecordingTest {
protected:
    // Each run logs to its own folder, tool-1, tool-2 and so on; the refusal test removes those
    // names before it compares folder listings.
    ToolRun Run(const std::vector<std::string>& arguments) {
        const fs::path logs = PathOf("tool-" + std::to_string(++runs));
        return Finish(StartTool(arguments, logs), logs);
    }

    /// Converts and expects success.
    void Convert(const std::vector<std::string>& arguments) {
        // A fatal assertion here returns only from Convert, so tests can keep running after a
        // failed conversion.
        const ToolRun run = Run(WithCommand("convert", arguments));
        ASSERT_EQ(run.code, 0) << run.out << run.err;
    }

    int runs = 0;
};

// Export then convert back must give the same depth pixels. Timestamps are compared as offsets
// from the first frame, so the converted recording may start at a different time.
TEST_F(ConvertTest, AnExportFolderConvertsBackToTheSameDepthFrames) {
    (void)RecordSession("original.oni", 12);
    const ToolRun exported =
        Run({"export", PathOf("original.oni"), "--out", PathOf("export"), "--streams", "depth,image"});
    ASSERT_EQ(exported.code, 0) << exported.err;
    Convert({PathOf("export/original"), PathOf("back.oni")});

    const PlayedDepth original = PlayDepth(PathOf("original.oni"));
    const PlayedDepth back = PlayDepth(PathOf("back.oni"));
    ASSERT_EQ(back.frames.size(), original.frames.size());
    EXPECT_EQ(back.frames, original.frames) << "the depth frames are not kept exactly";
    for (std::size_t i = 0; i < back.timestamps.size(); ++i) {
        EXPECT_EQ(back.timestamps[i] - back.timestamps[0], original.timestamps[i] - original.timestamps[0]) << i;
    }
    EXPECT_NEAR(back.fov.Horizontal, original.fov.Horizontal, 1e-6);
    EXPECT_NEAR(back.fov.Vertical, original.fov.Vertical, 1e-6);
    EXPECT_EQ(back.images.size(), original.images.size());

    // Numbered PNGs alone, with the camera given: the same frames, the field of view given.
    fs::create_directories(PathOf("plain"));
    // The copies get a frame_ prefix, so the file names differ from the export's while keeping
    // their numbers.
    for (const auto& entry : fs::directory_iterator(PathOf("export/original/depth"))) {
        fs::copy_file(entry.path(), PathOf("plain/frame_" + entry.path().filename().string()));
    }
    Convert({PathOf("plain"), PathOf("plain.oni"), "--fov", "58,45", "--fps", "30"});
    const PlayedDepth plain = PlayDepth(PathOf("plain.oni"));
    EXPECT_EQ(plain.frames, original.frames);
    EXPECT_NEAR(plain.fov.Horizontal, 58 * std::numbers::pi / 180, 1e-9);
    EXPECT_NEAR(plain.fov.Vertical, 45 * std::numbers::pi / 180, 1e-9);
    ASSERT_EQ(plain.timestamps.size(), original.frames.size());
    // The span follows from --fps alone: for 12 frames it is 11 × 1e6 / 30 ≈ 366667 µs.
    EXPECT_EQ(plain.timestamps.back() - plain.timestamps.front(),
              static_cast<std::uint64_t>(std::llround(static_cast<double>(original.frames.size() - 1) * 1e6 / 30)));
    // The intrinsics file from the export must bring back the original field of view instead of
    // one given by --fov.
    Convert({PathOf("plain"), PathOf("plain-intrinsics.oni"), "--intrinsics", PathOf("export/original/intrinsics.json"),
             "--fps", "30"});
    EXPECT_NEAR(PlayDepth(PathOf("plain-intrinsics.oni")).fov.Horizontal, original.fov.Horizontal, 1e-6);
}

// The three cases cover both depth encodings, all three compressions, and a colour topic alongside
// depth.
TEST_F(ConvertTest, RosDepthTopicsPlayWithTheirCameraAndTimes) {
    struct Case {
        const char* name;
        McapFile described;
    };
    McapFile floats;
    floats.encoding = "32FC1";
    floats.compression = McapCompression::Lz4;
    McapFile withImage;
    withImage.imageEncoding = "bgr8";
    withImage.compression = McapCompression::None;
    for (const Case& c : {Case{"16UC1", McapFile{}}, Case{"32FC1", floats}, Case{"bgr8 image", withImage}}) {
        SCOPED_TRACE(c.name);
        const fs::path in = PathOf(std::string(c.name) + ".mcap");
        const fs::path out = PathOf(std::string(c.name) + ".oni");
        WriteMcap(in, c.described);
        Convert({in, out});
        const PlayedDepth played = PlayDepth(out);
        EXPECT_EQ(played.width, c.described.width);
        EXPECT_EQ(played.height, c.described.height);
        ASSERT_EQ(played.frames.size(), static_cast<std::size_t>(c.described.frames));
        for (int frame = 1; frame <= c.described.frames; ++frame) {
            const auto& pixels = played.frames[static_cast<std::size_t>(frame - 1)];
            for (std::size_t pixel = 0; pixel < pixels.size(); ++pixel) {
                ASSERT_EQ(pixels[pixel], DepthAt(frame, pixel)) << "frame " << frame << " pixel " << pixel;
            }
            // Nanoseconds to the nearest microsecond, counted from the first frame.
            EXPECT_EQ(played.timestamps[static_cast<std::size_t>(frame - 1)] - played.timestamps[0],
                      (c.described.stamp(frame) + 500) / 1000 - (c.described.stamp(1) + 500) / 1000);
        }
        // The field of view comes from the pinhole values: 2·atan(8 / (2·6.0)) ≈ 1.1760 rad
        // across, and 2·atan(6 / (2·6.5)) ≈ 0.8649 rad down.
        EXPECT_NEAR(played.fov.Horizontal, 2 * std::atan(8 / (2 * 6.0)), 1e-9);
        EXPECT_NEAR(played.fov.Vertical, 2 * std::atan(6 / (2 * 6.5)), 1e-9);
        if (!c.described.imageEncoding.empty()) {
            ASSERT_FALSE(played.images.empty());
            // bgr8 comes in as blue 200, green 100, red 10: the image node is RGB (JPEG in the recording).
            EXPECT_NEAR(played.images.front()[0], 10, 4);
            EXPECT_NEAR(played.images.front()[1], 100, 4);
            EXPECT_NEAR(played.images.front()[2], 200, 4);
        }
    }
}

TEST_F(ConvertTest, AnMcapFileOfAnotherWriterConvertsAndPlays) {
    // @mcap/core's McapWriter and @foxglove/rosmsg2-serialization (tests/ros2/write-mcap.mjs).
    const fs::path in = PathOf("npm.mcap");
    const fs::path logs = PathOf("node");
    // A second MCAP writer, run as an external program; its output must convert to the same values
    // as DepthAt.
    const ToolRun node =
        Finish(StartProgram(ORVO_OPENNI_NODE, {ORVO_OPENNI_ROS2_READERS "/write-mcap.mjs", in.string()}, logs), logs);
    ASSERT_EQ(node.code, 0) << node.err;
    Convert({in.string(), PathOf("npm.oni")});
    const PlayedDepth played = PlayDepth(PathOf("npm.oni"));
    ASSERT_EQ(played.frames.size(), 5U);
    for (std::size_t frame = 1; frame <= 5; ++frame) {
        for (std::size_t pixel = 0; pixel < 48; ++pixel) {
            // Same as DepthAt for 8 x 6 frames: 48 pixels, e.g. frame 1 pixel 0 is 510.
            ASSERT_EQ(played.frames[frame - 1][pixel], 500 + 10 * frame + pixel) << frame << " " << pixel;
        }
    }
    EXPECT_NEAR(played.fov.Horizontal, 2 * std::atan(8 / (2 * 6.0)), 1e-9);
}

// Each bad input must exit with code 1 and name both the problem and the input on stderr. Apart
// from the run logs, the folder's listing must not change, so no partial output file may remain.
TEST_F(ConvertTest, InputsThatCannotBeUsedAreRefusedByNameLeavingNothing) {
    // Builds a default McapFile with one field changed, so each input differs from a valid file in
    // one way only.
    const auto described = [](const std::function<void(McapFile&)>& change) {
        McapFile s;
        change(s);
        return s;
    };
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(const fs::path& folder)> make;  // the arguments after INPUT OUTPUT
        std::string input;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"unknown encoding", nullptr, "mono8.mcap", "no depth Image topic"},
        {"no camera info", nullptr, "noinfo.mcap", "has no CameraInfo"},
        {"mixed sizes", nullptr, "mixed.mcap", "message 3: 9 x 6 pixels"},
        {"times not increasing", nullptr, "backwards.mcap", "does not come after"},
        {"big-endian depth", nullptr, "bigendian.mcap", "big-endian"},
        {"truncated file", nullptr, "cut.mcap", "cut short"},
        {"not an MCAP file", nullptr, "text.mcap", "not an MCAP file"},
        {"a plain folder without its rate", nullptr, "norate", "--fps"},
        {"a plain folder with a colour PNG", nullptr, "colour", "not a 16-bit grayscale PNG"},
    };
    WriteMcap(PathOf("mono8.mcap"), described([](McapFile& s) { s.encoding = "mono8"; }));
    WriteMcap(PathOf("noinfo.mcap"), described([](McapFile& s) { s.cameraInfo = false; }));
    // Only frame 3 is 9 pixels wide, which gives the expected "message 3: 9 x 6 pixels".
    WriteMcap(PathOf("mixed.mcap"), described([](McapFile& s) { s.frameWidth = [](int f) { return f == 3 ? 9U : 8U; }; }));
    // Stamps of 1, 2, 3, 1 and 5 seconds: frame 4 goes back to 1 s.
    WriteMcap(PathOf("backwards.mcap"),
              described([](McapFile& s) { s.stamp = [](int f) { return 1'000'000'000ULL * static_cast<std::uint64_t>(f == 4 ? 1 : f); }; }));
    WriteMcap(PathOf("bigendian.mcap"), described([](McapFile& s) { s.bigEndian = true; }));
    WriteMcap(PathOf("whole.mcap"), McapFile{});
    const std::string whole = ReadFile(PathOf("whole.mcap"));
    // Half of a valid file, so the start is well-formed and the end is missing.
    std::ofstream(PathOf("cut.mcap"), std::ios::binary) << whole.substr(0, whole.size() / 2);
    std::ofstream(PathOf("text.mcap")) << "not mcap at all\n";
    (void)RecordSession("source.oni", 2);
    ASSERT_EQ(Run({"export", PathOf("source.oni"), "--out", PathOf("export"), "--streams", "depth,image"}).code, 0);
    fs::create_directories(PathOf("norate"));
    // A single depth PNG and no --fps, so the missing rate is the only fault.
    fs::copy_file(PathOf("export/source/depth/000001.png"), PathOf("norate/1.png"));
    fs::create_directories(PathOf("colour"));
    fs::copy_file(PathOf("export/source/depth/000001.png"), PathOf("colour/1.png"));
    // The colour case gets --fov and --fps, so the image PNG is the only fault, and the error must
    // name colour/2.png.
    fs::copy_file(PathOf("export/source/image/000002.png"), PathOf("colour/2.png"));

    // A listing taken before any failing run is the baseline each case is compared with.
    const std::vector<std::string> before = FilesIn(registry.Folder());
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"convert", PathOf(c.input), PathOf("out.oni")};
        if (c.input == "colour") {
            arguments.insert(arguments.end(), {"--fov", "58,45", "--fps", "30"});
        }
        const ToolRun run = Run(arguments);
        EXPECT_EQ(run.code, 1) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.expected), std::string::npos) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.input == "colour" ? "colour/2.png" : c.input), std::string::npos)
            << c.name << " does not name the input: " << run.err;
        std::vector<std::string> after = FilesIn(registry.Folder());
        // rfind with position 0 tests for the tool- prefix; those log folders grow with each run
        // and are dropped from both lists.
        std::erase_if(after, [](const std::string& name) { return name.rfind("tool-", 0) == 0; });
        std::vector<std::string> expected = before;
        std::erase_if(expected, [](const std::string& name) { return name.rfind("tool-", 0) == 0; });
        EXPECT_EQ(after, expected) << c.name << " left something behind";
    }
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing
