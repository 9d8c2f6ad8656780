// How a projector-camera depth sensor measures, for the Sensor realism: a
// projector beside the depth camera throws a pattern, the camera reads its
// shift (the disparity) in eighths of a pixel, and depth is the baseline
// times the focal length over the disparity.
#pragma once

#include <cmath>
#include <cstdint>

#include "Random.hpp"
#include "Room.hpp"

namespace Orvo::VirtualSensor {

struct SensorModel {
    /// The projector sits this far to the depth camera's right (room X).
    static constexpr double kProjectorX = 75.0;
    /// Disparities are read in steps of 1 / kSubpixel pixel.
    static constexpr double kSubpixel = 8.0;
    /// The spread of the disparity read, in pixels: the noise grows with
    /// the square of the distance, as the step does.
    static constexpr double kDisparityNoise = 0.1;
    /// Nearer than this nothing is read.
    static constexpr double kMinDepth = 500.0;
    /// The native resolution the disparity is read at, whatever the output mode.
    static constexpr double kNativeWidth = 640.0;

    /// Focal length of the native picture, in pixels.
    static double Focal() { return kNativeWidth / (2.0 * std::tan(Optics::kHorizontalFov / 2.0)); }
    /// The depth a sensor reports for a surface at `z` millimetres, its
    /// disparity read off by `noise` pixels; 0 when out of range.
    static std::uint16_t Measure(double z, double noise) {
        if (!(z >= kMinDepth) || z > Optics::kMaxDepth) {
            return 0;
        }
        const double fb = Focal() * kProjectorX;
        const double disparity = std::round((fb / z + noise) * kSubpixel) / kSubpixel;
        const double measured = disparity > 0.0 ? fb / disparity : 0.0;
        return measured >= kMinDepth && measured <= Optics::kMaxDepth
                   ? static_cast<std::uint16_t>(std::lround(measured))
                   : 0;
    }
    /// The step between two readings near `z`.
    static double Step(double z) { return z * z / (Focal() * kProjectorX * kSubpixel); }
};

}  // namespace Orvo::VirtualSensor
