/*
 * Subscriptions to a UserGenerator's four user events, and the shared machinery they rely on. Each
 * add_ call stores a handler in the generator's event object and returns a token holding a serial.
 * The matching remove_ call, or an EventSubscription's destruction, takes that serial out again.
 * Errors thrown by subscribers go to a process-wide handler, or to stderr when none is set. A
 * thread-local stack of running marks lets a removal wait for other threads' calls of a subscriber
 * without waiting on calls of its own.
 */
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Orvo/OpenNI/Users.hpp"
#include "errors/Check.hpp"
#include "users/UserEvents.hpp"

namespace Orvo::OpenNI {

namespace {

// Rethrows the error only to learn its message, since an exception_ptr gives no other way to read
// it.
void WriteToStandardError(const char* event, std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Orvo::OpenNI: a subscriber of %s threw: %s\n", event, e.what());
    } catch (...) {
        std::fprintf(stderr, "Orvo::OpenNI: a subscriber of %s threw something that is not a std::exception\n", event);
    }
}

std::atomic<UserGenerator::SubscriberErrorHandler> errorHandler{nullptr};

}  // namespace

namespace detail {

// This is noexcept, so it must swallow everything. A throwing handler is reported to stderr, and a
// failure of that report is dropped.
void ReportSubscriberError(const char* event, std::exception_ptr error) noexcept {
    UserGenerator::SubscriberErrorHandler handler = errorHandler.load(std::memory_order_acquire);
    try {
        (handler != nullptr ? handler : WriteToStandardError)(event, std::move(error));
    } catch (...) {
        try {
            WriteToStandardError("the subscriber error handler", std::current_exception());
        } catch (...) {  // NOLINT(bugprone-empty-catch): nothing is left to tell it to
        }
    }
}

// fetch_add returns the old value, so the first serial is 1 and 0 is never issued. Relaxed order
// is enough because only uniqueness matters.
std::uint64_t NextSerial() noexcept {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The top of this thread's stack of marks, linked through `below`. constinit means no dynamic
// initialisation happens on first use.
[[gnu::tls_model("initial-exec")]] constinit thread_local RunningMark* topRunningMark = nullptr;

// Walks the whole stack, since nested runs can mark the same slot more than once.
int RunningMark::OnThisThread(const void* slot) noexcept {
    int count = 0;
    for (const RunningMark* mark = topRunningMark; mark != nullptr; mark = mark->below) {
        count += mark->running == slot ? 1 : 0;
    }
    return count;
}

// The state's bits other than kRemovedSubscriber count the runs in progress. Example: with a count
// of 3 and one mark on this thread, the loop yields until the count drops to 1. Waiting for this
// thread's own runs would never end.
void WaitForOtherRuns(const void* slot, const std::atomic<std::uint32_t>& state) noexcept {
    const auto own = static_cast<std::uint32_t>(RunningMark::OnThisThread(slot));
    while ((state.load(std::memory_order_acquire) & ~kRemovedSubscriber) > own) {
        std::this_thread::yield();
    }
}

// An unknown event number removes nothing.
void UserEvents::Remove(int event, std::uint64_t serial) noexcept {
    switch (event) {
        case UserEnteredEvent:
            Take(userEntered, serial);
            break;
        case UserLeftEvent:
            Take(userLeft, serial);
            break;
        case CalibrationStartEvent:
            Take(calibrationStart, serial);
            break;
        case CalibrationEndEvent:
            Take(calibrationEnd, serial);
            break;
        default:
            break;
    }
}

}  // namespace detail

// Returns the previous handler. Passing nullptr brings back the stderr default.
UserGenerator::SubscriberErrorHandler UserGenerator::SetSubscriberErrorHandler(
    SubscriberErrorHandler handler) noexcept {
    return errorHandler.exchange(handler, std::memory_order_acq_rel);
}

// A moved-from generator has no events, so adding or raising on it throws.
detail::UserEvents& UserGenerator::Events() const {
    if (events == nullptr) [[unlikely]] {
        throw std::runtime_error("UserGenerator has been moved from");
    }
    return *events;
}

EventSubscription UserGenerator::Subscription(int event, EventToken token) const {
    return {events, event, token};
}

EventToken UserGenerator::add_UserEntered(UserHandler value) {
    detail::UserEvents& all = Events();
    return EventToken(all.Add(all.userEntered, std::move(value)));
}
EventToken UserGenerator::add_UserLeft(UserHandler value) {
    detail::UserEvents& all = Events();
    return EventToken(all.Add(all.userLeft, std::move(value)));
}
EventToken UserGenerator::add_CalibrationStart(UserHandler value) {
    detail::UserEvents& all = Events();
    return EventToken(all.Add(all.calibrationStart, std::move(value)));
}
EventToken UserGenerator::add_CalibrationEnd(CalibrationEndHandler value) {
    detail::UserEvents& all = Events();
    return EventToken(all.Add(all.calibrationEnd, std::move(value)));
}

// Removing does not throw, so a moved-from generator simply ignores it.
void UserGenerator::remove_UserEntered(EventToken value) noexcept {
    if (events != nullptr) {
        events->Remove(detail::UserEnteredEvent, value.serial);
    }
}
void UserGenerator::remove_UserLeft(EventToken value) noexcept {
    if (events != nullptr) {
        events->Remove(detail::UserLeftEvent, value.serial);
    }
}
void UserGenerator::remove_CalibrationStart(EventToken value) noexcept {
    if (events != nullptr) {
        events->Remove(detail::CalibrationStartEvent, value.serial);
    }
}
void UserGenerator::remove_CalibrationEnd(EventToken value) noexcept {
    if (events != nullptr) {
        events->Remove(detail::CalibrationEndEvent, value.serial);
    }
}

// The token is wrapped with the generator's events, so dropping the subscription removes the
// handler.
EventSubscription UserGenerator::SubscribeUserEntered(UserHandler value) {
    return Subscription(detail::UserEnteredEvent, add_UserEntered(std::move(value)));
}
EventSubscription UserGenerator::SubscribeUserLeft(UserHandler value) {
    return Subscription(detail::UserLeftEvent, add_UserLeft(std::move(value)));
}
EventSubscription UserGenerator::SubscribeCalibrationStart(UserHandler value) {
    return Subscription(detail::CalibrationStartEvent, add_CalibrationStart(std::move(value)));
}
EventSubscription UserGenerator::SubscribeCalibrationEnd(CalibrationEndHandler value) {
    return Subscription(detail::CalibrationEndEvent, add_CalibrationEnd(std::move(value)));
}

void UserGenerator::raise_UserEntered(std::uint16_t user) const {
    Events().userEntered.Raise(user);
}
void UserGenerator::raise_UserLeft(std::uint16_t user) const {
    Events().userLeft.Raise(user);
}
void UserGenerator::raise_CalibrationStart(std::uint16_t user) const {
    Events().calibrationStart.Raise(user);
}
void UserGenerator::raise_CalibrationEnd(std::uint16_t user, bool success) const {
    Events().calibrationEnd.Raise(user, success);
}

EventSubscription::~EventSubscription() {
    Unsubscribe();
}

// The source keeps an empty token and an empty reference, so its destructor removes nothing.
EventSubscription::EventSubscription(EventSubscription&& other) noexcept
    : events(std::move(other.events)), event(other.event), token(std::exchange(other.token, EventToken())) {}

EventSubscription& EventSubscription::operator=(EventSubscription&& other) noexcept {
    if (this != &other) {
        // Releases this object's own handler before taking over the other's.
        Unsubscribe();
        events = std::move(other.events);
        event = other.event;
        token = std::exchange(other.token, EventToken());
    }
    return *this;
}

void EventSubscription::Unsubscribe() noexcept {
    // If the generator's events are already gone, there is nothing to remove from.
    if (const auto alive = events.lock()) {
        alive->Remove(event, token.serial);
    }
    // Clearing both makes a second Unsubscribe, including the destructor's, do nothing.
    events.reset();
    token = EventToken();
}

}  // namespace Orvo::OpenNI
