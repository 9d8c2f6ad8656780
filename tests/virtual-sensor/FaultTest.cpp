// The device's faults that a scenario file asks for, through the framework:
// dropped frames, a stalled update, an error state.
#include <XnOpenNI.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "SensorFixture.hpp"

namespace Orvo::VirtualSensor::Testing {
namespace {

void XN_CALLBACK_TYPE Count(XnNodeHandle, void* cookie) {
    ++*static_cast<int*>(cookie);
}

TEST_F(SensorTest, TheFaultsPresetDropsStallsAndFailsOnceEachPerLoop) {
    // Faults: three frames dropped at 4 s, a stall at 8 s, an error from 12 s for 1.5 s.
    Init();
    XnNodeHandle depth = SmallDepth("Faults");
    XnNodeHandle scene = Create(XN_NODE_TYPE_SCENE);
    ASSERT_TRUE(xnIsCapabilitySupported(depth, XN_CAPABILITY_ERROR_STATE));
    int errorChanges = 0;
    XnCallbackHandle handle = nullptr;
    ASSERT_XN_OK(xnRegisterToNodeErrorStateChange(depth, Count, &errorChanges, &handle));
    ASSERT_XN_OK(xnStartGeneratingAll(context));

    std::vector<XnUInt32> skips;  // frame ids skipped, by the id before them
    int timeouts = 0;
    std::vector<double> failing;  // seconds of the frames in an error state
    XnUInt32 last = 0;
    while (last < 26 * 30 - 1) {
        const XnStatus status = xnWaitAndUpdateAll(context);
        if (status == XN_STATUS_WAIT_DATA_TIMEOUT) {
            ++timeouts;
            EXPECT_EQ(xnGetFrameID(depth), last) << "a stall brings no frame";
            continue;
        }
        ASSERT_XN_OK(status);
        const XnUInt32 id = xnGetFrameID(depth);
        ASSERT_GT(id, last);
        if (id != last + 1) {
            skips.push_back(last);
        }
        last = id;
        const double seconds = static_cast<double>(xnGetTimestamp(depth)) / 1e6;
        if (xnGetNodeErrorState(depth) != XN_STATUS_OK) {
            EXPECT_EQ(xnGetNodeErrorState(depth), XN_STATUS_DEVICE_NOT_CONNECTED);
            failing.push_back(seconds);
            // A device in error sees nothing, and nobody.
            const XnDepthPixel* map = xnGetDepthMap(depth);
            const XnLabel* labels = xnGetLabelMap(scene);
            EXPECT_TRUE(std::all_of(map, map + 320 * 240, [](XnDepthPixel z) { return z == 0; }));
            EXPECT_TRUE(std::all_of(labels, labels + 320 * 240, [](XnLabel l) { return l == 0; }));
        }
    }
    xnUnregisterFromNodeErrorStateChange(depth, handle);
    // Frame 120 (4 s) is the first dropped: ids 121, 122 and 123 never come.
    EXPECT_EQ(skips, (std::vector<XnUInt32>{120}));
    EXPECT_EQ(timeouts, 1);
    ASSERT_FALSE(failing.empty());
    EXPECT_NEAR(failing.front(), 12.0, 1e-3);
    EXPECT_NEAR(failing.back(), 13.5 - 1.0 / 30, 1e-3);
    EXPECT_EQ(failing.size(), 45u);
    EXPECT_EQ(errorChanges, 2) << "into the error and out of it";
}

TEST_F(SensorTest, ADropOfNFramesOnAFrameBoundarySkipsExactlyNFrameIds) {
    struct Case {
        XnUInt32 fps;
        const char* at;
        XnUInt32 frames;
    };
    // Each drop starts on a frame's timestamp, where rounding decides
    // whether the frame after the drop comes.
    const Case cases[] = {{30, "4", 3}, {30, "1", 1}, {30, "2.1", 7}, {60, "1.5", 4}, {60, "0.35", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("at ") + c.at + " s, " + std::to_string(c.frames) + " frames, " +
                     std::to_string(c.fps) + " fps");
        context.Reset();
        Init();
        const auto path = registry.WriteFile("drop.yaml", std::string("duration: 10\nfaults:\n  - {kind: drop, at: ") +
                                                              c.at + ", frames: " + std::to_string(c.frames) + "}\n");
        XnNodeHandle depth = SmallDepth(path.c_str());
        const XnMapOutputMode mode{320, 240, c.fps};
        ASSERT_XN_OK(xnSetMapOutputMode(depth, &mode));
        ASSERT_XN_OK(xnStartGeneratingAll(context));
        const auto first = static_cast<XnUInt32>(std::lround(std::stod(c.at) * c.fps));  // the first frame dropped
        std::vector<std::pair<XnUInt32, XnUInt32>> gaps;  // the ids before and after each gap
        XnUInt32 last = 0;
        while (last < first + c.frames + c.fps) {
            ASSERT_XN_OK(xnWaitAndUpdateAll(context));
            const XnUInt32 id = xnGetFrameID(depth);
            if (id != last + 1) {
                gaps.emplace_back(last, id);
            }
            last = id;
        }
        // Frame n has id n + 1.
        EXPECT_EQ(gaps, (std::vector<std::pair<XnUInt32, XnUInt32>>{{first, first + c.frames + 1}}));
    }
}

}  // namespace
}  // namespace Orvo::VirtualSensor::Testing
