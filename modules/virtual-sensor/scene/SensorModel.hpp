// How a projector-camera depth sensor measures, for the Sensor realism: a
// projector beside the depth camera throws a pattern, the camera reads its
// shift (the disparity) in eighths of a pixel, and depth is the baseline
// times the focal length over the disparity.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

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
    static std::uint16_t Reading(double disparity, double noise) { return Reader{}(disparity, noise); }
    /// The depth a sensor reports for a surface at `z` millimetres, its
    /// disparity read off by `noise` pixels; 0 when out of range.
    static std::uint16_t Measure(double z, double noise) {
        return z >= kMinDepth && z <= Optics::kMaxDepth ? Reading(Disparity(z), noise) : 0;
    }
    /// Reading(), with the table found once: for loops over pixels.
    class Reader {
    public:
        Reader() : depths(Readings().data()) {}
        std::uint16_t operator()(double disparity, double noise) const {
            const double steps = (disparity + noise) * kSubpixel + 0.5;
            return steps > 0.0 && steps < static_cast<double>(kMostSteps) ? depths[static_cast<std::int32_t>(steps)]
                                                                          : std::uint16_t{0};
        }

    private:
        const std::uint16_t* depths;
    };

    /// The step between two readings near `z`.
    static double Step(double z) { return z * z / (Focal() * kProjectorX * kSubpixel); }

    /// Noise is read from a fixed table of spreads (the sum of two uniform
    /// numbers less one: most often small) at an offset drawn for each row of
    /// each frame: as random as a hash per pixel, for a load instead of a hash.
    static constexpr std::size_t kNoiseEntries = std::size_t{1} << 18;
    static constexpr std::size_t kNoisePadding = 4096;  ///< a row of the widest picture, read from the last offset
    static constexpr double kNoiseUnit = 1.0 / 127.0;   ///< a table entry of 127 is a spread of 1
    /// The noise, in table units, of the pixels of row `row` of the frame of
    /// `key`: entry `plain` belongs to the plain picture's column `plain`.
    static const std::int8_t* NoiseRow(std::uint64_t key, std::uint64_t row) {
        return NoiseTable().data() + (Mix(key ^ ((row + 1) * 0x9E3779B97F4A7C15ull)) & (kNoiseEntries - 1));
    }

private:
    static const std::array<std::int8_t, kNoiseEntries + kNoisePadding>& NoiseTable() {
        static const auto table = [] {
            std::array<std::int8_t, kNoiseEntries + kNoisePadding> spreads{};
            for (std::size_t i = 0; i < spreads.size(); ++i) {
                const std::uint64_t bits = Mix(i * 0x9E3779B97F4A7C15ull);
                const double spread = static_cast<double>(bits >> 32) / 4294967296.0 +
                                      static_cast<double>(bits & 0xFFFFFFFFu) / 4294967296.0 - 1.0;
                spreads[i] = static_cast<std::int8_t>(std::lround(spread * 127.0));
            }
            return spreads;
        }();
        return table;
    }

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
