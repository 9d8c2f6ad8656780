/*
 * Builds a posed person of any height from body measurements given for a 1750 mm reference figure.
 * PoseBody sets up a frame on the floor, raises the hips until the lower-reaching leg ends at
 * ankle height, and tips a copy of the frame forward by the lean for the upper body. It then fills
 * the skeleton's joint positions and orientations and appends spheres and capsules around them.
 * PoseArm works in the tipped frame and PoseLeg in the upright one, so the lean pivots the trunk
 * and arms about the hips while the legs keep their own angles. StandingPose and Hanging supply
 * the default limb directions.
 */
#include "Body.hpp"

#include <algorithm>
#include <numbers>

namespace Orvo::VirtualSensor {

namespace {

// Every length in this file is for a person this tall; PoseBody scales by height / 1750, so a 1575
// mm person gets scale 0.9.
constexpr double kReferenceHeight = 1750.0;

double Radians(double degrees) {
    return degrees * std::numbers::pi / 180.0;
}

/// The body's own frames, scaled to its height: the legs hang from the
/// hips in the upright frame; the upper body is tipped forward about the
/// hips by the lean.
struct BodyFrame {
    Vec3 hips;  ///< the point between the hip joints
    Vec3 left;
    Vec3 up{0, 1, 0};
    Vec3 forward;
    double scale = 1.0;

    /// A direction given in the body's frame (x left, y up, z forward).
    [[nodiscard]] Vec3 Direction(Vec3 d) const { return left * d.x + up * d.y + forward * d.z; }
    /// A point of the body given at reference height, relative to the hips.
    [[nodiscard]] Vec3 At(double l, double u, double f) const {
        // Offsets are in reference millimetres, measured up from hip height 925 and then scaled:
        // At(0, 1630, 0) at scale 1 lies 705 mm along up from the hips.
        return hips + (left * l + up * (u - kHipHeight) + forward * f) * scale;
    }
    // Axes x left, y up, z backward, the convention the skeleton uses for upright parts.
    [[nodiscard]] Mat3 Upright() const { return {left, up, -forward}; }
    // Orientation of a bone, handing FrameAlong the bone vector with this frame's backward and
    // left directions.
    [[nodiscard]] Mat3 Along(Vec3 bone) const { return FrameAlong(bone, -forward, left); }

