// People of simple solids around a 24-joint skeleton.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "Geometry.hpp"

namespace Orvo::VirtualSensor {

/// The joints, numbered as the framework numbers them (head 1 ... right foot 24).
/// "Left" is the person's own left.
enum class Joint : int {
    Head = 1,
    Neck,
    Torso,
    Waist,
    LeftCollar,
    LeftShoulder,
    LeftElbow,
    LeftWrist,
    LeftHand,
    LeftFingertip,
    RightCollar,
    RightShoulder,
    RightElbow,
    RightWrist,
    RightHand,
    RightFingertip,
    LeftHip,
    LeftKnee,
    LeftAnkle,
    LeftFoot,
    RightHip,
    RightKnee,
    RightAnkle,
    RightFoot,
};
inline constexpr int kFirstJoint = 1;
inline constexpr int kLastJoint = 24;

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
};

/// What a surface is made of; people's materials are never grey, the room's
/// always are, so an image tells people from the room by colour alone.
enum class Material : std::uint8_t { Wall, FloorLight, FloorDark, Furniture, Skin, Shirt, Trousers, Shoes };

struct Appearance {
    Rgb skin{224, 172, 120};
    Rgb shirt{200, 40, 40};
    Rgb trousers{40, 60, 140};
    Rgb shoes{90, 50, 20};
};

struct Solid {
    enum class Kind : std::uint8_t { Sphere, Capsule };
    Kind kind = Kind::Sphere;
    Vec3 a;  ///< the centre of a sphere, one end of a capsule's axis
    Vec3 b;  ///< the other end of a capsule's axis
    double radius = 0.0;
    Material material = Material::Skin;
};

/// A limb's two bones as directions in the body's own frame: x to the
/// person's left, y up, z forward.
struct ArmPose {
    Vec3 upper{0, -1, 0};  ///< shoulder to elbow
    Vec3 lower{0, -1, 0};  ///< elbow to wrist
};

/// A leg by its angles: the thigh swung forward by `hipFlex`, the shin bent
/// back from it by `kneeFlex`, both spread out to the side by `spread`.
struct LegPose {
    double hipFlex = 0.0;
    double kneeFlex = 0.0;
    double spread = 0.0;
};

/// Where a body is and what it does. Positions are in the room's frame:
/// millimetres, origin on the floor under the depth camera, X to the camera's
/// right, Y up, Z away from the camera. The pelvis sits as high as the longer
/// leg reaches, so a bent leg lowers the body and a foot never goes through
/// the floor.
struct BodyPose {
    Vec3 ground;                  ///< the point on the floor under the pelvis
    Vec3 facing{0, 0, -1};        ///< horizontal unit vector the body faces
    double lean = 0.0;            ///< the upper body tipped forward about the hips, radians
    double headYaw = 0.0;         ///< to the person's left, radians
    double headPitch = 0.0;       ///< down, radians
    double breath = 0.0;          ///< -1 breathed out ... 1 breathed in
    std::array<LegPose, 2> legs;  ///< left, right
    std::array<ArmPose, 2> arms;  ///< left, right
};

struct Skeleton {
    std::array<Vec3, kLastJoint + 1> position{};     ///< indexed by Joint; [0] unused
    std::array<Mat3, kLastJoint + 1> orientation{};  ///< Y along the bone towards the body, Z backwards
};

struct Body {
    Skeleton skeleton;
    std::vector<Solid> solids;
};

/// The skeleton and solids of a person `height` millimetres tall in `pose`.
/// Every joint lies inside one of the solids, and no solid comes closer than
/// 20 mm to the floor.
Body PoseBody(double height, const BodyPose& pose);

/// A leg hanging straight down with an arm beside it: the pose of someone
/// standing still, facing `facing` at `ground`.
BodyPose StandingPose(Vec3 ground, Vec3 facing);

/// A direction `swing` radians forward of hanging straight down and
/// `spread` radians out to the side (+1 left, -1 right), in the body's frame.
Vec3 Hanging(double swing, double spread, double side);

}  // namespace Orvo::VirtualSensor
