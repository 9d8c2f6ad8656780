// The joints of one user in one frame, from their points.
#pragma once

#include <cstdint>
#include <vector>

#include "Types.hpp"

namespace Orvo::Tracker {

struct PoseResult {
    Skeleton skeleton{};
    int read = 0;  ///< how many joints were read from the body's points (confidence 1)
};

/// Places the 15 joints of the user labelled `id` in `labels`, whose body is
/// `bodyHeight` millimetres tall (from calibration), standing on `floor`,
/// with their points' centre at `centre`.
///
/// The method: the user's points in the body's frame (up from the floor,
/// across the line of sight, along it); the torso's axis from the points
/// at chest height; head, shoulders, hips, knees and feet at a grown-up's
/// proportions of the height, moved to the points seen there; an arm whose
/// points stand out from the torso (sideways, above the shoulder, or
/// towards the sensor) has its hand at the point farthest from the shoulder
/// and its elbow between them; otherwise it hangs. A joint is read (1) when
/// points were seen where it is, inferred (0.5) otherwise, 0 outside the
/// picture. The person is taken to face the sensor.
PoseResult FitPose(const DepthImage& image, const std::vector<std::uint16_t>& labels, std::uint16_t id,
                   const Plane& floor, Vec3 centre, double bodyHeight);

}  // namespace Orvo::Tracker
