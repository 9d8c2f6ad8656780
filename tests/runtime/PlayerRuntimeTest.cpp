// Player on recordings of the virtual sensor made with Recorder: stepping,
// seeking, speed, end of file.
#include <XnOpenNI.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RecordingSession.hpp"

namespace Orvo::OpenNI::Testing {
namespace {

constexpr int kFrames = 20;

/// An update that finds the end of the file: the framework's status, the
/// player at its end, and the event raised once more (`reported` counts).
void ExpectEndOfFileUpdate(Context& context, const Player& player, const int& reported, int reportedBefore) {
    try {
        context.WaitAndUpdateAll();
        ADD_FAILURE() << "no end of file";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "00010020: End of file reached");
    }
    EXPECT_TRUE(player.IsEndOfFile());
    EXPECT_EQ(reported, reportedBefore + 1);
}

class PlayerRuntimeTest : public RecordingTest {
protected:
    std::vector<Delivered> live = RecordSession("session.oni", kFrames);
    std::shared_ptr<Context> context = OpenRecording(PathOf("session.oni"));
    Player player = Player::Find(context);
    DepthGenerator depth = DepthGenerator::Find(context);
    ImageGenerator image = ImageGenerator::Find(context);
    int endsReported = 0;
    EventSubscription ends = player.SubscribeEndOfFileReached([this] { ++endsReported; });

    void SetUp() override {
        player.SetRepeat(false);
        player.SetPlaybackSpeed(Player::AsFastAsPossible);
    }

    /// Updates once and checks that recorded frame `frame` (1-based) came, on both nodes.
    void ExpectNextUpdateDelivers(std::uint32_t frame, const std::string& after) {
        SCOPED_TRACE("after " + after + ", frame " + std::to_string(frame));
        context->WaitAndUpdateAll();
        const Delivered played = Current(depth, image);
        const Delivered& recorded = live.at(frame - 1);
        EXPECT_EQ(played.id, recorded.id);
        EXPECT_EQ(played.timestamp, recorded.timestamp);
        EXPECT_EQ(player.CurrentFrame(depth), frame);
        EXPECT_EQ(player.CurrentFrame(image), frame);
        EXPECT_TRUE(played.depth == recorded.depth) << "depth bytes differ";
        EXPECT_TRUE(played.image == recorded.image) << "image bytes differ";
    }

    /// Plays the last two frames from a seek, then the end of file.
    void PlayToTheEnd(int reportsBefore) {
        player.SeekToFrame(depth, -1, SeekOrigin::End);
        ExpectNextUpdateDelivers(kFrames - 1, "seeking close to the end");
        ExpectNextUpdateDelivers(kFrames, "stepping to the end");
        ExpectEndOfFile(reportsBefore);
    }

    /// After the end of the file: a seek to `frame`, then to the last
    /// timestamp, and the end of file again.
    void ExpectSeeksWorkAfterTheEnd(std::uint32_t frame, int reportsBefore) {
        player.SeekToFrame(depth, static_cast<std::int32_t>(frame));
        EXPECT_FALSE(player.IsEndOfFile());
        ExpectNextUpdateDelivers(frame, "seeking back from the end of the file");
        player.SeekToTimestamp(0, SeekOrigin::End);
        ExpectNextUpdateDelivers(kFrames, "seeking to the last timestamp");
        ExpectEndOfFile(reportsBefore);
    }

    /// The update after the last frame: end of file, once.
    void ExpectEndOfFile(int reportsBefore) { ExpectEndOfFileUpdate(*context, player, endsReported, reportsBefore); }
};

TEST_F(PlayerRuntimeTest, EveryRecordedFrameOnceInOrderThenEndOfFileOnce) {
    EXPECT_EQ(player.FileName(), PathOf("session.oni"));
    const std::vector<PlayedNode> nodes = player.Nodes();
    ASSERT_EQ(nodes.size(), 2u);
    for (const PlayedNode& node : nodes) {
        EXPECT_TRUE(node.Type == NodeType::Depth || node.Type == NodeType::Image) << node.Name;
        EXPECT_EQ(player.NumberOfFrames(node.Name), static_cast<std::uint32_t>(kFrames));
    }
    EXPECT_EQ(player.NumberOfFrames(depth), static_cast<std::uint32_t>(kFrames));
    EXPECT_EQ(player.CurrentFrame(depth), 0u);

    for (std::uint32_t frame = 1; frame <= kFrames; ++frame) {
        ExpectNextUpdateDelivers(frame, "stepping");
        EXPECT_FALSE(player.IsEndOfFile());
    }
    EXPECT_EQ(endsReported, 0);
    ExpectEndOfFile(0);
    // Still the end, reported once.
    EXPECT_THROW(context->WaitAndUpdateAll(), std::runtime_error);
    EXPECT_EQ(depth.Wait(), static_cast<Status>(XN_STATUS_EOF));
    EXPECT_EQ(endsReported, 1);
    EXPECT_EQ(Current(depth, image).id, live.back().id);
}

TEST_F(PlayerRuntimeTest, EverySeekIsFollowedByExactlyTheFrameSought) {
    struct Seek {
        const char* what;
        std::function<void()> seek;
        std::uint32_t frame;
    };
    // Recorded time of a frame, and the time between two frames.
    const auto timeOf = [&](std::uint32_t frame) {
        return static_cast<std::int64_t>(live.at(frame - 1).timestamp - live.front().timestamp);
    };
    const auto between = [&](std::uint32_t from, std::uint32_t to) { return timeOf(to) - timeOf(from); };
    // Each seek is followed by two updates (one at the last frame), which
    // the relative seeks count from.
    const std::vector<Seek> seeks = {
        {"depth to 5", [&] { player.SeekToFrame(depth, 5); }, 5},
        {"depth 7 forward from 6", [&] { player.SeekToFrame(depth, 7, SeekOrigin::Current); }, 13},
        {"image 9 back from 14", [&] { player.SeekToFrame(image, -9, SeekOrigin::Current); }, 5},
        {"depth 3 from the end", [&] { player.SeekToFrame(depth, -3, SeekOrigin::End); }, kFrames - 3},
        {"the last frame", [&] { player.SeekToFrame(image, 0, SeekOrigin::End); }, kFrames},
        {"frame 1", [&] { player.SeekToFrame(depth, 1); }, 1},
        {"frame 0, clamped", [&] { player.SeekToFrame(depth, 0); }, 1},
        {"beyond the end, clamped", [&] { player.SeekToFrame(depth, 1000); }, kFrames},
        {"the current frame", [&] { player.SeekToFrame(depth, 0, SeekOrigin::Current); }, kFrames},
        {"the time of frame 8", [&] { player.SeekToTimestamp(timeOf(8)); }, 8},
        {"a time between 10 and 11", [&] { player.SeekToTimestamp(timeOf(10) + 5); }, 10},
        {"2 frames of time back from 11", [&] { player.SeekToTimestamp(-between(9, 11), SeekOrigin::Current); }, 9},
        {"4 frames of time before the end",
         [&] { player.SeekToTimestamp(-between(kFrames - 4, kFrames), SeekOrigin::End); }, kFrames - 4},
        {"a time before the start, clamped", [&] { player.SeekToTimestamp(-1000000000); }, 1},
        {"a time after the end, clamped", [&] { player.SeekToTimestamp(1000000000); }, kFrames},
        {"the first node, by name, to 6", [&] { player.SeekToFrame(player.Nodes().at(0).Name, 6); }, 6},
    };
    for (const Seek& seek : seeks) {
        seek.seek();
        EXPECT_FALSE(player.IsEndOfFile());
        EXPECT_EQ(player.CurrentFrame(depth), seek.frame) << seek.what;
        ExpectNextUpdateDelivers(seek.frame, seek.what);
        if (seek.frame < kFrames) {
            ExpectNextUpdateDelivers(seek.frame + 1, std::string(seek.what) + " and one step");
        }
    }

    // After the end of the file as well.
    PlayToTheEnd(0);
    ExpectSeeksWorkAfterTheEnd(2, 1);
}

TEST_F(PlayerRuntimeTest, RandomSeeksAndStepsNeverDeliverAnotherFrame) {
    std::mt19937 random(12345);
    std::uint32_t next = 1;
    int checked = 0;
    for (int round = 0; round < 60; ++round) {
        const int what = std::uniform_int_distribution<int>(0, 3)(random);
        const auto frame = static_cast<std::uint32_t>(std::uniform_int_distribution<int>(1, kFrames)(random));
        const std::string named = "round " + std::to_string(round);
        if (what == 0) {
            player.SeekToFrame(depth, static_cast<std::int32_t>(frame));
            next = frame;
        } else if (what == 1) {
            player.SeekToFrame(image, static_cast<std::int32_t>(frame));
            next = frame;
        } else if (what == 2) {
            player.SeekToTimestamp(static_cast<std::int64_t>(live.at(frame - 1).timestamp - live.front().timestamp));
            next = frame;
        }
        if (next > kFrames) {
            EXPECT_THROW(context->WaitAndUpdateAll(), std::runtime_error) << named;
            continue;
        }
        ExpectNextUpdateDelivers(next, named);
        ++next;
        ++checked;
    }
    EXPECT_GT(checked, 40);
}

TEST_F(PlayerRuntimeTest, RepeatStartsAgainAndReportsEachEnd) {
    player.SetRepeat(true);
    EXPECT_TRUE(player.Repeat());
    for (int loop = 0; loop < 2; ++loop) {
        for (std::uint32_t frame = 1; frame <= kFrames; ++frame) {
            ExpectNextUpdateDelivers(frame, "loop " + std::to_string(loop));
        }
    }
    EXPECT_FALSE(player.IsEndOfFile());
    EXPECT_GE(endsReported, 1);
    // Repeat off at the end: the end of file comes, and a seek goes on.
    player.SetRepeat(false);
    player.SeekToFrame(depth, 0, SeekOrigin::End);
    const int before = endsReported;
    ExpectNextUpdateDelivers(kFrames, "the last frame");
    ExpectEndOfFile(before);
}

TEST_F(PlayerRuntimeTest, EndOfFileSubscribersFollowTheUserEventRules) {
    std::vector<std::string> heard;
    static std::vector<std::string>* reported = nullptr;
    std::vector<std::string> errors;
    reported = &errors;
    const auto previous = UserGenerator::SetSubscriberErrorHandler([](const char* event, std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            reported->push_back(std::string(event) + ": " + e.what());
        }
    });
    const EventToken first = player.add_EndOfFileReached([&] {
        heard.emplace_back("first");
        throw std::runtime_error("first fails");
    });
    // Another object of the same player shares the subscribers.
    Player same = Player::Find(context);
    const EventToken second = same.add_EndOfFileReached([&] {
        heard.emplace_back("second");
        // A subscriber may seek: the next update then plays again.
        player.SeekToFrame(depth, kFrames);
    });
    player.SeekToFrame(depth, kFrames);
    ExpectNextUpdateDelivers(kFrames, "the last frame");
    EXPECT_THROW(context->WaitAndUpdateAll(), std::runtime_error);
    EXPECT_EQ(endsReported, 1);
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(errors, (std::vector<std::string>{"EndOfFileReached: first fails"}));
    EXPECT_FALSE(player.IsEndOfFile());  // the subscriber's seek
    ExpectNextUpdateDelivers(kFrames, "the seek of a subscriber");

    player.remove_EndOfFileReached(first);
    same.remove_EndOfFileReached(second);
    ends.Unsubscribe();
    heard.clear();
    EXPECT_THROW(context->WaitAndUpdateAll(), std::runtime_error);
    EXPECT_TRUE(heard.empty());
    UserGenerator::SetSubscriberErrorHandler(previous);
}

TEST_F(PlayerRuntimeTest, ASubscriberTurningRepeatOffEndsPlaybackAndSeeksStillWork) {
    // Repeat on when the end comes, off when the subscribers return: the
    // update must not read past the end, which closes the framework's player
    // for good.
    player.SetRepeat(true);
    EventSubscription stop = player.SubscribeEndOfFileReached([this] { player.SetRepeat(false); });
    PlayToTheEnd(0);
    EXPECT_FALSE(player.Repeat());
    EXPECT_THROW(context->WaitAndUpdateAll(), std::runtime_error);
    EXPECT_EQ(endsReported, 1);
    ExpectSeeksWorkAfterTheEnd(3, 1);

    // The other way round: repeat turned on by a subscriber plays on from frame 1.
    stop.Unsubscribe();
    player.SeekToFrame(depth, kFrames);
    ExpectNextUpdateDelivers(kFrames, "the last frame again");
    EventSubscription start = player.SubscribeEndOfFileReached([this] { player.SetRepeat(true); });
    ExpectNextUpdateDelivers(1, "repeat turned on at the end");
    EXPECT_EQ(endsReported, 3);
    EXPECT_FALSE(player.IsEndOfFile());
}

TEST_F(PlayerRuntimeTest, PaceAgainstWallTime) {
    using Clock = std::chrono::steady_clock;
    const double recorded = static_cast<double>(live.back().timestamp - live.front().timestamp) / 1e6;
    for (const double speed : {Player::RealTime, 2.0}) {
        player.SeekToFrame(depth, 1);
        player.SetPlaybackSpeed(speed);
        EXPECT_EQ(player.PlaybackSpeed(), speed);
        context->WaitAndUpdateAll();
        const Clock::time_point start = Clock::now();
        for (std::uint32_t frame = 2; frame <= kFrames; ++frame) {
            ExpectNextUpdateDelivers(frame, "speed " + std::to_string(speed));
        }
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("[ measured ] speed %.1f: %d frames, %.3f s recorded, %.3f s wall, expected %.3f s (%+.1f %%)\n",
                    speed, kFrames, recorded, wall, recorded / speed, (wall * speed / recorded - 1) * 100);
    }
    // Fast through half, then real time: the pace starts at the change, and
    // the time played fast is not waited for.
    player.SeekToFrame(depth, 1);
    player.SetPlaybackSpeed(Player::AsFastAsPossible);
    for (std::uint32_t frame = 1; frame <= kFrames / 2; ++frame) {
        ExpectNextUpdateDelivers(frame, "fast");
    }
    player.SetPlaybackSpeed(Player::RealTime);
    const Clock::time_point start = Clock::now();
    for (std::uint32_t frame = kFrames / 2 + 1; frame <= kFrames; ++frame) {
        ExpectNextUpdateDelivers(frame, "real time after fast");
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double expected = static_cast<double>(live.back().timestamp - live.at(kFrames / 2).timestamp) / 1e6;
    std::printf("[ measured ] real time after fast play: %.3f s wall, expected %.3f s\n", wall, expected);
}

TEST_F(PlayerRuntimeTest, ControlFromAnotherThreadWaitsForTheRunningUpdate) {
    // The framework's player reads the file inside the update; a seek or a
    // speed change on another thread at the same time would move it under
    // that read.
    player.SetRepeat(true);
    std::atomic<bool> done{false};
    std::thread control([&] {
        std::minstd_rand random(7);
        while (!done) {
            switch (random() % 4) {
                case 0:
                    player.SeekToFrame(depth, static_cast<std::int32_t>(random() % kFrames) + 1);
                    break;
                case 1:
                    player.SeekToTimestamp(-static_cast<std::int64_t>(random() % 300000), SeekOrigin::End);
                    break;
                case 2:
                    player.SetPlaybackSpeed(random() % 2 == 0 ? Player::AsFastAsPossible : 50.0);
                    break;
                default:
                    (void)player.CurrentFrame(image);
                    (void)player.CurrentTimestamp();
                    (void)player.IsEndOfFile();
            }
        }
    });
    for (int i = 0; i < 300; ++i) {
        context->WaitAndUpdateAll();
        const Delivered played = Current(depth, image);
        const std::uint32_t frame = player.CurrentFrame(depth);
        ASSERT_GE(frame, 1u);
        ASSERT_LE(frame, static_cast<std::uint32_t>(kFrames));
    }
    done = true;
    control.join();
    player.SeekToFrame(depth, 5);
    player.SetPlaybackSpeed(Player::AsFastAsPossible);
    ExpectNextUpdateDelivers(5, "control from another thread");
}

TEST_F(PlayerRuntimeTest, SpeedsTooSlowForTheFrameworkToPaceAreRefused) {
    // The framework counts the wall time to wait, recorded time divided by
    // the speed, in signed 64-bit microseconds: at 2^63 it wraps, and the
    // frames play as fast as possible.
    const auto span = static_cast<double>(live.back().timestamp - live.front().timestamp);
    const double slowest = span / 0x1p63;
    char bound[32];
    std::snprintf(bound, sizeof bound, "%.17g", slowest);
    for (const double speed : {std::numeric_limits<double>::denorm_min(), 1e-300, slowest / 2, slowest}) {
        try {
            player.SetPlaybackSpeed(speed);
            ADD_FAILURE() << "speed " << speed << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(bound), std::string::npos) << e.what();
        }
        EXPECT_EQ(player.PlaybackSpeed(), Player::AsFastAsPossible);
    }
    player.SetPlaybackSpeed(slowest * 2);
    EXPECT_EQ(player.PlaybackSpeed(), slowest * 2);
    player.SetPlaybackSpeed(Player::AsFastAsPossible);
    ExpectNextUpdateDelivers(1, "refused speeds");
}

TEST_F(PlayerRuntimeTest, ArgumentsAreCheckedBeforeTheFramework) {
    EXPECT_THROW(player.SetPlaybackSpeed(-1), std::invalid_argument);
    EXPECT_THROW(player.SetPlaybackSpeed(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
    EXPECT_THROW(player.SetPlaybackSpeed(std::numeric_limits<double>::infinity()), std::invalid_argument);
    EXPECT_EQ(player.PlaybackSpeed(), Player::AsFastAsPossible);
    EXPECT_THROW((void)player.NumberOfFrames("NoSuchNode"), std::invalid_argument);
    EXPECT_THROW(player.SeekToFrame("NoSuchNode", 1), std::invalid_argument);
    auto other = RecordingTest::LiveContext();
    DepthGenerator foreign = DepthGenerator::Find(other);
    EXPECT_THROW((void)player.CurrentFrame(foreign), std::invalid_argument);
    EXPECT_THROW(player.SeekToFrame(foreign, 1), std::invalid_argument);
    ExpectNextUpdateDelivers(1, "refused arguments");
}

/// One frame as the framework's own player reads it.
struct ReadFrame {
    std::string node;
    std::uint32_t frame = 0;
    std::uint64_t timestamp = 0;
};

/// Every frame of the recording at `path` in the order a player of the
/// framework's, in a context of the test's own, reads them.
std::vector<ReadFrame> FramesTheFrameworkReads(const std::string& path) {
    XnContext* context = nullptr;
    MockOk(xnInit(&context), "xnInit");
    XnNodeHandle player = nullptr;
    MockOk(xnContextOpenFileRecordingEx(context, path.c_str(), &player), "open the recording");
    MockOk(xnSetPlayerRepeat(player, FALSE), "repeat off");
    std::vector<std::string> names;
    XnNodeInfoList* list = nullptr;
    MockOk(xnEnumeratePlayerNodes(player, &list), "the player's nodes");
    for (XnNodeInfoListIterator it = xnNodeInfoListGetFirst(list); xnNodeInfoListIteratorIsValid(it) != FALSE;
         it = xnNodeInfoListGetNext(it)) {
        names.emplace_back(xnNodeInfoGetInstanceName(xnNodeInfoListGetCurrent(it)));
    }
    xnNodeInfoListFree(list);
    std::vector<ReadFrame> frames;
    std::vector<XnUInt32> seen(names.size(), 0);
    while (xnIsPlayerAtEOF(player) == FALSE) {
        const XnStatus status = xnPlayerReadNext(player);
        if (status == XN_STATUS_EOF) {
            break;
        }
        MockOk(status, "xnPlayerReadNext");
        for (std::size_t i = 0; i < names.size(); ++i) {
            XnUInt32 frame = 0;
            MockOk(xnTellPlayerFrame(player, names[i].c_str(), &frame), "xnTellPlayerFrame");
            if (frame != seen[i]) {
                XnUInt64 timestamp = 0;
                MockOk(xnTellPlayerTimestamp(player, &timestamp), "xnTellPlayerTimestamp");
                frames.push_back({names[i], frame, timestamp});
                seen[i] = frame;
            }
        }
    }
    xnProductionNodeRelease(player);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-warning"
    xnShutdown(context);
#pragma GCC diagnostic pop
    return frames;
}

/// The player indexes a recording from the walk over its records: its frame
/// counts and the frames its seeks deliver (by frame and by time) are those
/// the framework's own player reads, for every frame of every node.
TEST_F(RecordingTest, SeeksDeliverTheFramesTheFrameworksPlayerReads) {
    struct Made {
        const char* what;
        std::function<std::string()> make;
    };
    const std::vector<Made> recordings = {
        {"the library's recorder",
         [&] {
             (void)RecordSession("session.oni", 6);
             return PathOf("session.oni");
         }},
        {"the framework's recorder with its default codecs",
         [&] {
             RecordMockSteps(PathOf("defaults.oni"), {"di", "di", "di", "di"}, 8, 6, nullptr, nullptr, XN_CODEC_NULL);
             return PathOf("defaults.oni");
         }},
        {"a node ending early",
         [&] {
             RecordMockSteps(PathOf("uneven.oni"), {"di", "di", "d", "d", "d"});
             return PathOf("uneven.oni");
         }},
        {"the other node ending early, default codecs",
         [&] {
             RecordMockSteps(PathOf("uneven2.oni"), {"di", "i", "i"}, 8, 6, nullptr, nullptr, XN_CODEC_NULL);
             return PathOf("uneven2.oni");
         }},
        {"a repaired recording",
         [&] {
             (void)RecordSession("whole.oni", 6, Codec::Depth16Z, Codec::Jpeg);
             std::filesystem::copy_file(PathOf("whole.oni"), PathOf("cut.oni"));
             std::filesystem::resize_file(PathOf("cut.oni"), std::filesystem::file_size(PathOf("whole.oni")) * 2 / 3);
             EXPECT_TRUE(RepairRecording(PathOf("cut.oni"), PathOf("repaired.oni")).Repaired);
             return PathOf("repaired.oni");
         }},
    };
    for (const Made& made : recordings) {
        SCOPED_TRACE(made.what);
        const std::string path = made.make();
        const std::vector<ReadFrame> read = FramesTheFrameworkReads(path);
        ASSERT_FALSE(read.empty());
        auto context = OpenRecording(path);
        Player player = Player::Find(context);
        player.SetRepeat(false);
        DepthGenerator depth = DepthGenerator::Find(context);
        ImageGenerator image = ImageGenerator::Find(context);
        const std::vector<PlayedNode> nodes = player.Nodes();
        ASSERT_EQ(nodes.size(), 2U);
        const auto typeOf = [&](const std::string& name) {
            return std::find_if(nodes.begin(), nodes.end(), [&](const PlayedNode& node) { return node.Name == name; })
                ->Type;
        };
        const auto timestampOf = [&](const std::string& node) {
            return typeOf(node) == NodeType::Depth ? depth.Frame().Timestamp() : image.Frame().Timestamp();
        };
        // Each node's frames as the framework read them, and the last of
        // them at or before a time (the first when none is).
        const auto framesOf = [&](const std::string& node) {
            std::vector<ReadFrame> frames;
            std::copy_if(read.begin(), read.end(), std::back_inserter(frames),
                         [&](const ReadFrame& frame) { return frame.node == node; });
            return frames;
        };
        const auto frameAt = [&](const std::string& node, std::uint64_t time) {
            const std::vector<ReadFrame> frames = framesOf(node);
            ReadFrame found = frames.front();
            for (const ReadFrame& frame : frames) {
                if (frame.timestamp <= time) {
                    found = frame;
                }
            }
            return found;
        };
        for (const PlayedNode& node : nodes) {
            EXPECT_EQ(player.NumberOfFrames(node.Name), framesOf(node.Name).size()) << node.Name;
        }
        std::uint64_t first = read.front().timestamp;
        for (const ReadFrame& frame : read) {
            first = std::min(first, frame.timestamp);
        }
        for (const ReadFrame& sought : read) {
            SCOPED_TRACE("frame " + std::to_string(sought.frame) + " of " + sought.node);
            player.SeekToFrame(sought.node, static_cast<std::int32_t>(sought.frame));
            context->WaitAndUpdateAll();
            EXPECT_EQ(player.CurrentFrame(sought.node), sought.frame);
            EXPECT_EQ(timestampOf(sought.node), sought.timestamp);

            player.SeekToTimestamp(static_cast<std::int64_t>(sought.timestamp - first));
            context->WaitAndUpdateAll();
            for (const PlayedNode& node : nodes) {
                const ReadFrame expected = frameAt(node.Name, sought.timestamp);
                EXPECT_EQ(player.CurrentFrame(node.Name), expected.frame) << "by time, " << node.Name;
                EXPECT_EQ(timestampOf(node.Name), expected.timestamp) << "by time, " << node.Name;
            }
        }
    }
}

/// Recordings of mock nodes whose frames do not pair up: nodes that start
/// late or end early.
class UnevenRecordingTest : public RecordingTest {
protected:
    std::shared_ptr<Context> context;
    std::optional<Player> player;
    std::optional<DepthGenerator> depth;
    std::optional<ImageGenerator> image;
    int endsReported = 0;
    EventSubscription ends;

    void Open(const std::vector<std::string>& steps, const std::string& name = "uneven.oni") {
        RecordMockSteps(PathOf(name), steps);
        context = OpenRecording(PathOf(name));
        player = Player::Find(context);
        depth = DepthGenerator::Find(context);
        image = ImageGenerator::Find(context);
        ends = player->SubscribeEndOfFileReached([this] { ++endsReported; });
        player->SetRepeat(false);
        player->SetPlaybackSpeed(Player::AsFastAsPossible);
    }

    /// Updates once and checks the frame each node then shows: its id, its
    /// pixels (all equal to the id) and the player's position.
    void ExpectNextUpdateDelivers(std::uint32_t depthFrame, std::uint32_t imageFrame, const std::string& after) {
        SCOPED_TRACE("after " + after + ": depth " + std::to_string(depthFrame) + ", image " +
                     std::to_string(imageFrame));
        context->WaitAndUpdateAll();
        const DepthFrame depthView = depth->Frame();
        const ImageFrame imageView = image->Frame();
        EXPECT_EQ(depthView.FrameId(), depthFrame);
        EXPECT_EQ(imageView.FrameId(), imageFrame);
        EXPECT_EQ(player->CurrentFrame(*depth), depthFrame);
        EXPECT_EQ(player->CurrentFrame(*image), imageFrame);
        if (depthFrame > 0) {
            EXPECT_EQ(depthView.at(7, 5), depthFrame);
        }
        if (imageFrame > 0) {
            EXPECT_EQ(imageView.Rgb().at(7, 5).Red, imageFrame);
        }
    }

    void ExpectEndOfFile(int reportsBefore) { ExpectEndOfFileUpdate(*context, *player, endsReported, reportsBefore); }
};

TEST_F(UnevenRecordingTest, PlaybackGoesOnToTheLastFrameOfTheLongestNode) {
    Open({"di", "di", "di", "d", "d", "d"});
    EXPECT_EQ(player->NumberOfFrames(*depth), 6u);
    EXPECT_EQ(player->NumberOfFrames(*image), 3u);
    for (std::uint32_t frame = 1; frame <= 6; ++frame) {
        // The image node keeps its last frame while the depth node goes on.
        ExpectNextUpdateDelivers(frame, std::min<std::uint32_t>(frame, 3), "stepping");
        EXPECT_FALSE(player->IsEndOfFile());
    }
    EXPECT_EQ(endsReported, 0);
    ExpectEndOfFile(0);
    // The player is still open: seeks work, also into the depth node's tail.
    player->SeekToFrame(*depth, 5);
    ExpectNextUpdateDelivers(5, 3, "seeking into the tail");
    ExpectNextUpdateDelivers(6, 3, "stepping in the tail");
    ExpectEndOfFile(1);
    player->SeekToFrame(*image, 2);
    ExpectNextUpdateDelivers(2, 2, "seeking the image node");

    // With repeat on, playback starts again after the longest node's end.
    player->SetRepeat(true);
    player->SeekToFrame(*depth, 6);
    ExpectNextUpdateDelivers(6, 3, "the last frame");
    ExpectNextUpdateDelivers(1, 1, "starting again");
    EXPECT_EQ(endsReported, 3);
}

TEST_F(UnevenRecordingTest, APlayingNodeIsWaitedForWhenTheOtherHasEnded) {
    // The image node goes on after the depth node's end.
    Open({"di", "di", "i", "i"});
    EXPECT_EQ(player->NumberOfFrames(*depth), 2u);
    EXPECT_EQ(player->NumberOfFrames(*image), 4u);
    ExpectNextUpdateDelivers(1, 1, "the start");
    ExpectNextUpdateDelivers(2, 2, "stepping");
    ExpectNextUpdateDelivers(2, 3, "the depth node ended");
    ExpectNextUpdateDelivers(2, 4, "the depth node ended");
    ExpectEndOfFile(0);
    // Waiting for the node that has ended finds the end too.
    player->SeekToFrame(*image, 3);
    ExpectNextUpdateDelivers(2, 3, "seeking");
    EXPECT_EQ(depth->Wait(), static_cast<Status>(XN_STATUS_EOF));
    EXPECT_EQ(endsReported, 2);
    player->SeekToFrame(*image, 1);
    ExpectNextUpdateDelivers(1, 1, "seeking to the start");
}

TEST_F(UnevenRecordingTest, ASeekBeforeANodesFirstFrameDeliversThatFrameToo) {
    // The depth node starts at the first step, the image node at the third
    // (which holds no depth frame: the frames sought are next to each other
    // in the file).
    Open({"d", "d", "i", "di", "di"});
    EXPECT_EQ(player->NumberOfFrames(*depth), 4u);
    EXPECT_EQ(player->NumberOfFrames(*image), 3u);
    struct Seek {
        const char* what;
        std::function<void()> seek;
    };
    const std::vector<Seek> seeks = {
        {"depth to frame 2", [&] { player->SeekToFrame(*depth, 2); }},
        {"depth to frame 2, from the end", [&] { player->SeekToFrame(*depth, -2, SeekOrigin::End); }},
        {"the time of the second step", [&] { player->SeekToTimestamp(33333); }},
        {"just after that", [&] { player->SeekToTimestamp(33333 + 10); }},
    };
    for (const Seek& seek : seeks) {
        seek.seek();
        // Both positioned before the update: the image node at its first frame.
        EXPECT_EQ(player->CurrentFrame(*depth), 2u) << seek.what;
        EXPECT_EQ(player->CurrentFrame(*image), 1u) << seek.what;
        ExpectNextUpdateDelivers(2, 1, seek.what);
        ExpectNextUpdateDelivers(3, 2, std::string(seek.what) + " and one step");
    }
}

TEST_F(UnevenRecordingTest, SeeksWhereTheFilesOrderAndTheTimestampsDisagree) {
    struct Case {
        const char* what;
        std::vector<std::string> steps;
        std::function<void()> seek;
        std::uint32_t depthFrame;
        std::uint32_t imageFrame;
    };
    const std::vector<Case> cases = {
        // The image node starts after the depth node's third frame: a seek to
        // the second cannot also give it its first.
        {"depth to 2, the image node starting after depth 3", {"d", "d", "d", "i", "di"},
         [&] { player->SeekToFrame(*depth, 2); }, 2, 0},
        // Image frame 2 is written before depth frame 2 but carries a later
        // time: the player holds both once it has read depth frame 2.
        {"depth to 2, image 2 written before it", {"di", "i+", "d", "di"}, [&] { player->SeekToFrame(*depth, 2); }, 2,
         2},
        {"the time of depth 2, image 2 written before it", {"di", "i+", "d", "di"},
         [&] { player->SeekToTimestamp(66666); }, 2, 2},
    };
    int made = 0;
    for (const Case& c : cases) {
        Open(c.steps, "uneven" + std::to_string(++made) + ".oni");
        c.seek();
        ExpectNextUpdateDelivers(c.depthFrame, c.imageFrame, c.what);
        ExpectNextUpdateDelivers(c.depthFrame + 1, c.imageFrame + 1, std::string(c.what) + " and one step");
    }
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing
