/*
 * Drives each user from entry through calibration to skeleton tracking by reacting to the user
 * node's events, and requests calibration again after a failed one. The calibrating set, filled
 * and emptied by those events, is the only state kept here; State combines it with the framework's
 * tracking query. Framework steps go through Attempt, so a refusal reaches the Refused hook
 * instead of leaving the event handler.
 */
#include "Tracking.hpp"

#include <stdexcept>
#include <utility>

namespace Orvo::Tool {

using namespace OpenNI;

TrackingPolicy::TrackingPolicy(UserGenerator& users, Hooks hooks) : users(users), hooks(std::move(hooks)) {
    // The lambdas capture only this and use this->hooks, the member, because the constructor's
    // parameter of that name has been moved from.
    subscriptions.push_back(users.SubscribeUserEntered([this](std::uint16_t user) {
        if (this->hooks.Entered) {
            this->hooks.Entered(user);
        }
        Calibrate(user);
    }));
    subscriptions.push_back(users.SubscribeCalibrationStart([this](std::uint16_t user) {
        calibrating.insert(user);
        if (this->hooks.CalibrationStarted) {
            this->hooks.CalibrationStarted(user);
        }
    }));
    subscriptions.push_back(users.SubscribeCalibrationEnd([this](std::uint16_t user, bool success) {
        // Erased before the hook runs, so State called from the hook no longer reports the user as
        // calibrating.
        calibrating.erase(user);
        if (this->hooks.CalibrationEnded) {
            this->hooks.CalibrationEnded(user, success);
        }
        if (success) {
            Attempt("track", user, [this, user] { this->users.StartSkeletonTracking(user); });
        } else {
            Calibrate(user);
        }
    }));
    subscriptions.push_back(users.SubscribeUserLeft([this](std::uint16_t user) {
        calibrating.erase(user);
        if (this->hooks.Left) {
            this->hooks.Left(user);
        }
    }));
}

TrackingPolicy::UserState TrackingPolicy::State(std::uint16_t user) const {
    // Checked first: a tracked user is reported tracked whatever the calibrating set holds.
    if (users.IsSkeletonTracking(user)) {
        return UserState::Tracked;
    }
    return calibrating.contains(user) ? UserState::Calibrating : UserState::Seen;
}

const char* TrackingPolicy::StateName(UserState state) {
    switch (state) {
        case UserState::Seen:
            break;
        case UserState::Calibrating:
            return "calibrating";
        case UserState::Tracked:
            return "tracked";
    }
    return "seen";
}

void TrackingPolicy::Attempt(const char* what, std::uint16_t user, const std::function<void()>& step) {
    try {
        // Only std::runtime_error is caught; any other exception still propagates to the caller.
        step();
    } catch (const std::runtime_error& e) {
        // The user stays seen; the next entry or failed calibration tries again.
        if (hooks.Refused) {
            hooks.Refused("cannot " + std::string(what) + " user " + std::to_string(user) + ": " + e.what());
        }
    }
}

void TrackingPolicy::Calibrate(std::uint16_t user) {
    Attempt("calibrate", user, [this, user] { users.RequestSkeletonCalibration(user, true); });
}

}  // namespace Orvo::Tool
