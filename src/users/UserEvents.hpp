// The subscriber lists of one UserGenerator: the block the framework's cookie
// points at.
#pragma once

#include <XnTypes.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Orvo::OpenNI::detail {

/// The events, numbered as subscriptions record them.
enum UserEvent : int { UserEnteredEvent, UserLeftEvent, CalibrationStartEvent, CalibrationEndEvent };

/// Hands an exception caught from a subscriber during a framework
/// notification to the process-wide handler; never throws.
void ReportSubscriberError(const char* event, std::exception_ptr error) noexcept;

/// A new subscription serial, never 0 and unique in the process, so that a
/// token of another object or event names nothing in this one.
std::uint64_t NextSerial() noexcept;

/// The top bit of a slot's state: the subscriber was removed. The bits below
/// count its runs under way.
inline constexpr std::uint32_t kRemovedSubscriber = 0x8000'0000U;

class RunningMark;

/// The innermost raise under way on this thread. constinit: inlined reads
/// (twice a raise) load it from the thread's block directly, not through the
/// thread-local wrapper call; initial-exec: no call into the dynamic loader
/// (the library is loaded with the program, not opened later).
[[gnu::tls_model("initial-exec")]] extern constinit thread_local RunningMark* topRunningMark;

/// Names, for one raise on this thread, the subscriber it is at. The marks
/// of the raises under way form a stack per thread (on the threads' own
/// stacks, nothing is allocated), so an unsubscribe can tell the runs of its
/// own thread, which it must not wait for, from the runs on others. A mark
/// only ever points at a subscriber whose run it counts while code other than
/// the raise's own runs on this thread, so it is not cleared between them.
class RunningMark {
public:
    RunningMark() noexcept : below(topRunningMark) { topRunningMark = this; }
    ~RunningMark() { topRunningMark = below; }
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;

    /// Set before the run of `slot` is counted.
    void At(const void* slot) noexcept { running = slot; }

    /// How many raises on this thread are at `slot` now.
    static int OnThisThread(const void* slot) noexcept;

private:
    const void* running = nullptr;
    RunningMark* below;
};

/// One run of one subscriber within a raise, counted in the subscriber's
/// state for the length of the call. The count and the removal share one
/// atomic word: either Remove's flag comes after this run's count (and Remove
/// waits for the run) or the run sees the flag (and skips the call).
class SubscriberRun {
public:
    explicit SubscriberRun(std::atomic<std::uint32_t>& state) noexcept
        : state(state), removed((state.fetch_add(1, std::memory_order_acq_rel) & kRemovedSubscriber) != 0) {}
    ~SubscriberRun() { state.fetch_sub(1, std::memory_order_release); }
    SubscriberRun(const SubscriberRun&) = delete;
    SubscriberRun& operator=(const SubscriberRun&) = delete;

    /// The subscriber was removed before this run was counted: do not call it.
    [[nodiscard]] bool Removed() const noexcept { return removed; }

private:
    std::atomic<std::uint32_t>& state;
    const bool removed;
};

/// Waits until `state` counts no run of `slot` but this thread's own.
void WaitForOtherRuns(const void* slot, const std::atomic<std::uint32_t>& state) noexcept;

/// One event's subscribers. The list is never edited in place: a change (made
/// under the owner's lock) builds a new snapshot and swaps it in whole, so a
/// raise works through the snapshot it loaded, holding no lock, touching no
/// reference count and allocating nothing.
///
/// A raise counts itself in its list's core before it loads the snapshot. A
/// replaced snapshot is kept until a moment when no raise is under way (all
/// later ones load a newer snapshot): the change itself frees it then, or
/// else the last raise to end, or the list's destructor.
///
/// A subscriber may destroy the list's owner while the raise that runs it
/// goes on: what a raise reads (the core, its snapshots) is then left to the
/// last raise on this thread to end, which frees it.
///
/// Each subscriber counts its runs; a removed one is flagged before it leaves
/// the list, so a raise that loaded an older snapshot skips it, and Remove's
/// caller can wait for the runs already under way (WaitUntilIdle).
template <typename... Args>
class SubscriberList {
public:
    using Subscriber = std::function<void(Args...)>;

    struct Slot {
        Slot(std::uint64_t serial, Subscriber subscriber) : serial(serial), subscriber(std::move(subscriber)) {}
        const std::uint64_t serial;
        const Subscriber subscriber;
        /// kRemovedSubscriber, and the runs under way (SubscriberRun).
        std::atomic<std::uint32_t> state{0};
    };
    using Removed = std::shared_ptr<Slot>;

    SubscriberList() : core(new Core) {}
    SubscriberList(const SubscriberList&) = delete;
    SubscriberList& operator=(const SubscriberList&) = delete;
    ~SubscriberList() {
        // Only a subscriber of a raise on this thread can be running now
        // (the owner's registrations are gone, and destroying it while
        // another thread raises its events is a use after free anyway).
        if ((core->state.fetch_or(Core::kOrphaned, std::memory_order_acq_rel) & Core::kRaises) == 0) {
            delete core;
        }
    }

    /// Appends `subscriber` under `serial`. The caller holds the owner's lock.
    void Add(std::uint64_t serial, Subscriber subscriber) {
        auto slot = std::make_shared<Slot>(serial, std::move(subscriber));
        auto next = std::make_unique<Snapshot>();
        if (const Snapshot* now = core->current.load(std::memory_order_relaxed)) {
            next->slots.reserve(now->slots.size() + 1);
            next->slots = now->slots;
        }
        next->slots.push_back(std::move(slot));
        core->Store(std::move(next));
    }

    /// Takes the subscription `serial` out, if it is there, and returns it for
    /// WaitUntilIdle. The caller holds the owner's lock.
    Removed Remove(std::uint64_t serial) noexcept {
        const Snapshot* now = core->current.load(std::memory_order_relaxed);
        if (now == nullptr) {
            return nullptr;
        }
        const auto& slots = now->slots;
        for (auto at = slots.rbegin(); at != slots.rend(); ++at) {
            if ((*at)->serial != serial) {
                continue;
            }
            std::unique_ptr<Snapshot> next;
            try {
                if (slots.size() > 1) {
                    next = std::make_unique<Snapshot>();
                    next->slots.reserve(slots.size() - 1);
                    const auto removed = std::prev(at.base());
                    next->slots.insert(next->slots.end(), slots.begin(), removed);
                    next->slots.insert(next->slots.end(), std::next(removed), slots.end());
                }
            } catch (...) {
                // Out of memory while building the shorter list: the slot stays
                // in the list, flagged, so it is never called again.
                next = nullptr;
            }
            Removed slot = *at;
            slot->state.fetch_or(kRemovedSubscriber, std::memory_order_seq_cst);
            if (next != nullptr || slots.size() == 1) {
                core->Store(std::move(next));
            }
            return slot;
        }
        return nullptr;
    }

    /// Returns when `slot` runs on no other thread; it is not called again.
    static void WaitUntilIdle(const Removed& slot) noexcept {
        if (slot != nullptr) {
            WaitForOtherRuns(slot.get(), slot->state);
        }
    }

    /// Calls every subscriber of the current list; an exception propagates.
    void Raise(Args... args) const {
        Each([&](const Subscriber& subscriber) { subscriber(args...); });
    }

    /// Calls every subscriber of the current list; what one throws goes to
    /// the error handler and the others are still called.
    void Notify(const char* event, Args... args) const noexcept {
        Each([&](const Subscriber& subscriber) {
            try {
                subscriber(args...);
            } catch (...) {
                ReportSubscriberError(event, std::current_exception());
            }
        });
    }

private:
    struct Snapshot {
        std::vector<std::shared_ptr<Slot>> slots;
        /// The next older replaced snapshot, while they wait to be freed.
        std::unique_ptr<Snapshot> older;
    };

    /// What a raise reads, apart from the list object.
    struct Core {
        /// The parts of `state`.
        static constexpr std::uint32_t kWaiting = 1U << 30U;
        static constexpr std::uint32_t kOrphaned = 1U << 31U;
        static constexpr std::uint32_t kRaises = kWaiting - 1;

        Core() = default;
        Core(const Core&) = delete;
        Core& operator=(const Core&) = delete;
        ~Core() {
            delete current.load(std::memory_order_acquire);
            Free(std::move(retired));
        }

        /// Swaps `next` in (null: the empty list) and keeps the replaced
        /// snapshot until no raise may read it. The caller holds the owner's lock.
        void Store(std::unique_ptr<Snapshot> next) noexcept {
            std::unique_ptr<Snapshot> replaced(current.exchange(next.release(), std::memory_order_seq_cst));
            if (replaced == nullptr) {
                return;
            }
            {
                const std::scoped_lock guard(retiredLock);
                replaced->older = std::move(retired);
                retired = std::move(replaced);
                state.fetch_or(kWaiting, std::memory_order_seq_cst);
            }
            Reclaim();
        }

        /// Frees the replaced snapshots if no raise is under way. Never
        /// waits: a raise or change that holds the lock of the waiting ones
        /// now is left to free them.
        void Reclaim() noexcept {
            std::unique_ptr<Snapshot> chain;
            {
                const std::unique_lock guard(retiredLock, std::try_to_lock);
                if (!guard.owns_lock() || (state.load(std::memory_order_seq_cst) & kRaises) != 0) {
                    return;
                }
                chain = std::move(retired);
                state.fetch_and(~kWaiting, std::memory_order_seq_cst);
            }
            // Outside the lock: dropping a subscriber may run any destructor.
            Free(std::move(chain));
        }

        /// After a raise that did not leave `state` zero: the last raise to
        /// end frees what waits, or the whole core once the list is gone.
        [[gnu::noinline]] void AfterRaise() noexcept {
            const std::uint32_t now = state.load(std::memory_order_acquire);
            if ((now & kRaises) != 0) {
                return;  // another raise is under way: it comes here when it ends
            }
            if ((now & kOrphaned) != 0) {
                delete this;
            } else if ((now & kWaiting) != 0) {
                Reclaim();
            }
        }

        /// Frees a chain of snapshots one by one, not by recursion.
        static void Free(std::unique_ptr<Snapshot> chain) noexcept {
            while (chain != nullptr) {
                chain = std::move(chain->older);
            }
        }

        /// Null stands for the empty list. Owned; changed only under the owner's lock.
        std::atomic<Snapshot*> current{nullptr};
        /// In kRaises, the raises that may be reading a snapshot; kWaiting
        /// while replaced snapshots wait in `retired`; kOrphaned once the list
        /// is gone and the last raise to end frees the core. One word: a raise
        /// that leaves it zero has nothing more to do (one test), and a change
        /// and a raise ending are ordered on it.
        std::atomic<std::uint32_t> state{0};
        std::mutex retiredLock;
        /// The replaced snapshots, newest first; guarded by retiredLock.
        std::unique_ptr<Snapshot> retired;
    };

    /// Counts a raise for as long as it may read a snapshot.
    class Raising {
    public:
        explicit Raising(Core& core) noexcept : core(core) { core.state.fetch_add(1, std::memory_order_seq_cst); }
        ~Raising() {
            // Either Store's flag comes first and this raise sees it, or
            // Store's Reclaim sees this raise gone.
            if (core.state.fetch_sub(1, std::memory_order_seq_cst) != 1) [[unlikely]] {
                core.AfterRaise();
            }
        }
        Raising(const Raising&) = delete;
        Raising& operator=(const Raising&) = delete;

    private:
        Core& core;
    };

    template <typename Call>
    void Each(const Call& call) const {
        // Only `raising` and what it reads are used past the first call: the
        // list itself may be gone by then.
        Core& reads = *core;
        if (reads.current.load(std::memory_order_relaxed) == nullptr) {
            return;  // nobody subscribed: two loads
        }
        const Raising raising(reads);
        const Snapshot* snapshot = reads.current.load(std::memory_order_seq_cst);
        if (snapshot == nullptr) [[unlikely]] {
            return;
        }
        RunningMark mark;
        for (const auto& held : snapshot->slots) {
            // By reference: read through the shared pointer again after each
            // atomic operation otherwise.
            Slot& slot = *held;
            mark.At(&slot);
            const SubscriberRun run(slot.state);
            if (!run.Removed()) [[likely]] {
                call(slot.subscriber);
            }
        }
    }

    /// Owned, but freed by the last raise instead when the list goes first.
    Core* const core;
};

/// What subscriptions need of an object with events: adding under the
/// object's lock, and removing by event number and serial. Each event source
/// of the library (UserGenerator, Player) derives its block of subscriber
/// lists from it, so that tokens and subscription objects work the same way.
class EventSource {
public:
    EventSource() = default;
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;

    /// Adds `subscriber` to `list` under the lock; returns its serial, 0 for
    /// an empty subscriber (which is not added).
    template <typename List, typename Subscriber>
    std::uint64_t Add(List& list, Subscriber&& subscriber) {
        if (!subscriber) {
            return 0;
        }
        const std::uint64_t serial = NextSerial();
        const std::scoped_lock guard(lock);
        list.Add(serial, std::forward<Subscriber>(subscriber));
        return serial;
    }

    /// Removes the subscription `serial` from the event numbered `event`.
    virtual void Remove(int event, std::uint64_t serial) noexcept = 0;

protected:
    ~EventSource() = default;

    /// Takes `serial` out of `list`, then waits for its runs on other threads.
    /// The wait happens outside the lock: the subscriber being waited for may
    /// itself be adding or removing subscribers of this object.
    template <typename List>
    void Take(List& list, std::uint64_t serial) noexcept {
        if (serial == 0) {
            return;
        }
        std::unique_lock guard(lock);
        const auto slot = list.Remove(serial);
        guard.unlock();
        List::WaitUntilIdle(slot);
    }

    /// Serialises changes of the lists.
    std::mutex lock;
};

/// The four subscriber lists of one UserGenerator and the lock that
/// serialises their changes. Its address is the framework's cookie.
class UserEvents final : public EventSource {
public:
    SubscriberList<std::uint16_t> userEntered;
    SubscriberList<std::uint16_t> userLeft;
    SubscriberList<std::uint16_t> calibrationStart;
    SubscriberList<std::uint16_t, bool> calibrationEnd;

    void Remove(int event, std::uint64_t serial) noexcept override;

    // What the framework's notifications do: ids narrowed to their low 16
    // bits, any non-zero success flag is success.
    void PerformUserEntered(XnUserID user) const noexcept {
        userEntered.Notify("UserEntered", static_cast<std::uint16_t>(user));
    }
    void PerformUserLeft(XnUserID user) const noexcept {
        userLeft.Notify("UserLeft", static_cast<std::uint16_t>(user));
    }
    void PerformCalibrationStart(XnUserID user) const noexcept {
        calibrationStart.Notify("CalibrationStart", static_cast<std::uint16_t>(user));
    }
    void PerformCalibrationEnd(XnUserID user, XnBool success) const noexcept {
        calibrationEnd.Notify("CalibrationEnd", static_cast<std::uint16_t>(user), success != FALSE);
    }
};

}  // namespace Orvo::OpenNI::detail
