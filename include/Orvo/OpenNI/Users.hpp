// The user node: finding or creating it, its four events, user queries and
// skeleton control.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "Orvo/OpenNI/Context.hpp"
#include "Orvo/OpenNI/Errors.hpp"
#include "Orvo/OpenNI/Nodes.hpp"
#include "Orvo/OpenNI/Records.hpp"

namespace Orvo::OpenNI {

namespace detail {
class EventSource;
class UserEvents;
}  // namespace detail

/// Names one subscription to one event of one object (a UserGenerator or a
/// Player), as add_X gives it; remove_X takes it back. A default token names
/// no subscription.
class EventToken {
public:
    EventToken() = default;
    /// Equal when both name the same subscription, or none.
    bool operator==(const EventToken&) const = default;

private:
    friend class UserGenerator;
    friend class Player;
    friend class EventSubscription;
    explicit EventToken(std::uint64_t serial) noexcept : serial(serial) {}
    std::uint64_t serial = 0;
};

/// A subscription that ends with this object (or with Unsubscribe()). It
/// holds no reference that keeps the object it subscribed to alive: when that
/// object is gone first, ending the subscription does nothing.
class EventSubscription {
public:
    EventSubscription() = default;
    ~EventSubscription();
    /// Takes over `other`'s subscription; `other` is left holding none.
    EventSubscription(EventSubscription&& other) noexcept;
    /// Ends this subscription, then takes over `other`'s.
    EventSubscription& operator=(EventSubscription&& other) noexcept;
    EventSubscription(const EventSubscription&) = delete;
    EventSubscription& operator=(const EventSubscription&) = delete;

    /// Removes the subscriber now; later calls do nothing.
    void Unsubscribe() noexcept;
    /// The token of the subscription; a default token when it holds none.
    [[nodiscard]] EventToken Token() const noexcept { return token; }

private:
    friend class UserGenerator;
    friend class Player;
    EventSubscription(std::weak_ptr<detail::EventSource> events, int event, EventToken token) noexcept
        : events(std::move(events)), event(event), token(token) {}

    std::weak_ptr<detail::EventSource> events;
    int event = 0;
    EventToken token;
};

/// The user node: users entering and leaving, their centres of mass and
/// pixels, and skeleton calibration and tracking.
///
/// Each object registers its own pair of user callbacks and its own pair of
/// calibration callbacks with the framework, and removes them when it is
/// disposed (Dispose() or the destructor). Registering and removing are
/// serialised with the Context's updates, so they are safe on any thread. The
/// objects and their Context may be disposed in either order: the Context's
/// disposal removes the registrations its user generators still hold (after
/// it, disposing a UserGenerator makes no framework call).
///
/// After Dispose(), or once the Context is disposed, IsDisposed() is true and
/// every node operation throws std::runtime_error without reaching the
/// framework. Subscribing, unsubscribing and the protected raise_X operations
/// keep working: disposal only stops the framework from feeding the events.
///
/// Not copyable: it owns registrations. Movable: the subscriber lists live in
/// a heap block whose address is the framework's cookie, so a move hands the
/// registrations over unchanged. A moved-from object is disposed and has no
/// events left: subscribing to it or raising its events throws
/// std::runtime_error, unsubscribing does nothing.
///
/// Events. Subscribers run synchronously on the thread that delivers the
/// framework's notifications (the one in Context::WaitAndUpdateAll or
/// Generator::Wait), in the order they subscribed; a subscriber added twice is
/// called twice. A notification that finds no subscriber is dropped. Each raise
/// works through the list as it stood when the raise began, so a subscriber may
/// add or remove subscribers (itself included), may call back into this
/// object, and may dispose or destroy it. Subscribing and unsubscribing are
/// safe on any thread at any time. Unsubscribing (remove_X, or a subscription's
/// Unsubscribe() or destructor) returns only when that subscriber is not
/// running on another thread any more and will not be called again, so state
/// the subscriber uses may be freed right after it; called on a thread that
/// is itself inside that subscriber, it does not wait (it cannot deadlock).
///
/// Exceptions thrown by subscribers never unwind through the framework: the
/// notification goes on to the remaining subscribers, and each exception is
/// handed, as it is caught, to the handler set with SetSubscriberErrorHandler
/// (by default its message is written to stderr). The protected raise_X
/// operations, called from C++ code, let a subscriber's exception propagate.
class UserGenerator : public Generator {
public:
    /// A subscriber of UserEntered, UserLeft and CalibrationStart; receives the user.
    using UserHandler = std::function<void(std::uint16_t user)>;
    /// A subscriber of CalibrationEnd; receives the user and whether the calibration succeeded.
    using CalibrationEndHandler = std::function<void(std::uint16_t user, bool success)>;
    /// Receives the name of the event ("UserEntered", ...) and the exception
    /// a subscriber threw during a framework notification.
    using SubscriberErrorHandler = void (*)(const char* event, std::exception_ptr error);

    /// Creates a new user node in `context`. `errors` (may be null or
    /// disposed) receives what the framework records on failure. Throws
    /// std::invalid_argument for a null context, std::runtime_error with the
    /// status text when the framework cannot create the node.
    explicit UserGenerator(const std::shared_ptr<Context>& context, ErrorCollection* errors = nullptr);
    /// The user node that `context` already holds (from a configuration file, say).
    [[nodiscard]] static UserGenerator Find(std::shared_ptr<Context> context);

    virtual ~UserGenerator();
    UserGenerator(const UserGenerator&) = delete;
    UserGenerator& operator=(const UserGenerator&) = delete;
    /// Takes over `other`'s registrations and subscribers; `other` is left disposed.
    UserGenerator(UserGenerator&& other) noexcept;
    /// Disposes this object's own registrations, then takes over `other`'s.
    UserGenerator& operator=(UserGenerator&& other) noexcept;

    /// Removes the framework registrations; a second call does nothing.
    void Dispose() noexcept;
    /// True after Dispose(), once moved from, or once the Context is disposed.
    [[nodiscard]] bool IsDisposed() const noexcept;

    // Events: add_X returns the token that remove_X takes; removing a token
    // that is not subscribed (any more) changes nothing. An empty subscriber
    // is not added and gets a default token. SubscribeX is the same with a
    // subscription object that unsubscribes when it goes.
    /// Subscribes to users entering the scene.
    EventToken add_UserEntered(UserHandler value);
    /// Removes the subscriber that `value` names.
    void remove_UserEntered(EventToken value) noexcept;
    /// add_UserEntered, with a subscription that unsubscribes when it goes.
    [[nodiscard]] EventSubscription SubscribeUserEntered(UserHandler value);
    /// Subscribes to users leaving the scene.
    EventToken add_UserLeft(UserHandler value);
    /// Removes the subscriber that `value` names.
    void remove_UserLeft(EventToken value) noexcept;
    /// add_UserLeft, with a subscription that unsubscribes when it goes.
    [[nodiscard]] EventSubscription SubscribeUserLeft(UserHandler value);
    /// Subscribes to calibrations starting.
    EventToken add_CalibrationStart(UserHandler value);
    /// Removes the subscriber that `value` names.
    void remove_CalibrationStart(EventToken value) noexcept;
    /// add_CalibrationStart, with a subscription that unsubscribes when it goes.
    [[nodiscard]] EventSubscription SubscribeCalibrationStart(UserHandler value);
    /// Subscribes to calibrations ending, with their success.
    EventToken add_CalibrationEnd(CalibrationEndHandler value);
    /// Removes the subscriber that `value` names.
    void remove_CalibrationEnd(EventToken value) noexcept;
    /// add_CalibrationEnd, with a subscription that unsubscribes when it goes.
    [[nodiscard]] EventSubscription SubscribeCalibrationEnd(CalibrationEndHandler value);

    /// Sets the process-wide handler of subscribers' exceptions and returns the
    /// previous one; null restores the default, which writes to stderr. An
    /// exception thrown by the handler itself is written to stderr and dropped.
    static SubscriberErrorHandler SetSubscriberErrorHandler(SubscriberErrorHandler handler) noexcept;

