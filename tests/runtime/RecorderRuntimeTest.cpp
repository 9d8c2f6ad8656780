// Recorder on the virtual sensor: what it refuses, what it writes, what the
// framework's player then plays; and recordings the player must refuse.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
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

/// Runs `body` in a forked child, so that a crash fails the test instead of
/// ending the test program. The body returns what is wrong, empty when all is
/// well; "skip: why" skips the test.
void InChild(const std::function<std::string()>& body) {
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(channel[0]);
        std::string report;
        try {
            report = body();
        } catch (const std::exception& e) {
            report = std::string("threw: ") + e.what();
        }
        for (std::size_t at = 0; at < report.size();) {
            const ssize_t written = write(channel[1], report.data() + at, report.size() - at);
            if (written <= 0) {
                break;
            }
            at += static_cast<std::size_t>(written);
        }
        _exit(0);
    }
    close(channel[1]);
    std::string report;
    char buffer[512];
    for (ssize_t got = 0; (got = read(channel[0], buffer, sizeof buffer)) > 0;) {
        report.append(buffer, static_cast<std::size_t>(got));
    }
    close(channel[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) {
        FAIL() << "the child died of " << strsignal(WTERMSIG(status)) << "; it reported: " << report;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
    if (report.rfind("skip: ", 0) == 0) {
        GTEST_SKIP() << report.substr(6);
    }
    EXPECT_EQ(report, "");
}

/// A recorder of `file` in a context of `makeContext`, in a forked child (so
/// in another process than the recorders and players of this one), must be
/// refused with exactly `expected`.
void ExpectRecorderRefusedInAChild(const std::function<std::shared_ptr<Context>()>& makeContext,
                                   const std::string& file, const std::string& expected) {
    InChild([&]() -> std::string {
        try {
            Recorder second(makeContext(), file);
        } catch (const std::runtime_error& e) {
            return e.what() == expected ? "" : std::string("refused with: ") + e.what();
        }
        return "another process could record to " + file;
    });
}

/// Collects what a child finds wrong.
struct Findings {
    std::string text;
    void Expect(bool holds, const std::string& what) {
        if (!holds) {
            text += what + "\n";
        }
    }
};

void LimitFileSize(rlim_t bytes) {
    const rlimit limit{bytes, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        throw std::runtime_error(std::string("setrlimit: ") + std::strerror(errno));
    }
}

std::string BytesOf(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Mounts a file system of `bytes` on `folder`, in a mount namespace of this
/// process (a child's) alone: as root, or in a user namespace of its own.
/// Returns why it cannot, empty when mounted.
std::string MountSmallFileSystem(const std::string& folder, std::size_t bytes) {
    if (unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return std::string("no mount namespace: ") + std::strerror(errno);
        }
        const auto put = [](const char* file, const std::string& text) { std::ofstream(file) << text; };
        put("/proc/self/setgroups", "deny");
        put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    // Private first: the mount must not reach the system's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) != 0) {
        return std::string("cannot mount a small file system: ") + std::strerror(errno);
    }
    return {};
}

TEST_F(RecorderRuntimeTest, DestinationsThatCannotBeWrittenAreRefusedNamingTheFile) {
    auto live = LiveContext();
    const std::string folder = PathOf("folder.oni");
    std::filesystem::create_directory(folder);
    const std::string fifo = PathOf("pipe.oni");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = PathOf("missing/session.oni");

    EXPECT_EQ(ErrorOf<std::runtime_error>([&] { Recorder recorder(live, missing); }),
              "cannot record to '" + missing + "': No such file or directory");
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
    // With no node the framework would write a file its player refuses.
    EXPECT_EQ(ErrorOf<std::runtime_error>([&] { recorder.Record(); }),
              "cannot record to '" + file + "': no node is added to the recording (AddNodeToRecording first)");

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
    std::filesystem::create_symlink("loop.oni", PathOf("loop.oni"));
    const std::vector<std::pair<std::string, std::string>> files = {
        {"missing.oni", "no such file"},
        {"folder.oni", "it is a folder"},
        {"pipe.oni", "it is not a regular file"},
        // It said "it is not a regular file"; so did a folder on the way it may not search.
        {"loop.oni", "Too many levels of symbolic links"},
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

// The framework's recorder crashes (SIGSEGV) when it is released after its
// closing writes failed. Each case runs in a child of its own: a crash fails
// the case. SIGXFSZ keeps its default (death) unless the case says: no write
// may cross the file size limit.
TEST_F(RecorderRuntimeTest, AFileOutOfRoomEndsTheRecordingAndTheProcessLives) {
    enum class Shortage {
        SizeLimitWhileRecording,  // the room check ends the recording, which plays
        SizeLimitAtTheTables,     // no room left for the closing tables at disposal
        WriteFailsUnchecked,      // a property change the framework records hits the limit
        FullFileSystem,           // a small file system fills up
    };
    struct Case {
        const char* what;
        Shortage shortage;
    };
    const Case cases[] = {
        {"file size limit while recording", Shortage::SizeLimitWhileRecording},
        {"file size limit at the closing tables", Shortage::SizeLimitAtTheTables},
        {"a write failing outside the room checks", Shortage::WriteFailsUnchecked},
        {"a full file system", Shortage::FullFileSystem},
    };
    for (const Case& c : cases) {
        for (const bool contextFirst : {false, true}) {
            SCOPED_TRACE(std::string(c.what) +
                         (contextFirst ? ", context disposed first" : ", recorder disposed first"));
            InChild([&]() -> std::string {
                Findings findings;
                std::string file = PathOf("out-of-room.oni");
                if (c.shortage == Shortage::FullFileSystem) {
                    const std::string folder = PathOf("small");
                    std::filesystem::create_directory(folder);
                    if (std::string why = MountSmallFileSystem(folder, 2 * 1024 * 1024); !why.empty()) {
                        return "skip: " + why + " (the file size limit covers a failed write)";
                    }
                    file = folder + "/full.oni";
                }
                auto live = LiveContext();
                DepthGenerator depth = DepthGenerator::Find(live);
                std::optional<Recorder> recorder;
                recorder.emplace(live, file);
                // Uncompressed: 150 kB a frame.
                recorder->AddNodeToRecording(depth, Codec::Uncompressed);
                if (c.shortage == Shortage::SizeLimitWhileRecording) {
                    LimitFileSize(1024 * 1024);
                }
                if (live->Start() != Status::Ok) {
                    return "the sensor does not start";
                }
                std::uint32_t updates = 0;
                std::string error;
                const bool afterwards =
                    c.shortage == Shortage::SizeLimitAtTheTables || c.shortage == Shortage::WriteFailsUnchecked;
                const int most = afterwards ? 3 : 60;
                for (int i = 0; i < most && error.empty(); ++i) {
                    try {
                        live->WaitAndUpdateAll();
                        ++updates;
                    } catch (const std::runtime_error& e) {
                        error = e.what();
                    }
                }
                std::string bytes;
                if (afterwards) {
                    findings.Expect(error.empty(), "an update failed: " + error);
                    bytes = BytesOf(file);
                    if (c.shortage == Shortage::SizeLimitAtTheTables) {
                        LimitFileSize(bytes.size());
                    } else {
                        // As the tool does: the write fails with EFBIG instead of killing the process.
                        std::signal(SIGXFSZ, SIG_IGN);
                        LimitFileSize(bytes.size() + 10);
                        // The framework records the end of generation, past the limit.
                        (void)live->Stop();
                    }
                } else {
                    const std::string why =
                        c.shortage == Shortage::FullFileSystem ? "no space left on device" : "file size limit";
                    findings.Expect(error.rfind("cannot record to '" + file + "': " + why, 0) == 0,
                                    "the error: " + error);
                    findings.Expect(
                        error.find("; the recording was closed with the frames recorded so far") != std::string::npos,
                        "the error: " + error);
                    // The recording is over: the sensor goes on, and Record() says why.
                    try {
                        live->WaitAndUpdateAll();
                    } catch (const std::exception& e) {
                        findings.Expect(false, std::string("the next update failed: ") + e.what());
                    }
                    try {
                        recorder->Record();
                        findings.Expect(false, "Record() after the end did not fail");
                    } catch (const std::runtime_error& e) {
                        findings.Expect(e.what() == error, std::string("Record() after the end: ") + e.what());
                    }
                }
                if (contextFirst) {
                    live->Dispose();
                }
                recorder->Dispose();
                live->Dispose();
                recorder.reset();
                LimitFileSize(RLIM_INFINITY);
                if (afterwards) {
                    // Cut before its tables: what was written stays as it was.
                    const std::string now = BytesOf(file);
                    findings.Expect(now.size() >= bytes.size() && now.compare(0, bytes.size(), bytes) == 0,
                                    "the frames written before changed");
                } else {
                    // Closed while the tables still fitted: it plays, every frame recorded.
                    const Frames frames = FramesIn(file);
                    findings.Expect(updates > 0 && frames == Frames{{NodeType::Depth, updates}},
                                    "the recording plays " +
                                        std::to_string(frames.empty() ? 0 : frames.begin()->second) + " frames of " +
                                        std::to_string(updates));
                }
                return findings.text;
            });
        }
    }
}

TEST_F(RecorderRuntimeTest, OneFileHasOneRecorderAtATimeWhateverItsNameOrProcess) {
    auto live = LiveContext();
    const std::string file = PathOf("one.oni");
    std::optional<Recorder> first;
    first.emplace(live, file);
    first->AddNodeToRecording(DepthGenerator::Find(live));
    ASSERT_EQ(live->Start(), Status::Ok);
    live->WaitAndUpdateAll();
    live->WaitAndUpdateAll();

    const std::string link = PathOf("link.oni");
    std::filesystem::create_symlink(file, link);
    const std::string relative = std::filesystem::relative(file).string();
    const std::string refused = "': another recorder or a player has it open, in this process or another";
    auto other = LiveContext();
    // Refused before the framework empties the file: the first keeps its frames.
    for (const std::string& name : {file, link, relative, PathOf("./one.oni")}) {
        EXPECT_EQ(ErrorOf<std::runtime_error>([&] { Recorder second(live, name); }),
                  "cannot record to '" + name + refused);
        EXPECT_EQ(ErrorOf<std::runtime_error>([&] { Recorder second(other, name); }),
                  "cannot record to '" + name + refused);
    }
    // Nor is a file half written played.
    EXPECT_EQ(ErrorOf<std::runtime_error>([&] { (void)OpenRecording(link); }),
              "cannot play '" + link + "': a recorder is writing to it, in this process or another");
    other->Dispose();
    ExpectRecorderRefusedInAChild([this] { return LiveContext(); }, file, "cannot record to '" + file + refused);

    live->WaitAndUpdateAll();
    first.reset();
    EXPECT_EQ(FramesIn(file), (Frames{{NodeType::Depth, 3}}));
    // Closed, the file is free again.
    Recorder again(live, link);
    again.Dispose();
}

TEST_F(RecorderRuntimeTest, AFileBeingPlayedIsNeverEmptiedByARecorder) {
    const std::string file = PathOf("played.oni");
    (void)RecordSession("played.oni", 3);
    const Frames recorded{{NodeType::Depth, 3}, {NodeType::Image, 3}};
    const std::string link = PathOf("played-link.oni");
    std::filesystem::create_symlink(file, link);
    const std::string refused = "': another recorder or a player has it open, in this process or another";
    // Played by OpenRecording, or by a context whose configuration names it.
    const std::vector<std::pair<const char*, std::function<std::shared_ptr<Context>()>>> players = {
        {"OpenRecording", [&] { return OpenRecording(file); }},
        {"a configuration", [&] {
             return Context::Create(
                 registry.WriteConfig("plays.xml", "<Recording file=\"" + file + "\"/>").string());
         }},
    };
    for (const auto& [how, play] : players) {
        SCOPED_TRACE(how);
        auto played = play();
        auto live = LiveContext();
        // The framework's recorder empties its file when it opens it: the
        // recording being played went with it (the player then read a file
        // of nothing: "The file is corrupted!").
        for (const std::string& name : {file, link}) {
            EXPECT_EQ(ErrorOf<std::runtime_error>([&] { Recorder second(played, name); }),
                      "cannot record to '" + name + refused);
            EXPECT_EQ(ErrorOf<std::runtime_error>([&] { Recorder second(live, name); }),
                      "cannot record to '" + name + refused);
        }
        ExpectRecorderRefusedInAChild([this] { return LiveContext(); }, file, "cannot record to '" + file + refused);
        // Others may play it at the same time.
        EXPECT_EQ(FramesIn(file), recorded);
        played->WaitAndUpdateAll();
        played->Dispose();
    }
    EXPECT_EQ(FramesIn(file), recorded);
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing
