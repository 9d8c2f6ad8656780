// The framework's recorder records the virtual sensor to a .oni file, and the
// framework's player plays it back: the same frames, and a user node on the
// player's depth node sees the same people.
#include <XnCodecIDs.h>
#include <XnOpenNI.h>
#include <XnPropNames.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ScratchPaths.hpp"
#include "SensorFixture.hpp"

namespace Orvo::VirtualSensor::Testing {
namespace {

using Orvo::OpenNI::Testing::CodecsModule;
using Orvo::OpenNI::Testing::MockNodesModule;
using Orvo::OpenNI::Testing::RecorderModule;

constexpr XnUInt32 kFrames = 75;  // two and a half seconds: someone walks in and stands

struct Seen {
    std::vector<XnDepthPixel> depth;
    std::vector<XnUInt8> rgb;
    std::vector<XnLabel> labels;
    std::map<XnUserID, XnPoint3D> users;
};

/// What a recording of a depth node may say, whoever made it.
struct Recorded {
    XnMapOutputMode mode{320, 240, 30};
    std::map<std::string, std::string> strings;  ///< string properties (Scenario, Realism, ScenarioText)
    /// From this frame on (counting from 0), the frames are of this mode.
    std::optional<std::pair<XnUInt32, XnMapOutputMode>> change;
};

class RecordingTest : public SensorTest {
protected:
    RecordingTest() : SensorTest({VirtualSensorModule(), RecorderModule(), CodecsModule(), MockNodesModule()}) {}

    /// Records `frames` frames of a mock depth node that says `what`: a flat
    /// wall 3 m away (a frame of no pixels holds one).
    void RecordMock(const std::string& file, const Recorded& what, XnUInt32 frames = 10) {
        ContextRef recording;
        ASSERT_XN_OK(xnInit(recording.out()));
        NodeRef depth;
        ASSERT_XN_OK(xnCreateMockNode(recording, XN_NODE_TYPE_DEPTH, "MockDepth", depth.out()));
        const auto setMode = [&](const XnMapOutputMode& mode) {
            ASSERT_XN_OK(xnSetIntProperty(depth, XN_PROP_SUPPORTED_MAP_OUTPUT_MODES_COUNT, 1));
            ASSERT_XN_OK(xnSetGeneralProperty(depth, XN_PROP_SUPPORTED_MAP_OUTPUT_MODES, sizeof mode, &mode));
            ASSERT_XN_OK(xnSetGeneralProperty(depth, XN_PROP_MAP_OUTPUT_MODE, sizeof mode, &mode));
        };
        ASSERT_XN_OK(xnSetIntProperty(depth, "Mirror", 1));
        setMode(what.mode);
        ASSERT_XN_OK(xnSetIntProperty(depth, XN_PROP_DEVICE_MAX_DEPTH, 10000));
        XnFieldOfView fov{1.01447, 0.78981};
        ASSERT_XN_OK(xnSetGeneralProperty(depth, XN_PROP_FIELD_OF_VIEW, sizeof fov, &fov));
        ASSERT_XN_OK(xnSetIntProperty(depth, "Seed", 0));
        for (const auto& [name, value] : what.strings) {
            ASSERT_XN_OK(xnSetStringProperty(depth, name.c_str(), value.c_str()));
        }
        NodeRef recorder;
        ASSERT_XN_OK(xnCreateRecorder(recording, "oni", recorder.out()));
        ASSERT_XN_OK(xnSetRecorderDestination(recorder, XN_RECORD_MEDIUM_FILE, file.c_str()));
        ASSERT_XN_OK(xnAddNodeToRecording(recorder, depth, XN_CODEC_UNCOMPRESSED));
        XnMapOutputMode mode = what.mode;
        for (XnUInt32 frame = 0; frame < frames; ++frame) {
            if (what.change && frame == what.change->first) {
                mode = what.change->second;
                setMode(mode);
            }
            const std::size_t pixels = std::clamp<std::size_t>(std::size_t{mode.nXRes} * mode.nYRes, 1, 1'000'000);
            const std::vector<XnDepthPixel> wall(pixels, 3000);
            ASSERT_XN_OK(xnMockDepthSetData(depth, frame + 1, (frame + 1) * 33'333,
                                            static_cast<XnUInt32>(pixels * sizeof(XnDepthPixel)), wall.data()));
            ASSERT_XN_OK(xnRecord(recorder));
        }
    }

    /// Plays `file` with a user node on its depth node.
    XnStatus PlayWithUserNode(const std::string& file) {
        context.Reset();
        return InitFrom("<Recording file=\"" + file + "\" playbackSpeed=\"0.0\"/>\n<Node type=\"User\"/>");
    }

    Seen Look(XnNodeHandle depth, XnNodeHandle image, XnNodeHandle user, XnNodeHandle scene) {
        Seen seen;
        const XnDepthPixel* d = xnGetDepthMap(depth);
        seen.depth.assign(d, d + xnGetDataSize(depth) / sizeof(XnDepthPixel));
        const XnUInt8* rgb = xnGetImageMap(image);
        seen.rgb.assign(rgb, rgb + xnGetDataSize(image));
        const XnLabel* labels = xnGetLabelMap(scene);
        seen.labels.assign(labels, labels + seen.depth.size());
        XnUserID ids[8];
        XnUInt16 count = 8;
        EXPECT_XN_OK(xnGetUsers(user, ids, &count));
        for (XnUInt16 i = 0; i < count; ++i) {
            EXPECT_XN_OK(xnGetUserCoM(user, ids[i], &seen.users[ids[i]]));
        }
        return seen;
    }
};

TEST_F(RecordingTest, PlaybackShowsTheRecordedFramesAndTheSamePeople) {
    const std::string file = (registry.Folder() / "sensor.oni").string();
    std::map<XnUInt64, Seen> live;
    {
        Init();
        XnNodeHandle depth = Create(XN_NODE_TYPE_DEPTH);
        XnNodeHandle image = Create(XN_NODE_TYPE_IMAGE);
        XnNodeHandle user = Create(XN_NODE_TYPE_USER);
        XnNodeHandle scene = Create(XN_NODE_TYPE_SCENE);
        FreeRunning(depth);
        const XnMapOutputMode small{320, 240, 30};
        ASSERT_XN_OK(xnSetMapOutputMode(depth, &small));
        ASSERT_XN_OK(xnSetMapOutputMode(image, &small));
        ASSERT_XN_OK(xnSetMirror(depth, TRUE));
        // Not the default room: the settings must travel with the recording.
        ASSERT_XN_OK(xnSetIntProperty(depth, "Seed", 7));

        NodeRef recorder;
        ASSERT_XN_OK(xnCreateRecorder(context, "oni", recorder.out()));
        ASSERT_XN_OK(xnSetRecorderDestination(recorder, XN_RECORD_MEDIUM_FILE, file.c_str()));
        // Uncompressed: the framework's 16-bit Z codecs garble the last pixels
        // of a noisy depth frame.
        ASSERT_XN_OK(xnAddNodeToRecording(recorder, depth, XN_CODEC_UNCOMPRESSED));
        ASSERT_XN_OK(xnAddNodeToRecording(recorder, image, XN_CODEC_UNCOMPRESSED));
        ASSERT_XN_OK(xnStartGeneratingAll(context));
        for (XnUInt32 frame = 0; frame < kFrames; ++frame) {
            ASSERT_XN_OK(xnWaitAndUpdateAll(context));
            ASSERT_XN_OK(xnRecord(recorder));
            live[xnGetTimestamp(depth)] = Look(depth, image, user, scene);
        }
        ASSERT_FALSE(live.rbegin()->second.users.empty());
        recorder = NodeRef();  // closes the file
        context.Reset();
    }

    ASSERT_XN_OK(InitFrom("<Recording file=\"" + file +
                          "\" playbackSpeed=\"0.0\"/>\n<Node type=\"User\"/>\n"
                          "<Node type=\"Scene\"/>"));
    XnNodeHandle player = Find(XN_NODE_TYPE_PLAYER);
    XnNodeHandle depth = Find(XN_NODE_TYPE_DEPTH);
    XnNodeHandle image = Find(XN_NODE_TYPE_IMAGE);
    XnNodeHandle user = Find(XN_NODE_TYPE_USER);
    XnNodeHandle scene = Find(XN_NODE_TYPE_SCENE);
    ASSERT_XN_OK(xnSetPlayerRepeat(player, FALSE));
    XnUInt32 frames = 0;
    ASSERT_XN_OK(xnGetPlayerNumFrames(player, xnGetNodeName(depth), &frames));
    EXPECT_EQ(frames, kFrames);
    EXPECT_TRUE(xnIsMirrored(depth));
    XnUInt64 seed = 0;
    ASSERT_XN_OK(xnGetIntProperty(depth, "Seed", &seed));
    EXPECT_EQ(seed, 7u);

    XnUInt32 compared = 0;
    for (;;) {
        const XnStatus status = xnWaitAndUpdateAll(context);
        if (status == XN_STATUS_EOF) {
            break;
        }
        ASSERT_XN_OK(status);
        const auto recorded = live.find(xnGetTimestamp(depth));
        ASSERT_NE(recorded, live.end()) << "timestamp " << xnGetTimestamp(depth);
        ASSERT_EQ(xnGetTimestamp(image), recorded->first);
        const Seen played = Look(depth, image, user, scene);
        SCOPED_TRACE("timestamp " + std::to_string(recorded->first));
        ASSERT_EQ(played.depth, recorded->second.depth);
        ASSERT_EQ(played.rgb, recorded->second.rgb);
        ASSERT_EQ(played.labels, recorded->second.labels);
        ASSERT_EQ(played.users.size(), recorded->second.users.size());
        for (const auto& [id, centre] : recorded->second.users) {
            ASSERT_TRUE(played.users.contains(id));
            EXPECT_FLOAT_EQ(played.users.at(id).X, centre.X);
            EXPECT_FLOAT_EQ(played.users.at(id).Y, centre.Y);
            EXPECT_FLOAT_EQ(played.users.at(id).Z, centre.Z);
        }
        ++compared;
    }
    EXPECT_EQ(compared, kFrames);
}

/// Someone standing in view from the start, in a scenario file.
constexpr const char* kStanding =
    "duration: 10\npeople:\n  - enter: 0\n    from: [0, 2.5]\n    do:\n      - stand: 5\n";

TEST_F(RecordingTest, ARecordingsScenarioIsDataAndItsPathsAreNeverOpened) {
    // A recording is data: a user node on its depth node reads the scenario
    // from the recorded text, never from a file the recording names (a FIFO
    // would hang the player, /dev/zero fill its memory, and any file is the
    // playing machine's, not the recording's).
    const OpenNI::Testing::ScratchPaths paths;
    const std::string standing = registry.WriteFile("standing.yaml", kStanding).string();
    struct Case {
        std::string scenario;
        std::string text;  ///< the recorded ScenarioText, if any
        XnUInt16 users;
    };
    const Case cases[] = {
        {standing, "", 0},  // a path without its text: nobody, not the file's people
        {paths.Fifo().string(), "", 0},
        {"/dev/zero", "", 0},
        {standing, kStanding, 1},  // the recorded text is read, whatever the path
        {"/dev/zero", kStanding, 1},
        {"Empty", "", 0},                   // a preset's name without text: our preset
        {"OnePerson", "duration: 5\n", 0},  // the text says more than the name
    };
    const std::string file = (registry.Folder() / "hostile.oni").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario + " / " + c.text);
        Recorded what;
        what.strings = {{"Scenario", c.scenario}, {"Realism", "Ideal"}};
        if (!c.text.empty()) {
            what.strings["ScenarioText"] = c.text;
        }
        RecordMock(file, what);
        ASSERT_XN_OK(PlayWithUserNode(file));
        XnNodeHandle user = Find(XN_NODE_TYPE_USER);
        for (int frame = 0; frame < 3; ++frame) {
            ASSERT_XN_OK(xnWaitAndUpdateAll(context));
        }
        EXPECT_EQ(xnGetNumberOfUsers(user), c.users);
    }
}

TEST_F(RecordingTest, ARecordingCarriesTheScenarioTextOfItsFile) {
    // Recorded from a file that is gone by the time it is played.
    const std::filesystem::path scenario = registry.WriteFile("gone.yaml", kStanding);
    const std::string file = (registry.Folder() / "gone.oni").string();
    {
        Init();
        XnNodeHandle depth = SmallDepth(scenario.c_str(), "Ideal");
        char text[256];
        ASSERT_XN_OK(xnGetStringProperty(depth, "ScenarioText", text, sizeof text));
        EXPECT_STREQ(text, kStanding);
        EXPECT_EQ(xnSetStringProperty(depth, "ScenarioText", "duration: 5\n"), XN_STATUS_INVALID_OPERATION);
        NodeRef recorder;
        ASSERT_XN_OK(xnCreateRecorder(context, "oni", recorder.out()));
        ASSERT_XN_OK(xnSetRecorderDestination(recorder, XN_RECORD_MEDIUM_FILE, file.c_str()));
        ASSERT_XN_OK(xnAddNodeToRecording(recorder, depth, XN_CODEC_UNCOMPRESSED));
        ASSERT_XN_OK(xnStartGeneratingAll(context));
        for (int frame = 0; frame < 5; ++frame) {
            ASSERT_XN_OK(xnWaitAndUpdateAll(context));
            ASSERT_XN_OK(xnRecord(recorder));
        }
        recorder = NodeRef();
        context.Reset();
    }
    std::filesystem::remove(scenario);
    ASSERT_XN_OK(PlayWithUserNode(file));
    XnNodeHandle user = Find(XN_NODE_TYPE_USER);
    ASSERT_XN_OK(xnWaitAndUpdateAll(context));
    EXPECT_EQ(xnGetNumberOfUsers(user), 1);
}

TEST_F(RecordingTest, AResolutionThatCannotBeDrawnIsRefused) {
    // No pixels would divide by zero; too many would allocate until the
    // process is killed (the framework's player itself refuses a recording
    // of 60000 x 60000 as corrupt, but not a long thin one).
    const std::string file = (registry.Folder() / "modes.oni").string();
    for (const XnMapOutputMode mode : {XnMapOutputMode{0, 0, 30}, XnMapOutputMode{0, 240, 30},
                                       XnMapOutputMode{60000, 16, 30}, XnMapOutputMode{16, 2049, 30}}) {
        SCOPED_TRACE(std::to_string(mode.nXRes) + "x" + std::to_string(mode.nYRes));
        Recorded what;
        what.mode = mode;
        RecordMock(file, what);
        EXPECT_EQ(PlayWithUserNode(file), XN_STATUS_BAD_PARAM);
        context.Reset();
        EXPECT_EQ(InitFrom("<Recording file=\"" + file + "\" playbackSpeed=\"0.0\"/>\n<Node type=\"Scene\"/>"),
                  XN_STATUS_BAD_PARAM);
    }
    // A recording whose frames change to an undrawable size on the way.
    Recorded what;
    what.change = {{3, XnMapOutputMode{0, 0, 30}}};
    RecordMock(file, what);
    ASSERT_XN_OK(PlayWithUserNode(file));
    XnNodeHandle user = Find(XN_NODE_TYPE_USER);
    XnStatus status = XN_STATUS_OK;
    for (int frame = 0; frame < 6 && status == XN_STATUS_OK; ++frame) {
        status = xnWaitAndUpdateAll(context);
    }
    EXPECT_EQ(status, XN_STATUS_BAD_PARAM);
    EXPECT_EQ(xnGetNumberOfUsers(user), 0);
}

}  // namespace
}  // namespace Orvo::VirtualSensor::Testing
