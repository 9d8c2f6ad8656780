// Depth maps of a simple room drawn for the tracker's call-level tests: a
// level sensor 0.9 m above the floor, a back wall, and boxes standing in for
// people and things.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "Types.hpp"

namespace Orvo::Tracker::Testing {

/// An upright box, in the room's frame (millimetres): x to the right, y up
/// from the floor, z away from the sensor.
struct Box {
    double x0, x1;
    double y0, y1;
    double z0, z1;
};

/// A person 1.75 m tall standing at (x, z), facing the sensor, arms down.
inline std::vector<Box> Person(double x, double z, double height = 1750.0) {
    const double s = height / 1750.0;
    return {{x - 90 * s, x + 90 * s, 0, 880 * s, z - 60, z + 60},                     // legs
            {x - 180 * s, x + 180 * s, 880 * s, 1480 * s, z - 110, z + 110},        // torso
            {x - 80 * s, x + 80 * s, 1480 * s, 1750 * s, z - 90, z + 90},           // head
            {x - 250 * s, x - 185 * s, 800 * s, 1450 * s, z - 40, z + 40},          // arms
            {x + 185 * s, x + 250 * s, 800 * s, 1450 * s, z - 40, z + 40}};
}

class Room {
public:
    static constexpr double kSensorHeight = 900.0;
    static constexpr double kWall = 4500.0;

    Room(std::uint32_t width = 320, std::uint32_t height = 240) : width(width), height(height) {}

    /// The depth map with `boxes` in the room.
    [[nodiscard]] std::vector<std::uint16_t> Draw(const std::vector<Box>& boxes, bool floor = true,
                                                  bool wall = true) const {
        std::vector<std::uint16_t> depth(std::size_t{width} * height, 0);
        const DepthImage camera = Image(nullptr, 0);
        for (std::uint32_t v = 0; v < height; ++v) {
            for (std::uint32_t u = 0; u < width; ++u) {
                const Vec3 d = camera.Point(u, v, 1.0);  // the ray, z = 1
                double z = wall ? kWall : std::numeric_limits<double>::infinity();
                if (floor && d.y < 0.0) {
                    z = std::min(z, -kSensorHeight / d.y);
                }
                for (const Box& b : boxes) {
                    // The front face, then the sides.
                    const auto hits = [&](double t) {
                        const double x = d.x * t, y = d.y * t + kSensorHeight;
                        return x >= b.x0 - 1e-6 && x <= b.x1 + 1e-6 && y >= b.y0 - 1e-6 && y <= b.y1 + 1e-6 &&
                               t >= b.z0 - 1e-6 && t <= b.z1 + 1e-6;
                    };
                    for (double t : {b.z0, d.x != 0.0 ? b.x0 / d.x : -1.0, d.x != 0.0 ? b.x1 / d.x : -1.0,
                                     d.y != 0.0 ? (b.y1 - kSensorHeight) / d.y : -1.0}) {
                        if (t > 0.0 && t < z && hits(t)) {
                            z = t;
                        }
                    }
                }
                depth[std::size_t{v} * width + u] = std::isfinite(z) && z < 10000.0 ? static_cast<std::uint16_t>(z) : 0;
            }
        }
        return depth;
    }

    [[nodiscard]] DepthImage Image(const std::vector<std::uint16_t>* depth, std::uint64_t timestamp) const {
        DepthImage image;
        image.width = width;
        image.height = height;
        image.depth = depth != nullptr ? depth->data() : nullptr;
        image.xToZ = 2.0 * std::tan(1.01447 / 2.0);
        image.yToZ = 2.0 * std::tan(0.78981 / 2.0);
        image.timestamp = timestamp;
        return image;
    }

    std::uint32_t width;
    std::uint32_t height;
};

}  // namespace Orvo::Tracker::Testing
