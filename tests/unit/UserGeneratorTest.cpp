// UserGenerator at the call level: registration, disposal in every order, and
// the framework's notifications reaching subscribers through the entry points.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "UserFixture.hpp"

namespace Orvo::OpenNI::Testing {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::NotNull;
using ::testing::Return;
using ::testing::SetArgPointee;

/// Opens the protected part: Dispose(bool) and the raise operations.
class DerivedUserGenerator : public UserGenerator {
public:
    using UserGenerator::Dispose;
    using UserGenerator::raise_CalibrationEnd;
    using UserGenerator::raise_CalibrationStart;
    using UserGenerator::raise_UserEntered;
    using UserGenerator::raise_UserLeft;
    using UserGenerator::UserGenerator;
    explicit DerivedUserGenerator(UserGenerator&& found) noexcept : UserGenerator(std::move(found)) {}
};

// After one find, each of the four entry points is handed a non-null callback, and both
// registrations share one non-null cookie; the second Dispose must reach no unregister function.
TEST_F(UserTest, RegistrationHandsEveryEntryPointOneCookieAndDisposalRemovesBoth) {
    Registration registration;
    UserGenerator users = FindDisposedOnce(registration);
    EXPECT_FALSE(users.IsDisposed());
    EXPECT_NE(registration.entered, nullptr);
    EXPECT_NE(registration.left, nullptr);
    // Distinct callbacks for entered and left keep each notification feeding its own event rather
    // than one shared handler.
    EXPECT_NE(registration.entered, registration.left);
    EXPECT_NE(registration.calibrationStart, nullptr);
    EXPECT_NE(registration.calibrationEnd, nullptr);
    ASSERT_NE(registration.userCookie, nullptr);
    // The calibration registration is handed the same cookie as the user registration, so a single
    // cookie must lead back to the object from all four entry points.
    EXPECT_EQ(registration.calibrationCookie, registration.userCookie);

    users.Dispose();
    EXPECT_TRUE(users.IsDisposed());
    users.Dispose();  // the strict fake sees no second removal
}

// Creation passes the collection's framework handle, or null, as the last argument, and registers
// callbacks only after the create call succeeds.
TEST_F(UserTest, CreationHandsOverTheErrorCollectionAndRegistersLast) {
    // A distinct fake handle returned by the allocation, so the create call can be matched on
    // exactly this value being passed through.
    XnEnumerationErrors* const errorsHandle = FakeHandle<XnEnumerationErrors>(5);
    // Constructing the ErrorCollection allocates once through the framework; this is the handle it
    // keeps.
    EXPECT_CALL(fake, xnEnumerationErrorsAllocate(_))
        .WillOnce(DoAll(SetArgPointee<0>(errorsHandle), Return(XN_STATUS_OK)));
    ErrorCollection errors;

    DescribeStatuses("no user node");
    // The fake writes a handle yet returns a failure status; the object must still throw, and must
    // not register with that handle, since the strict fake expects no registration call.
    EXPECT_CALL(fake, xnCreateUserGenerator(contextHandle, _, nullptr, errorsHandle))
        .WillOnce(DoAll(SetArgPointee<1>(userHandle), Return(0x1001D)));
    // A failed creation registers nothing and leaves no object to dispose.
    EXPECT_EQ(GeneralErrorOf([&] { UserGenerator users(context, &errors); }), "0001001D: no user node");

    // No collection must reach the framework as null; a live collection must reach it as its
    // allocated handle.
    const std::pair<ErrorCollection*, XnEnumerationErrors*> cases[] = {{nullptr, nullptr}, {&errors, errorsHandle}};
    // Each round's object leaves scope at the end of the iteration, so its destructor performs the
    // unregistration expected for that round.
    for (auto [given, handed] : cases) {
        Registration registration;
        EXPECT_CALL(fake, xnCreateUserGenerator(contextHandle, NotNull(), nullptr, handed))
            .WillOnce(DoAll(SetArgPointee<1>(userHandle), Return(XN_STATUS_OK)));
        ExpectRegistration(registration, userHandle, usersCallbacks, calibrationCallbacks);
        ExpectUnregistration(userHandle, usersCallbacks, calibrationCallbacks);
        UserGenerator users(context, given);
    }

    // Disposing the collection frees its framework handle once.
    EXPECT_CALL(fake, xnEnumerationErrorsFree(errorsHandle));
    errors.Dispose();
    Registration registration;
    EXPECT_CALL(fake, xnCreateUserGenerator(contextHandle, _, nullptr, nullptr))
        .WillOnce(DoAll(SetArgPointee<1>(userHandle), Return(XN_STATUS_OK)));
    ExpectRegistration(registration, userHandle, usersCallbacks, calibrationCallbacks);
    ExpectUnregistration(userHandle, usersCallbacks, calibrationCallbacks);
    // A disposed collection is handed to the framework as null, not as its freed handle.
    UserGenerator users(context, &errors);
}

// Null contexts are refused with invalid_argument before any framework call; a failed find throws
// the status text, even though the fake wrote a handle.
TEST_F(UserTest, FindAndCreationRefuseWhatTheFrameworkRefuses) {
    EXPECT_THROW((void)UserGenerator::Find(nullptr), std::invalid_argument);
    EXPECT_THROW(UserGenerator users(nullptr), std::invalid_argument);
    DescribeStatuses("no node");
    // The handle is written alongside a failure status, so a find that ignored the status would go
    // on to register with it.
    EXPECT_CALL(fake, xnFindExistingNodeByType(contextHandle, XN_NODE_TYPE_USER, _))
        .WillOnce(DoAll(SetArgPointee<2>(userHandle), Return(0x1001D)));
    EXPECT_EQ(GeneralErrorOf([&] { (void)UserGenerator::Find(context); }), "0001001D: no node");
}

/// A refused registration: which of the two the framework refuses.
struct RefusalCase {
    // Status the framework returns for the user callbacks registration.
    XnStatus users;
    // Status the framework returns for the calibration callbacks registration.
    XnStatus calibration;
};

TEST_F(UserTest, RefusedRegistrationsAreNeverHandedToTheUnregisterFunctions) {
    // Only users refused, only calibration refused, and both refused with different statuses.
    const RefusalCase cases[] = {{0x10001, XN_STATUS_OK}, {XN_STATUS_OK, 0x10001}, {0x10001, 0x10002}};
    for (const RefusalCase& c : cases) {
        // Prints both statuses in hex so a failure names its case.
        SCOPED_TRACE(::testing::Message() << std::hex << c.users << " / " << c.calibration);
        Registration registration;
        EXPECT_CALL(fake, xnFindExistingNodeByType(contextHandle, XN_NODE_TYPE_USER, _))
            .WillOnce(DoAll(SetArgPointee<2>(userHandle), Return(XN_STATUS_OK)));
        // The two statuses become the return values of the two registration calls.
        ExpectRegistration(registration, userHandle, usersCallbacks, calibrationCallbacks, c.users, c.calibration);
        UserGenerator users = UserGenerator::Find(context);  // the statuses are not reported
        // The framework dereferences the handle it is given: a null one must not reach it.
        if (c.users == XN_STATUS_OK) {
            // Only an accepted registration is expected to be removed; the strict fake fails the
            // test if a refused one reaches an unregister function.
            EXPECT_CALL(fake, xnUnregisterUserCallbacks(userHandle, usersCallbacks));
        }
        if (c.calibration == XN_STATUS_OK) {
            EXPECT_CALL(fake, xnUnregisterCalibrationCallbacks(userHandle, calibrationCallbacks));
        }
        // Disposal must still mark the object disposed when one or both registrations were
        // refused.
        users.Dispose();
        EXPECT_TRUE(users.IsDisposed());
    }
}

// The protected Dispose(false) leaves the registrations and the object usable; only leaving the
// scope, through the destructor, removes them.
TEST_F(UserTest, DisposeFalseDoesNothingAndTheDestructorDisposes) {
    Registration registration;
    EXPECT_CALL(fake, xnCreateUserGenerator(contextHandle, _, nullptr, nullptr))
        .WillOnce(DoAll(SetArgPointee<1>(userHandle), Return(XN_STATUS_OK)));
    ExpectRegistration(registration, userHandle, usersCallbacks, calibrationCallbacks);
    {
        DerivedUserGenerator users(context);
        // Called with false, this overload is expected to touch no framework function.
        users.Dispose(false);
        EXPECT_FALSE(users.IsDisposed());
        EXPECT_CALL(fake, xnGetNumberOfUsers(userHandle)).WillOnce(Return(1));
        // The object still reaches the framework after Dispose(false).
        EXPECT_EQ(users.Count(), 1);
        // Set before the closing brace, because the destructor at the end of this block is what
        // unregisters.
        ExpectUnregistration(userHandle, usersCallbacks, calibrationCallbacks);
    }
}

/// Every operation of a UserGenerator that reaches the framework.
std::vector<std::function<void()>> EveryOperation(UserGenerator& users) {
    // Static, so the buffers outlive this function while the returned lambdas still use them; four
    // elements keep the arrays non-empty, so out_of_range cannot occur instead of the
    // runtime_error the callers expect.
    static std::uint16_t ids[4];
    static SkeletonJoint joints[4];
    return {
        [&] { (void)users.Count(); },
        [&] { (void)users.GetUsers(ids); },
        [&] { (void)users.IsSkeletonTracking(1); },
        [&] { users.StartSkeletonTracking(1); },
        [&] { users.StopSkeletonTracking(1); },
        [&] { users.ResetSkeleton(1); },
        [&] { users.RequestSkeletonCalibration(1, true); },
        [&] { users.SetSkeletonSmoothing(0.5f); },
        [&] { (void)users.GetUserCenterOfMass(1); },
        [&] { (void)users.GetUserPixels(1); },
        [&] { (void)users.GetActiveJoints(joints); },
        [&] { users.SetJointActive(SkeletonJoint::Head, true); },
        [&] { (void)users.GetSkeletonJoint(1, SkeletonJoint::Head); },
        [&] { (void)users.GetSkeletonJointOrientation(1, SkeletonJoint::Head); },
        [&] { (void)users.IsCapabilitySupported(Capability::UserSkeleton); },
        [&] { (void)users.Wait(); },
        [&] { (void)users.MapOutputMode(); },
        [&] { users.SetMapOutputMode({}); },
        [&] { users.SetViewPoint(nullptr); },
    };
}

// After Dispose, every framework operation throws runtime_error, yet subscribing and raising keep
// working on the object's own events.
TEST_F(UserTest, DisposedObjectRefusesEveryOperationAndKeepsItsEvents) {
    Registration registration;
    // Wrapped in the derived class so raise_UserEntered can be reached on a found object.
    DerivedUserGenerator users(FindDisposedOnce(registration));
    std::vector<std::uint16_t> heard;
    users.add_UserEntered([&](std::uint16_t user) { heard.push_back(user); });
    users.Dispose();
    for (const auto& operation : EveryOperation(users)) {
        EXPECT_THROW(operation(), std::runtime_error);  // and the strict fake sees nothing
    }
    // Disposal stops the framework's feed, not the events themselves.
    users.add_UserEntered([&](std::uint16_t user) { heard.push_back(user + 100); });
    users.raise_UserEntered(7);
    // The raise calls subscribers in the order they were added: 7 from the first, 7 + 100 = 107
    // from the second.
    EXPECT_EQ(heard, (std::vector<std::uint16_t>{7, 107}));
}

// Disposing the context removes each generator's registrations before the framework is stopped;
// afterwards no generator call, no find and no construction reaches the framework.
TEST_F(UserTest, TheContextsDisposalRemovesWhatItsUserGeneratorsRegisteredAndThenNothingReachesTheFramework) {
    Registration first;
    Registration second;
    UserGenerator disposedLater = Find(first);
    UserGenerator destroyedLater = Find(second);
    // The framework frees the node at shutdown, but not what it allocated for
    // the registrations: the context removes them first.
    EXPECT_CALL(fake, xnUnregisterUserCallbacks(userHandle, usersCallbacks)).Times(2).WillRepeatedly([&](auto, auto) {
        calls.emplace_back("users");
    });
    EXPECT_CALL(fake, xnUnregisterCalibrationCallbacks(userHandle, calibrationCallbacks))
        .Times(2)
        .WillRepeatedly([&](auto, auto) { calls.emplace_back("calibration"); });
    context->Dispose();
    // Each generator's user then calibration removal comes before the stop and shutdown entries in
    // the log.
    EXPECT_EQ(calls, (std::vector<std::string>{"users", "calibration", "users", "calibration", "stop", "shutdown"}));
    EXPECT_TRUE(disposedLater.IsDisposed());
    for (const auto& operation : EveryOperation(disposedLater)) {
        // Every operation now fails with the context's message rather than reaching the strict
        // fake.
        EXPECT_EQ(GeneralErrorOf(operation), "Context has been disposed");
    }
    // Both find and construction fail once the context is gone.
    EXPECT_THROW((void)UserGenerator::Find(context), std::runtime_error);
    EXPECT_THROW(UserGenerator made(context), std::runtime_error);
    // Explicit disposal after the context's disposal is a repeatable no-op.
    disposedLater.Dispose();
    EXPECT_TRUE(disposedLater.IsDisposed());
    disposedLater.Dispose();
}  // destroyedLater's destructor calls nothing either

// Finding again after disposal yields a new object with its own registrations that reaches the
// framework normally.
TEST_F(UserTest, FindAfterDisposalGivesANewLiveObjectOverTheSameNode) {
    Registration first;
    UserGenerator users = FindDisposedOnce(first);
    users.Dispose();
    Registration second;
    // The target of this move assignment is already disposed, so it has nothing to remove; only
    // the new object's registrations are expected to be removed, once, at the end.
    users = FindDisposedOnce(second);
    EXPECT_FALSE(users.IsDisposed());
    EXPECT_CALL(fake, xnGetNumberOfUsers(userHandle)).WillOnce(Return(2));
    EXPECT_EQ(users.Count(), 2);
}

TEST_F(UserTest, AMoveHandsTheRegistrationsOverAndTheMovedFromObjectIsDisposed) {
    Registration registration;
    UserGenerator original = FindDisposedOnce(registration);
    std::vector<std::uint16_t> heard;
    original.add_UserEntered([&](std::uint16_t user) { heard.push_back(user); });
    // Move construction takes over the subscribers and the registrations without touching the
    // framework.
    UserGenerator moved(std::move(original));
    // The cookie the framework holds still leads to the subscribers.
    registration.entered(userHandle, 5, registration.userCookie);
    // The same cookie, used after the move, reaches the subscriber added before the move.
    EXPECT_EQ(heard, std::vector<std::uint16_t>{5});
    // NOLINTBEGIN(bugprone-use-after-move): what a moved-from object does is the point
    EXPECT_TRUE(original.IsDisposed());
    original.Dispose();
    EXPECT_THROW((void)original.Count(), std::runtime_error);
    EXPECT_THROW(original.add_UserLeft([](std::uint16_t) {}), std::runtime_error);
    // NOLINTEND(bugprone-use-after-move)

    // Assignment first removes the target's own registrations.
    Registration other;
    // Distinct callback handles let the target's own unregistration be told apart from that of the
    // registrations it receives.
    XnCallbackHandle const otherUsers = FakeHandle<void>(6);
    XnCallbackHandle const otherCalibration = FakeHandle<void>(7);
    EXPECT_CALL(fake, xnFindExistingNodeByType(contextHandle, XN_NODE_TYPE_USER, _))
        .WillOnce(DoAll(SetArgPointee<2>(userHandle), Return(XN_STATUS_OK)));
    ExpectRegistration(other, userHandle, otherUsers, otherCalibration);
    UserGenerator target = UserGenerator::Find(context);
    // Set before the assignment, because the assignment removes the target's registrations at
    // once.
    ExpectUnregistration(userHandle, otherUsers, otherCalibration);
    target = std::move(moved);
    // After assignment, the cookie of the first registration still leads to the same subscribers,
    // giving 5 then 6.
    registration.entered(userHandle, 6, registration.userCookie);
    EXPECT_EQ(heard, (std::vector<std::uint16_t>{5, 6}));
}  // target removes the first registrations, once

/// One object with its registration, and a log of what its subscribers heard.
class UserEventsTest : public UserTest {
protected:
    Registration registration;
    // Relies on registration being declared above, since members are initialized in declaration
    // order and FindDisposedOnce fills it.
    DerivedUserGenerator users{FindDisposedOnce(registration)};
    std::vector<std::string> heard;

    /// A subscriber that logs `name` and the id.
    UserGenerator::UserHandler Log(std::string name) {
        // Captures the name by move, so each logged entry is the name followed by the id, such as
        // "entered 1".
        return [this, name = std::move(name)](std::uint16_t user) { heard.push_back(name + std::to_string(user)); };
    }

    // Calls the user-entered entry point as the framework would, with this object's cookie.
    void Entered(XnUserID user) { registration.entered(userHandle, user, registration.userCookie); }
};

// Each entry point reaches only its own event, and ids are narrowed to 16 bits.
TEST_F(UserEventsTest, EachEntryPointFeedsItsOwnEventWithTheIdNarrowed) {
    users.add_UserEntered(Log("entered "));
    users.add_UserLeft(Log("left "));
    users.add_CalibrationStart(Log("start "));
    users.add_CalibrationEnd([&](std::uint16_t user, bool success) {
        heard.push_back("end " + std::to_string(user) + (success ? "+" : "-"));
    });

    // Narrowed to the low 16 bits: 65536 becomes 0, 65537 becomes 1, and 0xFFFFFFFF becomes 65535,
    // as the expected log shows.
    const XnUserID ids[] = {1, 65535, 65536, 65537, 0xFFFFFFFF};
    for (XnUserID id : ids) {
        registration.entered(userHandle, id, registration.userCookie);
        registration.left(userHandle, id, registration.userCookie);
        registration.calibrationStart(userHandle, id, registration.calibrationCookie);
    }
    // Any nonzero XnBool counts as success, so 1, 2 and -1 all log "+"; the id 65538 narrows to 2.
    for (XnBool success : {0, 1, 2, -1}) {
        registration.calibrationEnd(userHandle, 65538, success, registration.calibrationCookie);
    }
    EXPECT_EQ(heard,
              (std::vector<std::string>{
                  "entered 1",   "left 1",  "start 1",   "entered 65535", "left 65535", "start 65535",   "entered 0",
                  "left 0",      "start 0", "entered 1", "left 1",        "start 1",    "entered 65535", "left 65535",
                  "start 65535", "end 2-",  "end 2+",    "end 2+",        "end 2+",
              }));
}

TEST_F(UserEventsTest, ANotificationWithoutSubscribersIsDropped) {
    // Nothing is subscribed yet, so this notification is simply dropped.
    Entered(1);
    users.add_UserEntered(Log(""));
    Entered(2);
    // The raises for events with no subscribers add nothing; only "2" appears, since Log("") logs
    // the bare id.
    users.raise_UserLeft(3);
    users.raise_CalibrationStart(3);
    users.raise_CalibrationEnd(3, true);
    EXPECT_EQ(heard, std::vector<std::string>{"2"});
}

TEST_F(UserEventsTest, EachSubscriptionIsCalledAndRemovedOnItsOwn) {
    int calls = 0;
    const UserGenerator::UserHandler counter = [&](std::uint16_t) { ++calls; };
    // The same handler added twice gets two different tokens and is called twice per raise.
    const EventToken first = users.add_UserEntered(counter);
    users.add_UserEntered(Log("middle "));
    const EventToken second = users.add_UserEntered(counter);
    EXPECT_NE(first, second);
    Entered(1);
    EXPECT_EQ(calls, 2);

    // Tokens that name nothing here change nothing.
    const EventToken left = users.add_UserLeft(counter);
    // A token from another event, a default token, and a token passed to the wrong event all leave
    // both counters in place: 2 + 2 = 4.
    users.remove_UserEntered(left);
    users.remove_UserEntered(EventToken());
    users.remove_CalibrationEnd(first);
    Entered(2);
    EXPECT_EQ(calls, 4);

    // Removing a token twice is harmless; one counter remains, so calls goes to 5.
    users.remove_UserEntered(second);
    users.remove_UserEntered(second);  // already gone
    Entered(3);
    EXPECT_EQ(calls, 5);
    users.remove_UserEntered(first);
    Entered(4);
    // With both counters removed the count stays at 5, while "middle" hears every raise.
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(heard, (std::vector<std::string>{"middle 1", "middle 2", "middle 3", "middle 4"}));

    // An empty subscriber is not added.
    EXPECT_EQ(users.add_UserEntered(nullptr), EventToken());
    Entered(5);
    EXPECT_EQ(heard.size(), 5u);
}

// A raise uses the list as it stood when it began: the first raise still calls "b" and not "late";
// the second sees a, b, late.
TEST_F(UserEventsTest, ARaiseWorksThroughTheListAsItStoodWhenItBegan) {
    EventToken self;
    users.add_UserEntered(Log("a "));
    self = users.add_UserEntered([&](std::uint16_t user) {
        heard.push_back("once " + std::to_string(user));
        // Removes itself during the first raise, so the second raise no longer calls it.
        users.remove_UserEntered(self);
        users.add_UserEntered(Log("late "));
    });
    users.add_UserEntered(Log("b "));
    Entered(1);
    Entered(2);
    EXPECT_EQ(heard, (std::vector<std::string>{"a 1", "once 1", "b 1", "a 2", "b 2", "late 2"}));
}

TEST_F(UserEventsTest, SubscribersChangeWhileAnotherThreadIsNotified) {
    std::atomic<int> calls{0};
    users.add_UserEntered([&](std::uint16_t) { ++calls; });
    std::atomic<bool> done{false};
    std::thread notifier([&] {
        while (!done.load()) {
            Entered(1);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // Each subscriber added here is removed at once, racing with raises on the notifier
        // thread.
        users.remove_UserEntered(users.add_UserEntered([&](std::uint16_t) { ++calls; }));
    }
    done = true;
    notifier.join();
    // Reset after the join, so only the one raise below is counted: exactly the first subscriber
    // remains.
    calls = 0;
    Entered(2);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(UserEventsTest, ASubscriberUnsubscribedDuringARaiseIsCalledByNoRaiseUnderWay) {
    // A raise on another thread is held in the first subscriber; a raise on
    // this thread unsubscribes the last one. Both raises loaded the list with
    // the last subscriber in it, and neither may call it once the
    // unsubscribe has returned.
    const std::thread::id self = std::this_thread::get_id();
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> lastCalls{0};
    std::atomic<bool> unsubscribed{false};
    EventToken last;
    users.add_UserEntered([&](std::uint16_t) {
        // Only the other thread's raise blocks here, after signalling that it holds its loaded
        // list.
        if (std::this_thread::get_id() != self) {
            held.set_value();
            released.wait();
        }
    });
    users.add_UserEntered([&](std::uint16_t) {
        if (std::this_thread::get_id() == self) {
            // The raise on this thread removes the last subscriber from inside its own call
            // sequence.
            users.remove_UserEntered(last);
            unsubscribed = true;
        }
    });
    last = users.add_UserEntered([&](std::uint16_t) { ++lastCalls; });
    std::thread other([&] { Entered(1); });
    // Waits until the other raise is parked in the first subscriber, so its list already contains
    // the last subscriber.
    held.get_future().wait();
    Entered(2);
    EXPECT_TRUE(unsubscribed);
    EXPECT_EQ(lastCalls.load(), 0) << "called by the raise that unsubscribed it";
    // Releasing lets the earlier raise reach the removed subscriber, which it must skip.
    release.set_value();
    other.join();
    EXPECT_EQ(lastCalls.load(), 0) << "called by the raise that began before";
}

TEST_F(UserEventsTest, ASubscriberAddedOnOneThreadIsReadWholeByARaiseOnAnother) {
    // The list goes from empty to one subscriber and back, so nothing but the
    // raise's load of the list orders its reads of the new subscriber after
    // their writing: a load weaker than acquire is a data race that
    // ThreadSanitizer reports here.
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    std::thread notifier([&] {
        while (!done.load()) {
            Entered(1);
        }
    });
    // Until the raises have met the new subscribers often enough.
    for (int i = 0; i < 1'000'000 && calls.load() < 200; ++i) {
        const EventToken token = users.add_UserEntered(
            [&calls, seen = std::vector<int>(4, i)](std::uint16_t) { calls += seen.back() >= 0 ? 1 : 0; });
        users.remove_UserEntered(token);
    }
    done = true;
    notifier.join();
    // At least one raise must have met a subscriber, or the test checked no reads at all.
    EXPECT_GT(calls.load(), 0);
}

TEST_F(UserEventsTest, SubscriptionObjectsEndTheirSubscription) {
    {
        // Ends its subscription when it leaves this block.
        EventSubscription scoped = users.SubscribeUserEntered(Log("scoped "));
        EventSubscription kept = users.SubscribeCalibrationStart(Log("kept "));
        EXPECT_NE(scoped.Token(), EventToken());
        Entered(1);
        // The move hands the subscription to the new object; the moved-from one must not end it at
        // scope exit.
        EventSubscription moved = std::move(kept);
        registration.calibrationStart(userHandle, 2, registration.calibrationCookie);
        // Ends the subscription at once, so the start notification for 3 is not heard.
        moved.Unsubscribe();
        registration.calibrationStart(userHandle, 3, registration.calibrationCookie);
    }
    // The scoped subscription ended with the block, so the 4 is not logged.
    Entered(4);
    EXPECT_EQ(heard, (std::vector<std::string>{"scoped 1", "kept 2"}));
}

TEST_F(UserTest, ASubscriberMayDestroyItsUserGeneratorAndTheRaiseGoesOn) {
    // The raise still reads its list after the subscriber returns: under
    // AddressSanitizer, a list freed with the object is a use after free.
    Registration registration;
    auto users = std::make_unique<UserGenerator>(FindDisposedOnce(registration));
    std::vector<std::string> heard;
    users->add_UserEntered([&](std::uint16_t user) {
        heard.push_back("first " + std::to_string(user));
        // Destroys the generator while the raise is still under way; the raise goes on through the
        // list it loaded, so the second subscriber still hears 1.
        users.reset();
    });
    users->add_UserEntered([&](std::uint16_t user) { heard.push_back("second " + std::to_string(user)); });
    registration.entered(userHandle, 1, registration.userCookie);
    // The first subscriber's reset really destroyed the object.
    EXPECT_EQ(users, nullptr);
    EXPECT_EQ(heard, (std::vector<std::string>{"first 1", "second 1"}));
}

TEST_F(UserTest, ASubscriptionMayOutliveItsUserGenerator) {
    EventSubscription subscription;
    {
        Registration registration;
        UserGenerator users = FindDisposedOnce(registration);
        // Moved out of the block; the generator is destroyed at the closing brace while the
        // subscription lives on.
        subscription = users.SubscribeUserLeft([](std::uint16_t) {});
    }
    subscription.Unsubscribe();  // the object is gone: nothing to do, nothing touched
}

/// Collects what the subscriber error handler receives during one test.
class ThrowingSubscriberTest : public UserEventsTest {
protected:
    // The handler is a plain function that cannot capture, so this static pointer routes reports
    // to the current test's vector; it is null outside a test.
    static inline std::vector<std::string>* reported = nullptr;
    std::vector<std::string> reports;
    UserGenerator::SubscriberErrorHandler previous = nullptr;

    // Rethrows to recover the message; an exception not derived from std::exception is logged as
    // "other".
    static void Collect(const char* event, std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            reported->push_back(std::string(event) + ": " + e.what());
        } catch (...) {
            reported->push_back(std::string(event) + ": other");
        }
    }

    void SetUp() override {
        reported = &reports;
        // Keeps the handler in force before this test, so TearDown can restore it for the tests
        // that follow.
        previous = UserGenerator::SetSubscriberErrorHandler(Collect);
    }
    void TearDown() override {
        UserGenerator::SetSubscriberErrorHandler(previous);
        reported = nullptr;
    }
};

TEST_F(ThrowingSubscriberTest, TheOtherSubscribersAreCalledAndTheHandlerGetsEachException) {
    users.add_UserEntered(Log("before "));
    // Throwing subscribers sit between logging ones, so the log shows every other subscriber still
    // being called in order.
    users.add_UserEntered([](std::uint16_t) { throw std::runtime_error("boom"); });
    users.add_UserEntered(Log("between "));
    users.add_UserEntered([](std::uint16_t) { throw 42; });
    users.add_UserEntered(Log("after "));
    users.add_CalibrationEnd([](std::uint16_t, bool) { throw std::logic_error("bad end"); });

    Entered(1);  // an escaping exception would end the program here: the entry point is noexcept
    // A throwing calibration subscriber is reported under the CalibrationEnd event name.
    registration.calibrationEnd(userHandle, 1, 1, registration.calibrationCookie);
    EXPECT_EQ(heard, (std::vector<std::string>{"before 1", "between 1", "after 1"}));
    EXPECT_EQ(reports,
              (std::vector<std::string>{"UserEntered: boom", "UserEntered: other", "CalibrationEnd: bad end"}));

    // From C++ code, the protected raise lets the exception through.
    heard.clear();
    // The first exception leaves the raise, so only the subscriber before it hears 2.
    EXPECT_THROW(users.raise_UserEntered(2), std::runtime_error);
    EXPECT_EQ(heard, std::vector<std::string>{"before 2"});
}

TEST_F(ThrowingSubscriberTest, TheDefaultHandlerAndAFailingHandlerWriteToStandardError) {
    users.add_UserLeft([](std::uint16_t) { throw std::runtime_error("left badly"); });
    users.add_UserLeft(Log("still "));

    // A null handler selects the default, which writes the event name and message to standard
    // error.
    UserGenerator::SetSubscriberErrorHandler(nullptr);
    ::testing::internal::CaptureStderr();
    registration.left(userHandle, 1, registration.userCookie);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("a subscriber of UserLeft threw: left badly"));

    // A handler that throws has its own exception written to standard error instead, and the
    // remaining subscriber is still called.
    UserGenerator::SetSubscriberErrorHandler([](const char*, std::exception_ptr) { throw std::runtime_error("oops"); });
    ::testing::internal::CaptureStderr();
    registration.left(userHandle, 2, registration.userCookie);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("oops"));
    EXPECT_EQ(heard, (std::vector<std::string>{"still 1", "still 2"}));
}

// Two objects found over the same node get separate cookies, and each hears only the notifications
// sent with its own cookie.
TEST_F(UserTest, TwoObjectsOverOneNodeAreNotifiedApart) {
    Registration first;
    Registration second;
    XnCallbackHandle const secondUsers = FakeHandle<void>(6);
    XnCallbackHandle const secondCalibration = FakeHandle<void>(7);
    UserGenerator one = Find(first);
    EXPECT_CALL(fake, xnFindExistingNodeByType(contextHandle, XN_NODE_TYPE_USER, _))
        .WillOnce(DoAll(SetArgPointee<2>(userHandle), Return(XN_STATUS_OK)));
    ExpectRegistration(second, userHandle, secondUsers, secondCalibration);
    UserGenerator two = UserGenerator::Find(context);
    // Distinct cookies let one framework notification per registration reach only its own object.
    EXPECT_NE(first.userCookie, second.userCookie);

    std::vector<std::string> heard;
    one.add_UserEntered([&](std::uint16_t user) { heard.push_back("one " + std::to_string(user)); });
    two.add_UserEntered([&](std::uint16_t user) { heard.push_back("two " + std::to_string(user)); });
    // The framework calls every registration of the node.
    first.entered(userHandle, 1, first.userCookie);
    second.entered(userHandle, 1, second.userCookie);

    // A token names a subscription of its own object only.
    const EventToken ofOne = one.add_UserLeft([&](std::uint16_t) { heard.emplace_back("one left"); });
    const EventToken ofTwo = two.add_UserLeft([&](std::uint16_t) { heard.emplace_back("two left"); });
    // A token used on the other object removes nothing, so both left subscribers are still heard.
    two.remove_UserLeft(ofOne);
    one.remove_UserLeft(ofTwo);
    first.left(userHandle, 1, first.userCookie);
    second.left(userHandle, 1, second.userCookie);

    ExpectUnregistration(userHandle, usersCallbacks, calibrationCallbacks);
    // Removes only the first object's registrations; the second object still hears 2.
    one.Dispose();
    second.entered(userHandle, 2, second.userCookie);
    EXPECT_EQ(heard, (std::vector<std::string>{"one 1", "two 1", "one left", "two left", "two 2"}));
    // The second object is unregistered by its destructor at the end of the test.
    ExpectUnregistration(userHandle, secondUsers, secondCalibration);
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing
