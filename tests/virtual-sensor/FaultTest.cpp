// The device's faults that a scenario file asks for, through the framework:
// dropped frames, a stalled update, an error state.
#include <XnOpenNI.h>
#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
}  // namespace Orvo::VirtualSensor::Testing
