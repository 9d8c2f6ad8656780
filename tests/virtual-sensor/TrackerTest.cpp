// The tracker's flaws with the Sensor realism, beside its exact behaviour
// with the Ideal one, over a loop of a preset through the framework: ids for
// people coming back, failing calibrations, joint jitter, confidence 0 for
// what is not seen, tracking lost when someone is mostly hidden.
#include <XnOpenNI.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>

#include "SensorFixture.hpp"

namespace Orvo::VirtualSensor::Testing {
namespace {

// One parameter set: the Scenario and Realism property strings given to the depth node. They are
// also joined to name each instance.
struct Run {
    const char* scenario;
    const char* realism;
};

/// What an application calibrating and tracking everyone saw over one loop.
struct Seen {
    // Every id the new-user callback reported, so 6 ids for 5 people means one person came back as
    // someone new.
    std::set<XnUserID> ids;
    std::map<XnUserID, int> failures;   ///< calibrations that failed, by user
    std::map<XnUserID, int> successes;  ///< and those that worked
    // Each distinct joint confidence read while a user was tracked. Ideal must give just 0.5 and
    // 1.0; Sensor must also give 0.
    std::set<XnConfidence> confidences;
    // Counted once per loss: a user tracked in one frame and listed but untracked in the next adds
    // one, and then drops out of the tracked set.
    int trackingLost = 0;     ///< tracked users, still there, no longer tracked
    double boneSpread = 0.0;  ///< largest change of one user's upper arm length, millimetres
};

class TrackerTest : public SensorTest, public ::testing::WithParamInterface<Run> {
protected:
    // Asks for calibration as soon as a user appears, so everyone the node reports gets calibrated
    // without any other step.
    static void XN_CALLBACK_TYPE OnNew(XnNodeHandle node, XnUserID id, void* cookie) {
        static_cast<Seen*>(cookie)->ids.insert(id);
        EXPECT_XN_OK(xnRequestSkeletonCalibration(node, id, TRUE));
    }
    static void XN_CALLBACK_TYPE OnLost(XnNodeHandle, XnUserID, void*) {}
    // Success starts tracking. NO_USER is neither counted nor retried. Any other status counts a
    // failure and asks again, and the test expects that second try to work.
    static void XN_CALLBACK_TYPE OnCalibrated(XnNodeHandle node, XnUserID id, XnCalibrationStatus status,
                                              void* cookie) {
        auto& seen = *static_cast<Seen*>(cookie);
        if (status == XN_CALIBRATION_STATUS_OK) {
            ++seen.successes[id];
            EXPECT_XN_OK(xnStartSkeletonTracking(node, id));
        } else if (status != XN_CALIBRATION_STATUS_NO_USER) {
            ++seen.failures[id];
            EXPECT_XN_OK(xnRequestSkeletonCalibration(node, id, TRUE));  // and try again
        }
    }

    // The callbacks are registered before xnStartGeneratingAll, so no new-user event is missed.
    // seen is their cookie, so they are unregistered before it is returned.
    Seen Watch() {
        Init();
        XnNodeHandle depth = SmallDepth(GetParam().scenario, GetParam().realism);
        XnNodeHandle user = Create(XN_NODE_TYPE_USER);
        Seen seen;
        XnCallbackHandle users = nullptr;
        XnCallbackHandle calibration = nullptr;
        EXPECT_XN_OK(xnRegisterUserCallbacks(user, OnNew, OnLost, &seen, &users));
        EXPECT_XN_OK(xnRegisterToCalibrationComplete(user, OnCalibrated, &seen, &calibration));
        EXPECT_XN_OK(xnStartGeneratingAll(context));
        XnUInt64 loop = 0;
        EXPECT_XN_OK(xnGetIntProperty(depth, "LoopDuration", &loop));

        std::set<XnUserID> tracked;
        std::map<XnUserID, std::pair<double, double>> arm;  // shortest and longest
        // Stops when one more frame (1'000'000 / 30 = 33'333 µs) would reach the loop's end. For a
        // 32 s loop that is a timestamp of 31'966'667 µs or more, so no frame of the next loop is
        // counted.
        while (xnGetTimestamp(depth) + 1'000'000 / 30 < loop) {
            EXPECT_XN_OK(xnWaitAndUpdateAll(context));
            // xnGetUsers takes the room in count and gives back how many ids it wrote.
            XnUserID ids[8];
            XnUInt16 count = 8;
            EXPECT_XN_OK(xnGetUsers(user, ids, &count));
            std::set<XnUserID> now;
            for (XnUInt16 k = 0; k < count; ++k) {
                const XnUserID id = ids[k];
                if (!xnIsSkeletonTracking(user, id)) {
                    seen.trackingLost += tracked.contains(id);
                    continue;
                }
                now.insert(id);
                XnSkeletonJointPosition shoulder{};
                XnSkeletonJointPosition elbow{};
                EXPECT_XN_OK(xnGetSkeletonJointPosition(user, id, XN_SKEL_LEFT_SHOULDER, &shoulder));
                EXPECT_XN_OK(xnGetSkeletonJointPosition(user, id, XN_SKEL_LEFT_ELBOW, &elbow));
                const double length =
                    std::hypot(shoulder.position.X - elbow.position.X, shoulder.position.Y - elbow.position.Y,
                               shoulder.position.Z - elbow.position.Z);
                // A user's first sample sets both the shortest and the longest length to its own;
                // later samples widen the pair.
                auto [it, made] = arm.try_emplace(id, length, length);
                it->second = {std::min(it->second.first, length), std::max(it->second.second, length)};
                // Reads every joint from head to right foot, so the confidences of joints not seen
                // are collected too.
                for (int j = XN_SKEL_HEAD; j <= XN_SKEL_RIGHT_FOOT; ++j) {
                    XnSkeletonJointPosition joint{};
                    EXPECT_XN_OK(xnGetSkeletonJointPosition(user, id, static_cast<XnSkeletonJoint>(j), &joint));
                    seen.confidences.insert(joint.fConfidence);
                }
            }
            tracked = now;
        }
        // The spread is the largest longest-minus-shortest over all users, in the units of the
        // joint positions.
        for (const auto& [id, range] : arm) {
            seen.boneSpread = std::max(seen.boneSpread, range.second - range.first);
        }
        xnUnregisterUserCallbacks(user, users);
        xnUnregisterFromCalibrationComplete(user, calibration);
        return seen;
    }
};

TEST_P(TrackerTest, OverALoop) {
    const Seen seen = Watch();
    const bool ideal = std::string(GetParam().realism) == "Ideal";
    const bool crowd = std::string(GetParam().scenario) == "Crowd";
    int failures = 0;
    // Each user that failed must have failed exactly once and then succeeded once, since
    // OnCalibrated retries after a failure.
    for (const auto& [id, count] : seen.failures) {
        failures += count;
        EXPECT_EQ(count, 1) << "user " << id << ": the second try always works";
        EXPECT_EQ(seen.successes.count(id), 1u) << "user " << id;
    }
    // Prints the measured flaws, so their size shows in the test log even when every check passes.
    std::printf(
        "%s, %s: %zu ids, %d failed calibrations, %d tracking lost, arm length varies by %.1f mm, "
        "confidences:",
        GetParam().scenario, GetParam().realism, seen.ids.size(), failures, seen.trackingLost, seen.boneSpread);
    for (XnConfidence c : seen.confidences) {
        std::printf(" %.1f", c);
    }
    std::printf("\n");
    if (ideal) {
        EXPECT_EQ(seen.ids.size(), crowd ? 5u : 2u) << "one id per person";
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(seen.trackingLost, 0);
        // Ideal bones are rigid: the upper arm length may vary by less than 0.01.
        EXPECT_LT(seen.boneSpread, 0.01);
        EXPECT_EQ(seen.confidences, (std::set<XnConfidence>{0.5f, 1.0f}));
    } else {
        // In the crowd, Eli leaves and comes back: someone new to the tracker.
        EXPECT_EQ(seen.ids.size(), crowd ? 6u : 2u);
        EXPECT_GT(seen.boneSpread, 3.0);
        EXPECT_TRUE(seen.confidences.contains(0.0f));
        EXPECT_TRUE(seen.confidences.contains(1.0f));
        if (crowd) {
            EXPECT_GT(failures, 0) << "some first calibrations fail";
        } else {
            EXPECT_GT(seen.trackingLost, 0) << "Ben, wholly behind Ana while she is close to the sensor";
        }
    }
}

// The last argument names each instance by joining scenario and realism, such as CrowdSensor.
INSTANTIATE_TEST_SUITE_P(Presets, TrackerTest,
                         ::testing::Values(Run{"Crowd", "Ideal"}, Run{"Crowd", "Sensor"}, Run{"TwoPeople", "Sensor"}),
                         [](const auto& info) { return std::string(info.param.scenario) + info.param.realism; });

}  // namespace
}  // namespace Orvo::VirtualSensor::Testing
