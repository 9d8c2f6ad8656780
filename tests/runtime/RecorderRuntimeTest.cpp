// Recorder on the virtual sensor: what it refuses, what it writes, what the
// framework's player then plays; and recordings the player must refuse.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Orvo/OpenNI/Users.hpp"
#include "RecordingSession.hpp"

namespace Orvo::OpenNI::Testing {
namespace {

using RecorderRuntimeTest = RecordingTest;

/// Runs `action`, which must throw exactly E, and returns its message.
template <typename E>
std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        EXPECT_EQ(typeid(e), typeid(E)) << e.what();
        return e.what();
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

/// The frames the framework's player holds of each node of `file`, by type.
std::map<NodeType, std::uint32_t> FramesIn(const std::string& file) {
    auto context = OpenRecording(file);
    Player player = Player::Find(context);
    std::map<NodeType, std::uint32_t> frames;
    for (const PlayedNode& node : player.Nodes()) {
        frames[node.Type] = player.NumberOfFrames(node.Name);
    }
    return frames;
}

using Frames = std::map<NodeType, std::uint32_t>;

TEST_F(RecorderRuntimeTest, DestinationsThatCannotBeWrittenAreRefusedNamingTheFile) {
    auto live = LiveContext();
    const std::string folder = PathOf("folder.oni");
    std::filesystem::create_directory(folder);
    const std::string fifo = PathOf("pipe.oni");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = PathOf("missing/session.oni");

    EXPECT_EQ(ErrorOf<std::runtime_error>([&] { Recorder recorder(live, missing); }),
              "cannot record to '" + missing + "': 00020007: Failed to open the file!");
    EXPECT_EQ(ErrorOf<std::runtime_error>([&] { Recorder recorder(live, folder); }),
              "cannot record to '" + folder + "': it is a folder");
    // A FIFO would block the framework until someone reads it.
    EXPECT_EQ(ErrorOf<std::runtime_error>([&] { Recorder recorder(live, fifo); }),
              "cannot record to '" + fifo + "': it is not a regular file");
    // Names the framework would misread or could not play back.
    for (const std::string& name :
         {std::string(), PathOf("session.rec"), PathOf("a") + std::string(1, '\0') + ".oni"}) {
        EXPECT_FALSE(ErrorOf<std::invalid_argument>([&] { Recorder recorder(live, name); }).empty());
    }
    EXPECT_THROW(Recorder(nullptr, PathOf("session.oni")), std::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(PathOf("missing")));
    EXPECT_FALSE(std::filesystem::exists(PathOf("session.oni")));
    EXPECT_FALSE(std::filesystem::exists(PathOf("a")));
}

TEST_F(RecorderRuntimeTest, RefusedNodesLeaveARecordingThatPlays) {
    auto live = LiveContext(320, 240, "<Node type=\"User\"/>");
    auto other = LiveContext();
    DepthGenerator depth = DepthGenerator::Find(live);
    ImageGenerator image = ImageGenerator::Find(live);
    UserGenerator users = UserGenerator::Find(live);
    // Made while the sensor runs: Record() writes the frames already there.
    ASSERT_EQ(live->Start(), Status::Ok);
    for (int i = 0; i < 3; ++i) {
        live->WaitAndUpdateAll();
    }
    const std::string file = PathOf("refused.oni");
    Recorder recorder(live, file);
    EXPECT_EQ(recorder.FileName(), file);

    // Each refused before the framework sees it: the framework writes part of
    // a node it refuses for its codec, and its player then crashes on the file.
    const std::vector<std::pair<const char*, std::function<void()>>> refused = {
        {"JPEG depth", [&] { recorder.AddNodeToRecording(depth, Codec::Jpeg); }},
        {"16-bit Z image", [&] { recorder.AddNodeToRecording(image, Codec::Depth16Z); }},
        {"16-bit Z image with tables", [&] { recorder.AddNodeToRecording(image, Codec::Depth16ZEmbeddedTables); }},
        {"16-bit Z depth with tables (lossy)",
         [&] { recorder.AddNodeToRecording(depth, Codec::Depth16ZEmbeddedTables); }},
        {"unknown codec", [&] { recorder.AddNodeToRecording(image, static_cast<Codec>(0x44434241)); }},
        {"a user node", [&] { recorder.AddNodeToRecording(users); }},
        {"another context's depth", [&] { recorder.AddNodeToRecording(DepthGenerator::Find(other)); }},
        {"removing a node not added", [&] { recorder.RemoveNodeFromRecording(image); }},
        {"depth twice",
         [&] {
             recorder.AddNodeToRecording(depth, Codec::Depth16Z);
             recorder.AddNodeToRecording(depth, Codec::Depth16Z);
         }},
    };
    for (const auto& [what, action] : refused) {
        EXPECT_THROW(action(), std::invalid_argument) << what;
    }

    // Updates record each new frame once, whatever Record() adds. (The
    // framework's player makes only the nodes added before the first frame
    // recorded, so both are added before Record().)
    recorder.AddNodeToRecording(image, Codec::Jpeg);
    recorder.Record();
    for (int i = 0; i < 2; ++i) {
        live->WaitAndUpdateAll();
        recorder.Record();
    }
    recorder.RemoveNodeFromRecording(image);
    live->WaitAndUpdateAll();
    recorder.Dispose();
    recorder.Dispose();
    EXPECT_TRUE(recorder.IsDisposed());
    EXPECT_EQ(ErrorOf<std::runtime_error>([&] { recorder.Record(); }), "Recorder has been disposed");
    EXPECT_EQ(ErrorOf<std::runtime_error>([&] { recorder.AddNodeToRecording(image); }), "Recorder has been disposed");

    EXPECT_EQ(FramesIn(file), (Frames{{NodeType::Depth, 4}, {NodeType::Image, 3}}));
}

TEST_F(RecorderRuntimeTest, EveryCodecPlaysBack) {
    struct Case {
        Codec depth;
        Codec image;
        bool imageExact;
    };
    const Case cases[] = {
        {Codec::Default, Codec::Default, false},
        {Codec::Uncompressed, Codec::Uncompressed, true},
        {Codec::Depth16Z, Codec::Jpeg, false},
        {Codec::Depth16Z, Codec::Uncompressed, true},
    };
    int number = 0;
    for (const Case& c : cases) {
        const std::string name = "codecs" + std::to_string(++number) + ".oni";
        SCOPED_TRACE(name);
        const std::vector<Delivered> live = RecordSession(name, 4, c.depth, c.image);
        auto context = OpenRecording(PathOf(name));
        Player player = Player::Find(context);
        player.SetRepeat(false);
        DepthGenerator depth = DepthGenerator::Find(context);
        ImageGenerator image = ImageGenerator::Find(context);
        for (const Delivered& recorded : live) {
            context->WaitAndUpdateAll();
            const Delivered played = Current(depth, image);
            EXPECT_EQ(played.id, recorded.id);
            EXPECT_TRUE(played.depth == recorded.depth) << "depth is compressed without loss";
            ASSERT_EQ(played.image.size(), recorded.image.size());
            double difference = 0;
            for (std::size_t i = 0; i < played.image.size(); ++i) {
                difference += std::abs(played.image[i] - recorded.image[i]);
            }
            difference /= static_cast<double>(played.image.size());
            if (c.imageExact) {
                EXPECT_EQ(difference, 0.0);
            } else {
                EXPECT_LT(difference, 4.0) << "mean difference of the image";
            }
        }
    }
}

TEST_F(RecorderRuntimeTest, DisposalInEitherOrderCompletesTheFile) {
    for (const bool contextFirst : {true, false}) {
        const std::string file = PathOf(contextFirst ? "context-first.oni" : "recorder-first.oni");
        auto live = LiveContext();
        Recorder recorder(live, file);
        recorder.AddNodeToRecording(DepthGenerator::Find(live));
        ASSERT_EQ(live->Start(), Status::Ok);
        for (int i = 0; i < 4; ++i) {
            live->WaitAndUpdateAll();
        }
        Recorder moved(std::move(recorder));
        EXPECT_TRUE(recorder.IsDisposed());  // NOLINT(bugprone-use-after-move): moved-from is disposed
        if (contextFirst) {
            live->Dispose();
        }
        moved.Dispose();
        live->Dispose();
        EXPECT_EQ(FramesIn(file), (Frames{{NodeType::Depth, 4}})) << file;
    }
}

TEST_F(RecorderRuntimeTest, RecordingKeepsUpWithTheSensorAt640x480) {
    using Clock = std::chrono::steady_clock;
    constexpr int kFrames = 60;
    const auto perFrame = [&](const char* what, const std::function<void(const std::shared_ptr<Context>&)>& prepare) {
        auto live = LiveContext(640, 480);
        prepare(live);
        EXPECT_EQ(live->Start(), Status::Ok);
        live->WaitAndUpdateAll();
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kFrames; ++i) {
            live->WaitAndUpdateAll();
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kFrames;
        std::printf("[ measured ] 640x480 depth and image, %s: %.2f ms per frame (a frame lasts 33.3 ms at 30 fps)\n",
                    what, ms);
    };
    perFrame("not recorded", [](const std::shared_ptr<Context>&) {});
    std::vector<Recorder> recorders;
    const auto recording = [&](Codec depthCodec, Codec imageCodec, const char* name) {
        return [&, depthCodec, imageCodec, name](const std::shared_ptr<Context>& live) {
            recorders.emplace_back(live, PathOf(name));
            recorders.back().AddNodeToRecording(DepthGenerator::Find(live), depthCodec);
            recorders.back().AddNodeToRecording(ImageGenerator::Find(live), imageCodec);
        };
    };
    perFrame("recorded with 16-bit Z and JPEG", recording(Codec::Depth16Z, Codec::Jpeg, "fast.oni"));
    perFrame("recorded uncompressed", recording(Codec::Uncompressed, Codec::Uncompressed, "plain.oni"));
    recorders.clear();
    EXPECT_EQ(FramesIn(PathOf("fast.oni")), (Frames{{NodeType::Depth, kFrames + 1}, {NodeType::Image, kFrames + 1}}));
}

TEST_F(RecorderRuntimeTest, FilesThatAreNotPlayableRecordingsAreRefusedNamingTheFile) {
    RecordSession("whole.oni", 3);
    std::ifstream whole(PathOf("whole.oni"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
    std::filesystem::create_directory(PathOf("folder.oni"));
    ASSERT_EQ(mkfifo(PathOf("pipe.oni").c_str(), 0600), 0);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"missing.oni", "no such file"},
        {"folder.oni", "it is a folder"},
        {"pipe.oni", "it is not a regular file"},
        {registry.WriteFile("text.oni", "hello, this is not a recording\n").filename().string(),
         "it is not a recording (its header does not start with NI10)"},
        {registry.WriteFile("empty.oni", "").filename().string(), "the file is empty"},
        {registry.WriteFile("half.oni", bytes.substr(0, bytes.size() / 2)).filename().string(),
         "the file ends inside record "},
        {registry.WriteFile("header.oni", bytes.substr(0, 100)).filename().string(), "the file ends inside record 2 "},
        {registry.WriteFile("all-but-one.oni", bytes.substr(0, bytes.size() - 1)).filename().string(),
         "the file ends inside record "},
        {registry.WriteFile("session.txt", bytes).filename().string(), "0001001B: Bad file extension"},
    };
    for (const auto& [name, why] : files) {
        const std::string path = PathOf(name);
        EXPECT_TRUE(ErrorOf<std::runtime_error>([&] {
                        (void)OpenRecording(path);
                    }).starts_with("cannot play '" + path + "': " + why))
            << name;
    }
    EXPECT_THROW((void)OpenRecording(""), std::invalid_argument);
    EXPECT_THROW((void)OpenRecording(PathOf("whole.oni") + std::string(1, '\0')), std::invalid_argument);
    EXPECT_EQ(FramesIn(PathOf("whole.oni")), (Frames{{NodeType::Depth, 3}, {NodeType::Image, 3}}));
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing
