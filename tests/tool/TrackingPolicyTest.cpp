// The tool's calibrate-then-track policy at the call level: the step it asks
// of the framework on each event, the state it gives for a user, and steps
// the framework refuses kept out of the event delivery.
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tracking.hpp"
#include "UserFixture.hpp"

namespace Orvo::Tool {
namespace {

using namespace OpenNI;
using namespace OpenNI::Testing;
using ::testing::Return;
using State = TrackingPolicy::UserState;

// Fixture for the policy's tests. The framework is the gmock `fake`, and its notifications are
// played by calling the entry points kept in `registration`. Both the hooks and the fake's answers
// append to `heard`, so one vector shows how they interleave.
class TrackingPolicyTest : public UserTest {
protected:
    // Static because Collect is a plain function pointer with no object to reach. SetUp points it
    // at this test's escapes, and TearDown sets it back to null.
    static inline std::vector<std::string>* escaped = nullptr;
    /// Exceptions that escaped a subscriber into the library's handler.
    std::vector<std::string> escapes;
    // The handler installed before SetUp, as SetSubscriberErrorHandler returns it. TearDown puts
    // it back, since Collect left installed would push through a null escaped in later tests.
    UserGenerator::SubscriberErrorHandler previous = nullptr;
    /// The hooks called and the steps asked of the framework, in order.
    std::vector<std::string> heard;
    // Declared before users so it is built first. Members are initialized in declaration order,
    // and users's initializer hands it to FindDisposedOnce.
    Registration registration;
    UserGenerator users = FindDisposedOnce(registration);

    // Rethrows to reach the message, and only std::exception kinds are caught; anything else
    // propagates out of Collect. Each entry reads "event: message".
    static void Collect(const char* event, std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            escaped->push_back(std::string(event) + ": " + e.what());
        }
    }
    void SetUp() override {
        escaped = &escapes;
        previous = UserGenerator::SetSubscriberErrorHandler(Collect);
        // The refusal texts expected below end in this word.
        DescribeStatuses("refused");
    }
    void TearDown() override {
        UserGenerator::SetSubscriberErrorHandler(previous);
        escaped = nullptr;
    }

    // Every hook records into heard. Refused records its text as given, and the others record the
    // event and the user number, e.g. "calibrating 7". The hooks capture this, so they must not
    // outlive the fixture.
    TrackingPolicy::Hooks Hooks() {
        const auto say = [this](const std::string& what, std::uint16_t user) {
            heard.push_back(what + " " + std::to_string(user));
        };
        TrackingPolicy::Hooks hooks;
        hooks.Entered = [say](std::uint16_t user) { say("entered", user); };
        hooks.Left = [say](std::uint16_t user) { say("left", user); };
        hooks.CalibrationStarted = [say](std::uint16_t user) { say("calibrating", user); };
        hooks.CalibrationEnded = [say](std::uint16_t user, bool success) {
            say(success ? "calibrated" : "not calibrated", user);
        };
        hooks.Refused = [this](const std::string& text) { heard.push_back(text); };
        return hooks;
    }

    /// The framework's answer to the calibration request for `user` (forced) and to its tracking.
    void ExpectCalibrationRequest(std::uint16_t user, XnStatus answer = XN_STATUS_OK) {
        // The third argument is the forced flag. Each expectation answers one call and then
        // retires. So each expected request must be set up before the event that leads to it, and
        // a second request needs a second call of this method.
        EXPECT_CALL(fake, xnRequestSkeletonCalibration(userHandle, user, 1))
            .WillOnce([this, user, answer](XnNodeHandle, XnUserID, XnBool) {
                // Recorded when the framework is asked, so heard shows whether the hook ran before
                // or after the step.
                heard.push_back("asked to calibrate " + std::to_string(user));
                return answer;
            })
            .RetiresOnSaturation();
    }
    void ExpectTrackingStart(std::uint16_t user, XnStatus answer = XN_STATUS_OK) {
        EXPECT_CALL(fake, xnStartSkeletonTracking(userHandle, user))
            .WillOnce([this, user, answer](XnNodeHandle, XnUserID) {
                heard.push_back("asked to track " + std::to_string(user));
                return answer;
            })
            .RetiresOnSaturation();
    }

    // The framework's notifications, through the entry points it was given.
    void Entered(std::uint16_t user) { registration.entered(userHandle, user, registration.userCookie); }
    void Left(std::uint16_t user) { registration.left(userHandle, user, registration.userCookie); }
    void CalibrationStarted(std::uint16_t user) {
        registration.calibrationStart(userHandle, user, registration.calibrationCookie);
    }
    void CalibrationEnded(std::uint16_t user, bool success) {
        registration.calibrationEnd(userHandle, user, success ? 1 : 0, registration.calibrationCookie);
    }

