/*
 * Tests the Recorder against a strict fake of the framework, where any call not armed fails the
 * test: making a recorder for a file, adding and removing nodes with codecs, recording, and
 * refusals before, during and after. Each test makes its recorder through Make, which arms the
 * creation, the file destination and exactly one release, in that order, so a second release or a
 * call after disposal shows up as a failure. Depth and Image arm node finds one at a time. The
 * constructor arms node-type answers through pointers to two descriptions that a test may rewrite.
 * Files live in a folder named by process ID, which is removed when the fixture ends.
 */
#include <XnCodecIDs.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "FakeFixture.hpp"
#include "Orvo/OpenNI/Recording.hpp"

namespace Orvo::OpenNI::Testing {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::StrEq;

/// A folder of its own for the files the recorders open, which the library
/// opens and locks itself before the framework sees them.
class Folder {
public:
    // Named by process ID, so test processes running at the same time use different folders.
    Folder() : path(std::filesystem::temp_directory_path() / ("orvo-recorder-test-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(path);
    }
    // Removes the folder and everything in it; the error code keeps a failed removal from throwing
    // in a destructor.
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    // Not copyable, so only one object removes the folder.
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    // Joins a name to the folder and returns it as a string, the form that Recorder and the
    // expectations take.
    [[nodiscard]] std::string operator/(const char* name) const { return (path / name).string(); }

private:
    std::filesystem::path path;
};

/// A live context with a depth and an image node found in it.
class RecorderTest : public FakeTest {
protected:
    // Declared before file and kFile, whose initialisers read it, as members initialise in
    // declaration order.
    const Folder folder;
    const std::string file = folder / "session.oni";
    // Points into file's buffer, so it stays valid while the fixture lives and file is unchanged.
    const char* const kFile = file.c_str();
    XnContext* const contextHandle = FakeHandle<XnContext>(1);
    XnNodeHandle const recorderHandle = FakeHandle<XnInternalNodeData>(2);
    XnNodeHandle const depthHandle = FakeHandle<XnInternalNodeData>(3);
    XnNodeHandle const imageHandle = FakeHandle<XnInternalNodeData>(4);
    XnNodeHandle const userHandle = FakeHandle<XnInternalNodeData>(5);
    std::shared_ptr<Context> context = MakeContext(contextHandle);
    // Zero-filled; only Type is set, in the constructor.
    XnProductionNodeDescription depthDescription{};
    XnProductionNodeDescription imageDescription{};

    RecorderTest() {
        depthDescription.Type = XN_NODE_TYPE_DEPTH;
        imageDescription.Type = XN_NODE_TYPE_IMAGE;
        // Node types, asked for when a codec is checked.
        for (auto [node, description] : {std::pair{depthHandle, &depthDescription}, {imageHandle, &imageDescription}}) {
            // The handle value itself serves as the node info pointer, which the fake only
            // compares and hands back.
            XnNodeInfo* info = reinterpret_cast<XnNodeInfo*>(node);
            EXPECT_CALL(fake, xnGetNodeInfo(node)).WillRepeatedly(Return(info));
            EXPECT_CALL(fake, xnNodeInfoGetDescription(info)).WillRepeatedly(Return(description));
        }
    }

    DepthGenerator Depth() {
        // Retires after its one find, so each call stacks a fresh expectation and several nodes
        // can be found in one test.
        EXPECT_CALL(fake, xnFindExistingNodeByType(contextHandle, XN_NODE_TYPE_DEPTH, _))
            .WillOnce(DoAll(SetArgPointee<2>(depthHandle), Return(XN_STATUS_OK)))
            .RetiresOnSaturation();
        return DepthGenerator::Find(context);
    }
    ImageGenerator Image() {
        EXPECT_CALL(fake, xnFindExistingNodeByType(contextHandle, XN_NODE_TYPE_IMAGE, _))
            .WillOnce(DoAll(SetArgPointee<2>(imageHandle), Return(XN_STATUS_OK)))
            .RetiresOnSaturation();
        return ImageGenerator::Find(context);
    }

