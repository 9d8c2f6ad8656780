// Damaged and hostile .oni files, made from a small real recording: refused
// with an error that names the file and what is wrong, never a crash or a
// hang of the framework's player.
#include <XnCodecIDs.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "ModuleRegistry.hpp"
#include "Orvo/OpenNI/Context.hpp"
#include "Orvo/OpenNI/Nodes.hpp"
#include "Orvo/OpenNI/Recording.hpp"
#include "TinyRecording.hpp"

namespace Orvo::OpenNI::Testing {
namespace {

constexpr XnUInt32 kFrames = kTinyFrames;

class DamagedRecordingRuntimeTest : public ::testing::Test {
protected:
    ModuleRegistry registry{{MockNodesModule(), RecorderModule(), CodecsModule()}};

    DamagedRecordingRuntimeTest() {
        const std::filesystem::path path = registry.Folder() / "tiny.oni";
        RecordTiny(path);
        std::ifstream file(path, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        records = Locate(whole);
    }

    [[nodiscard]] std::string PathOf(const std::string& name) const { return (registry.Folder() / name).string(); }

    /// The first record of `kind` (of `node`, when not 0).
    [[nodiscard]] const Located& First(std::uint32_t kind, std::uint32_t node = 0) const {
        for (const Located& record : records) {
            if (record.kind == kind && (node == 0 || record.node == node)) {
                return record;
            }
        }
        throw std::logic_error("no such record");
    }

    /// The offset of the node's NodeAdded field after its name: 0 type, 4
    /// codec, 8 frames, 12 and 20 timestamps, 28 seek table.
    [[nodiscard]] std::size_t AfterName(std::uint32_t node) const {
        const Located& added = First(13, node);
        return added.offset + 32 + Get32(whole, added.offset + 28);
    }

    /// How a recording is opened: OpenRecording, or a configuration file
    /// naming it in a Recording element.
    enum class Opened { Directly, ByConfiguration };

    /// Opens `bytes` as a recording, plays and seeks what it accepts; returns
    /// the error, or empty when it played.
    std::string Exercise(const std::string& name, const std::string& bytes, Opened opened = Opened::Directly) {
        const std::string path = registry.WriteFile(name, bytes).string();
        try {
            auto context =
                opened == Opened::Directly
                    ? OpenRecording(path)
                    : Context::Create(
                          registry.WriteConfig(name + ".xml", "<Recording file=\"" + path + "\"/>").string());
            Player player(context);
            player.SetRepeat(false);
            player.SetPlaybackSpeed(Player::AsFastAsPossible);
            // Past the end too: that update fails with the end-of-file status.
            const auto update = [&context] {
                try {
                    context->WaitAndUpdateAll();
                } catch (const std::runtime_error&) {
                }
            };
            for (XnUInt32 i = 0; i <= kFrames; ++i) {
                update();
            }
            for (const PlayedNode& node : player.Nodes()) {
                if (player.NumberOfFrames(node.Name) == 0) {
                    continue;
                }
                player.SeekToFrame(node.Name, 1);
                update();
                player.SeekToFrame(node.Name, 0, SeekOrigin::End);
                update();
            }
            return {};
        } catch (const std::runtime_error& error) {
            return error.what();
        }
    }

    std::string whole;
    std::vector<Located> records;
};

TEST_F(DamagedRecordingRuntimeTest, EachKindOfDamageIsRefusedNamingTheFileAndTheFault) {
    ASSERT_EQ(Exercise("intact.oni", whole), "");
    ASSERT_EQ(Exercise("intact.oni", whole, Opened::ByConfiguration), "");
    const Located& end = First(11);
    const Located& firstFrame = First(10);
    const Located& stateReady = First(9, 1);
    const std::size_t depth = AfterName(1);
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        std::string why;
    };
    // The depth node's name grown to `size` bytes with its NUL, the record's size grown to hold it.
    const auto depthNameOf = [this](std::uint32_t size) {
        return [this, size](std::string& b) {
            const std::size_t added = First(13, 1).offset;
            const std::uint32_t more = size - Get32(b, added + 28);
            b.insert(added + 32, std::string(more, 'n'));
            Put32(b, added + 28, size);
            Put32(b, added + 12, Get32(b, added + 12) + more);
        };
    };
    const std::vector<Case> cases = {
        {"empty", [](std::string& b) { b.clear(); }, "the file is empty"},
        {"header-only", [](std::string& b) { b.resize(24); },
         "the file ends after record 0 without the recording's closing tables (the recorder did not finish it): "
         "`orvo-openni repair` recovers its complete frames"},
        {"short", [](std::string& b) { b.resize(10); },
         "the file is 10 bytes long, too short for a recording's header"},
        {"magic", [](std::string& b) { b[0] = 'X'; }, "it is not a recording (its header does not start with NI10)"},
        {"version", [](std::string& b) { b[4] = 2; },
         "its format version 2.0.1 is not the one this library reads (1.0.1)"},
        {"name-unterminated", [&](std::string& b) { b[depth - 1] = 'x'; },
         "record 1 at byte 24: node name is not terminated"},
        {"name-overlong", depthNameOf(101), "record 1 at byte 24: node name is 101 bytes long, more than 80"},
        // One byte more than the longest name the framework makes (80 with its NUL).
        {"name-one-too-long", depthNameOf(81), "record 1 at byte 24: node name is 81 bytes long, more than 80"},
        {"name-not-text", [&](std::string& b) { b[depth - 3] = '\xff'; },
         "record 1 at byte 24: node name holds a byte that is not plain text"},
        {"node-type", [&](std::string& b) { Put32(b, depth, 99); },
         "record 1 at byte 24: node 'Depth1' has the unknown node type 99"},
        {"codec-unknown", [&](std::string& b) { Put32(b, depth + 4, XN_CODEC_ID('A', 'B', 'C', 'D')); },
         "record 1 at byte 24: node 'Depth1' has the codec 'ABCD', unknown for a depth node"},
        {"codec-unfit", [&](std::string& b) { Put32(b, depth + 4, XN_CODEC_JPEG); },
         "record 1 at byte 24: node 'Depth1' has the codec 'JPEG', unknown for a depth node"},
        {"codec-0", [&](std::string& b) { Put32(b, depth + 4, 0); }, "record 1 at byte 24: node 'Depth1' has no codec"},
        {"seek-table-0", [&](std::string& b) { Put32(b, depth + 28, 0); },
         "node 'Depth1' has its seek table at byte 0, where no seek table of it starts"},
        {"seek-table-past-end",
         [&](std::string& b) { Put32(b, depth + 28, static_cast<std::uint32_t>(b.size() + 64)); },
         "node 'Depth1' has its seek table at byte " + std::to_string(whole.size() + 64) +
             ", where no seek table of it starts"},
        {"seek-table-overlapping",
         [&](std::string& b) { Put32(b, depth + 28, static_cast<std::uint32_t>(First(14, 2).offset)); },
         "node 'Depth1' has its seek table at byte " + std::to_string(First(14, 2).offset) +
             ", where no seek table of it starts"},
        {"first-timestamp", [&](std::string& b) { Put32(b, depth + 12, Get32(b, depth + 12) + 1); },
         "node 'Depth1' announces timestamps other than those of its frames"},
        {"last-timestamp", [&](std::string& b) { Put32(b, depth + 20, Get32(b, depth + 20) - 1); },
         "node 'Depth1' announces timestamps other than those of its frames"},
        {"frames-0", [&](std::string& b) { Put32(b, depth + 8, 0); },
         "node 'Depth1' announces 0 frames but 3 are recorded"},
        {"frames-more", [&](std::string& b) { Put32(b, depth + 8, 7); },
         "node 'Depth1' announces 7 frames but 3 are recorded"},
        {"record-size-0", [&](std::string& b) { Put32(b, stateReady.offset + 12, 0); },
         "record " + std::to_string(&stateReady - records.data() + 1) + " at byte " +
             std::to_string(stateReady.offset) + ": its size 0 is smaller than a record's header"},
        {"record-kind", [&](std::string& b) { Put32(b, stateReady.offset + 4, 99); },
         "record " + std::to_string(&stateReady - records.data() + 1) + " at byte " +
             std::to_string(stateReady.offset) + ": unknown record kind 99"},
        {"record-node", [&](std::string& b) { Put32(b, stateReady.offset + 8, 7); },
         "record " + std::to_string(&stateReady - records.data() + 1) + " at byte " +
             std::to_string(stateReady.offset) + ": it is about node 7, which no earlier record adds"},
        {"payload-past-end", [&](std::string& b) { Put32(b, firstFrame.offset + 16, 0x7FFFFFFF); },
         "the file ends inside record " + std::to_string(&firstFrame - records.data() + 1) + " at byte " +
             std::to_string(firstFrame.offset) + " (cut short?): `orvo-openni repair` recovers its complete frames"},
        {"cut-at-record", [&](std::string& b) { b.resize(end.offset); },
         "the file ends after record " + std::to_string(&end - records.data()) +
             " without the recording's closing tables (the recorder did not finish it): `orvo-openni repair` "
             "recovers its complete frames"},
        {"cut-mid-record", [&](std::string& b) { b.resize(firstFrame.offset + 30); },
         "the file ends inside record " + std::to_string(&firstFrame - records.data() + 1) + " at byte " +
             std::to_string(firstFrame.offset) + " (cut short?): `orvo-openni repair` recovers its complete frames"},
        {"node-count", [](std::string& b) { Put32(b, 20, 0x7FFFFFFF); },
         "its header counts 2147483647 nodes, but it adds 2"},
        {"junk-after-end", [](std::string& b) { b += "trailing"; },
         "the file ends inside record " + std::to_string(records.size() + 1) + " at byte " +
             std::to_string(whole.size()) + " (cut short?): `orvo-openni repair` recovers its complete frames"},
    };
    for (const Case& damaged : cases) {
        std::string bytes = whole;
        damaged.damage(bytes);
        const std::string name = std::string(damaged.name) + ".oni";
        EXPECT_EQ(Exercise(name, bytes), "cannot play '" + PathOf(name) + "': " + damaged.why) << damaged.name;
        // Named in a configuration file, it is refused before the framework's
        // loader opens it, with the same words.
        EXPECT_EQ(Exercise(name, bytes, Opened::ByConfiguration), "cannot play '" + PathOf(name) + "': " + damaged.why)
            << damaged.name << " in a configuration";
    }
}

// The framework's names are at most 79 characters (80 bytes with the NUL):
// a node named so is played, not refused as too long.
TEST_F(DamagedRecordingRuntimeTest, NodeNameOfTheLongestLengthIsPlayed) {
    const std::string longest(XN_MAX_NAME_LENGTH - 1, 'D');
    const std::filesystem::path path = registry.Folder() / "longest-name.oni";
    RecordTiny(path, longest);
    std::ifstream file(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_EQ(Get32(bytes, 24 + 28), std::uint32_t{XN_MAX_NAME_LENGTH}) << "the recorder wrote another name size";
    EXPECT_EQ(Exercise("longest-name-copy.oni", bytes), "");
    auto context = OpenRecording(path.string());
    const std::vector<PlayedNode> nodes = Player(context).Nodes();
    EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(), [&](const PlayedNode& node) { return node.Name == longest; }));
}

// A node removed from the recording has no frames after its removal: a frame
// record of it there (another node's frame given its id) is refused where it
// stands, before the framework's player would deliver it.
TEST_F(DamagedRecordingRuntimeTest, FrameOfANodeAfterItsRemovalIsRefused) {
    const std::filesystem::path path = registry.Folder() / "removed.oni";
    RecordTiny(path, "Depth1", kFrames - 1);
    std::ifstream file(path, std::ios::binary);
    const std::string removed{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_NO_THROW((void)OpenRecording(path.string())) << "the recording as the framework wrote it";
    const std::vector<Located> located = Locate(removed);
    std::size_t removal = 0;
    while (removal < located.size() && !(located[removal].kind == 7 && located[removal].node == 1)) {
        ++removal;
    }
    std::size_t lastImage = located.size();
    for (std::size_t i = removal; i < located.size() && located[i].kind != 11; ++i) {
        if (located[i].kind == 10 && located[i].node == 2) {
            lastImage = i;
        }
    }
    ASSERT_LT(lastImage, located.size()) << "no image frame between the depth node's removal and the end";
    // The image's last frame made the depth node's next one: its node, and
    // the earlier record of that node it refers to (the node's addition).
    std::string bytes = removed;
    const std::size_t frame = located[lastImage].offset;
    Put32(bytes, frame + 8, 1);
    Put32(bytes, frame + 20, 24);
    Put32(bytes, frame + 24, 0);
    EXPECT_EQ(Exercise("frame-after-removal.oni", bytes),
              "cannot play '" + PathOf("frame-after-removal.oni") + "': record " + std::to_string(lastImage + 1) +
                  " at byte " + std::to_string(frame) + ": a frame of node 'Depth1' outside its data");
}

// Every field of the header and of the records that describe the nodes, set
// to a few values in turn: each file is refused or played, and the process
// lives. Before the check, about one in fifty crashed the framework's player.
TEST_F(DamagedRecordingRuntimeTest, EverySingleFieldChangeIsRefusedOrPlayed) {
    int played = 0;
    int refused = 0;
    for (const FieldChange& change : SingleFieldChanges(whole)) {
        std::string bytes = whole;
        Put32(bytes, change.offset, change.value);
        const std::string error = Exercise("changed.oni", bytes);
        (error.empty() ? played : refused) += 1;
        EXPECT_TRUE(error.empty() || error.starts_with("cannot play '" + PathOf("changed.oni") + "': ") ||
                    error.starts_with("cannot seek in '" + PathOf("changed.oni") + "': "))
            << "byte " << change.offset << " = " << change.value << ": " << error;
    }
    EXPECT_GT(played, 0);
    EXPECT_GT(refused, 0);
}

// The framework's player opens the file again by name when it seeks: it is
// given the descriptor opened and checked at first, so a relative name after
// a change of folder, or the file replaced by a FIFO, changes nothing.
TEST_F(DamagedRecordingRuntimeTest, SeeksReadTheFileOpenedWhateverHappensToItsName) {
    const std::filesystem::path folder = std::filesystem::current_path();
    std::filesystem::current_path(registry.Folder());
    const std::string path = registry.WriteFile("moved.oni", whole).string();
    std::shared_ptr<Context> context;
    try {
        context = OpenRecording("moved.oni");
    } catch (...) {
        std::filesystem::current_path(folder);
        throw;
    }
    std::filesystem::current_path(folder);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

    Player player(context);
    EXPECT_EQ(player.FileName(), "moved.oni");
    player.SetRepeat(false);
    player.SetPlaybackSpeed(Player::AsFastAsPossible);
    DepthGenerator depth = DepthGenerator::Find(context);
    for (XnUInt32 frame = 1; frame <= kFrames; ++frame) {
        context->WaitAndUpdateAll();
    }
    player.SeekToFrame(depth, 2);
    context->WaitAndUpdateAll();
    EXPECT_EQ(player.CurrentFrame(depth), 2U);
    player.SeekToFrame(depth, 1);
    context->WaitAndUpdateAll();
    EXPECT_EQ(player.CurrentFrame(depth), 1U);
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing
