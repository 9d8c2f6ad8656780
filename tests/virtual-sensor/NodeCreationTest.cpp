// Each node of the virtual sensor is made by the real framework, through its
// create calls and through a configuration file.
#include <XnOpenNI.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ScratchPaths.hpp"
#include "SensorFixture.hpp"

namespace Orvo::VirtualSensor::Testing {
namespace {

// A node type as the framework knows it, its name in a configuration file, and its bytes per
// pixel. The test uses these to check the data size of one frame.
struct NodeKind {
    XnProductionNodeType type;
    const char* xmlType;
    XnUInt32 bytesPerPixel;
};

const NodeKind kKinds[] = {
    {XN_NODE_TYPE_DEPTH, "Depth", 2},
    {XN_NODE_TYPE_IMAGE, "Image", 3},
    {XN_NODE_TYPE_USER, "User", 2},  // the user node's data is its label map
    {XN_NODE_TYPE_SCENE, "Scene", 2},
};

class NodeCreationTest : public SensorTest {
protected:
    /// The node is ours, and after an update it holds a full 640x480 frame.
    void ExpectWorkingNode(XnNodeHandle node, const NodeKind& kind) {
        // Checks the node's description names this module, runs a first update, and checks the
        // frame it produced.
        ASSERT_NE(node, nullptr);
        const XnProductionNodeDescription* description = xnNodeInfoGetDescription(xnGetNodeInfo(node));
        EXPECT_EQ(description->Type, kind.type);
        EXPECT_STREQ(description->strVendor, "Orvo");
        EXPECT_STREQ(description->strName, "VirtualSensor");
        FreeRunning(node);
        // User and scene nodes need a depth node. The framework must have made one from this
        // module too.
        if (kind.type == XN_NODE_TYPE_USER || kind.type == XN_NODE_TYPE_SCENE) {
            // It stands on a depth node of ours, made for it.
            const XnProductionNodeDescription* depth =
                xnNodeInfoGetDescription(xnGetNodeInfo(Find(XN_NODE_TYPE_DEPTH)));
            EXPECT_STREQ(depth->strVendor, "Orvo");
        }
        ASSERT_XN_OK(xnStartGeneratingAll(context));
        ASSERT_XN_OK(xnWaitAndUpdateAll(context));
        // The first update gives frame id 1.
        EXPECT_EQ(xnGetFrameID(node), 1u);
        // For example, an image node holds 640 × 480 × 3 = 921,600 bytes, and a depth node holds
        // 614,400.
        EXPECT_EQ(xnGetDataSize(node), 640u * 480u * kind.bytesPerPixel);
        EXPECT_NE(xnGetData(node), nullptr);
    }
};

// The context is reset and initialised again for each kind, so every node is made in a fresh
// context.
TEST_F(NodeCreationTest, EachNodeIsMadeByTheCreateCalls) {
    for (const NodeKind& kind : kKinds) {
        SCOPED_TRACE(kind.xmlType);
        context.Reset();
        Init();
        ExpectWorkingNode(Create(kind.type), kind);
    }
}

// The configuration gives only the type. The vendor check inside ExpectWorkingNode shows this
// module was chosen without being named.
TEST_F(NodeCreationTest, EachNodeIsMadeFromAConfigurationNamingItsTypeOnly) {
    for (const NodeKind& kind : kKinds) {
        SCOPED_TRACE(kind.xmlType);
        context.Reset();
        ASSERT_XN_OK(InitFrom(std::string("<Node type=\"") + kind.xmlType + "\"/>"));
        ExpectWorkingNode(Find(kind.type), kind);
    }
}

// Only the depth node is configured. The image node still reports the same Scenario, Pacing,
// Realism, Seed and LoopDuration, while Mirror stays false on it.
TEST_F(NodeCreationTest, ConfigurationSetsEverySettingAndEveryNodeSharesTheSensors) {
    ASSERT_XN_OK(InitFrom(R"(
        <Node type="Depth" name="TheDepth">
          <Configuration>
            <MapOutputMode xRes="320" yRes="240" FPS="60"/>
            <Mirror on="true"/>
            <Property type="string" name="Scenario" value="OnePerson"/>
            <Property type="int" name="Seed" value="7"/>
            <Property type="string" name="Pacing" value="FreeRunning"/>
            <Property type="string" name="Realism" value="Ideal"/>
          </Configuration>
        </Node>
        <Node type="Image" name="TheImage"/>)"));
    XnNodeHandle depth = Find(XN_NODE_TYPE_DEPTH);
    XnNodeHandle image = Find(XN_NODE_TYPE_IMAGE);
    XnMapOutputMode mode{};
    ASSERT_XN_OK(xnGetMapOutputMode(depth, &mode));
    EXPECT_EQ(mode.nXRes, 320u);
    EXPECT_EQ(mode.nYRes, 240u);
    EXPECT_EQ(mode.nFPS, 60u);
    EXPECT_TRUE(xnIsMirrored(depth));
    EXPECT_FALSE(xnIsMirrored(image));
    for (XnNodeHandle node : {depth, image}) {
        char text[64];
        ASSERT_XN_OK(xnGetStringProperty(node, "Scenario", text, sizeof text));
        EXPECT_STREQ(text, "OnePerson");
        ASSERT_XN_OK(xnGetStringProperty(node, "Pacing", text, sizeof text));
        EXPECT_STREQ(text, "FreeRunning");
        ASSERT_XN_OK(xnGetStringProperty(node, "Realism", text, sizeof text));
        EXPECT_STREQ(text, "Ideal");
        XnUInt64 value = 0;
        ASSERT_XN_OK(xnGetIntProperty(node, "Seed", &value));
        EXPECT_EQ(value, 7u);
        ASSERT_XN_OK(xnGetIntProperty(node, "LoopDuration", &value));
        // 28,000,000 µs, the 28 s loop of the OnePerson preset.
        EXPECT_EQ(value, 28'000'000u);
        // "OnePerson" needs 10 bytes with its terminator, so a 4-byte buffer is refused with an
        // overflow status.
        EXPECT_EQ(xnGetStringProperty(node, "Scenario", text, 4), XN_STATUS_OUTPUT_BUFFER_OVERFLOW);
    }
}

TEST_F(NodeCreationTest, DefaultsNeedNoConfiguration) {
    ASSERT_XN_OK(InitFrom("<Node type=\"Depth\"/>"));
    XnNodeHandle depth = Find(XN_NODE_TYPE_DEPTH);
    char text[64];
    ASSERT_XN_OK(xnGetStringProperty(depth, "Scenario", text, sizeof text));
    EXPECT_STREQ(text, "TwoPeople");
    ASSERT_XN_OK(xnGetStringProperty(depth, "Pacing", text, sizeof text));
    EXPECT_STREQ(text, "RealTime");
    ASSERT_XN_OK(xnGetStringProperty(depth, "Realism", text, sizeof text));
    EXPECT_STREQ(text, "Sensor");
    // The seed starts at 1, so reading 0 shows the call actually wrote the default.
    XnUInt64 seed = 1;
    ASSERT_XN_OK(xnGetIntProperty(depth, "Seed", &seed));
    EXPECT_EQ(seed, 0u);
    EXPECT_FALSE(xnIsMirrored(depth));
}

TEST_F(NodeCreationTest, ConfigurationWithAWrongSettingFailsWithItsStatus) {
    struct Case {
        const char* property;
        XnStatus status;
    };
    // Two kinds of wrong value give BAD_PARAM: an unknown preset name or missing file, and unknown
    // pacing or realism words. ScenarioError cannot be set as a string, and a misspelled int or a
    // Seed given as a real find no property. LoopDuration exists but is refused as a setting.
    const Case cases[] = {
        {R"(type="string" name="Scenario" value="Circus")", XN_STATUS_BAD_PARAM},
        {R"(type="string" name="Scenario" value="/no/such/room.yaml")", XN_STATUS_BAD_PARAM},
        {R"(type="string" name="Pacing" value="Slow")", XN_STATUS_BAD_PARAM},
        {R"(type="string" name="Realism" value="Perfect")", XN_STATUS_BAD_PARAM},
        {R"(type="string" name="ScenarioError" value="")", XN_STATUS_NO_SUCH_PROPERTY},
        {R"(type="int" name="LoopDuration" value="5")", XN_STATUS_INVALID_OPERATION},
        {R"(type="int" name="Frobnication" value="1")", XN_STATUS_NO_SUCH_PROPERTY},
        {R"(type="real" name="Seed" value="1.5")", XN_STATUS_NO_SUCH_PROPERTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        context.Reset();
        const std::string node =
            std::string("<Node type=\"Depth\"><Configuration><Property ") + c.property + "/></Configuration></Node>";
        // The whole configuration fails with the status of its one bad property.
        EXPECT_EQ(InitFrom(node), c.status);
    }
}

TEST_F(NodeCreationTest, AScenarioFileIsReadFromItsPathAndABadOneIsRefusedNamingTheLine) {
    Init();
    XnNodeHandle depth = Create(XN_NODE_TYPE_DEPTH);
    const auto path = registry.WriteFile("lobby.yaml", R"(name: Lobby
duration: 12
people:
  - enter: 1
    from: [-2.5, 2.0]
    do:
      - walk: [[0, 2.0]]
      - stand: 2
      - walk: [[2.5, 2.0]]
)");
    ASSERT_XN_OK(xnSetStringProperty(depth, "Scenario", path.c_str()));
    XnUInt64 loop = 0;
    ASSERT_XN_OK(xnGetIntProperty(depth, "LoopDuration", &loop));
    // The loop follows the file's `duration: 12`.
    EXPECT_EQ(loop, 12'000'000u);
    char text[512];
    ASSERT_XN_OK(xnGetStringProperty(depth, "ScenarioError", text, sizeof text));
    EXPECT_STREQ(text, "");

    const auto bad = registry.WriteFile("bad.yaml",
                                        "duration: 12\npeople:\n  - enter: 1\n    from: [-2.5, 2.0]\n"
                                        "    do:\n      - jump: 2\n");
    // The sixth line of this file holds the unknown action `jump`. The error names the file and
    // that line and lists the known actions.
    EXPECT_EQ(xnSetStringProperty(depth, "Scenario", bad.c_str()), XN_STATUS_BAD_PARAM);
    ASSERT_XN_OK(xnGetStringProperty(depth, "ScenarioError", text, sizeof text));
    EXPECT_EQ(std::string(text), bad.string() +
                                     ":6: unknown action 'jump' (known: walk, turn, stand, sit, crouch, "
                                     "raise, wave, point)");
    // The room stays as it was.
    ASSERT_XN_OK(xnGetStringProperty(depth, "Scenario", text, sizeof text));
    // The failed setting leaves the earlier scenario in place.
    EXPECT_EQ(std::string(text), path.string());
}

TEST_F(NodeCreationTest, AScenarioThatIsNoRegularFileIsRefusedWithoutReadingIt) {
    // A FIFO would block the framework for ever, /dev/zero fill its memory.
    const OpenNI::Testing::ScratchPaths paths("duration: 10\n");
    // Each path is refused twice: once from a configuration and once from a property set on a live
    // node. After refusal, the node keeps the default TwoPeople.
    for (const std::string& path : {paths.Fifo().string(), std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        context.Reset();
        EXPECT_EQ(InitFrom(R"(<Node type="Depth"><Configuration><Property type="string" name="Scenario" value=")" +
                           path + R"("/></Configuration></Node>)"),
                  XN_STATUS_BAD_PARAM);

        context.Reset();
        Init();
        XnNodeHandle depth = Create(XN_NODE_TYPE_DEPTH);
        EXPECT_EQ(xnSetStringProperty(depth, "Scenario", path.c_str()), XN_STATUS_BAD_PARAM);
        char text[512];
        ASSERT_XN_OK(xnGetStringProperty(depth, "ScenarioError", text, sizeof text));
        EXPECT_EQ(std::string(text), path + ": the scenario is not a regular file");
        ASSERT_XN_OK(xnGetStringProperty(depth, "Scenario", text, sizeof text));
        EXPECT_STREQ(text, "TwoPeople");
    }
}

}  // namespace
}  // namespace Orvo::VirtualSensor::Testing
