// A person's script turned into motion: where they are and how they hold
// themselves at any moment, with the small movements of a living body.
#pragma once

#include <cstdint>
#include <vector>

#include "Body.hpp"
#include "Random.hpp"
#include "Scenario.hpp"

namespace Orvo::VirtualSensor {

/// How fast people turn on the spot, and how they speed up and slow down.
struct Gait {
    static constexpr double kTurnRate = 2.1;        // radians per second, at most 1.5 times this at the peak
    static constexpr double kAcceleration = 900.0;  // millimetres per second squared
    static constexpr double kStride = 1400.0;       // millimetres per walking cycle
    static constexpr double kPostureChange = 0.9;   // seconds to sit down, crouch, or get up
    static constexpr double kGestureChange = 0.5;   // seconds to raise or lower an arm
};

class Motion {
public:
    /// `random` varies the timing, places and idle movements a little.
    Motion(const PersonScript& script, Random& random);

    [[nodiscard]] double Enter() const { return enter; }
    [[nodiscard]] double Height() const { return height; }
    /// When the last action ends and the person is gone.
    [[nodiscard]] double Exit() const { return segments.empty() ? enter : segments.back().end; }
    [[nodiscard]] bool IsPresent(double seconds) const { return seconds >= Enter() && seconds < Exit(); }
    /// The pose at `seconds` into the loop, for a present person.
    [[nodiscard]] BodyPose PoseAt(double seconds) const;

private:
    struct Segment {
        enum class Kind { Walk, Turn, Hold };
        Kind kind = Kind::Hold;
        double start = 0.0;
        double end = 0.0;
        Vec3 position;  ///< Turn, Hold: where they stand
        double fromHeading = 0.0;
        double toHeading = 0.0;
        // Walk: the path, the distance along it at each point, and the speed profile.
        std::vector<Vec3> path;
        std::vector<double> along;
        double peakSpeed = 0.0;
        // Hold: what they do.
        Action::Kind action = Action::Kind::Stand;
        Hand hand = Hand::Right;
        Vec3 target;
    };
    struct Idle {
        double phase[6] = {};
        double headAmplitude = 0.4;
    };

    void AddTurn(double& t, Vec3 position, double& heading, double to);
    [[nodiscard]] const Segment& SegmentAt(double seconds) const;
    [[nodiscard]] static Vec3 PointAlong(const Segment& walk, double distance);
    [[nodiscard]] static Vec3 RoundedAlong(const Segment& walk, double distance);
    [[nodiscard]] static double DistanceAt(const Segment& walk, double elapsed, double& speed);

    double enter = 0.0;
    double height = 1750.0;
    std::vector<Segment> segments;
    Idle idle;
};

/// The heading (radians) of a horizontal direction, and back: 0 faces away
/// from the camera, pi faces it.
double HeadingOf(Vec3 direction);
Vec3 FacingOf(double heading);

}  // namespace Orvo::VirtualSensor
