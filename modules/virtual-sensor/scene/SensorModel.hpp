// How a projector-camera depth sensor measures, for the Sensor realism: a
// projector beside the depth camera throws a pattern, the camera reads its
// shift (the disparity) in eighths of a pixel, and depth is the baseline
// times the focal length over the disparity.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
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
    /// The disparity, in native pixels, of a surface `z` millimetres away.
    static double Disparity(double z) { return Focal() * kProjectorX / z; }
    /// The depth reported for a disparity read off by `noise` pixels; 0 out of range.
    static std::uint16_t Reading(double disparity, double noise) {
        const double steps = (disparity + noise) * kSubpixel + 0.5;
        return steps > 0.0 && steps < static_cast<double>(kMostSteps) ? Readings()[static_cast<std::size_t>(steps)] : 0;
    }
    /// The depth a sensor reports for a surface at `z` millimetres, its
    /// disparity read off by `noise` pixels; 0 when out of range.
    static std::uint16_t Measure(double z, double noise) {
        return z >= kMinDepth && z <= Optics::kMaxDepth ? Reading(Disparity(z), noise) : 0;
    }
    /// The step between two readings near `z`.
    static double Step(double z) { return z * z / (Focal() * kProjectorX * kSubpixel); }

private:
    /// Disparities are read up to this many steps (nearer than the minimum range).
    static constexpr std::size_t kMostSteps = 1024;
    /// The depth of each disparity step, 0 where out of range: a table, as
    /// the device has, so that reading a pixel costs no division.
    static const std::array<std::uint16_t, kMostSteps>& Readings() {
        static const auto table = [] {
            std::array<std::uint16_t, kMostSteps> depths{};
            for (std::size_t step = 1; step < kMostSteps; ++step) {
                const double z = Focal() * kProjectorX * kSubpixel / static_cast<double>(step);
                depths[step] = z >= kMinDepth && z <= Optics::kMaxDepth ? static_cast<std::uint16_t>(z + 0.5) : 0;
            }
            return depths;
        }();
        return table;
    }
};

}  // namespace Orvo::VirtualSensor
