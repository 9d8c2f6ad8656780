// The module called from several threads at once, through the framework:
// callback registrations from any thread, and queries beside a running update.
#include <XnOpenNI.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "SensorFixture.hpp"

namespace Orvo::VirtualSensor::Testing {
namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-warning"
// The framework's older calibration registration, which the library uses.
XnStatus RegisterCalibration(XnNodeHandle user, XnCalibrationStart start, XnCalibrationEnd end, void* cookie,
                             XnCallbackHandle* handle) {
    return xnRegisterCalibrationCallbacks(user, start, end, cookie, handle);
}
void UnregisterCalibration(XnNodeHandle user, XnCallbackHandle handle) {
    xnUnregisterCalibrationCallbacks(user, handle);
}
#pragma GCC diagnostic pop

/// A subscriber that must never hear anything once its unregistration returned.
struct Listener {
    // Set by the registering thread only after the unregistration call has returned, and read by
    // OnStart after its pause.
    std::atomic<bool> unregistered{false};
    // Counts deliveries that found unregistered already set; summed over all listeners, the
    // delivery test expects zero.
    std::atomic<int> late{0};
    // Counts every delivery, late or not, so the test can prove a callback actually reached a
    // listener it then dropped.
    std::atomic<int> heard{0};
};

// Empty handlers: the churn test needs only valid function pointers for each registration kind.
void XN_CALLBACK_TYPE OnUser(XnNodeHandle, XnUserID, void*) {}
void XN_CALLBACK_TYPE OnCalibrationEnd(XnNodeHandle, XnUserID, XnBool, void*) {}
void XN_CALLBACK_TYPE OnComplete(XnNodeHandle, XnUserID, XnCalibrationStatus, void*) {}
void XN_CALLBACK_TYPE OnStart(XnNodeHandle, XnUserID, void* cookie) {
    // The cookie is the Listener passed at registration; heard is bumped before the pause, so even
    // a late delivery is recorded.
    auto& listener = *static_cast<Listener*>(cookie);
    ++listener.heard;
    // Linger, so that an unregistration that does not wait for a running
    // delivery returns while this one still runs.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Checked after the pause: if unregistration returned without waiting for this delivery, the
    // flag is already set here and the delivery counts as late.
    if (listener.unregistered) {
        ++listener.late;
    }
}

class ConcurrencyTest : public SensorTest {
protected:
    void SetUp() override {
        Init();
        depth = SmallDepth();
        user = Create(XN_NODE_TYPE_USER);
        scene = Create(XN_NODE_TYPE_SCENE);
        // Generation starts in SetUp, so every test body can update at once.
        ASSERT_XN_OK(xnStartGeneratingAll(context));
    }

    /// Updates until someone is in the room.
    void AdvanceUntilSomeoneIsIn() {
        // At most 24 * 30 = 720 updates, stopping early once the user node reports anyone; the
        // assertion below fails the test if nobody appeared by then.
        for (int i = 0; i < 24 * 30 && xnGetNumberOfUsers(user) == 0; ++i) {
            ASSERT_XN_OK(xnWaitAndUpdateAll(context));
        }
        ASSERT_GT(xnGetNumberOfUsers(user), 0);
    }

    XnNodeHandle depth = nullptr;
    XnNodeHandle user = nullptr;
    XnNodeHandle scene = nullptr;
};

// Both threads run the same churn against the one shared user node, so registrations and
// unregistrations of all four kinds interleave on its callback lists.
TEST_F(ConcurrencyTest, TwoThreadsRegisterAndUnregisterCallbacksOfOneNode) {
    // What a user-node object of the library does when it is made and
    // dropped: every kind of user and calibration registration, and back.
    std::atomic<int> failures{0};
    const auto churn = [&] {
        // 30000 rounds per thread, 60000 in all, each adding four callbacks and removing them
        // again.
        for (int i = 0; i < 30000; ++i) {
            XnCallbackHandle users = nullptr;
            XnCallbackHandle calibration = nullptr;
            XnCallbackHandle complete = nullptr;
            XnCallbackHandle start = nullptr;
            // A status other than OK converts to 1 and adds to the shared atomic counter.
            failures += xnRegisterUserCallbacks(user, OnUser, OnUser, nullptr, &users) != XN_STATUS_OK;
            failures += RegisterCalibration(user, OnStart, OnCalibrationEnd, nullptr, &calibration) != XN_STATUS_OK;
            failures += xnRegisterToCalibrationComplete(user, OnComplete, nullptr, &complete) != XN_STATUS_OK;
            failures += xnRegisterToCalibrationStart(user, OnStart, nullptr, &start) != XN_STATUS_OK;
            xnUnregisterFromCalibrationStart(user, start);
            xnUnregisterFromCalibrationComplete(user, complete);
            UnregisterCalibration(user, calibration);
            xnUnregisterUserCallbacks(user, users);
        }
    };
    // The spawned thread and the test's own thread churn at once; joining before the check makes
    // failures hold both threads' counts.
    std::thread other(churn);
    churn();
    other.join();
    EXPECT_EQ(failures, 0);
}

TEST_F(ConcurrencyTest, AnUnregisteredCallbackIsNeverCalledAgainWhileUpdatesDeliverIt) {
    AdvanceUntilSomeoneIsIn();
    XnUserID first = 0;
    XnUInt16 count = 1;
    ASSERT_XN_OK(xnGetUsers(user, &first, &count));
    // A forced request starts the calibration over: a start callback on every update.
    std::atomic<bool> done{false};
    std::thread updater([&] {
        for (int i = 0; i < 200; ++i) {
            // A forced request every round keeps start callbacks coming to whichever listener is
            // registered at that moment.
            EXPECT_XN_OK(xnRequestSkeletonCalibration(user, first, TRUE));
            EXPECT_XN_OK(xnWaitAndUpdateAll(context));
        }
        // Ends the registration loop below early once no more updates will come.
        done = true;
    });
    // Sized up front and never resized, so the Listener addresses given as cookies stay valid for
    // the whole test.
    std::vector<Listener> listeners(2000);
    int heard = 0;
    for (std::size_t i = 0; i < listeners.size() && !done; ++i) {
        XnCallbackHandle handle = nullptr;
        ASSERT_XN_OK(xnRegisterToCalibrationStart(user, OnStart, &listeners[i], &handle));
        // A 300 µs window in which an update can deliver to this listener, so the race with
        // unregistration is actually exercised.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        xnUnregisterFromCalibrationStart(user, handle);
        listeners[i].unregistered = true;
        heard += listeners[i].heard;
    }
    updater.join();
    // A 5 ms grace, far above OnStart's 200 µs pause, lets any delivery still running reach its
    // check before late is summed.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int late = 0;
    for (const Listener& listener : listeners) {
        late += listener.late;
    }
    EXPECT_EQ(late, 0) << "deliveries still running after their unregistration returned";
    EXPECT_GT(heard, 0) << "the test never delivered a callback to a registration it then dropped";
}

TEST_F(ConcurrencyTest, QueriesBesideAnUpdateSeeOneWholeFrame) {
    AdvanceUntilSomeoneIsIn();
    XnUserID first = 0;
    XnUInt16 one = 1;
    ASSERT_XN_OK(xnGetUsers(user, &first, &one));
    ASSERT_XN_OK(xnRequestSkeletonCalibration(user, first, TRUE));

    // In each round one thread updates once while the other queries until
    // that update is done; what a query hands out stays whole until the
    // update after the next.
    constexpr int kRounds = 150;
    // Two parties, updater and main thread, meet once per round, so the updater cannot begin its
    // next update before the main thread has queried beside the current one.
    std::barrier round(2);
    // Raised by the updater after each update; the main thread queries until it sees it, then
    // lowers it before the barrier so each round starts false.
    std::atomic<bool> updated{false};
    std::thread updater([&] {
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_XN_OK(xnWaitAndUpdateAll(context));
            // Tracking starts on round 40, so later queries also read joints of a tracked
            // skeleton.
            if (i == 40) {
                EXPECT_XN_OK(xnStartSkeletonTracking(user, first));
            }
            updated = true;
            round.arrive_and_wait();
        }
    });
    XnSceneMetaData* pixels = xnAllocateSceneMetaData();
    XnSceneMetaData* labels = xnAllocateSceneMetaData();
    XnDepthMetaData* depthMeta = xnAllocateDepthMetaData();
    std::size_t wrongPixels = 0;
    std::size_t pixelsRead = 0;
    const auto query = [&] {
        // count is in and out: at most 8 ids are asked for, and it comes back with how many were
        // written.
        XnUserID ids[8];
        XnUInt16 count = 8;
        EXPECT_XN_OK(xnGetUsers(user, ids, &count));
        for (XnUInt16 k = 0; k < count; ++k) {
            XnPoint3D centre{};
            const XnStatus com = xnGetUserCoM(user, ids[k], &centre);
            // NO_SUCH_USER is accepted because the concurrent update may drop a user between
            // xnGetUsers and this call.
            EXPECT_TRUE(com == XN_STATUS_OK || com == XN_STATUS_NO_SUCH_USER) << xnGetStatusString(com);
            const XnStatus status = xnGetUserPixels(user, ids[k], pixels);
            if (status == XN_STATUS_NO_SUCH_USER) {
                continue;  // gone with the update just made
            }
            EXPECT_XN_OK(status);
            // Worked example: a 320 by 240 map gives 76800 labels, so nDataSize must be 76800 *
            // sizeof(XnLabel).
            const XnUInt32 size = pixels->pMap->Res.X * pixels->pMap->Res.Y;
            EXPECT_EQ(pixels->pMap->pOutput->nDataSize, size * sizeof(XnLabel));
            for (XnUInt32 p = 0; p < size; ++p) {
                // Each pixel must be 0 or this user's id; any other id means the map mixes users
                // or frames.
                wrongPixels += pixels->pData[p] != 0 && pixels->pData[p] != ids[k];
            }
            pixelsRead += size;
            // Its status is ignored: the skeleton may not be tracked yet, and the call is there
            // only to run beside the update.
            XnSkeletonJointTransformation joint{};
            (void)xnGetSkeletonJoint(user, ids[k], XN_SKEL_HEAD, &joint);
        }
        EXPECT_XN_OK(xnGetUserPixels(user, 0, pixels));
        xnGetSceneMetaData(scene, labels);
        xnGetDepthMetaData(depth, depthMeta);
        // All three maps are indexed with the depth map's size, so the scene and user-pixel maps
        // must be at least that large.
        const XnUInt32 size = depthMeta->pMap->Res.X * depthMeta->pMap->Res.Y;
        std::size_t sum = 0;
        for (XnUInt32 p = 0; p < size; ++p) {
            sum += depthMeta->pData[p] + labels->pData[p] + pixels->pData[p];
        }
        // A whole frame has some nonzero depth, so a zero sum signals an empty or torn buffer.
        EXPECT_GT(sum, 0u);
    };
    for (int i = 0; i < kRounds; ++i) {
        do {
            query();
        } while (!updated);
        updated = false;
        round.arrive_and_wait();
    }
    updater.join();
    // Freed only after the join, when no query can still be writing into them.
    xnFreeSceneMetaData(pixels);
    xnFreeSceneMetaData(labels);
    xnFreeDepthMetaData(depthMeta);
    EXPECT_EQ(wrongPixels, 0u) << "user pixels showing someone else";
    // Guards against passing with no user-pixel query ever succeeding.
    EXPECT_GT(pixelsRead, 0u);
}

}  // namespace
}  // namespace Orvo::VirtualSensor::Testing