    /// The policy's state of `user` while the framework says whether it tracks them.
    State StateOf(const TrackingPolicy& policy, std::uint16_t user, bool tracking = false) {
        // With a single WillOnce the call is expected exactly once, so State must ask the
        // framework once per call; `tracking` is what the framework answers.
        EXPECT_CALL(fake, xnIsSkeletonTracking(userHandle, user))
            .WillOnce(Return(tracking ? 1 : 0))
            .RetiresOnSaturation();
        return policy.State(user);
    }
};

// Entry asks for a forced calibration and leaves 7 Seen, and the start makes them Calibrating. A
// failed end asks again and returns to Seen. A successful end asks to track, and with the
// framework reporting tracking the state is Tracked.
TEST_F(TrackingPolicyTest, AUserIsCalibratedOnEntryAgainAfterAFailureAndTrackedOnceCalibrated) {
    TrackingPolicy policy(users, Hooks());
    ExpectCalibrationRequest(7);
    Entered(7);
    EXPECT_EQ(StateOf(policy, 7), State::Seen);
    CalibrationStarted(7);
    EXPECT_EQ(StateOf(policy, 7), State::Calibrating);
    ExpectCalibrationRequest(7);
    CalibrationEnded(7, false);
    EXPECT_EQ(StateOf(policy, 7), State::Seen);
    CalibrationStarted(7);
    ExpectTrackingStart(7);
    CalibrationEnded(7, true);
    EXPECT_EQ(StateOf(policy, 7, true), State::Tracked);
    Left(7);
    // The hook hears each event before the step it leads to.
    EXPECT_EQ(heard, (std::vector<std::string>{"entered 7", "asked to calibrate 7", "calibrating 7", "not calibrated 7",
                                               "asked to calibrate 7", "calibrating 7", "calibrated 7",
                                               "asked to track 7", "left 7"}));
    // No exception from a subscriber reached the library's handler.
    EXPECT_EQ(escapes, std::vector<std::string>{});
}

TEST_F(TrackingPolicyTest, WhoLeavesWhileCalibratingIsNoLongerCalibrating) {
    // Built without hooks, so only the state and the fake's expectations are checked here.
    TrackingPolicy policy(users);
    ExpectCalibrationRequest(3);
    Entered(3);
    CalibrationStarted(3);
    EXPECT_EQ(StateOf(policy, 3), State::Calibrating);
    Left(3);
    EXPECT_EQ(StateOf(policy, 3), State::Seen);
    // StateName's texts, joined: "seen", "calibrating" and "tracked".
    EXPECT_EQ(std::string(TrackingPolicy::StateName(State::Seen)) + TrackingPolicy::StateName(State::Calibrating) +
                  TrackingPolicy::StateName(State::Tracked),
              "seencalibratingtracked");
}

TEST_F(TrackingPolicyTest, ARefusedStepIsReportedOnceAndNeverEscapesIntoTheEventDelivery) {
    // A status other than OK; the expected texts show it as eight hex digits, 00010009, followed
    // by its description.
    constexpr XnStatus refusal = 0x10009;
    struct Case {
        const char* step;
        std::function<void()> happen;
        std::vector<std::string> heard;  // with every hook
    };
    // Each case ends with one refused request. Its heard list is what the hooked run records, with
    // the refusal text last and only once.
    const std::vector<Case> cases = {
        {"calibration on entry",
         [&] {
             ExpectCalibrationRequest(7, refusal);
             Entered(7);
         },
         {"entered 7", "asked to calibrate 7", "cannot calibrate user 7: 00010009: refused"}},
        {"calibration after a failed one",
         [&] {
             // A start comes first, so the failed end follows a calibration in progress, as it
             // would from the framework.
             CalibrationStarted(7);
             ExpectCalibrationRequest(7, refusal);
             CalibrationEnded(7, false);
         },
         {"calibrating 7", "not calibrated 7", "asked to calibrate 7", "cannot calibrate user 7: 00010009: refused"}},
        {"tracking after calibration",
         [&] {
             CalibrationStarted(7);
             ExpectTrackingStart(7, refusal);
             CalibrationEnded(7, true);
         },
         {"calibrating 7", "calibrated 7", "asked to track 7", "cannot track user 7: 00010009: refused"}},
    };
    for (const Case& c : cases) {
        // With every hook, as `track` and `view` report; with none, as `export` runs silent.
        for (const bool hooked : {true, false}) {
            // Each case runs twice with a fresh policy and a cleared heard, so one run's records
            // cannot reach the next.
            SCOPED_TRACE(std::string(c.step) + (hooked ? ", hooked" : ", silent"));
            heard.clear();
            // Hooks{} leaves every hook empty. The silent run checks that the policy copes with
            // empty hooks and still keeps the refusal from escaping.
            TrackingPolicy policy(users, hooked ? Hooks() : TrackingPolicy::Hooks{});
            c.happen();
            EXPECT_EQ(escapes, std::vector<std::string>{});
            // Cleared after the check so a failure here is counted once, not again in the next
            // run.
            escapes.clear();
            if (hooked) {
                EXPECT_EQ(heard, c.heard);
            }
            // Refused, the user is seen: neither calibrating nor tracked.
            EXPECT_EQ(StateOf(policy, 7), State::Seen);
        }
    }
}

}  // namespace
}  // namespace Orvo::Tool
