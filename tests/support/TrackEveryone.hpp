// Calibrates whoever enters and tracks whoever is calibrated, as a tracking
// program does: the subscriptions live as long as the returned vector.
#pragma once

#include <cstdint>
#include <vector>

#include "Orvo/OpenNI/Users.hpp"

namespace Orvo::OpenNI::Testing {

/// `users` must outlive the subscriptions.
[[nodiscard]] inline std::vector<EventSubscription> TrackEveryone(UserGenerator& users) {
    std::vector<EventSubscription> subscriptions;
    subscriptions.push_back(
        users.SubscribeUserEntered([&users](std::uint16_t id) { users.RequestSkeletonCalibration(id, true); }));
    subscriptions.push_back(users.SubscribeCalibrationEnd([&users](std::uint16_t id, bool success) {
        if (success) {
            users.StartSkeletonTracking(id);
        }
    }));
    return subscriptions;
}

}  // namespace Orvo::OpenNI::Testing
