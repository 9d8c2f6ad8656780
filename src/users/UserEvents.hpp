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

/// A shared pointer that one thread replaces while others take copies of it.
/// The lock is held only to copy or swap the pointer, never while a
/// subscriber runs, so nothing can wait on it for long or deadlock on it.
/// (libstdc++ 12's std::atomic<std::shared_ptr> releases its own internal lock
/// with relaxed ordering after a load, so a load and a following store race:
/// ThreadSanitizer reports it, and a weakly ordered CPU may pair the new
/// pointer with the old reference count.)
template <typename T>
class SharedSnapshot {
public:
    /// True while the pointer is null, asked without the lock: a raise of an
    /// event nobody subscribed to costs one load.
    [[nodiscard]] bool IsNull() const noexcept { return raw.load(std::memory_order_acquire) == nullptr; }

    std::shared_ptr<const T> Load() const noexcept {
        Lock();
        std::shared_ptr<const T> copy = value;
        busy.clear(std::memory_order_release);
        return copy;
    }

    /// Replaces the pointer; the previous one is released after the lock.
    void Store(std::shared_ptr<const T> next) noexcept {
        Lock();
        value.swap(next);
        raw.store(value.get(), std::memory_order_release);
        busy.clear(std::memory_order_release);
    }

private:
    void Lock() const noexcept {
        while (busy.test_and_set(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }

    mutable std::atomic_flag busy;
    std::shared_ptr<const T> value;
    /// value.get(), for IsNull().
    std::atomic<const T*> raw{nullptr};
};

/// Names, for one raise on this thread, the subscriber it runs now. The marks
/// of the raises under way form a stack per thread (on the threads' own
/// stacks, nothing is allocated), so an unsubscribe can tell the runs of its
/// own thread, which it must not wait for, from the runs on others. One mark
/// per raise, not per subscriber: the thread's stack is reached twice a raise.
class RunningMark {
public:
    RunningMark() noexcept;
    ~RunningMark();
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;

    /// How many raises on this thread are running `slot` now.
    static int OnThisThread(const void* slot) noexcept;

private:
    friend class SubscriberRun;
    const void* running = nullptr;
    RunningMark* below;
};

/// One run of one subscriber within a raise: counted in the subscriber's
/// slot, and named in the raise's mark, for the length of the call.
class SubscriberRun {
public:
    SubscriberRun(RunningMark& mark, const void* slot, std::atomic<int>& running) noexcept
        : mark(mark), running(running) {
        // Sequentially consistent with the removed flag: either Remove sees
        // this run and waits for it, or this run sees the flag and skips the call.
        running.fetch_add(1, std::memory_order_seq_cst);
        mark.running = slot;
    }
    ~SubscriberRun() {
        mark.running = nullptr;
        running.fetch_sub(1, std::memory_order_release);
    }
    SubscriberRun(const SubscriberRun&) = delete;
    SubscriberRun& operator=(const SubscriberRun&) = delete;

private:
    RunningMark& mark;
    std::atomic<int>& running;
};

/// Waits until `running` counts no run of `slot` but this thread's own.
void WaitForOtherRuns(const void* slot, const std::atomic<int>& running) noexcept;

/// One event's subscribers. The list is never edited in place: a change (made
/// under the owner's lock) builds a new list and stores it whole, so a raise
/// works through the snapshot it loaded, holding no lock and allocating nothing.
///
/// Each subscriber counts its runs; a removed one is flagged before it leaves
/// the list, so a raise that loaded an older list skips it, and Remove's
/// caller can wait for the runs already under way (WaitUntilIdle).
template <typename... Args>
class SubscriberList {
public:
    using Subscriber = std::function<void(Args...)>;

    struct Slot {
        Slot(std::uint64_t serial, Subscriber subscriber) : serial(serial), subscriber(std::move(subscriber)) {}
        const std::uint64_t serial;
        const Subscriber subscriber;
        std::atomic<int> running{0};
        std::atomic<bool> removed{false};
    };
    using Removed = std::shared_ptr<Slot>;

    /// Appends `subscriber` under `serial`. The caller holds the owner's lock.
    void Add(std::uint64_t serial, Subscriber subscriber) {
        auto slot = std::make_shared<Slot>(serial, std::move(subscriber));
        auto next = std::make_shared<List>();
        if (auto now = current.Load()) {
            next->reserve(now->size() + 1);
            *next = *now;
        }
        next->push_back(std::move(slot));
        current.Store(std::move(next));
    }

    /// Takes the subscription `serial` out, if it is there, and returns it for
    /// WaitUntilIdle. The caller holds the owner's lock.
    Removed Remove(std::uint64_t serial) noexcept {
        auto now = current.Load();
        if (now == nullptr) {
            return nullptr;
        }
        for (auto at = now->rbegin(); at != now->rend(); ++at) {
            if ((*at)->serial != serial) {
                continue;
            }
            std::shared_ptr<List> next;
            try {
                if (now->size() > 1) {
                    next = std::make_shared<List>();
                    next->reserve(now->size() - 1);
                    const auto removed = std::prev(at.base());
                    next->insert(next->end(), now->begin(), removed);
                    next->insert(next->end(), std::next(removed), now->end());
                }
            } catch (...) {
                // Out of memory while building the shorter list: the slot stays
                // in the list, flagged, so it is never called again.
            }
            Removed slot = *at;
            slot->removed.store(true, std::memory_order_seq_cst);
            if (next != nullptr || now->size() == 1) {
                current.Store(std::move(next));
            }
            return slot;
        }
        return nullptr;
    }

    /// Returns when `slot` runs on no other thread; it is not called again.
    static void WaitUntilIdle(const Removed& slot) noexcept {
        if (slot != nullptr) {
            WaitForOtherRuns(slot.get(), slot->running);
        }
    }

    /// Calls every subscriber of the current list; an exception propagates.
    void Raise(Args... args) const {
        if (current.IsNull()) {
            return;
        }
        const auto snapshot = current.Load();
        if (snapshot == nullptr) {
            return;
        }
        RunningMark mark;
        for (const auto& slot : *snapshot) {
            const SubscriberRun run(mark, slot.get(), slot->running);
            if (!slot->removed.load(std::memory_order_seq_cst)) {
                slot->subscriber(args...);
            }
        }
    }

    /// Calls every subscriber of the current list; what one throws goes to
    /// the error handler and the others are still called.
    void Notify(const char* event, Args... args) const noexcept {
        if (current.IsNull()) {
            return;
        }
        const auto snapshot = current.Load();
        if (snapshot == nullptr) {
            return;
        }
        RunningMark mark;
        for (const auto& slot : *snapshot) {
            const SubscriberRun run(mark, slot.get(), slot->running);
            if (slot->removed.load(std::memory_order_seq_cst)) {
                continue;
            }
            try {
                slot->subscriber(args...);
            } catch (...) {
                ReportSubscriberError(event, std::current_exception());
            }
        }
    }

private:
    using List = std::vector<std::shared_ptr<Slot>>;

    /// Null stands for the empty list.
    SharedSnapshot<List> current;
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
