/*
 * Tests the library's player wrapper against a gmock fake of the OpenNI C functions, plus two of
 * its recording helpers. The fixture scripts, in strict order, every call the wrapper makes when
 * it first meets a player in a recording of two nodes. The tests then check several things: that
 * this reading is not repeated for later lookups or copies; that queries and settings reach the
 * fake and its failure statuses come back as errors; that bad arguments and a disposed context are
 * refused before the fake is called; and how the end of the file is handled with repeat off and
 * on. The last two tests use the frame-reachability helper with small hand-written files and a
 * descriptor wrapper with real files.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FakeFixture.hpp"
#include "Orvo/OpenNI/Recording.hpp"
#include "recording/Files.hpp"
#include "recording/PlayerState.hpp"

namespace Orvo::OpenNI::Testing {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::StrEq;

// The fake reports this as the player's source, so FileName() must return it unchanged.
constexpr const char* kFile = "/recordings/session.oni";

/// A context playing a recording of a depth node (5 frames) and an image
/// node (4 frames), and its player found in it.
class PlayerTest : public FakeTest {
protected:
    // One recorded node: its instance name, its type, the handle the context gives for that name,
    // and its frame count.
    struct Played {
        const char* name;
        XnProductionNodeType type;
        XnNodeHandle handle;
        XnUInt32 frames;
    };

    // The context and player handles get distinct fake numbers, so an argument mix-up fails a
    // matcher.
    XnContext* const contextHandle = FakeHandle<XnContext>(1);
    XnNodeHandle const playerHandle = FakeHandle<XnInternalNodeData>(2);
    // The order matters: the node list is walked in this order and tests use index 0 as the depth
    // node.
    const std::vector<Played> played = {
        {"Depth1", XN_NODE_TYPE_DEPTH, FakeHandle<XnInternalNodeData>(3), 5},
        {"Image1", XN_NODE_TYPE_IMAGE, FakeHandle<XnInternalNodeData>(4), 4},
    };
    // The fake hands out pointers into this vector, so it must outlive the expectations; it has
    // one slot per entry of played.
    std::vector<XnProductionNodeDescription> descriptions = std::vector<XnProductionNodeDescription>(2);
    std::shared_ptr<Context> context = MakeContext(contextHandle);

    // List positions are fake handles from 100 up; position played.size() is the end of the list.
    static XnNodeInfoListIterator At(std::size_t position) { return {FakeHandle<XnNodeInfoListNode>(100 + position)}; }
    /// Matches the list iterator at `position` (a C struct without ==).
    static auto IsAt(std::size_t position) {
        // Compares only pCurrent, because XnNodeInfoListIterator has no ==.
        return ::testing::Field(&XnNodeInfoListIterator::pCurrent, At(position).pCurrent);
    }

    /// What the library asks once, when it first meets the player.
    void ExpectFirstMeeting() {
        ::testing::InSequence order;
        // The fake copies kFile into the caller's buffer, at most size bytes.
        EXPECT_CALL(fake, xnGetPlayerSource(playerHandle, _, _, _))
            .WillOnce([](XnNodeHandle, XnRecordMedium* medium, XnChar* source, XnUInt32 size) {
                *medium = XN_RECORD_MEDIUM_FILE;
                std::strncpy(source, kFile, size);
                return XN_STATUS_OK;
            });
        XnNodeInfoList* const list = FakeHandle<XnNodeInfoList>(50);
        EXPECT_CALL(fake, xnEnumeratePlayerNodes(playerHandle, _))
            .WillOnce(DoAll(SetArgPointee<1>(list), Return(XN_STATUS_OK)));
        EXPECT_CALL(fake, xnNodeInfoListGetFirst(list)).WillOnce(Return(At(0)));
        // For each node the wrapper is expected to take the current info, its name and
        // description, a referenced handle by name (released at once), and its frame count, then
        // step on.
        for (std::size_t i = 0; i < played.size(); ++i) {
            const Played& node = played[i];
            XnNodeInfo* const info = FakeHandle<XnNodeInfo>(200 + i);
            descriptions[i].Type = node.type;
            EXPECT_CALL(fake, xnNodeInfoListIteratorIsValid(IsAt(i))).WillOnce(Return(TRUE));
            EXPECT_CALL(fake, xnNodeInfoListGetCurrent(IsAt(i))).WillOnce(Return(info));
            EXPECT_CALL(fake, xnNodeInfoGetInstanceName(info)).WillOnce(Return(node.name));
            EXPECT_CALL(fake, xnNodeInfoGetDescription(info)).WillOnce(Return(&descriptions[i]));
            EXPECT_CALL(fake, xnGetRefNodeHandleByName(contextHandle, StrEq(node.name), _))
                .WillOnce(DoAll(SetArgPointee<2>(node.handle), Return(XN_STATUS_OK)));
            // Under InSequence, the reference must be released before the frame count is asked.
            EXPECT_CALL(fake, xnProductionNodeRelease(node.handle));
            EXPECT_CALL(fake, xnGetPlayerNumFrames(playerHandle, StrEq(node.name), _))
                .WillOnce(DoAll(SetArgPointee<2>(node.frames), Return(XN_STATUS_OK)));
            EXPECT_CALL(fake, xnNodeInfoListGetNext(IsAt(i))).WillOnce(Return(At(i + 1)));
        }
        // The position after the last node is invalid, which ends the walk before the list is
        // freed.
        EXPECT_CALL(fake, xnNodeInfoListIteratorIsValid(IsAt(played.size()))).WillOnce(Return(FALSE));
        EXPECT_CALL(fake, xnNodeInfoListFree(list));
        // Meeting the player also turns repeat on, which is why Repeat() starts true.
        EXPECT_CALL(fake, xnSetPlayerRepeat(playerHandle, TRUE)).WillOnce(Return(XN_STATUS_OK));
    }

    void ExpectFind(XnProductionNodeType type, XnNodeHandle handle) {
        // RetiresOnSaturation lets each ExpectFind satisfy exactly one lookup. Without it, a used
        // expectation would still match a later lookup and report an excess call.
        EXPECT_CALL(fake, xnFindExistingNodeByType(contextHandle, type, _))
            .WillOnce(DoAll(SetArgPointee<2>(handle), Return(XN_STATUS_OK)))
            .RetiresOnSaturation();
    }

    // Expects only the player lookup, not the first meeting, so the wrapper must reuse what it
    // read earlier.
    Player Find() {
        ExpectFind(XN_NODE_TYPE_PLAYER, playerHandle);
        return Player::Find(context);
    }

    Player FindFirst() {
        ExpectFirstMeeting();
        return Find();
    }

    /// The frames the framework tells, and whether each node has new data.
    void ExpectPlayedState(XnUInt32 depthFrame, XnUInt32 imageFrame, bool newData = false) {
        const XnUInt32 frames[] = {depthFrame, imageFrame};
        for (std::size_t i = 0; i < played.size(); ++i) {
            EXPECT_CALL(fake, xnTellPlayerFrame(playerHandle, StrEq(played[i].name), _))
                .WillRepeatedly(DoAll(SetArgPointee<2>(frames[i]), Return(XN_STATUS_OK)));
            EXPECT_CALL(fake, xnIsNewDataAvailable(played[i].handle, _)).WillRepeatedly(Return(newData ? TRUE : FALSE));
        }
    }
};

// Every first-meeting call is WillOnce, so a second Find and a copy must serve names, types, frame
// counts and repeat from what was read once.
TEST_F(PlayerTest, FirstMeetingReadsTheNodesOnceForEveryObject) {
    Player player = FindFirst();
    Player again = Find();
    Player copy = player;
    EXPECT_EQ(player.FileName(), kFile);
    const std::vector<PlayedNode> nodes = again.Nodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].Name, "Depth1");
    EXPECT_EQ(nodes[0].Type, NodeType::Depth);
    EXPECT_EQ(nodes[1].Name, "Image1");
    EXPECT_EQ(nodes[1].Type, NodeType::Image);
    // 5 and 4 are the frame counts given in played.
    EXPECT_EQ(copy.NumberOfFrames("Depth1"), 5u);
    EXPECT_EQ(copy.NumberOfFrames("Image1"), 4u);
    EXPECT_TRUE(player.Repeat());
}

TEST_F(PlayerTest, QueriesAndSettingsReachTheFramework) {
    Player player = FindFirst();
    // The expected messages show the status as eight hex digits followed by this description. For
    // example, 0x10004 becomes "00010004: described".
    DescribeStatuses("described");
    struct Case {
        const char* what;
        std::function<void()> expect;
        std::function<void()> act;
    };
    const std::vector<Case> cases = {
        {"current frame",
         [&] {
             EXPECT_CALL(fake, xnTellPlayerFrame(playerHandle, StrEq("Image1"), _))
                 .WillOnce(DoAll(SetArgPointee<2>(3), Return(XN_STATUS_OK)));
         },
         [&] { EXPECT_EQ(player.CurrentFrame("Image1"), 3u); }},
        {"current frame refused",
         [&] { EXPECT_CALL(fake, xnTellPlayerFrame(playerHandle, StrEq("Depth1"), _)).WillOnce(Return(0x10004)); },
         [&] { EXPECT_EQ(GeneralErrorOf([&] { (void)player.CurrentFrame("Depth1"); }), "00010004: described"); }},
        {"current timestamp",
         [&] {
             // The value needs more than 32 bits, so a narrowed timestamp would fail.
             EXPECT_CALL(fake, xnTellPlayerTimestamp(playerHandle, _))
                 .WillOnce(DoAll(SetArgPointee<1>(0x123456789ULL), Return(XN_STATUS_OK)));
         },
         [&] { EXPECT_EQ(player.CurrentTimestamp(), 0x123456789ULL); }},
        {"speed", [&] { EXPECT_CALL(fake, xnGetPlaybackSpeed(playerHandle)).WillOnce(Return(2.5)); },
         [&] { EXPECT_EQ(player.PlaybackSpeed(), 2.5); }},
        {"speed before the first frame: nothing to pace again",
         [&] {
             EXPECT_CALL(fake, xnSetPlaybackSpeed(playerHandle, 1.5)).WillOnce(Return(XN_STATUS_OK));
             // With both nodes at frame 0, the speed change must not seek or re-pace anything
             // beyond asking for the frames.
             ExpectPlayedState(0, 0);
         },
         [&] { player.SetPlaybackSpeed(1.5); }},
        {"speed refused", [&] { EXPECT_CALL(fake, xnSetPlaybackSpeed(playerHandle, 3.0)).WillOnce(Return(0x10015)); },
         [&] { EXPECT_EQ(GeneralErrorOf([&] { player.SetPlaybackSpeed(3.0); }), "00010015: described"); }},
        {"repeat off",
         [&] { EXPECT_CALL(fake, xnSetPlayerRepeat(playerHandle, FALSE)).WillOnce(Return(XN_STATUS_OK)); },
         [&] {
             // The following case relies on this one having left repeat off.
             player.SetRepeat(false);
             EXPECT_FALSE(player.Repeat());
         }},
        {"repeat refused, kept as it was",
         [&] { EXPECT_CALL(fake, xnSetPlayerRepeat(playerHandle, TRUE)).WillOnce(Return(0x10001)); },
         [&] {
             EXPECT_EQ(GeneralErrorOf([&] { player.SetRepeat(true); }), "00010001: described");
             // The refused change leaves the cached value false, not the value requested.
             EXPECT_FALSE(player.Repeat());
         }},
        {"end of file as the framework sees it",
         [&] { EXPECT_CALL(fake, xnIsPlayerAtEOF(playerHandle)).WillOnce(Return(2)); },
         [&] { EXPECT_TRUE(player.IsEndOfFile()); }},
    };
    // Cases run in order, and each sets its expectation just before acting, because some depend on
    // the state the case before left.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.expect();
        c.act();
    }
}

TEST_F(PlayerTest, ArgumentsAreRefusedBeforeTheFramework) {
    Player player = FindFirst();
    XnContext* const otherHandle = FakeHandle<XnContext>(9);
    EXPECT_CALL(fake, xnInit(_)).WillOnce(DoAll(SetArgPointee<0>(otherHandle), Return(XN_STATUS_OK)));
    // The second context gets its own handle and is expected to shut down.
    ExpectShutdown(otherHandle);
    auto other = std::make_shared<Context>();
    EXPECT_CALL(fake, xnFindExistingNodeByType(otherHandle, XN_NODE_TYPE_DEPTH, _))
        .WillOnce(DoAll(SetArgPointee<2>(played[0].handle), Return(XN_STATUS_OK)));
    // The foreign generator wraps the same node handle as Depth1, so refusing it shows the check
    // compares contexts, not handles.
    DepthGenerator foreign = DepthGenerator::Find(other);

    // None of these actions has an expectation on the fake, so any framework call would fail the
    // test as well as the missing throw. The "depth1" case shows names are matched
    // case-sensitively.
    const std::vector<std::pair<std::string, std::function<void()>>> refused = {
        {"negative speed", [&] { player.SetPlaybackSpeed(-0.001); }},
        {"not-a-number speed", [&] { player.SetPlaybackSpeed(std::numeric_limits<double>::quiet_NaN()); }},
        {"infinite speed", [&] { player.SetPlaybackSpeed(std::numeric_limits<double>::infinity()); }},
        {"frames of an unknown node", [&] { (void)player.NumberOfFrames("Depth2"); }},
        {"current frame of an unknown node", [&] { (void)player.CurrentFrame(""); }},
        {"seek of an unknown node", [&] { player.SeekToFrame("depth1", 1); }},
        {"a node of another context", [&] { (void)player.CurrentFrame(foreign); }},
        {"seeking a node of another context", [&] { player.SeekToFrame(foreign, 1); }},
    };
    for (const auto& [what, action] : refused) {
        EXPECT_THROW(action(), std::invalid_argument) << what;
    }
    // A null context is refused with an invalid_argument exception.
    EXPECT_THROW((void)Player::Find(nullptr), std::invalid_argument);
}

TEST_F(PlayerTest, WithRepeatOffTheUpdateAfterTheLastFrameIsAnsweredWithoutTheFramework) {
    Player player = FindFirst();
    EXPECT_CALL(fake, xnSetPlayerRepeat(playerHandle, FALSE)).WillOnce(Return(XN_STATUS_OK));
    player.SetRepeat(false);
    int ends = 0;
    EventSubscription subscription = player.SubscribeEndOfFileReached([&] { ++ends; });
    DescribeStatuses("End of file reached");

    // Frames left, or delivered and not yet shown: the framework updates.
    ExpectPlayedState(3, 3);
    EXPECT_CALL(fake, xnWaitAndUpdateAll(contextHandle)).WillOnce(Return(XN_STATUS_OK));
    context->WaitAndUpdateAll();
    // Both nodes are at their last frame but have new data not yet shown, so it is not yet the
    // end.
    ExpectPlayedState(5, 4, true);
    EXPECT_CALL(fake, xnWaitAndUpdateAll(contextHandle)).WillOnce(Return(XN_STATUS_OK));
    context->WaitAndUpdateAll();
    EXPECT_EQ(ends, 0);

    // Every node has shown its last frame: the framework would read its end
    // marker and never seek again.
    ExpectPlayedState(5, 4);
    EXPECT_CALL(fake, xnIsPlayerAtEOF(playerHandle)).WillRepeatedly(Return(FALSE));
    EXPECT_EQ(GeneralErrorOf([&] { context->WaitAndUpdateAll(); }), "00010020: End of file reached");
    // The end-of-file event fires once, and IsEndOfFile() now answers true.
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(player.IsEndOfFile());
    // Reported once; later updates fail alike without asking the framework.
    EXPECT_CALL(fake, xnTellPlayerFrame(_, _, _)).Times(0);
    EXPECT_CALL(fake, xnIsNewDataAvailable(_, _)).Times(0);
    EXPECT_CALL(fake, xnWaitAndUpdateAll(_)).Times(0);
    EXPECT_CALL(fake, xnWaitOneUpdateAll(_, _)).Times(0);
    EXPECT_EQ(GeneralErrorOf([&] { context->WaitAndUpdateAll(); }), "00010020: End of file reached");
    EXPECT_EQ(ends, 1);

    // Waiting for one node: the same.
    ExpectFind(XN_NODE_TYPE_DEPTH, played[0].handle);
    DepthGenerator depth = DepthGenerator::Find(context);
    // A single node's Wait answers with the EOF status rather than throwing, and raises no second
    // event.
    EXPECT_EQ(depth.Wait(), static_cast<Status>(XN_STATUS_EOF));
    EXPECT_EQ(ends, 1);
}

TEST_F(PlayerTest, WithRepeatOnTheEndIsReportedAndTheFrameworkStartsAgain) {
    Player player = FindFirst();
    std::vector<int> heard;
    player.add_EndOfFileReached([&] { heard.push_back(1); });
    const EventToken second = player.add_EndOfFileReached([&] { heard.push_back(2); });
    // Each update sees both nodes at their last frame, so each reports the end.
    ExpectPlayedState(5, 4);
    EXPECT_CALL(fake, xnWaitAndUpdateAll(contextHandle)).Times(2).WillRepeatedly(Return(XN_STATUS_OK));
    context->WaitAndUpdateAll();
    // After the first update both handlers have run; removing the second leaves only the first for
    // the next update, which gives {1, 2, 1}.
    player.remove_EndOfFileReached(second);
    context->WaitAndUpdateAll();
    EXPECT_EQ(heard, (std::vector<int>{1, 2, 1}));
    // With repeat on, IsEndOfFile() is answered without asking the framework.
    EXPECT_CALL(fake, xnIsPlayerAtEOF(playerHandle)).Times(0);
    EXPECT_FALSE(player.IsEndOfFile());
}

TEST_F(PlayerTest, ADisposedContextRefusesEveryPlayerOperation) {
    Player player = FindFirst();
    int ends = 0;
    player.add_EndOfFileReached([&] { ++ends; });
    // The handler added before disposing must not run afterwards.
    context->Dispose();
    const std::vector<std::function<void()>> operations = {
        [&] { (void)player.FileName(); },
        [&] { (void)player.Nodes(); },
        [&] { (void)player.NumberOfFrames("Depth1"); },
        [&] { (void)player.CurrentFrame("Depth1"); },
        [&] { (void)player.CurrentTimestamp(); },
        [&] { player.SeekToFrame("Depth1", 1); },
        [&] { player.SeekToTimestamp(0); },
        [&] { (void)player.PlaybackSpeed(); },
        [&] { player.SetPlaybackSpeed(1); },
        [&] { (void)player.Repeat(); },
        [&] { player.SetRepeat(false); },
        [&] { (void)player.IsEndOfFile(); },
        [&] { (void)Player::Find(context); },
    };
    for (const auto& operation : operations) {
        // Every operation, including a new Find, fails with the same message.
        EXPECT_EQ(GeneralErrorOf(operation), "Context has been disposed");
    }
    // Subscribers stay, as with the user events; nothing raises them any more.
    EXPECT_EQ(ends, 0);
}

/// The frames a seek asks for against those the player can hold at once,
/// which read the file in order. A file is written as its records' nodes in
/// order: 'd' a depth frame (node 0), 'i' an image frame (node 1).
TEST(ReachableTargetsTest, EveryNodeHoldsItsLastFrameBeforeWhereTheReadingStops) {
    // Builds an index where records[k] is the k-th record and positions[n] lists the record
    // numbers of node n's frames. For example, "did" gives positions {0, 2} and {1}, with frame
    // numbers counting from 1.
    const auto indexOf = [](std::string_view file) {
        detail::FrameIndex frames;
        frames.positions.resize(2);
        for (const char node : file) {
            // Any character other than 'd' counts as an image frame.
            const std::uint32_t i = node == 'd' ? 0 : 1;
            frames.positions[i].push_back(frames.records.size());
            frames.records.push_back({i, static_cast<std::uint32_t>(frames.positions[i].size()), 0, 0});
        }
        return frames;
    };
    struct Case {
        const char* what;
        const char* file;
        std::vector<std::uint32_t> targets;
        std::vector<bool> exact;
        std::vector<std::uint32_t> reached;
    };
    // Worked case "diiddi" with targets {2, 1}: depth frame 2 is record 3 and depth frame 3 at
    // record 4 is where reading stops. The image's last frame before that is frame 2, so image
    // reaches 2 even though 1 was asked. Marking the image exact too gives the same result.
    const std::vector<Case> cases = {
        {"frames in step", "dididi", {2, 2}, {true, false}, {2, 2}},
        {"the other node's frame just after", "didiid", {2, 2}, {true, false}, {2, 2}},
        {"the other node starting after the next frame sought", "dddidi", {2, 1}, {true, false}, {2, 0}},
        {"the other node starting before it", "ddidid", {2, 1}, {true, false}, {2, 1}},
        {"a later image frame written before the depth frame", "diiddi", {2, 1}, {true, false}, {2, 2}},
        {"exact targets that cannot be held together", "diiddi", {2, 1}, {true, true}, {2, 2}},
        {"the last frame of the node sought", "didid", {3, 2}, {true, false}, {3, 2}},
        {"no exact node", "dididi", {1, 3}, {false, false}, {3, 3}},
        {"a node without frames", "ddd", {2, 0}, {true, false}, {2, 0}},
        {"nothing sought", "didi", {0, 0}, {false, false}, {0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::ReachableTargets(indexOf(c.file), c.targets, c.exact), c.reached) << c.what;
    }
}

/// The descriptor the recording's files are held by: closed once, by
/// whichever object holds it last; Release hands it on unclosed.
TEST(FileDescriptorTest, ClosesOnceWhereverItWasMovedAndNotOnceReleased) {
    // fcntl with F_GETFD fails with -1 on a descriptor that is not open.
    const auto isOpen = [](int descriptor) { return ::fcntl(descriptor, F_GETFD) != -1; };
    int number = -1;
    {
        detail::FileDescriptor first = detail::OpenForReading("/dev/null");
        number = first.Get();
        ASSERT_GE(number, 0);
        // The moves must carry the same number through, so that only the final holder closes it.
        detail::FileDescriptor second(std::move(first));
        EXPECT_EQ(second.Get(), number);
        detail::FileDescriptor third;
        third = std::move(second);
        EXPECT_TRUE(isOpen(number));
        EXPECT_EQ(third.Close(), 0);
        EXPECT_FALSE(isOpen(number));
        // The second Close returns 0 rather than closing a number the system may have reused.
        EXPECT_EQ(third.Close(), 0) << "a second Close has nothing to close";
    }
    detail::FileDescriptor kept = detail::OpenForReading("/dev/null");
    // After Release, destroying the holder must leave the descriptor open, so the test closes it
    // itself.
    const int released = kept.Release();
    { const detail::FileDescriptor gone = std::move(kept); }
    EXPECT_TRUE(isOpen(released));
    EXPECT_EQ(::close(released), 0);
    // errno is cleared first, so ENOENT can only come from the failed open, which returns -1.
    errno = 0;
    EXPECT_EQ(detail::OpenForReading("/no/such/folder/file.oni").Get(), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing
