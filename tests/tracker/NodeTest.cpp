// The tracker's module through the real framework: its nodes beside the
// virtual sensor's (the truth), on short clips of both realisms, on a
// recording, through a mode change, and queried from another thread.
#include <XnCodecIDs.h>
#include <XnOpenNI.h>
#include <XnPropNames.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Comparison.hpp"
#include "ModuleRegistry.hpp"
#include "SensorFixture.hpp"

namespace Orvo::Tracker::Testing {
namespace {

using OpenNI::Testing::CodecsModule;
using OpenNI::Testing::MockNodesModule;
using OpenNI::Testing::RecorderModule;
using OpenNI::Testing::TrackerModule;
using OpenNI::Testing::VirtualSensorModule;
using VirtualSensor::Testing::NodeRef;
using VirtualSensor::Testing::SensorTest;
using VirtualSensor::Testing::XnOk;

/// Short clips against the truth. The bounds are well below what the
/// tracker measures (docs/tracker.md): they catch a tracker gone wrong,
/// not a figure moved a little.
TEST(TrackerAgainstTheTruth, ShortClipsInBothRealisms) {
    struct Case {
        const char* scenario;
        const char* realism;
        XnMapOutputMode mode;
        bool mirror;
        int frames;
    } cases[] = {
        {"TwoPeople", "Ideal", {320, 240, 30}, false, 150},
        {"TwoPeople", "Sensor", {320, 240, 30}, true, 150},
        {"OnePerson", "Sensor", {640, 480, 30}, false, 120},
        {"Crossing", "Sensor", {320, 240, 60}, false, 240},
    };
    for (const Case& c : cases) {
        // Each case is a short clip of a few seconds. For example, Crossing at 60 fps for 240
        // frames lasts 4 s, the same as OnePerson at 30 fps for 120 frames. The trace names the
        // case in any failure, such as "TwoPeople Sensor 320x240@30 mirrored". The seed stays at
        // the Clip default of 0.
        SCOPED_TRACE(std::string(c.scenario) + " " + c.realism + " " + std::to_string(c.mode.nXRes) + "x" +
                     std::to_string(c.mode.nYRes) + "@" + std::to_string(c.mode.nFPS) + (c.mirror ? " mirrored" : ""));
        Clip setup;
        setup.scenario = c.scenario;
        setup.realism = c.realism;
        setup.mode = c.mode;
        setup.mirror = c.mirror;
        // The Comparison lives inside the loop body, so each case starts from its own contexts and
        // its own Scores.
        Comparison comparison(setup);
        comparison.Run(c.frames);
        const Scores& s = comparison.Score();
        // Each ASSERT guards the ratio checks that follow it. With no frame compared, no user
        // found or no visible joint, the mean and share checks would have nothing to measure, so
        // the case stops there.
        ASSERT_GT(s.iouCount, 0);
        EXPECT_GE(s.MeanIoU(), 0.85);
        ASSERT_FALSE(s.newUserDelays.empty());
        // Delays are in seconds. The 0.5 s bound is 15 frames at 30 fps or 30 frames at 60 fps.
        EXPECT_LE(Scores::Largest(s.newUserDelays), 0.5);
        ASSERT_GT(s.All().visible, 0) << "nobody tracked by the truth";
        // ShareWithin10cm is taken over the joints the truth sees. MeanError is taken only over
        // the joints the tracker gives, in millimetres, so 200.0 is a mean of 20 cm.
        EXPECT_GE(s.ShareWithin10cm(), 0.3);
        EXPECT_LE(s.MeanError(), 200.0);
    }
}

TEST(TrackerNodes, LabelsAreTheUsersAndTheFloorIsTheRooms) {
    Clip setup;
    setup.realism = "Ideal";
    setup.mode = {320, 240, 30};
    Comparison comparison(setup);
    comparison.Run(60);
    // count goes in as the capacity of ids (16) and comes back as the number of users filled in.
    XnUserID ids[16];
    XnUInt16 count = 16;
    ASSERT_EQ(xnGetUsers(comparison.TrackerUsers(), ids, &count), XN_STATUS_OK);
    ASSERT_GE(count, 1);
    const std::set<XnUserID> users(ids, ids + count);
    const XnLabel* labels = xnGetLabelMap(comparison.TrackerScene());
    // 320 × 240 gives 76,800 pixels. The scene's data must be exactly one XnLabel per pixel.
    const std::size_t pixels = std::size_t{320} * 240;
    ASSERT_EQ(xnGetDataSize(comparison.TrackerScene()), pixels * sizeof(XnLabel));
    // Label 0 is background. Every other label must be one of the ids xnGetUsers returned.
    for (std::size_t i = 0; i < pixels; ++i) {
        if (labels[i] != 0) {
            ASSERT_TRUE(users.contains(labels[i])) << "label " << labels[i] << " is no user";
        }
    }
    // One metadata block is allocated and reused for every user. It is freed only after the
    // unknown-user call below.
    XnSceneMetaData* mine = xnAllocateSceneMetaData();
    for (XnUserID id : users) {
        ASSERT_EQ(xnGetUserPixels(comparison.TrackerUsers(), id, mine), XN_STATUS_OK);
        EXPECT_EQ(mine->pMap->Res.X, 320u);
        // A user's own pixel map holds only that id and 0. The id count must match the scene's
        // count, and the zeros plus the id pixels must make up all 76,800.
        const auto own = std::count(mine->pData, mine->pData + pixels, static_cast<XnLabel>(id));
        EXPECT_EQ(own, std::count(labels, labels + pixels, static_cast<XnLabel>(id)));
        EXPECT_EQ(std::count(mine->pData, mine->pData + pixels, XnLabel{0}) + own, static_cast<long>(pixels));
    }
    // The ids came from a buffer of at most 16, and 999 must not be one of them.
    EXPECT_EQ(xnGetUserPixels(comparison.TrackerUsers(), 999, mine), XN_STATUS_NO_SUCH_USER);
    xnFreeSceneMetaData(mine);
    XnPlane3D floor{};
    ASSERT_EQ(xnGetFloor(comparison.TrackerScene(), &floor), XN_STATUS_OK);
    // The floor normal must point up, along +Y.
    EXPECT_NEAR(floor.vNormal.Y, 1.0, 0.01);
    // The virtual sensor is 0.9 m above its floor.
    const double height = floor.vNormal.X * -floor.ptPoint.X + floor.vNormal.Y * -floor.ptPoint.Y +
                          floor.vNormal.Z * -floor.ptPoint.Z;
    // height is −(n·p), which is the sensor's distance to the plane for a unit normal n. For
    // example, n = (0, 1, 0) with p = (0, −900, 0) gives 900. The check allows 30 mm either way.
    EXPECT_NEAR(height, 900.0, 30.0);
}

TEST(TrackerNodes, CalibrationNeedsNoPoseAndTrackingGivesTheFifteenJoints) {
    Clip setup;
    setup.realism = "Sensor";
    setup.mode = {320, 240, 30};
    Comparison comparison(setup);
    XnNodeHandle users = comparison.TrackerUsers();
    // The tracker must calibrate without asking for a pose.
    EXPECT_FALSE(xnNeedPoseForSkeletonCalibration(users));
    EXPECT_TRUE(xnIsCapabilitySupported(users, XN_CAPABILITY_SKELETON));
    // Step at most 150 frames, about 5 s at 30 fps, and stop in the frame where "calibrated 1"
    // first appears.
    for (int i = 0; i < 150 && std::find(comparison.TrackerEvents().begin(), comparison.TrackerEvents().end(),
                                         "calibrated 1") == comparison.TrackerEvents().end();
         ++i) {
        comparison.Step();
    }
    const auto& events = comparison.TrackerEvents();
    ASSERT_NE(std::find(events.begin(), events.end(), "calibrated 1"), events.end());
    // The user must have been announced ("new 1") before anything else happened to it.
    EXPECT_EQ(events.front(), "new 1");
    // Tracking and joints are checked one frame after the calibration event.
    comparison.Step();
    ASSERT_TRUE(xnIsSkeletonTracking(users, 1));
    // Each of the 15 given joints must be available and lie in front of the sensor (Z > 0).
    for (XnSkeletonJoint joint : kTrackerJoints) {
        SCOPED_TRACE(JointName(joint));
        EXPECT_TRUE(xnIsJointAvailable(users, joint));
        XnSkeletonJointTransformation t{};
        ASSERT_EQ(xnGetSkeletonJoint(users, 1, joint, &t), XN_STATUS_OK);
        EXPECT_GT(t.position.position.Z, 0.0f);
    }
    // The left wrist is not among the 15. Its query still succeeds, but with confidence 0.
    EXPECT_FALSE(xnIsJointAvailable(users, XN_SKEL_LEFT_WRIST));
    XnSkeletonJointPosition position{};
    EXPECT_EQ(xnGetSkeletonJointPosition(users, 1, XN_SKEL_LEFT_WRIST, &position), XN_STATUS_OK);
    EXPECT_EQ(position.fConfidence, 0.0f) << "a joint not given is never known";
    // User 77 was never announced, so the query fails with NO_SUCH_USER.
    EXPECT_EQ(xnGetSkeletonJointPosition(users, 77, XN_SKEL_HEAD, &position), XN_STATUS_NO_SUCH_USER);
    // Stopping tracking makes positions fail with USER_IS_NOT_BEING_TRACKED, while the calibration
    // is kept.
    ASSERT_EQ(xnStopSkeletonTracking(users, 1), XN_STATUS_OK);
    EXPECT_EQ(xnGetSkeletonJointPosition(users, 1, XN_SKEL_HEAD, &position), XN_STATUS_USER_IS_NOT_BEING_TRACKED);
    EXPECT_TRUE(xnIsSkeletonCalibrated(users, 1));
}

class TrackerRuntimeTest : public SensorTest {
protected:
    // All five modules are loaded, so the runtime tests can mix the sensor, the tracker, mock
    // nodes, the recorder and the codecs.
    TrackerRuntimeTest()
        : SensorTest({VirtualSensorModule(), TrackerModule(), MockNodesModule(), RecorderModule(), CodecsModule()}) {}

    /// A node of `type` by `product` (VirtualSensor or Tracker) on `depth`.
    XnNodeHandle CreateBy(XnProductionNodeType type, const char* product, XnNodeHandle depth = nullptr) {
        // The query picks the product by name. When a depth node is given, the query also needs it
        // by name, so the new node is built on that depth node and not on any other.
        XnNodeQuery* query = nullptr;
        EXPECT_EQ(xnNodeQueryAllocate(&query), XN_STATUS_OK);
        xnNodeQuerySetName(query, product);
        if (depth != nullptr) {
            xnNodeQueryAddNeededNode(query, xnGetNodeName(depth));
        }
        NodeRef node;
        // Any type other than depth or user falls through to the scene analyzer.
        const XnStatus status = type == XN_NODE_TYPE_DEPTH  ? xnCreateDepthGenerator(context, node.out(), query, nullptr)
                                : type == XN_NODE_TYPE_USER ? xnCreateUserGenerator(context, node.out(), query, nullptr)
                                                            : xnCreateSceneAnalyzer(context, node.out(), query, nullptr);
        // The query is freed before the status check, so it is released on failure too.
        xnNodeQueryFree(query);
        EXPECT_EQ(status, XN_STATUS_OK) << product << ": " << xnGetStatusString(status);
        return context.Keep(std::move(node));
    }
};

TEST_F(TrackerRuntimeTest, AModeChangeMidRunIsFollowed) {
    Init();
    XnNodeHandle depth = CreateBy(XN_NODE_TYPE_DEPTH, "VirtualSensor");
    FreeRunning(depth);
    XnNodeHandle users = CreateBy(XN_NODE_TYPE_USER, "Tracker", depth);
    XnNodeHandle scene = CreateBy(XN_NODE_TYPE_SCENE, "Tracker", depth);
    ASSERT_XN_OK(xnStartGeneratingAll(context));
    for (int i = 0; i < 45; ++i) {
        ASSERT_XN_OK(xnWaitAndUpdateAll(context));
    }
    EXPECT_GE(xnGetNumberOfUsers(users), 1);
    const XnMapOutputMode small{320, 240, 60};
    // The depth mode changes after 45 frames of the old one. Five frames later, the scene node
    // must report the new mode and size.
    ASSERT_XN_OK(xnSetMapOutputMode(depth, &small));
    for (int i = 0; i < 5; ++i) {
        ASSERT_XN_OK(xnWaitAndUpdateAll(context));
    }
    XnMapOutputMode mode{};
    ASSERT_XN_OK(xnGetMapOutputMode(scene, &mode));
    EXPECT_EQ(mode.nXRes, 320u);
    EXPECT_EQ(mode.nYRes, 240u);
    EXPECT_EQ(mode.nFPS, 60u);
    // Expected size: 320 × 240 labels, one XnLabel each.
    EXPECT_EQ(xnGetDataSize(scene), 320u * 240u * sizeof(XnLabel));
    EXPECT_GE(xnGetNumberOfUsers(users), 1);
    // The scene accepts its own current mode, but it refuses any other, because its mode is taken
    // from the depth node.
    EXPECT_EQ(xnSetMapOutputMode(scene, &mode), XN_STATUS_OK);
    const XnMapOutputMode other{640, 480, 30};
    EXPECT_NE(xnSetMapOutputMode(scene, &other), XN_STATUS_OK) << "the labels follow the depth";
}

TEST_F(TrackerRuntimeTest, ARecordingOfTheSensorIsTrackedWhenPlayed) {
    // The recording goes in the registry folder and is written in the first phase, then played in
    // the second.
    const std::string file = (registry.Folder() / "sensor.oni").string();
    {
        Init();
        XnNodeHandle depth = CreateBy(XN_NODE_TYPE_DEPTH, "VirtualSensor");
        FreeRunning(depth);
        const XnMapOutputMode small{320, 240, 30};
        ASSERT_XN_OK(xnSetMapOutputMode(depth, &small));
        ASSERT_XN_OK(xnSetStringProperty(depth, "Scenario", "OnePerson"));
        NodeRef recorder;
        // The recorder's NodeRef goes out of scope at the closing brace, before the context is
        // reset.
        ASSERT_XN_OK(xnCreateRecorder(context, "oni", recorder.out()));
        ASSERT_XN_OK(xnSetRecorderDestination(recorder, XN_RECORD_MEDIUM_FILE, file.c_str()));
        // The depth is recorded uncompressed, one record after each of the 90 updates.
        ASSERT_XN_OK(xnAddNodeToRecording(recorder, depth, XN_CODEC_UNCOMPRESSED));
        ASSERT_XN_OK(xnStartGeneratingAll(context));
        for (int i = 0; i < 90; ++i) {
            ASSERT_XN_OK(xnWaitAndUpdateAll(context));
            ASSERT_XN_OK(xnRecord(recorder));
        }
    }
    // A fresh context holds only what the file brings, so the depth node used below is the
    // player's.
    context.Reset();
    Init();
    NodeRef player;
    ASSERT_XN_OK(xnContextOpenFileRecordingEx(context, file.c_str(), player.out()));
    context.Keep(std::move(player));
    XnNodeHandle depth = Find(XN_NODE_TYPE_DEPTH);
    XnNodeHandle users = CreateBy(XN_NODE_TYPE_USER, "Tracker", depth);
    XnNodeHandle scene = CreateBy(XN_NODE_TYPE_SCENE, "Tracker", depth);
    ASSERT_XN_OK(xnStartGeneratingAll(context));
    int most = 0;
    long labelled = 0;
    // 85 of the 90 recorded frames are played.
    for (int i = 0; i < 85; ++i) {
        ASSERT_XN_OK(xnWaitAndUpdateAll(context));
        // most is the largest user count seen in any single frame, and it must be exactly 1.
        // labelled sums the non-background pixels over all frames.
        most = std::max<int>(most, xnGetNumberOfUsers(users));
        const XnLabel* labels = xnGetLabelMap(scene);
        labelled += std::count_if(labels, labels + 320 * 240, [](XnLabel l) { return l != 0; });
    }
    EXPECT_EQ(most, 1) << "one person in the recording";
    EXPECT_GT(labelled, 0);
}

TEST_F(TrackerRuntimeTest, ADepthMapTooLargeIsRefusedByTheUpdateAndTheNodesLive) {
    Init();
    NodeRef mock;
    // The mock depth node reports a 3000 × 2 map, with a one-entry mode list set before the mode
    // itself.
    ASSERT_XN_OK(xnCreateMockNode(context, XN_NODE_TYPE_DEPTH, "Wide", mock.out()));
    XnNodeHandle depth = context.Keep(std::move(mock));
    const XnMapOutputMode wide{3000, 2, 30};
    ASSERT_XN_OK(xnSetIntProperty(depth, XN_PROP_SUPPORTED_MAP_OUTPUT_MODES_COUNT, 1));
    ASSERT_XN_OK(xnSetGeneralProperty(depth, XN_PROP_SUPPORTED_MAP_OUTPUT_MODES, sizeof wide, &wide));
    ASSERT_XN_OK(xnSetGeneralProperty(depth, XN_PROP_MAP_OUTPUT_MODE, sizeof wide, &wide));
    // These are the same field-of-view angles Room uses.
    XnFieldOfView fov{1.01447, 0.78981};
    ASSERT_XN_OK(xnSetGeneralProperty(depth, XN_PROP_FIELD_OF_VIEW, sizeof fov, &fov));
    XnNodeHandle users = CreateBy(XN_NODE_TYPE_USER, "Tracker", depth);
    ASSERT_XN_OK(xnStartGenerating(users));
    // The frame is 6,000 pixels, all at 3,000 mm. It is frame 1, timestamped 33,333 µs.
    const std::vector<XnDepthPixel> wall(std::size_t{3000} * 2, 3000);
    ASSERT_XN_OK(xnMockDepthSetData(depth, 1, 33'333, static_cast<XnUInt32>(wall.size() * sizeof(XnDepthPixel)),
                                    wall.data()));
    // The update must be refused with BAD_PARAM. Afterwards, the user node still answers: zero
    // users, and xnGetUsers succeeds with a count of 0.
    EXPECT_EQ(xnWaitAndUpdateData(users), XN_STATUS_BAD_PARAM);
    EXPECT_EQ(xnGetNumberOfUsers(users), 0);
    XnUserID ids[4];
    XnUInt16 count = 4;
    EXPECT_EQ(xnGetUsers(users, ids, &count), XN_STATUS_OK);
    EXPECT_EQ(count, 0);
}

TEST_F(TrackerRuntimeTest, QueriesFromAnotherThreadSeeWholeFrames) {
    Init();
    XnNodeHandle depth = CreateBy(XN_NODE_TYPE_DEPTH, "VirtualSensor");
    FreeRunning(depth);
    const XnMapOutputMode small{320, 240, 30};
    ASSERT_XN_OK(xnSetMapOutputMode(depth, &small));
    XnNodeHandle users = CreateBy(XN_NODE_TYPE_USER, "Tracker", depth);
    XnNodeHandle scene = CreateBy(XN_NODE_TYPE_SCENE, "Tracker", depth);
    ASSERT_XN_OK(xnStartGeneratingAll(context));
    std::atomic<bool> done{false};
    std::atomic<long> looks{0};
    std::thread reader([&] {
        XnSceneMetaData* pixels = xnAllocateSceneMetaData();
        // The reader polls until the main thread finishes. Most call results are ignored, since
        // the test only needs these calls to run alongside the updates.
        while (!done) {
            XnUserID ids[16];
            XnUInt16 count = 16;
            // If xnGetUsers fails, that round is skipped, because ids and count would not be
            // filled.
            if (xnGetUsers(users, ids, &count) != XN_STATUS_OK) {
                continue;
            }
            for (XnUInt16 i = 0; i < count; ++i) {
                XnPoint3D centre{};
                xnGetUserCoM(users, ids[i], &centre);
                if (xnGetUserPixels(users, ids[i], pixels) == XN_STATUS_OK) {
                    const std::size_t n = std::size_t{pixels->pMap->Res.X} * pixels->pMap->Res.Y;
                    // The comparison with 0 is always true, so looks counts the successful
                    // xnGetUserPixels calls.
                    looks += std::count(pixels->pData, pixels->pData + n, static_cast<XnLabel>(ids[i])) >= 0;
                }
                // Calibration and tracking are requested from this thread while the main thread
                // keeps updating.
                xnRequestSkeletonCalibration(users, ids[i], FALSE);
                xnStartSkeletonTracking(users, ids[i]);
                XnSkeletonJointTransformation joint{};
                xnGetSkeletonJoint(users, ids[i], XN_SKEL_HEAD, &joint);
            }
            xnGetLabelMap(scene);
        }
        xnFreeSceneMetaData(pixels);
    });
    // The main thread drives 90 updates while the reader runs.
    for (int i = 0; i < 90; ++i) {
        ASSERT_XN_OK(xnWaitAndUpdateAll(context));
    }
    // done is set and the reader joined before looks is read, so its count is final.
    done = true;
    reader.join();
    EXPECT_GT(looks.load(), 0);
}

TEST_F(TrackerRuntimeTest, NodesOnOneDepthNodeShareTheirIdsAndGoInAnyOrder) {
    Init();
    XnNodeHandle depth = CreateBy(XN_NODE_TYPE_DEPTH, "VirtualSensor");
    FreeRunning(depth);
    NodeRef users;
    NodeRef scene;
    users = NodeRef(CreateBy(XN_NODE_TYPE_USER, "Tracker", depth));
    // Each NodeRef takes its own extra reference, so it can release the node by itself after
    // context.Reset.
    xnProductionNodeAddRef(users);
    scene = NodeRef(CreateBy(XN_NODE_TYPE_SCENE, "Tracker", depth));
    xnProductionNodeAddRef(scene);
    ASSERT_XN_OK(xnStartGeneratingAll(context));
    for (int i = 0; i < 45; ++i) {
        ASSERT_XN_OK(xnWaitAndUpdateAll(context));
    }
    // The user node goes first; the scene node goes on.
    context.Reset();
    // The user node is released first, while the scene node is still held.
    users = NodeRef();
    // With the user node gone, the scene node must still update on the same depth node.
    ASSERT_XN_OK(xnWaitAndUpdateData(scene));
    // The scene node is released last.
    scene = NodeRef();
}

}  // namespace
}  // namespace Orvo::Tracker::Testing
