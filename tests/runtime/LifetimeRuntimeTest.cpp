// Lifetimes and threads through the real framework on the virtual sensor:
// every disposal order of the objects a tracking application holds, made
// from outside, from inside a subscriber and from another thread; updates
// and disposal on several threads; metadata records outliving node objects.
#include <XnOpenNI.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ModuleRegistry.hpp"
#include "Orvo/OpenNI/Nodes.hpp"
#include "Orvo/OpenNI/Users.hpp"

namespace Orvo::OpenNI::Testing {
namespace {

// 720 updates is the limit for every loop below that waits for an event or a condition.
constexpr int kLoopFrames = 24 * 30;

const XnMapMetaData& MapOf(std::uintptr_t address) {
    // The address is reinterpreted without a check; the tests read it only after an update has
    // been made.
    return *reinterpret_cast<const XnMapMetaData*>(address);
}

/// The message of what `action` throws; "" when it throws nothing.
std::string ErrorOf(const std::function<void()>& action) {
    // Only exceptions derived from std::exception become a message; anything else propagates to
    // the test.
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Each test builds its own context from this configuration, which has free-running depth, user and
// scene nodes.
class LifetimeTest : public ::testing::Test {
protected:
    ModuleRegistry registry{{VirtualSensorModule()}};
    std::string config = registry
                             .WriteConfig("users.xml", std::string(kFreeRunningDepthNode) +
                                                           "<Node type=\"User\"/><Node type=\"Scene\"/>")
                             .string();

    /// Advances `context` until `done` holds; false when it did not within a loop.
    static bool AdvanceUntil(Context& context, const std::function<bool()>& done) {
        // done is checked before each update, so no update is made once it holds, and it is
        // checked once more for the result.
        for (int i = 0; i < kLoopFrames && !done(); ++i) {
            context.WaitAndUpdateAll();
        }
        return done();
    }
};

// --- Disposal orders ------------------------------------------------------------

/// The objects a tracking application holds, disposed one by one in a given
/// order; after each step every object is probed and must either work or
/// give exactly the documented error.
struct Session {
    std::shared_ptr<Context> context;
    // errors is passed to Context::Create by address and is disposed independently of the context.
    ErrorCollection errors;
    DepthGenerator depth;
    UserGenerator users;
    EventSubscription subscription;
    // The counter is atomic because the UserLeft subscriber may run on the updating thread while
    // another thread reads it.
    std::atomic<int> heard{0};

    // The initialisers follow declaration order: depth and users need the context, and the
    // subscription needs users.
    explicit Session(const std::string& config)
        : context(Context::Create(config, &errors)),
          depth(DepthGenerator::Find(context)),
          users(UserGenerator::Find(context)),
          subscription(users.SubscribeUserLeft([this](std::uint16_t) { ++heard; })) {}
};

// The enumerators index both the disposed flags and kObjectNames, so all three must stay in the
// same order.
enum Object { ContextObject, UsersObject, SubscriptionObject, ErrorsObject };
const char* const kObjectNames[] = {"context", "users", "subscription", "errors"};

void Dispose(Session& session, Object object) {
    switch (object) {
        case ContextObject:
            session.context->Dispose();
            break;
        case UsersObject:
            session.users.Dispose();
            break;
        case SubscriptionObject:
            session.subscription.Unsubscribe();
            break;
        case ErrorsObject:
            session.errors.Dispose();
            break;
    }
}

/// Probes every object of `session` given which ones are disposed; the probes
/// make no update, so they are valid on any thread the contract allows.
void Probe(Session& session, const std::array<bool, 4>& disposed, const std::string& where) {
    SCOPED_TRACE(where);
    const bool contextGone = disposed[ContextObject];
    const bool usersGone = disposed[UsersObject];
    // An empty string means the call must not throw.
    const std::string contextError = contextGone ? "Context has been disposed" : "";

    EXPECT_EQ(session.context->IsDisposed(), contextGone);
    EXPECT_EQ(ErrorOf([&] { (void)session.depth.MetaData(); }), contextError);
    EXPECT_EQ(ErrorOf([&] { (void)session.depth.Map(); }), contextError);
    // When both the user generator and the context are disposed, the user generator's own message
    // wins.
    EXPECT_EQ(ErrorOf([&] { (void)session.users.Count(); }),
              usersGone ? "UserGenerator has been disposed" : contextError);
    // The user generator counts as disposed when either it or its context is.
    EXPECT_EQ(session.users.IsDisposed(), usersGone || contextGone);
    EXPECT_EQ(ErrorOf([&] { (void)session.users.GetUserPixels(1); }),
              usersGone ? "UserGenerator has been disposed" : contextError);
    // Subscribing keeps working whatever is disposed: disposal only stops the feed.
    EXPECT_EQ(ErrorOf([&] { session.users.remove_UserLeft(session.users.add_UserLeft([](std::uint16_t) {})); }), "");
    EXPECT_EQ(ErrorOf([&] { (void)UserGenerator::Find(session.context); }), contextError);
    // The error collection does not depend on the context; only its own disposal makes its calls
    // throw.
    EXPECT_EQ(ErrorOf([&] { (void)session.errors.begin(); }),
              disposed[ErrorsObject] ? "ErrorCollection has been disposed" : "");
    EXPECT_EQ(ErrorOf([&] { session.errors.Clear(); }),
              disposed[ErrorsObject] ? "ErrorCollection has been disposed" : "");
}

enum class Where { Outside, InsideSubscriber, OtherThread };

struct OrderCase {
    Where where;
    std::array<Object, 4> order;
};

// An example name is "outside: context users subscription errors".
std::string NameOf(const OrderCase& c) {
    std::string name = c.where == Where::Outside            ? "outside:"
                       : c.where == Where::InsideSubscriber ? "inside:"
                                                            : "thread:";
    for (Object object : c.order) {
        name += std::string(" ") + kObjectNames[object];
    }
    return name;
}

/// Disposes everything in `order`, probing before and after each step.
void DisposeInOrder(Session& session, const std::array<Object, 4>& order, const std::string& name) {
    // Nothing is disposed at the start; each step sets the flag for its object before probing.
    std::array<bool, 4> disposed{};
    Probe(session, disposed, name + " before");
    for (Object object : order) {
        Dispose(session, object);
        disposed[object] = true;
        Probe(session, disposed, name + " after " + kObjectNames[object]);
        Dispose(session, object);  // a second disposal is a no-op
        Probe(session, disposed, name + " after disposing " + kObjectNames[object] + " again");
    }
}

TEST_F(LifetimeTest, EveryDisposalOrderFromOutsideFromASubscriberAndFromAnotherThread) {
    std::vector<OrderCase> cases;
    // The array starts sorted ascending, so next_permutation visits all 24 orders; with three
    // places that makes 72 cases.
    std::array<Object, 4> order{ContextObject, UsersObject, SubscriptionObject, ErrorsObject};
    do {
        for (Where where : {Where::Outside, Where::InsideSubscriber, Where::OtherThread}) {
            cases.push_back({where, order});
        }
    } while (std::next_permutation(order.begin(), order.end()));

    for (const OrderCase& c : cases) {
        const std::string name = NameOf(c);
        SCOPED_TRACE(name);
        // A fresh session per case keeps one order's disposals from affecting the next.
        Session session(config);
        ASSERT_EQ(session.context->Start(), Status::Ok);
        // One update runs before any disposal, so the nodes already have data when they are
        // probed.
        session.context->WaitAndUpdateAll();
        switch (c.where) {
            case Where::Outside:
                DisposeInOrder(session, c.order, name);
                break;
            case Where::InsideSubscriber: {
                bool done = false;
                session.users.add_UserEntered([&](std::uint16_t) {
                    // The flag makes only the first UserEntered event dispose; later events in the
                    // same update do nothing.
                    if (!done) {
                        done = true;
                        DisposeInOrder(session, c.order, name);
                    }
                });
                // The update that delivered the event returns normally; the
                // context's disposal took effect when it did.
                ASSERT_TRUE(AdvanceUntil(*session.context, [&] { return done; }));
                break;
            }
            case Where::OtherThread: {
                std::atomic<bool> done{false};
                std::thread disposer([&] {
                    DisposeInOrder(session, c.order, name);
                    done = true;
                });
                // Updates run until the other thread disposes the context.
                const std::string error = ErrorOf([&] {
                    while (true) {
                        session.context->WaitAndUpdateAll();
                    }
                });
                // The disposer is joined before done is read, so its final write is seen.
                disposer.join();
                EXPECT_EQ(error, "Context has been disposed");
                EXPECT_TRUE(done);
                break;
            }
        }
        // Whatever the order and the place, a disposed context refuses any further update.
        EXPECT_EQ(ErrorOf([&] { session.context->WaitAndUpdateAll(); }), "Context has been disposed");
        // The loop stops after the first case that fails.
        if (HasFailure()) {
            break;  // one order's failures say enough
        }
    }
}

// --- Disposal inside updates and across threads ----------------------------------

TEST_F(LifetimeTest, DroppingTheLastOwnerInsideASubscriberEndsTheLoop) {
    struct Everything {
        std::shared_ptr<Context> context;
        DepthGenerator depth;
        UserGenerator users;
    };
    // The objects are held in an optional so that the subscriber can destroy all of them by
    // resetting it.
    std::optional<Everything> app;
    {
        // The local shared pointer goes out of scope here, so app is the only owner the test still
        // holds.
        auto context = Context::Create(config);
        app.emplace(Everything{context, DepthGenerator::Find(context), UserGenerator::Find(context)});
    }
    std::weak_ptr<Context> watch = app->context;
    int entered = 0;
    app->users.add_UserEntered([&](std::uint16_t) {
        ++entered;
        app.reset();  // the context, its nodes and this subscriber's own object
    });
    ASSERT_EQ(app->context->Start(), Status::Ok);
    // has_value is checked before each update, so the loop never reaches the context through an
    // emptied optional.
    for (int i = 0; i < kLoopFrames && app.has_value(); ++i) {
        app->context->WaitAndUpdateAll();
    }
    EXPECT_FALSE(app.has_value());
    EXPECT_EQ(entered, 1);
    // The expired weak pointer shows that no owner of the context is left after the reset.
    EXPECT_TRUE(watch.expired());
    // The framework is whole: a new context works.
    auto again = Context::Create(config);
    ASSERT_EQ(again->Start(), Status::Ok);
    again->WaitAndUpdateAll();
}

TEST_F(LifetimeTest, ADisposalFromAnotherThreadWaitsForTheRunningUpdate) {
    auto context = Context::Create(config);
    UserGenerator users = UserGenerator::Find(context);
    // The subscriber marks that an update is running, sleeps 100 ms, then records whether Dispose
    // had already returned.
    std::atomic<bool> inUpdate{false};
    std::atomic<bool> disposeReturned{false};
    bool disposedDuringSubscriber = false;
    users.add_UserEntered([&](std::uint16_t) {
        inUpdate = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        disposedDuringSubscriber = disposeReturned;
    });
    ASSERT_EQ(context->Start(), Status::Ok);
    std::thread disposer([&] {
        // The disposer waits until the subscriber is running, so its Dispose overlaps the update.
        while (!inUpdate) {
            std::this_thread::yield();
        }
        context->Dispose();
        disposeReturned = true;
    });
    const std::string error = ErrorOf([&] {
        for (int i = 0; i < kLoopFrames; ++i) {
            context->WaitAndUpdateAll();
        }
    });
    disposer.join();
    // Dispose must not return while the subscriber is still running; it returns only after the
    // update ends.
    EXPECT_FALSE(disposedDuringSubscriber);
    EXPECT_EQ(error, "Context has been disposed");
}

TEST_F(LifetimeTest, UpdatesOfOneContextFromSeveralThreadsAreSerialised) {
    auto context = Context::Create(config);
    DepthGenerator depth = DepthGenerator::Find(context);
    ASSERT_EQ(context->Start(), Status::Ok);
    // Four threads making 40 updates each give 160 updates.
    constexpr int kThreads = 4;
    constexpr int kEach = 40;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                try {
                    context->WaitAndUpdateAll();
                } catch (...) {
                    // Any exception counts as a failure.
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    // Free-running: every update brought exactly one new frame.
    EXPECT_EQ(MapOf(depth.MetaData().Map).pOutput->nFrameID, static_cast<XnUInt32>(kThreads * kEach));
}

TEST_F(LifetimeTest, AnUpdateInsideAnUpdateIsRefused) {
    auto context = Context::Create(config);
    UserGenerator users = UserGenerator::Find(context);
    std::string error;
    // The nested update runs inside the subscriber of an outer update, and its error is kept for
    // checking.
    users.add_UserEntered([&](std::uint16_t) { error = ErrorOf([&] { context->WaitAndUpdateAll(); }); });
    ASSERT_EQ(context->Start(), Status::Ok);
    ASSERT_TRUE(AdvanceUntil(*context, [&] { return !error.empty(); }));
    EXPECT_EQ(error, "Context is already updating on this thread: an update cannot start inside another");
    // The refused nested update leaves the context usable by the outer loop.
    context->WaitAndUpdateAll();  // the loop goes on
}

TEST_F(LifetimeTest, UserGeneratorsMadeAndDroppedOnSeveralThreadsDuringUpdates) {
    auto context = Context::Create(config);
    ASSERT_EQ(context->Start(), Status::Ok);
    std::atomic<bool> stop{false};
    // The updater runs until the makers are done; the test passes if nothing throws or crashes
    // while generators are made and dropped during updates.
    std::thread updater([&] {
        while (!stop) {
            context->WaitAndUpdateAll();
        }
    });
    std::vector<std::thread> makers;
    std::atomic<int> heard{0};
    for (int t = 0; t < 2; ++t) {
        makers.emplace_back([&] {
            // Each of the two makers creates, subscribes with, queries and drops 100 user
            // generators while updates run.
            for (int i = 0; i < 100; ++i) {
                UserGenerator users = UserGenerator::Find(context);
                users.add_UserEntered([&](std::uint16_t) { ++heard; });
                (void)users.Count();
                (void)users.GetUserPixels(1);
            }
        });
    }
    for (auto& maker : makers) {
        maker.join();
    }
    stop = true;
    updater.join();
}

TEST_F(LifetimeTest, QueriesOnOneThreadWhileAnotherUpdates) {
    auto context = Context::Create(config);
    DepthGenerator depth = DepthGenerator::Find(context);
    UserGenerator users = UserGenerator::Find(context);
    SceneAnalyzer scene = SceneAnalyzer(context);
    ASSERT_EQ(context->Start(), Status::Ok);
    std::atomic<bool> stop{false};
    std::thread updater([&] {
        for (int i = 0; i < 120; ++i) {
            context->WaitAndUpdateAll();
        }
        stop = true;
    });
    // Sixteen slots are offered to GetUsers, and only the count it returns is read.
    std::array<std::uint16_t, 16> ids{};
    std::uint64_t sum = 0;
    while (!stop) {
        const std::int32_t count = users.GetUsers(ids);
        for (std::int32_t i = 0; i < count; ++i) {
            if (const auto center = users.GetUserCenterOfMass(ids[i])) {
                sum += static_cast<std::uint64_t>(center->Z > 0);
            }
            const SceneMetaData pixels = users.GetUserPixels(ids[i]);
            // A zero Labels address means there is no record, so the map is not read.
            if (pixels.Labels != 0) {
                sum += MapOf(pixels.Map).Res.X;
            }
            (void)users.GetSkeletonJoint(ids[i], SkeletonJoint::Head);
        }
        const std::uint16_t* map = depth.Map();
        // A null map is skipped rather than read.
        sum += map != nullptr ? map[0] : 0;
        (void)scene.LabelMap();
    }
    updater.join();
    // The test checks only that the queries run alongside the updates without failing; the sum is
    // shown in the output.
    SUCCEED() << sum;
}

// --- Metadata records ---------------------------------------------------------------

TEST_F(LifetimeTest, MetaDataOfATemporaryNodeObjectStaysReadable) {
    auto context = Context::Create(config);
    ASSERT_EQ(context->Start(), Status::Ok);
    context->WaitAndUpdateAll();
    // The generator found here is a temporary destroyed at the end of the statement, and the
    // record taken from it must stay readable.
    const DepthMetaData depth = DepthGenerator::Find(context).MetaData();
    const SceneMetaData pixels = UserGenerator::Find(context).GetUserPixels(0);
    const MapOutputMode mode = DepthGenerator::Find(context).MapOutputMode();
    EXPECT_EQ(MapOf(depth.Map).Res.X, mode.Width);
    // Exactly one update has run, so the frame id is 1.
    EXPECT_EQ(MapOf(depth.Map).pOutput->nFrameID, 1u);
    EXPECT_EQ(MapOf(pixels.Map).Res.Y, mode.Height);
}

TEST_F(LifetimeTest, ConcurrentFirstMetaDataReadsShareOneRecord) {
    auto context = Context::Create(config);
    ASSERT_EQ(context->Start(), Status::Ok);
    context->WaitAndUpdateAll();
    const DepthGenerator depth = DepthGenerator::Find(context);
    constexpr int kThreads = 8;
    std::array<std::uintptr_t, kThreads> maps{};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // All threads wait until every thread is ready, so the first reads start together.
            ++ready;
            while (ready < kThreads) {
                std::this_thread::yield();
            }
            // The object itself and copies of it: one record for the node.
            maps[t] = t % 2 == 0 ? depth.MetaData().Map : DepthGenerator(depth).MetaData().Map;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Every thread must get the same record address.
    EXPECT_TRUE(std::all_of(maps.begin(), maps.end(), [&](std::uintptr_t map) { return map == maps[0]; }));
}

// --- Subscribers and threads ---------------------------------------------------------

TEST_F(LifetimeTest, UnsubscribingFromAnotherThreadWaitsForTheRunningSubscriber) {
    auto context = Context::Create(config);
    UserGenerator users = UserGenerator::Find(context);
    std::atomic<bool> running{false};
    std::atomic<bool> finished{false};
    // The unsubscribing thread frees this state right after Unsubscribe returns, so touching it
    // later in the subscriber would reach freed memory.
    auto state = std::make_unique<int>(0);
    EventSubscription subscription = users.SubscribeUserEntered([&](std::uint16_t) {
        running = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ++*state;  // what the unsubscribing thread frees right after
        finished = true;
    });
    ASSERT_EQ(context->Start(), Status::Ok);
    // The updater stops once the subscriber has finished.
    std::thread updater([&] { AdvanceUntil(*context, [&] { return finished.load(); }); });
    while (!running) {
        std::this_thread::yield();
    }
    // Unsubscribe runs while the subscriber is still sleeping and must return only after it has
    // finished.
    subscription.Unsubscribe();
    EXPECT_TRUE(finished);
    state.reset();
    updater.join();
}

TEST_F(LifetimeTest, RemovedSubscribersAreNotCalledAgain) {
    // By token and by subscription object, for the two events that end things.
    auto context = Context::Create(config);
    UserGenerator users = UserGenerator::Find(context);
    int leftByToken = 0;
    int leftBySubscription = 0;
    int endByToken = 0;
    int endBySubscription = 0;
    int left = 0;
    int ended = 0;
    // Calibration is requested when a user enters so that CalibrationEnd events occur.
    users.add_UserEntered([&](std::uint16_t user) { users.RequestSkeletonCalibration(user, true); });
    users.add_UserLeft([&](std::uint16_t) { ++left; });
    users.add_CalibrationEnd([&](std::uint16_t, bool) { ++ended; });
    const EventToken leftToken = users.add_UserLeft([&](std::uint16_t) { ++leftByToken; });
    EventSubscription leftSubscription = users.SubscribeUserLeft([&](std::uint16_t) { ++leftBySubscription; });
    const EventToken endToken = users.add_CalibrationEnd([&](std::uint16_t, bool) { ++endByToken; });
    EventSubscription endSubscription =
        users.SubscribeCalibrationEnd([&](std::uint16_t, bool) { ++endBySubscription; });
    users.remove_UserLeft(leftToken);
    leftSubscription.Unsubscribe();
    users.remove_CalibrationEnd(endToken);
    // Assigning an empty subscription drops the old one, which must remove its subscriber.
    endSubscription = EventSubscription();
    ASSERT_EQ(context->Start(), Status::Ok);
    // The kept subscribers show that both events happened before the removed ones are checked for
    // zero calls.
    ASSERT_TRUE(AdvanceUntil(*context, [&] { return left > 0 && ended > 0; }));
    EXPECT_EQ(leftByToken + leftBySubscription + endByToken + endBySubscription, 0);
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing
