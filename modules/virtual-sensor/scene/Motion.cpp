/*
 * Turns a person's script of walks, turns and held actions into a timeline of segments, and
 * samples a BodyPose from it at any time. The constructor goes through the actions once, carrying
 * the running time, position and heading. It inserts a turn segment wherever the heading must
 * change before a walk or towards a face point, so segments lie end to end from the jittered entry
 * time. PoseAt finds the segment covering a time and derives the ground point, heading and the
 * walking, sitting, crouching and gesture weights. It then adds idle sway and breathing and blends
 * the limb poses.
 */
#include "Motion.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Room.hpp"

namespace Orvo::VirtualSensor {

namespace {

constexpr double kPi = std::numbers::pi;
/// The heading while walking looks this far ahead and back along the path,
/// so that corners are turned gradually.
constexpr double kLookAhead = 300.0;

constexpr double Radians(double degrees) {
    return degrees * kPi / 180.0;
}

// Clamped cubic 3x² − 2x³: 0 and 1 at the ends with zero slope there, and 0.5 in the middle.
double SmoothStep(double x) {
    x = std::clamp(x, 0.0, 1.0);
    return x * x * (3.0 - 2.0 * x);
}

/// 0 at both ends of a hold of `length` seconds, 1 in between, eased over `change`.
double Ramp(double elapsed, double length, double change) {
    // Eases in over the first `change` seconds and out over the last. A 4 s hold with change 1
    // gives 0.5 at 0.5 s and 1 from 1 s to 3 s; a hold shorter than twice `change` never reaches
    // 1.
    return SmoothStep(std::min(elapsed, length - elapsed) / change);
}

/// The shortest turn from `from` to `to`, in (-pi, pi].
double TurnBetween(double from, double to) {
    // fmod keeps the sign of to − from, so delta lies in (−2π, 2π) and one fold is enough; from 3
    // to −3 gives −6, which folds to about 0.28 instead of turning most of the way round.
    double delta = std::fmod(to - from, 2.0 * kPi);
    if (delta > kPi) {
        delta -= 2.0 * kPi;
    } else if (delta <= -kPi) {
        delta += 2.0 * kPi;
    }
    return delta;
}

Vec3 Blend(Vec3 a, Vec3 b, double weight) {
    // Mixes two directions linearly and renormalizes, so bone directions stay unit.
    return Normalized(a * (1.0 - weight) + b * weight);
}

ArmPose Blend(const ArmPose& a, const ArmPose& b, double weight) {
    return {Blend(a.upper, b.upper, weight), Blend(a.lower, b.lower, weight)};
}

LegPose Blend(const LegPose& a, const LegPose& b, double weight) {
    // Each angle is interpolated linearly, so weight 0 gives `a` and 1 gives `b`.
    return {a.hipFlex + (b.hipFlex - a.hipFlex) * weight, a.kneeFlex + (b.kneeFlex - a.kneeFlex) * weight,
            a.spread + (b.spread - a.spread) * weight};
}

/// Arms and legs of the postures and gestures, side +1 left, -1 right.
ArmPose SittingArm(double side) {
    return {Normalized({side * 0.1, -0.9, 0.35}), Normalized({0.0, -0.3, 1.0})};
}
/// In the frame of an upper body leant well forward: reaching forward over the knees.
ArmPose CrouchingArm(double side) {
    return {Normalized({side * 0.15, 0.43, 0.9}), Normalized({side * -0.1, 0.23, 0.97})};
}
ArmPose RaisedArm(double side) {
    return {Normalized({side * 0.25, 1.0, 0.15}), Normalized({side * 0.1, 1.0, 0.1})};
}
ArmPose WavingArm(double side, double elapsed) {
    // The forearm sways in the side-up plane between −0.25 and 0.65 rad from vertical, 1.6 times a
    // second.
    const double swing = 0.2 + 0.45 * std::sin(2.0 * kPi * 1.6 * elapsed);
    return {Normalized({side * 0.85, 0.5, 0.15}), Normalized({side * std::sin(swing), std::cos(swing), 0.1})};
}
// Sitting swings the thigh 90° forward and bends the shin back 90° from it, so the shin hangs
// vertical. Crouching swings the thigh 100° and leaves the shin 30° behind vertical.
constexpr LegPose kSittingLeg{Radians(90.0), Radians(90.0), Radians(6.0)};
constexpr LegPose kCrouchingLeg{Radians(100.0), Radians(130.0), Radians(12.0)};

}  // namespace

// Heading 0 faces +Z and π/2 faces +X; FacingOf is the inverse for horizontal directions.
double HeadingOf(Vec3 direction) {
    return std::atan2(direction.x, direction.z);
}

Vec3 FacingOf(double heading) {
    return {std::sin(heading), 0.0, std::cos(heading)};
}

// Entry time, height, script points and idle phases are all jittered from `random`, and entry is
// kept at or after 0.
Motion::Motion(const PersonScript& script, Random& random)
    : enter(std::max(0.0, script.enter + random.Jitter(0.2))), height(script.height + random.Jitter(40.0)) {
    for (double& phase : idle.phase) {
        phase = random.Jitter(kPi);
    }
    idle.headAmplitude = 0.35 + random.Jitter(0.1);
    // Script points are jittered in x and z and put on the floor at y 0.
    const auto moved = [&](Vec3 p) { return Vec3{p.x + random.Jitter(50.0), 0.0, p.z + random.Jitter(50.0)}; };

    Vec3 at = moved(script.start);
    // Start facing the floor under the camera, or the first point of an opening walk, so that walk
    // needs no turn first.
    double heading = HeadingOf(Room::FloorUnderCamera() - at);
    if (!script.actions.empty() && script.actions.front().kind == Action::Kind::Walk) {
        heading = HeadingOf(script.actions.front().path.front() - at);
    }
    double t = enter;
    for (const Action& action : script.actions) {
        if (action.kind == Action::Kind::Walk) {
            Segment walk;
            walk.kind = Segment::Kind::Walk;
            walk.path.push_back(at);
            walk.along.push_back(0.0);
            for (const Vec3& point : action.path) {
                const Vec3 next = moved(point);
                // A point within 1 mm of the last kept one is dropped, so every piece of the path
                // is longer than 1 mm and PointAlong never divides by zero.
                const double step = Length(next - walk.path.back());
                if (step > 1.0) {
                    walk.along.push_back(walk.along.back() + step);
                    walk.path.push_back(next);
                }
            }
            const double length = walk.along.back();
            // A walk that goes nowhere adds no segment and no turn.
            if (length <= 1.0) {
                continue;
            }
            // Start and end headings use the chord over the first and last 300 mm rather than the
            // first piece, matching the heading PoseAt derives while walking.
            walk.fromHeading = HeadingOf(PointAlong(walk, kLookAhead) - at);
            walk.toHeading = HeadingOf(walk.path.back() - PointAlong(walk, length - kLookAhead));
            AddTurn(t, at, heading, TurnBetween(heading, walk.fromHeading));
            // Speeding up to v and braking from it each cover v²/(2a) mm. Capping v at √(length·a)
            // makes the two together fit the path, using all of it at the cap.
            walk.peakSpeed = std::min(action.speed, std::sqrt(length * Gait::kAcceleration));
            walk.start = t;
            // The duration is length/v + v/a: v/a each to speed up and to slow down, covering v²/a
            // together, plus (length − v²/a)/v at full speed.
            walk.end = t + length / walk.peakSpeed + walk.peakSpeed / Gait::kAcceleration;
            t = walk.end;
            at = walk.path.back();
            heading = walk.toHeading;
            segments.push_back(std::move(walk));
            continue;
        }
        // A hold or turn may first face a point; a Turn action then turns by its own extra angle
        // and adds no hold.
        if (action.face) {
            AddTurn(t, at, heading, TurnBetween(heading, HeadingOf(*action.face - at)));
        }
        if (action.kind == Action::Kind::Turn) {
            if (action.turn) {
                AddTurn(t, at, heading, *action.turn);
            }
            continue;
        }
        Segment hold;
        // A hold keeps position and heading fixed; PoseAt drives sitting, crouching or a gesture
        // from its action, hand and target.
        hold.kind = Segment::Kind::Hold;
        hold.start = t;
        hold.end = t + action.duration;
        hold.position = at;
        hold.fromHeading = hold.toHeading = heading;
        hold.action = action.kind;
        hold.hand = action.hand;
        hold.target = action.target;
        t = hold.end;
        segments.push_back(std::move(hold));
    }
}

void Motion::AddTurn(double& t, Vec3 position, double& heading, double delta) {
    // Turns under 0.02 rad are applied at once, without a segment, so they take no time.
    if (std::abs(delta) < 0.02) {
        heading += delta;
        return;
    }
    Segment turn;
    turn.kind = Segment::Kind::Turn;
    turn.start = t;
    // A turn takes its angle at the turn rate plus 0.3 s. t and heading are advanced through the
    // references, so the next segment starts where this one ends.
    turn.end = t + std::abs(delta) / Gait::kTurnRate + 0.3;
    turn.position = position;
    turn.fromHeading = heading;
    turn.toHeading = heading + delta;
    t = turn.end;
    heading = turn.toHeading;
    segments.push_back(std::move(turn));
}

const Motion::Segment& Motion::SegmentAt(double seconds) const {
    // Segments lie end to end, so the first one ending after `seconds` covers it. Times before
    // entry give the first segment with a negative elapsed time, and times after the last end give
    // the last segment. At least one segment is needed.
    const auto it = std::upper_bound(segments.begin(), segments.end(), seconds,
                                     [](double t, const Segment& segment) { return t < segment.end; });
    return it == segments.end() ? segments.back() : *it;
}

Vec3 Motion::PointAlong(const Segment& walk, double distance) {
    // along holds cumulative distances from 0, and upper_bound finds the piece ending past
    // `distance`. With along {0, 1000, 1500} and distance 1200, i is 2 and the point lies 0.4 of
    // the way along the second piece.
    distance = std::clamp(distance, 0.0, walk.along.back());
    const auto it = std::upper_bound(walk.along.begin(), walk.along.end(), distance);
    if (it == walk.along.end()) {
        return walk.path.back();
    }
    const auto i = static_cast<std::size_t>(it - walk.along.begin());
    const double part = (distance - walk.along[i - 1]) / (walk.along[i] - walk.along[i - 1]);
    return walk.path[i - 1] + (walk.path[i] - walk.path[i - 1]) * part;
}

Vec3 Motion::RoundedAlong(const Segment& walk, double distance) {
    // Near a corner of the path, within `reach` of it, people follow a curve
    // (a quadratic Bezier with the corner as its control point) that leaves
    // and joins the straight legs at the walking speed.
    for (std::size_t i = 1; i + 1 < walk.path.size(); ++i) {
        const double corner = walk.along[i];
        // Reach is at most half of either adjoining piece, so the curves of neighbouring corners
        // never overlap.
        const double reach = std::min({kLookAhead, (corner - walk.along[i - 1]) / 2, (walk.along[i + 1] - corner) / 2});
        if (std::abs(distance - corner) < reach) {
            const double u = (distance - (corner - reach)) / (2.0 * reach);
            const Vec3 a = PointAlong(walk, corner - reach);
            const Vec3 b = PointAlong(walk, corner + reach);
            // a and b lie `reach` before and after the corner, so at either end the curve moves
            // one unit per millimetre of distance and the walking speed does not jump. At the
            // corner itself, u = 0.5 gives 0.25a + 0.5·corner + 0.25b.
            return a * ((1 - u) * (1 - u)) + walk.path[i] * (2 * u * (1 - u)) + b * (u * u);
        }
    }
    return PointAlong(walk, distance);
}

double Motion::DistanceAt(const Segment& walk, double elapsed, double& speed) {
    // Speeding up, walking, slowing down, at a constant rate.
    const double a = Gait::kAcceleration;
    const double v = walk.peakSpeed;
    const double length = walk.along.back();
    const double total = walk.end - walk.start;
    const double speedUp = v / a;
    // Before the start this gives distance 0, and after the end the full length, both at speed 0.
    elapsed = std::clamp(elapsed, 0.0, total);
    if (elapsed < speedUp) {
        speed = a * elapsed;
        return 0.5 * a * elapsed * elapsed;
    }
    // Braking mirrors speeding up, measured back from the end.
    if (elapsed > total - speedUp) {
        const double left = total - elapsed;
        speed = a * left;
        return length - 0.5 * a * left * left;
    }
    speed = v;
    // The distance covered while speeding up, v²/(2a), plus the distance at full speed since.
    return 0.5 * v * speedUp + v * (elapsed - speedUp);
}

BodyPose Motion::PoseAt(double seconds) const {
    const Segment& segment = SegmentAt(seconds);
    const double elapsed = seconds - segment.start;
    const double length = segment.end - segment.start;
    Vec3 ground = segment.position;
    double heading = segment.fromHeading;
    double gait = 0.0;   // 0 standing still ... 1 walking
    double phase = 0.0;  // radians along the walking cycle
    double sitting = 0.0;
    double crouching = 0.0;
    double gesture = 0.0;
    switch (segment.kind) {
        case Segment::Kind::Walk: {
            double speed = 0.0;
            const double walked = DistanceAt(segment, elapsed, speed);
            ground = RoundedAlong(segment, walked);
            // Heading follows the chord between points 300 mm behind and ahead, clamped to the
            // path's ends, so the body turns gradually through corners; a chord under 1 mm keeps
            // the start heading.
            const Vec3 ahead = PointAlong(segment, walked + kLookAhead) - PointAlong(segment, walked - kLookAhead);
            heading = Length(ahead) > 1.0 ? HeadingOf(ahead) : segment.fromHeading;
            // Gait reaches 1 from 900 mm/s, and the leg and arm swing and the walking lean scale
            // with it.
            gait = std::min(1.0, speed / 900.0);
            // One leg cycle per Gait::kStride mm walked.
            phase = 2.0 * kPi * walked / Gait::kStride;
            break;
        }
        case Segment::Kind::Turn: {
            const double done = SmoothStep(elapsed / length);
            heading = segment.fromHeading + (segment.toHeading - segment.fromHeading) * done;
            // Small steps on the spot while turning.
            gait = 0.3 * std::sin(kPi * elapsed / length);
            // The step cycle advances 4 rad per radian turned, so a half turn takes two cycles.
            phase = 4.0 * std::abs(segment.toHeading - segment.fromHeading) * done;
            break;
        }
        case Segment::Kind::Hold: {
            const bool posture = segment.action == Action::Kind::Sit || segment.action == Action::Kind::Crouch;
            // Sit and Crouch ease in and out over the posture change time, and other actions over
            // the gesture change time; Stand gets no weight at all.
            const double weight = Ramp(elapsed, length, posture ? Gait::kPostureChange : Gait::kGestureChange);
            sitting = segment.action == Action::Kind::Sit ? weight : 0.0;
            crouching = segment.action == Action::Kind::Crouch ? weight : 0.0;
            gesture = posture || segment.action == Action::Kind::Stand ? 0.0 : weight;
            break;
        }
    }
    const Vec3 facing = FacingOf(heading);
    const Vec3 left{-facing.z, 0.0, facing.x};
    // It is 1 when gait, sitting and crouching are all 0, and falls to 0 as any of them reaches 1,
    // fading the idle sway and weight shift.
    const double still = (1.0 - gait) * (1.0 - sitting) * (1.0 - crouching);
    // Each idle motion is a sine of its own frequency, shifted by a per-person phase set in the
    // constructor; phase indices 0 to 5 are used.
    const auto wave = [&](double hertz, int k) { return std::sin(2.0 * kPi * hertz * seconds + idle.phase[k]); };

    // Standing still is never quite still: sway, a slow shift of weight from
    // one leg to the other, breathing, looking about.
    const double shift = wave(1.0 / 7.3, 3);
    // Sways up to 10 mm sideways with a 25 mm weight shift, and 8 mm fore and aft.
    ground = ground + left * (still * (10.0 * wave(0.17, 1) + 25.0 * shift)) + facing * (still * 8.0 * wave(0.11, 2));
    BodyPose pose = StandingPose(ground, facing);
    pose.breath = wave(0.25, 0);
    pose.lean = 0.02 * wave(0.07, 4) + 0.05 * gait;
    // Looking about shrinks to 30 % at full walking gait.
    pose.headYaw = idle.headAmplitude * (0.6 * wave(0.09, 4) + 0.4 * wave(0.23, 5)) * (1.0 - 0.7 * gait);
    pose.headPitch = 0.08 * wave(0.13, 5);

    for (int i = 0; i < 2; ++i) {
        const double side = i == 0 ? 1.0 : -1.0;
        // Multiplying by side makes the legs step in opposite phase.
        const double step = std::sin(phase) * side;
        // The leg the weight is off bends a little at the knee.
        const double unloaded = std::max(0.0, -side * shift) * still;
        // A positive shift moves the body to its left, so the right leg (side −1) is the unloaded
        // one.
        pose.legs[i].hipFlex = Radians(22.0) * gait * step + Radians(4.0) * unloaded;
        // The knee bends between 0 and 30° over a cycle at full gait.
        pose.legs[i].kneeFlex = Radians(30.0) * gait * (0.5 + 0.5 * std::cos(phase) * side) + Radians(9.0) * unloaded;
        // Each arm swings against the leg on its own side, with a faint 0.3 Hz drift.
        const double swing = -Radians(18.0) * gait * step + 0.04 * wave(0.3, i);
        pose.arms[i] = {Hanging(swing, Radians(8.0), side),
                        Hanging(swing + Radians(12.0 + 15.0 * gait), Radians(8.0), side)};

        // Sitting is blended in before crouching; a hold carries only one of them, so at most one
        // of the two weights is non-zero.
        pose.legs[i] = Blend(Blend(pose.legs[i], kSittingLeg, sitting), kCrouchingLeg, crouching);
        pose.arms[i] = Blend(Blend(pose.arms[i], SittingArm(side), sitting), CrouchingArm(side), crouching);
        // Hand::Both gestures with both arms, Hand::Left with index 0, and any other value with
        // index 1.
        const bool gesturing = segment.hand == Hand::Both || (segment.hand == Hand::Left) == (i == 0);
        if (gesture > 0.0 && gesturing) {
            ArmPose arm = RaisedArm(side);
            if (segment.action == Action::Kind::Wave) {
                arm = WavingArm(side, elapsed);
            } else if (segment.action == Action::Kind::Point) {
                // The shoulder is estimated from PoseBody's reference shoulder point, 175 mm out
                // and 1435 mm up, scaled by height, ignoring lean and breath.
                const double s = height / 1750.0;
                const Vec3 shoulder = ground + Vec3{0.0, 1435.0 * s, 0.0} + left * (side * 175.0 * s);
                const Vec3 d = Normalized(segment.target - shoulder);
                // The direction to the target in the body frame (x left, y up, z forward). Both
                // bones point along it, giving a straight arm.
                const Vec3 local{Dot(d, left), d.y, Dot(d, facing)};
                arm = {local, local};
                // The head turns towards the target's horizontal angle as the gesture eases in.
                pose.headYaw += (std::atan2(local.x, local.z) - pose.headYaw) * gesture;
            }
            pose.arms[i] = Blend(pose.arms[i], arm, gesture);
        }
    }
    // Sitting leans back 0.08 rad and crouching 0.75 rad forward, the forward lean CrouchingArm is
    // laid out for.
    pose.lean += -0.08 * sitting + 0.75 * crouching;
    return pose;
}

}  // namespace Orvo::VirtualSensor