    static constexpr double kHipHeight = 925.0;
};

constexpr double kThigh = 430.0;
constexpr double kShin = 420.0;
constexpr double kAnkleHeight = 75.0;
constexpr double kUpperArm = 300.0;
constexpr double kForearm = 255.0;

// Rotates up and forward about the left axis by `lean` radians and keeps hips and scale, so At on
// the copy pivots about the hips; a lean of 0.75 gives up = 0.73 up + 0.68 forward.
BodyFrame Tipped(const BodyFrame& frame, double lean) {
    BodyFrame tipped = frame;
    tipped.up = frame.up * std::cos(lean) + frame.forward * std::sin(lean);
    tipped.forward = frame.forward * std::cos(lean) - frame.up * std::sin(lean);
    return tipped;
}

Vec3 Rotated(Vec3 v, Vec3 axis, double angle) {
    // Rodrigues' formula, for a unit axis.
    return v * std::cos(angle) + Cross(axis, v) * std::sin(angle) + axis * (Dot(axis, v) * (1.0 - std::cos(angle)));
}

void Add(Body& body, Solid::Kind kind, Vec3 a, Vec3 b, double radius, Material material) {
    body.solids.push_back({kind, a, b, radius, material});
}

// The thigh follows the hip angle, and the shin's swing is hipFlex minus kneeFlex; a sitting leg
// (90°, 90°) therefore has a horizontal thigh and a vertical shin.
Vec3 Thigh(const LegPose& leg, double side) {
    return Hanging(leg.hipFlex, leg.spread, side);
}
Vec3 Shin(const LegPose& leg, double side) {
    return Hanging(leg.hipFlex - leg.kneeFlex, leg.spread, side);
}
/// How far below the hip joint the ankle hangs, at reference height.
double Drop(const LegPose& leg, double side) {
    // Straight legs give 430 + 420 = 850; a sitting leg with 6° spread gives about 0 + 420 × cos
    // 6° ≈ 418.
    return -(Thigh(leg, side).y * kThigh + Shin(leg, side).y * kShin);
}

// Places one arm from fixed shoulder points in the tipped frame; side +1 picks the left joints,
// any other value the right ones, and the sign mirrors the x offsets. The breath offset matches
// the one PoseBody gives the shoulder bar, so the joints stay inside it.
void PoseArm(Body& body, const BodyFrame& upper, double side, const ArmPose& arm, double breath) {
    using enum Joint;
    const bool left = side > 0;
    const auto index = [](Joint joint) { return static_cast<int>(joint); };
    auto& position = body.skeleton.position;
    auto& orientation = body.skeleton.orientation;
    const Joint collar = left ? LeftCollar : RightCollar;
    const Joint shoulder = left ? LeftShoulder : RightShoulder;
    const Joint elbow = left ? LeftElbow : RightElbow;
    const Joint wrist = left ? LeftWrist : RightWrist;
    const Joint hand = left ? LeftHand : RightHand;
    const Joint fingertip = left ? LeftFingertip : RightFingertip;
    const double s = upper.scale;

    position[index(collar)] = upper.At(side * 85.0, 1445.0 + breath, 0.0);
    position[index(shoulder)] = upper.At(side * 175.0, 1435.0 + breath, 0.0);
    // Pose directions need not be unit; normalizing keeps the bone lengths fixed.
    const Vec3 upperArm = Normalized(upper.Direction(arm.upper));
    const Vec3 forearm = Normalized(upper.Direction(arm.lower));
    position[index(elbow)] = position[index(shoulder)] + upperArm * (kUpperArm * s);
    position[index(wrist)] = position[index(elbow)] + forearm * (kForearm * s);
    // Hand and fingertip lie on the forearm line, 75 and 170 mm past the wrist; the hand capsule
    // runs from the wrist to the fingertip.
    position[index(hand)] = position[index(wrist)] + forearm * (75.0 * s);
    position[index(fingertip)] = position[index(wrist)] + forearm * (170.0 * s);

    orientation[index(collar)] = upper.Upright();
    // Bone vectors point from the far joint back towards the body, as the skeleton's Y axis
    // requires; wrist, hand and fingertip reuse the forearm's orientation.
    orientation[index(shoulder)] = upper.Along(position[index(shoulder)] - position[index(elbow)]);
    orientation[index(elbow)] = upper.Along(position[index(elbow)] - position[index(wrist)]);
    orientation[index(wrist)] = orientation[index(elbow)];
    orientation[index(hand)] = orientation[index(elbow)];
    orientation[index(fingertip)] = orientation[index(elbow)];

    Add(body, Solid::Kind::Capsule, position[index(shoulder)], position[index(elbow)], 45.0 * s, Material::Shirt);
    Add(body, Solid::Kind::Capsule, position[index(elbow)], position[index(wrist)], 40.0 * s, Material::Skin);
    Add(body, Solid::Kind::Capsule, position[index(wrist)], position[index(fingertip)], 38.0 * s, Material::Skin);
}

// Hangs one leg from the hip points in the untipped frame, so the lean never moves the feet.
void PoseLeg(Body& body, const BodyFrame& frame, double side, const LegPose& leg) {
    using enum Joint;
    const bool left = side > 0;
    const auto index = [](Joint joint) { return static_cast<int>(joint); };
    auto& position = body.skeleton.position;
    auto& orientation = body.skeleton.orientation;
    const Joint hip = left ? LeftHip : RightHip;
    const Joint knee = left ? LeftKnee : RightKnee;
    const Joint ankle = left ? LeftAnkle : RightAnkle;
    const Joint foot = left ? LeftFoot : RightFoot;
    const double s = frame.scale;

    position[index(hip)] = frame.At(side * 95.0, BodyFrame::kHipHeight, 0.0);
    // Direction keeps y as given because left and forward are horizontal, so the ankle ends drop ×
    // scale below the hips.
    position[index(knee)] = position[index(hip)] + frame.Direction(Thigh(leg, side)) * (kThigh * s);
    position[index(ankle)] = position[index(knee)] + frame.Direction(Shin(leg, side)) * (kShin * s);
    // The foot points 130 mm forward and 12 mm down from the ankle whatever the leg angles. For
    // the lowest leg the ankle is 75 mm up and the foot end 63 mm, so the 38 mm foot capsule stays
    // 25 mm clear of the floor at scale 1.
    position[index(foot)] = position[index(ankle)] + (frame.forward * 130.0 - frame.up * 12.0) * s;

    orientation[index(hip)] = frame.Along(position[index(hip)] - position[index(knee)]);
    orientation[index(knee)] = frame.Along(position[index(knee)] - position[index(ankle)]);
    orientation[index(ankle)] = orientation[index(knee)];
    // The foot keeps the upright orientation rather than following the shin.
    orientation[index(foot)] = frame.Upright();

    Add(body, Solid::Kind::Capsule, position[index(hip)], position[index(knee)], 70.0 * s, Material::Trousers);
    Add(body, Solid::Kind::Capsule, position[index(knee)], position[index(ankle)], 50.0 * s, Material::Trousers);
    Add(body, Solid::Kind::Capsule, position[index(ankle)], position[index(foot)], 38.0 * s, Material::Shoes);
}

}  // namespace

// Gives a unit vector for any angles: x is side·sin spread, and y and z split the remaining cos
// spread by the swing. Swing 0 and spread 0 give (0, -1, 0); a swing of 90° points straight
// forward.
Vec3 Hanging(double swing, double spread, double side) {
    return {side * std::sin(spread), -std::cos(swing) * std::cos(spread), std::sin(swing) * std::cos(spread)};
}

BodyPose StandingPose(Vec3 ground, Vec3 facing) {
    BodyPose pose;
    pose.ground = ground;
    pose.facing = facing;
    for (int side = 0; side < 2; ++side) {
        const double s = side == 0 ? 1.0 : -1.0;
        // Index 0 is the left side (s = +1). The upper arm hangs 8° out and the forearm swings 12°
        // further forward. The legs keep their zero angles, straight down.
        pose.arms[side] = {Hanging(0.0, Radians(8.0), s), Hanging(Radians(12.0), Radians(8.0), s)};
    }
    return pose;
}

Body PoseBody(double height, const BodyPose& pose) {
    using enum Joint;
    BodyFrame frame;
    // Only the horizontal part of facing counts. Left is facing turned a quarter turn about up, so
    // facing (0, 0, -1) gives left (1, 0, 0).
    frame.forward = Normalized(Vec3{pose.facing.x, 0.0, pose.facing.z});
    frame.left = {-frame.forward.z, 0.0, frame.forward.x};
    frame.scale = height / kReferenceHeight;
    const double s = frame.scale;
    // The pelvis rests on the leg that reaches lowest.
    const double drop = std::max(Drop(pose.legs[0], 1.0), Drop(pose.legs[1], -1.0));
    // Straight legs give (75 + 850) × s, exactly hip height, so At(…, 925) lands on the hips; a
    // leg with a smaller drop hangs above the floor.
    frame.hips = Vec3{pose.ground.x, 0.0, pose.ground.z} + frame.up * ((kAnkleHeight + drop) * s);
    const BodyFrame upper = Tipped(frame, pose.lean);

    Body body;
    // PoseBody adds six trunk solids, and PoseArm and PoseLeg add three per limb, 18 in all.
    body.solids.reserve(20);
    auto& position = body.skeleton.position;
    auto& orientation = body.skeleton.orientation;
    const auto index = [](Joint joint) { return static_cast<int>(joint); };

    // Breathing lifts the shoulders and what is above them a little.
    const double breath = 3.0 * pose.breath;
    // With pose.breath from -1 to 1, the head, neck, collars and shoulders move ±3 mm at reference
    // height.
    position[index(Head)] = upper.At(0.0, 1630.0 + breath, 0.0);
    position[index(Neck)] = upper.At(0.0, 1490.0 + breath, 0.0);
    // Torso and waist do not rise with breath; only the chest radius swells.
    position[index(Torso)] = upper.At(0.0, 1200.0, 0.0);
    position[index(Waist)] = upper.At(0.0, 1000.0, 0.0);
    for (Joint joint : {Neck, Torso, Waist}) {
        orientation[index(joint)] = upper.Upright();
    }
    const Mat3 trunk = upper.Upright();
    // Pitch turns the backward axis about the left axis first, then yaw turns it about up, both in
    // the trunk's frame so the head follows the lean.
    const Vec3 headZ = Rotated(Rotated(trunk.z, trunk.x, -pose.headPitch), trunk.y, pose.headYaw);
    orientation[index(Head)] = FrameAlong(trunk.y, headZ, trunk.z);

    // The chest swells by up to 1.5 %: a 110 mm radius at scale 1 becomes 111.65 mm when fully
    // breathed in.
    const double chest = 110.0 * s * (1.0 + 0.015 * pose.breath);
    Add(body, Solid::Kind::Sphere, position[index(Head)], {}, 105.0 * s, Material::Skin);
    Add(body, Solid::Kind::Capsule, upper.At(0.0, 1330.0, 0.0), position[index(Head)], 55.0 * s, Material::Skin);
    // Two capsules 60 mm either side of the middle make the trunk from waist to chest.
    Add(body, Solid::Kind::Capsule, upper.At(60.0, 1000.0, 0.0), upper.At(60.0, 1330.0, 0.0), chest, Material::Shirt);
    Add(body, Solid::Kind::Capsule, upper.At(-60.0, 1000.0, 0.0), upper.At(-60.0, 1330.0, 0.0), chest, Material::Shirt);
    // The shoulder bar ends exactly on the shoulder joints that PoseArm places.
    Add(body, Solid::Kind::Capsule, upper.At(175.0, 1435.0 + breath, 0.0), upper.At(-175.0, 1435.0 + breath, 0.0),
        60.0 * s, Material::Shirt);
    // The pelvis uses the untipped frame and the hip joints' ±95 mm offsets, so it stays put under
    // any lean.
    Add(body, Solid::Kind::Capsule, frame.At(95.0, BodyFrame::kHipHeight, 0.0),
        frame.At(-95.0, BodyFrame::kHipHeight, 0.0), 110.0 * s, Material::Trousers);

    // Index 0 of arms and legs is the left side, posed with side +1.
    PoseArm(body, upper, +1.0, pose.arms[0], breath);
    PoseArm(body, upper, -1.0, pose.arms[1], breath);
    PoseLeg(body, frame, +1.0, pose.legs[0]);
    PoseLeg(body, frame, -1.0, pose.legs[1]);
    return body;
}

}  // namespace Orvo::VirtualSensor