    // Users. Ids the framework gives are narrowed to their low 16 bits.
    /// The number of users the node sees.
    [[nodiscard]] std::uint16_t Count() const;
    /// Stores the users' ids at the front of `users` and returns how many it
    /// stored; the rest of the array is left as it was. The framework is asked
    /// for the array's size modulo 65536 ids (an array of 65536 asks for none).
    /// Throws std::out_of_range for an empty array (C++ has no null array: an
    /// empty span or std::vector is empty, whatever its data()), std::runtime_error
    /// when the framework fails (then nothing is stored, also when the array is
    /// too small for all users).
    std::int32_t GetUsers(std::span<std::uint16_t> users) const;
    /// The user's centre of mass in real-world coordinates; absent when the
    /// framework cannot give it.
    [[nodiscard]] std::optional<Vector3> GetUserCenterOfMass(std::uint16_t user) const;
    /// The user's pixels in the current frame: Map points at the frame's map
    /// description (an XnMapMetaData) in a record of the framework node, shared
    /// by every object of this node and valid until its next GetUserPixels()
    /// or the Context's disposal; Labels at the framework's labels (the user's
    /// id where the user is, 0 elsewhere). A failure is not reported: Labels is
    /// then null and the map description all zero. Concurrent calls on one
    /// node write the same record: make them from one thread at a time.
    /// Throws std::bad_alloc when the framework cannot make the record.
    [[nodiscard]] SceneMetaData GetUserPixels(std::uint16_t user) const;
    /// A view of the user's pixels in the current frame, the user's id where
    /// the user is and 0 elsewhere (Frames.hpp says how long it is valid),
    /// made from the record that GetUserPixels() fills. Throws
    /// std::runtime_error with the status text when the framework cannot give
    /// them (no such user, say).
    [[nodiscard]] LabelFrame UserFrame(std::uint16_t user) const;
    /// The same for every user at once: each pixel holds the id of the user
    /// there, 0 where there is nobody.
    [[nodiscard]] LabelFrame AllUsersFrame() const;

    // Skeleton. Failing framework calls throw std::runtime_error with the status text.
    /// True while the user's skeleton is tracked.
    [[nodiscard]] bool IsSkeletonTracking(std::uint16_t user) const;
    /// Starts tracking a calibrated user's skeleton.
    void StartSkeletonTracking(std::uint16_t user);
    /// Stops tracking the user's skeleton.
    void StopSkeletonTracking(std::uint16_t user);
    /// Drops the user's calibration and stops tracking.
    void ResetSkeleton(std::uint16_t user);
    /// Starts calibrating the user; `force` disregards an earlier calibration.
    void RequestSkeletonCalibration(std::uint16_t user, bool force);
    /// Smooths joint positions over frames: from 0 (not at all) to 1 (they no longer move).
    void SetSkeletonSmoothing(float factor);
    /// Writes the active joints at the front of `joints` and returns how many;
    /// at most 65535 are asked for. Throws as GetUsers does.
    std::uint16_t GetActiveJoints(std::span<SkeletonJoint> joints) const;
    /// Throws std::invalid_argument for a value that is not a SkeletonJoint.
    void SetJointActive(SkeletonJoint joint, bool active);
    /// Position and orientation of a tracked user's joint; absent when the
    /// framework cannot give them or `joint` is not a SkeletonJoint value (the
    /// framework is then not asked). The trailing Confidence is always 0.
    [[nodiscard]] std::optional<SkeletonJointTransform> GetSkeletonJoint(std::uint16_t user, SkeletonJoint joint) const;
    /// The orientation of a tracked user's joint; absent as GetSkeletonJoint's transform is.
    [[nodiscard]] std::optional<SkeletonJointOrientation> GetSkeletonJointOrientation(std::uint16_t user,
                                                                                      SkeletonJoint joint) const;

protected:
    /// Disposal when `disposing` is true, nothing when false. A derived class
    /// that overrides it calls this one, disposes in its own destructor, and
    /// writes `using UserGenerator::Dispose;` so that its own Dispose(bool)
    /// does not hide the public Dispose() (C++ hides overloads by name).
    virtual void Dispose(bool disposing) noexcept;

    /// Call the event's current subscribers as a notification would, with the
    /// values unchanged; a subscriber's exception propagates to the caller.
    void raise_UserEntered(std::uint16_t user) const;
    /// The same for UserLeft.
    void raise_UserLeft(std::uint16_t user) const;
    /// The same for CalibrationStart.
    void raise_CalibrationStart(std::uint16_t user) const;
    /// The same for CalibrationEnd.
    void raise_CalibrationEnd(std::uint16_t user, bool success) const;

private:
    UserGenerator(std::shared_ptr<Context> context, XnInternalNodeData* userGenerator);
    void RegisterUserCallback();
    void UnregisterUserCallback() noexcept;
    [[nodiscard]] detail::UserEvents& Events() const;
    [[nodiscard]] EventSubscription Subscription(int event, EventToken token) const;

    /// The cookie's reference to the event block, from registration until disposal.
    std::shared_ptr<detail::UserEvents> holder;
    /// The Context's serial of this object's registrations (0: none).
    std::uint64_t registration = 0;
    /// The four subscriber lists and their lock; null only in a moved-from object.
    std::shared_ptr<detail::UserEvents> events;
    detail::CachedRecord<XnSceneMetaData> pixels;
};

}  // namespace Orvo::OpenNI
