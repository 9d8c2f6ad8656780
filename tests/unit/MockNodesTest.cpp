// Depth and image nodes whose frames the program gives, at the call level:
// what the recorder will ask of them is set, arguments are refused before the
// framework sees them, and a node the framework refuses half-way is released.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <XnPropNames.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "FakeFixture.hpp"
#include "Orvo/OpenNI/MockNodes.hpp"

namespace Orvo::OpenNI::Testing {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::StrEq;

// Every test expects one node to be created, which the fake answers with handle 7.
class MockNodesTest : public FakeTest {
protected:
    XnNodeHandle node = FakeHandle<XnInternalNodeData>(7);

    void ExpectCreated(XnProductionNodeType type, const char* name) {
        // The creation is expected exactly once with this type and name, and the handle is written
        // through the fourth argument.
        EXPECT_CALL(fake, xnCreateMockNode(_, type, StrEq(name), _))
            .WillOnce(DoAll(SetArgPointee<3>(node), Return(XN_STATUS_OK)));
    }
};

TEST_F(MockNodesTest, ADepthNodeAnswersWhatTheRecorderAsksAndTakesFramesOfItsSize) {
    const auto context = MakeContext();
    ExpectCreated(XN_NODE_TYPE_DEPTH, "Depth1");
    std::vector<std::string> set;
    // Integer properties are logged as name=value and general ones by name only, in call order, so
    // the expected list fixes the order in which the node sets them.
    EXPECT_CALL(fake, xnSetIntProperty(node, _, _)).WillRepeatedly([&](XnNodeHandle, const XnChar* name, XnUInt64 v) {
        set.push_back(std::string(name) + "=" + std::to_string(v));
        return XN_STATUS_OK;
    });
    XnFieldOfView fov{};
    XnMapOutputMode mode{};
    EXPECT_CALL(fake, xnSetGeneralProperty(node, _, _, _))
        .WillRepeatedly([&](XnNodeHandle, const XnChar* name, XnUInt32 size, const void* value) {
            set.emplace_back(name);
            // The field of view and the mode are copied only when their sizes match the framework
            // structs, so a wrong size leaves the zeroed value that fails the checks below.
            if (std::string(name) == XN_PROP_FIELD_OF_VIEW && size == sizeof fov) {
                std::memcpy(&fov, value, size);
            }
            if (std::string(name) == XN_PROP_MAP_OUTPUT_MODE && size == sizeof mode) {
                std::memcpy(&mode, value, size);
            }
            return XN_STATUS_OK;
        });
    MockDepthGenerator depth(context, "Depth1", {4, 2, 30}, {1.0, 0.75}, 8000);
    EXPECT_EQ(set, (std::vector<std::string>{"Mirror=1", std::string(XN_PROP_SUPPORTED_MAP_OUTPUT_MODES_COUNT) + "=1",
                                             XN_PROP_SUPPORTED_MAP_OUTPUT_MODES, XN_PROP_MAP_OUTPUT_MODE,
                                             std::string(XN_PROP_DEVICE_MAX_DEPTH) + "=8000", XN_PROP_FIELD_OF_VIEW}));
    EXPECT_EQ(fov.fHFOV, 1.0);
    EXPECT_EQ(fov.fVFOV, 0.75);
    EXPECT_EQ(mode.nXRes, 4U);
    EXPECT_EQ(mode.nYRes, 2U);

    const std::vector<std::uint16_t> pixels(8, 1234);
    // A 4 by 2 mode needs 8 pixels. 16 is that size in bytes at two per pixel, and the vector's
    // own data pointer is what gets passed on.
    EXPECT_CALL(fake, xnMockDepthSetData(node, 5U, 99U, 16U, pixels.data())).WillOnce(Return(XN_STATUS_OK));
    depth.SetFrame(5, 99, pixels);
    const std::vector<std::uint16_t> wrong(9);
    // Nine pixels do not fit 4 by 2. No second set-data call is expected, so the strict fake shows
    // the refusal happens before the framework.
    EXPECT_THROW(depth.SetFrame(6, 100, wrong), std::invalid_argument);
}

TEST_F(MockNodesTest, BadArgumentsNeverReachTheFramework) {
    const auto context = MakeContext();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::string node;
        MapOutputMode mode;
        FieldOfView fov;
    };
    // No creation is expected, so any case that reached the framework would fail the strict fake.
    // The name with a NUL needs the explicit length 3 to keep its middle byte.
    const std::vector<Case> cases = {
        {"empty name", "", {4, 2, 30}, {1, 1}},
        {"NUL in the name", std::string("a\0b", 3), {4, 2, 30}, {1, 1}},
        {"no width", "Depth1", {0, 2, 30}, {1, 1}},
        {"no frame rate", "Depth1", {4, 2, 0}, {1, 1}},
        {"no field of view", "Depth1", {4, 2, 30}, {0, 1}},
        {"a field of view of pi", "Depth1", {4, 2, 30}, {1, std::acos(-1.0)}},
        {"a field of view not a number", "Depth1", {4, 2, 30}, {nan, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(MockDepthGenerator(context, c.node, c.mode, c.fov), std::invalid_argument) << c.name;
    }
    EXPECT_THROW(MockDepthGenerator(nullptr, "Depth1", {4, 2, 30}, {1, 1}), std::invalid_argument);
}

TEST_F(MockNodesTest, ANodeTheFrameworkRefusesHalfWayIsReleased) {
    const auto context = MakeContext();
    DescribeStatuses();
    ExpectCreated(XN_NODE_TYPE_IMAGE, "Image1");
    EXPECT_CALL(fake, xnSetIntProperty(node, _, _)).WillRepeatedly(Return(XN_STATUS_OK));
    // Integer properties succeed but the supported-modes list is refused, so construction fails
    // after the node exists; the node must then be released exactly once.
    EXPECT_CALL(fake, xnSetGeneralProperty(node, StrEq(XN_PROP_SUPPORTED_MAP_OUTPUT_MODES), _, _))
        .WillOnce(Return(XN_STATUS_NO_MATCH));
    EXPECT_CALL(fake, xnProductionNodeRelease(node)).Times(1);
    EXPECT_THROW(MockImageGenerator(context, "Image1", {4, 2, 30}), std::runtime_error);
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing
