// The floor, found from the depth alone.
#pragma once

#include <optional>

#include "Types.hpp"

namespace Orvo::Tracker {

/// The floor plane seen in `image`, if any: the largest plane among the
/// points of the lower half of the picture whose normal is within 35
/// degrees of the picture's up (the sensor may be tilted that much), fitted
/// by RANSAC and refined by least squares. `hint`, last frame's floor, is
/// kept unless a plane fits clearly better. Deterministic: the same image
/// and hint give the same plane.
std::optional<Plane> FindFloor(const DepthImage& image, const std::optional<Plane>& hint);

/// How far a reading at `z` millimetres may be off: a projector-camera
/// sensor's step grows with the square of the distance (about 3 mm at 1 m,
/// 46 mm at 4 m), plus noise.
inline double DepthTolerance(double z) {
    return 20.0 + 2.0 * z * z / 384000.0;
}

}  // namespace Orvo::Tracker