    /// A recorder of kFile, released once.
    Recorder Make() {
        ::testing::InSequence order;
        // Arms, in this order, the creation in the oni format, the file destination, and a single
        // release for when the recorder ends.
        EXPECT_CALL(fake, xnCreateRecorder(contextHandle, StrEq("oni"), _))
            .WillOnce(DoAll(SetArgPointee<2>(recorderHandle), Return(XN_STATUS_OK)));
        EXPECT_CALL(fake, xnSetRecorderDestination(recorderHandle, XN_RECORD_MEDIUM_FILE, StrEq(kFile)))
            .WillOnce(Return(XN_STATUS_OK));
        EXPECT_CALL(fake, xnProductionNodeRelease(recorderHandle));
        // The braced return makes the Recorder from context and kFile.
        return {context, kFile};
    }
};

TEST_F(RecorderTest, MadeForAFileAndReleasedOnceWhenDisposed) {
    Recorder recorder = Make();
    EXPECT_EQ(recorder.FileName(), kFile);
    EXPECT_FALSE(recorder.IsDisposed());
    // A moved-from recorder counts as disposed; disposing it, or the moved one twice, must not go
    // beyond Make's one armed release.
    Recorder moved(std::move(recorder));
    EXPECT_TRUE(recorder.IsDisposed());  // NOLINT(bugprone-use-after-move)
    recorder.Dispose();
    moved.Dispose();
    moved.Dispose();
    EXPECT_TRUE(moved.IsDisposed());
    // A disposed recorder refuses Record before any framework call.
    EXPECT_EQ(GeneralErrorOf([&] { moved.Record(); }), "Recorder has been disposed");
}

TEST_F(RecorderTest, FailuresNameTheFileAndLeaveNothingOpen) {
    DescribeStatuses("described");
    // Creation fails, so no destination is set and no release is armed; the message carries the
    // status but no file name.
    EXPECT_CALL(fake, xnCreateRecorder(contextHandle, StrEq("oni"), _)).WillOnce(Return(0x1001D));
    EXPECT_EQ(GeneralErrorOf([&] { Recorder recorder(context, kFile); }), "0001001D: described");

    {
        ::testing::InSequence order;
        // The destination fails after creation, so the created recorder must still be released,
        // once, after it.
        EXPECT_CALL(fake, xnCreateRecorder(contextHandle, StrEq("oni"), _))
            .WillOnce(DoAll(SetArgPointee<2>(recorderHandle), Return(XN_STATUS_OK)));
        EXPECT_CALL(fake, xnSetRecorderDestination(recorderHandle, XN_RECORD_MEDIUM_FILE, StrEq(kFile)))
            .WillOnce(Return(0x20007));
        EXPECT_CALL(fake, xnProductionNodeRelease(recorderHandle));
    }
    EXPECT_EQ(GeneralErrorOf([&] { Recorder recorder(context, kFile); }),
              std::string("cannot record to '") + kFile + "': 00020007: described");

    Recorder recorder = Make();
    DepthGenerator depth = Depth();
    // With no node the framework writes nothing, and its player refuses the file.
    EXPECT_EQ(
        GeneralErrorOf([&] { recorder.Record(); }),
        std::string("cannot record to '") + kFile + "': no node is added to the recording (AddNodeToRecording first)");
    // Depth16Z reaches the framework as XN_CODEC_16Z.
    EXPECT_CALL(fake, xnAddNodeToRecording(recorderHandle, depthHandle, XN_CODEC_16Z)).WillOnce(Return(XN_STATUS_OK));
    recorder.AddNodeToRecording(depth, Codec::Depth16Z);
    // The first Record fails and the second succeeds, so after this failure the recorder stays
    // usable.
    EXPECT_CALL(fake, xnRecord(recorderHandle)).WillOnce(Return(0x10001)).WillOnce(Return(XN_STATUS_OK));
    EXPECT_EQ(GeneralErrorOf([&] { recorder.Record(); }),
              std::string("cannot record to '") + kFile + "': 00010001: described");
    recorder.Record();

    // A failed removal carries the file name too.
    EXPECT_CALL(fake, xnRemoveNodeFromRecording(recorderHandle, depthHandle)).WillOnce(Return(0x1000A));
    EXPECT_EQ(GeneralErrorOf([&] { recorder.RemoveNodeFromRecording(depth); }),
              std::string("cannot record to '") + kFile + "': 0001000A: described");
}

TEST_F(RecorderTest, AFailedWriteEndsTheRecordingAndReleasesTheRecorderAtOnce) {
    DescribeStatuses("described");
    Recorder recorder = Make();
    DepthGenerator depth = Depth();
    EXPECT_CALL(fake, xnAddNodeToRecording(recorderHandle, depthHandle, XN_CODEC_16Z)).WillOnce(Return(XN_STATUS_OK));
    recorder.AddNodeToRecording(depth);
    // The framework's failed write: released now, with its last writes sent
    // nowhere (it crashes on a second failure), and never called again.
    EXPECT_CALL(fake, xnRecord(recorderHandle)).WillOnce(Return(0x2000A));
    // The message starts with the file, the status and the file's state, and mentions
    // RepairRecording.
    const std::string failed = GeneralErrorOf([&] { recorder.Record(); });
    // rfind from position 0 checks that failed starts with this text.
    EXPECT_EQ(failed.rfind(std::string("cannot record to '") + kFile + "': 0002000A: described; the file keeps", 0), 0u)
        << failed;
    EXPECT_NE(failed.find("RepairRecording"), std::string::npos) << failed;
    // xnRecord was armed once, so the strict fake shows these repeats return the kept message
    // without calling the framework.
    EXPECT_EQ(GeneralErrorOf([&] { recorder.Record(); }), failed);
    EXPECT_EQ(GeneralErrorOf([&] { recorder.RemoveNodeFromRecording(depth); }), failed);
    // Disposing after the failure must not release the recorder beyond the one release Make armed.
    recorder.Dispose();
}

TEST_F(RecorderTest, OneFileHasOneRecorderWhateverItsName) {
    Recorder recorder = Make();
    const std::string link = folder / "link.oni";
    // A symbolic link, a hard link, a relative path and a path with ./ all name the same file.
    std::filesystem::create_symlink(file, link);
    const std::string hardLink = folder / "hard.oni";
    // The hard link needs session.oni to exist once Make has returned.
    std::filesystem::create_hard_link(file, hardLink);
    const std::string relative = std::filesystem::relative(file).string();
    // Refused before the framework empties the file: the strict fake fails on any call.
    for (const std::string& name : {file, link, hardLink, relative, folder / "./session.oni"}) {
        EXPECT_EQ(GeneralErrorOf([&] { Recorder second(context, name); }),
                  "cannot record to '" + name + "': another recorder or a player has it open, in this process or another");
    }
    // The first recorder's file is still there after the refusals.
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(RecorderTest, ARefusedAddDamagesTheRecordingForGood) {
    DescribeStatuses("described");
    Recorder recorder = Make();
    DepthGenerator depth = Depth();
    ImageGenerator image = Image();
    // Adding the node fails with this status, which leaves the recording damaged.
    EXPECT_CALL(fake, xnAddNodeToRecording(recorderHandle, depthHandle, XN_CODEC_16Z)).WillOnce(Return(0x10015));
    const std::string damaged = GeneralErrorOf([&] { recorder.AddNodeToRecording(depth); });
    // Starts with the file, the status and the description, then an opening parenthesis before
    // further text.
    EXPECT_EQ(damaged.rfind(std::string("cannot record to '") + kFile + "': 00010015: described (", 0), 0u) << damaged;
    // No framework call any more: the file is not what it claims to be.
    EXPECT_EQ(GeneralErrorOf([&] { recorder.Record(); }), damaged);
    // Adding the image is refused with the same message and no framework call.
    EXPECT_EQ(GeneralErrorOf([&] { recorder.AddNodeToRecording(image); }), damaged);
}

TEST_F(RecorderTest, CodecsAreCheckedAgainstTheNodeTypeBeforeTheFramework) {
    struct Case {
        XnProductionNodeType type;
        Codec codec;
        bool accepted;
        // The framework codec expected when the case is accepted, and 0 for a refused one.
        XnCodecID id;
    };
    // Default maps to 16Z for depth and to the null codec for image and audio; user, scene and
    // invalid nodes are refused, as are codecs foreign to the node's type.
    const Case cases[] = {
        {XN_NODE_TYPE_DEPTH, Codec::Default, true, XN_CODEC_16Z},
        {XN_NODE_TYPE_DEPTH, Codec::Uncompressed, true, XN_CODEC_UNCOMPRESSED},
        {XN_NODE_TYPE_DEPTH, Codec::Depth16Z, true, XN_CODEC_16Z},
        {XN_NODE_TYPE_DEPTH, Codec::Depth16ZEmbeddedTables, false, 0},
        {XN_NODE_TYPE_DEPTH, Codec::Jpeg, false, 0},
        {XN_NODE_TYPE_IMAGE, Codec::Default, true, XN_CODEC_NULL},
        {XN_NODE_TYPE_IMAGE, Codec::Uncompressed, true, XN_CODEC_UNCOMPRESSED},
        {XN_NODE_TYPE_IMAGE, Codec::Jpeg, true, XN_CODEC_JPEG},
        {XN_NODE_TYPE_IMAGE, Codec::Depth16Z, false, 0},
        {XN_NODE_TYPE_IMAGE, Codec::Depth16ZEmbeddedTables, false, 0},
        {XN_NODE_TYPE_IMAGE, static_cast<Codec>(XN_CODEC_8Z), false, 0},
        {XN_NODE_TYPE_IR, Codec::Uncompressed, true, XN_CODEC_UNCOMPRESSED},
        {XN_NODE_TYPE_IR, Codec::Jpeg, false, 0},
        {XN_NODE_TYPE_AUDIO, Codec::Default, true, XN_CODEC_NULL},
        {XN_NODE_TYPE_USER, Codec::Default, false, 0},
        {XN_NODE_TYPE_SCENE, Codec::Uncompressed, false, 0},
        {XN_NODE_TYPE_INVALID, Codec::Default, false, 0},
    };
    Recorder recorder = Make();
    DepthGenerator node = Depth();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(static_cast<std::uint32_t>(c.codec)));
        // The same depth node reports each case's type through the description pointer the fixture
        // hands out.
        depthDescription.Type = c.type;
        if (!c.accepted) {
            EXPECT_THROW(recorder.AddNodeToRecording(node, c.codec), std::invalid_argument);
            continue;
        }
        EXPECT_CALL(fake, xnAddNodeToRecording(recorderHandle, depthHandle, c.id)).WillOnce(Return(XN_STATUS_OK));
        recorder.AddNodeToRecording(node, c.codec);
        // Removed again, so the next case does not find the node already added.
        EXPECT_CALL(fake, xnRemoveNodeFromRecording(recorderHandle, depthHandle)).WillOnce(Return(XN_STATUS_OK));
        recorder.RemoveNodeFromRecording(node);
    }
}

TEST_F(RecorderTest, ArgumentsAreRefusedBeforeTheFramework) {
    Recorder recorder = Make();
    DepthGenerator depth = Depth();
    ImageGenerator image = Image();
    // Depth's default is the lossless 16-bit Z codec.
    EXPECT_CALL(fake, xnAddNodeToRecording(recorderHandle, depthHandle, XN_CODEC_16Z)).WillOnce(Return(XN_STATUS_OK));
    recorder.AddNodeToRecording(depth);

    XnContext* const otherHandle = FakeHandle<XnContext>(9);
    // A second context with its own handle, shut down when the test ends.
    EXPECT_CALL(fake, xnInit(_)).WillOnce(DoAll(SetArgPointee<0>(otherHandle), Return(XN_STATUS_OK)));
    ExpectShutdown(otherHandle);
    auto other = std::make_shared<Context>();
    EXPECT_CALL(fake, xnFindExistingNodeByType(otherHandle, XN_NODE_TYPE_IMAGE, _))
        .WillOnce(DoAll(SetArgPointee<2>(imageHandle), Return(XN_STATUS_OK)));
    // The same node handle as image, but found in the other context.
    ImageGenerator foreign = ImageGenerator::Find(other);

    // The strict fake fails the test on any framework call.
    const std::vector<std::pair<const char*, std::function<void()>>> refused = {
        {"no context", [&] { Recorder made(nullptr, kFile); }},
        {"an empty name", [&] { Recorder made(context, ""); }},
        {"a NUL in the name", [&] { Recorder made(context, std::string("a\0b.oni", 7)); }},
        {"a name without .oni", [&] { Recorder made(context, folder / "session.onix"); }},
        {"a node added twice", [&] { recorder.AddNodeToRecording(depth, Codec::Depth16Z); }},
        {"a node of another context", [&] { recorder.AddNodeToRecording(foreign); }},
        {"removing a node not added", [&] { recorder.RemoveNodeFromRecording(image); }},
    };
    // Each case throws invalid_argument, and none reaches the fake.
    for (const auto& [what, action] : refused) {
        EXPECT_THROW(action(), std::invalid_argument) << what;
    }
    // The refused name is named (a recorder's refusal once spoke of playing back).
    try {
        Recorder made(context, folder / "session.onix");
        ADD_FAILURE() << "a name without .oni was accepted";
    } catch (const std::invalid_argument& e) {
        // The message quotes the refused name before the reason.
        EXPECT_EQ(std::string(e.what()), "cannot record to '" + folder / "session.onix" +
                                             "': its name does not end in .oni, the only recordings the framework "
                                             "plays back");
    }
    // The extension in any case.
    ::testing::InSequence order;
    // The .oni check ignores case, so the upper-case name is accepted and handed to the framework
    // unchanged; handle 7 keeps this recorder apart from Make's.
    EXPECT_CALL(fake, xnCreateRecorder(contextHandle, StrEq("oni"), _))
        .WillOnce(DoAll(SetArgPointee<2>(FakeHandle<XnInternalNodeData>(7)), Return(XN_STATUS_OK)));
    EXPECT_CALL(fake, xnSetRecorderDestination(FakeHandle<XnInternalNodeData>(7), XN_RECORD_MEDIUM_FILE,
                                               StrEq(folder / "SESSION.ONI")))
        .WillOnce(Return(XN_STATUS_OK));
    EXPECT_CALL(fake, xnProductionNodeRelease(FakeHandle<XnInternalNodeData>(7)));
    // Released when upper leaves scope, the last armed call.
    Recorder upper(context, folder / "SESSION.ONI");
}

TEST_F(RecorderTest, AfterTheContextIsDisposedNothingReachesTheFramework) {
    Recorder recorder = Make();
    DepthGenerator depth = Depth();
    // The recorder is released before the shutdown, which would release it
    // without the safeguards of its file.
    context->Dispose();
    // Each call on the recorder, and a new recorder in the disposed context, is refused with the
    // context's message.
    EXPECT_EQ(GeneralErrorOf([&] { recorder.Record(); }), "Context has been disposed");
    EXPECT_EQ(GeneralErrorOf([&] { recorder.AddNodeToRecording(depth); }), "Context has been disposed");
    EXPECT_EQ(GeneralErrorOf([&] { Recorder made(context, kFile); }), "Context has been disposed");
    // Disposing the recorder afterwards does not release it again.
    recorder.Dispose();
    EXPECT_TRUE(recorder.IsDisposed());
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing
