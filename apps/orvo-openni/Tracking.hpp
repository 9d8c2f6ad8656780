// The tool's one way of tracking people: `track`, `view` and `export` differ
// only in how they report it.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Orvo/OpenNI/Users.hpp"

namespace Orvo::Tool {

/// Whoever enters is asked to calibrate; whoever is calibrated is tracked; a
/// failed calibration is asked again. Keeps who is calibrating, which the
/// framework has no query for. A step the framework refuses leaves the user
/// seen and goes to the Refused hook; it never escapes into the event
/// delivery. Events are followed from construction to destruction; the user
/// node must outlive this object.
class TrackingPolicy {
public:
    enum class UserState { Seen, Calibrating, Tracked };

    /// What a command hears of each event, after the policy has taken its
    /// state in and before its next step; any hook may be left empty.
    struct Hooks {
        std::function<void(std::uint16_t user)> Entered;
        std::function<void(std::uint16_t user)> Left;
        std::function<void(std::uint16_t user)> CalibrationStarted;
        std::function<void(std::uint16_t user, bool success)> CalibrationEnded;
        /// A refused step, worded "cannot calibrate user 3: STATUS TEXT" or "cannot track user 3: ...".
        std::function<void(const std::string& text)> Refused;
    };

    explicit TrackingPolicy(OpenNI::UserGenerator& users, Hooks hooks = {});
    TrackingPolicy(const TrackingPolicy&) = delete;
    TrackingPolicy& operator=(const TrackingPolicy&) = delete;
    TrackingPolicy(TrackingPolicy&&) = delete;
    TrackingPolicy& operator=(TrackingPolicy&&) = delete;
    ~TrackingPolicy() = default;

    /// Tracked when the framework tracks the user's skeleton, else calibrating
    /// between the calibration's start and end, else seen.
    [[nodiscard]] UserState State(std::uint16_t user) const;
    /// "seen", "calibrating" or "tracked", as the viewer's page and the export's files name them.
    [[nodiscard]] static const char* StateName(UserState state);

private:
    /// Runs the framework step `what` for `user`; a refusal goes to the Refused hook.
    void Attempt(const char* what, std::uint16_t user, const std::function<void()>& step);
    void Calibrate(std::uint16_t user);

    OpenNI::UserGenerator& users;
    Hooks hooks;
    std::set<std::uint16_t> calibrating;
    // Last: unsubscribed first, while what the subscribers use is still there.
    std::vector<OpenNI::EventSubscription> subscriptions;
};

}  // namespace Orvo::Tool
