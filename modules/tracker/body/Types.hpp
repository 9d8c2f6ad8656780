// What the tracker reads and gives: plain C++, no framework.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace Orvo::Tracker {

struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    friend Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
    friend Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
    friend Vec3 operator*(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
    friend Vec3 operator-(Vec3 a) { return {-a.x, -a.y, -a.z}; }
};

inline double Dot(Vec3 a, Vec3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vec3 Cross(Vec3 a, Vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double Length(Vec3 a) {
    return std::sqrt(Dot(a, a));
}
/// `a` made one long, or `fallback` when `a` has no direction.
inline Vec3 Normalized(Vec3 a, Vec3 fallback = {0.0, 1.0, 0.0}) {
    const double length = Length(a);
    return length > 1e-9 ? a * (1.0 / length) : fallback;
}

/// A rotation by its axes (the columns): what the framework's 3x3 matrices hold.
struct Axes {
    Vec3 x{1.0, 0.0, 0.0};
    Vec3 y{0.0, 1.0, 0.0};
    Vec3 z{0.0, 0.0, 1.0};
};

/// A plane through `point` whose `normal` (one long) points to the side the
/// sensor is on.
struct Plane {
    Vec3 point;
    Vec3 normal{0.0, 1.0, 0.0};

    [[nodiscard]] double Height(Vec3 p) const { return Dot(p - point, normal); }
};

/// A depth map and what is needed to turn its pixels into points: the
/// framework's projective convention, pixel (u, v) at depth z (millimetres) is
/// ((u / width - 0.5) z xToZ, (0.5 - v / height) z yToZ, z).
struct DepthImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    const std::uint16_t* depth = nullptr;  ///< width x height, row by row; 0 where nothing was read
    double xToZ = 1.0;                     ///< 2 tan(horizontal field of view / 2)
    double yToZ = 0.75;
    bool mirror = false;           ///< X is negated in real-world coordinates: the person's left is at -X
    std::uint64_t timestamp = 0;   ///< microseconds

    [[nodiscard]] Vec3 Point(std::uint32_t u, std::uint32_t v, double z) const {
        return {(u / static_cast<double>(width) - 0.5) * z * xToZ, (0.5 - v / static_cast<double>(height)) * z * yToZ,
                z};
    }
};

/// A depth image the tracker will not read: no pixels, too large, no
/// field of view. The text says which and why.
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The largest side read, in pixels: what a frame costs in time and memory is bounded.
inline constexpr std::uint32_t kLargestSide = 2048;

/// The joints given, numbered as the framework numbers them.
enum class Joint : int {
    Head = 1,
    Neck = 2,
    Torso = 3,
    LeftShoulder = 6,
    LeftElbow = 7,
    LeftHand = 9,
    RightShoulder = 12,
    RightElbow = 13,
    RightHand = 15,
    LeftHip = 17,
    LeftKnee = 18,
    LeftFoot = 20,
    RightHip = 21,
    RightKnee = 22,
    RightFoot = 24,
};
inline constexpr std::array<Joint, 15> kJoints{
    Joint::Head,          Joint::Neck,       Joint::Torso,     Joint::LeftShoulder, Joint::LeftElbow,
    Joint::LeftHand,      Joint::RightShoulder, Joint::RightElbow, Joint::RightHand, Joint::LeftHip,
    Joint::LeftKnee,      Joint::LeftFoot,   Joint::RightHip,  Joint::RightKnee,    Joint::RightFoot};
inline constexpr int kJointSlots = 25;  ///< indexed by the framework's numbers, 1 to 24

struct JointEstimate {
    bool given = false;     ///< one of the 15 joints
    Vec3 position;          ///< real-world millimetres
    double confidence = 0;  ///< 1 read from the body's points, 0.5 inferred, 0 outside the picture
    Axes orientation;       ///< Y along the bone towards the body, Z to the person's back
    double orientationConfidence = 0;
};
using Skeleton = std::array<JointEstimate, kJointSlots>;

}  // namespace Orvo::Tracker
