// Plain value records, laid out exactly like the framework's records so that the
// framework reads and writes them in place (the layouts are proven at compile
// time against the framework's headers in src/records/Layout.cpp).
//
// Text forms write numbers in the general number form: rounded to 7 (float)
// or 15 (double) significant digits, trailing zeros dropped, positional when
// the power of ten of the first digit is from -4 up to the digit limit less
// one ("0.0001", "9999999"), scientific otherwise ("1E-05", "1.234568E+07").
// The decimal point is that of the C++ global locale (std::locale()) at the
// time of the call; the C locale set with setlocale alone is not followed.
// Not-a-number is "NaN", the infinities are "Infinity" and "-Infinity", the
// negative sign is "-", and negative zero is written "0".
#pragma once

#include <cstdint>
#include <string>

namespace Orvo::OpenNI {

/// A point or direction (XnVector3D).
struct Vector3 {
    float X = 0;  ///< to the right, in the real world; the column in projective coordinates
    float Y = 0;  ///< up, in the real world; the row in projective coordinates
    float Z = 0;  ///< away from the sensor (millimetres in both)

    Vector3() = default;
    /// The point (x, y, z).
    Vector3(float x, float y, float z) : X(x), Y(y), Z(z) {}

    /// "X, Y, Z", each in the general number form with 7 digits.
    [[nodiscard]] std::string ToString() const;
};

/// A 3x3 matrix stored row by row (XnMatrix3X3).
struct Matrix3x3 {
    float M11 = 0;  ///< row 1, column 1
    float M12 = 0;  ///< row 1, column 2
    float M13 = 0;  ///< row 1, column 3
    float M21 = 0;  ///< row 2, column 1
    float M22 = 0;  ///< row 2, column 2
    float M23 = 0;  ///< row 2, column 3
    float M31 = 0;  ///< row 3, column 1
    float M32 = 0;  ///< row 3, column 2
    float M33 = 0;  ///< row 3, column 3
};

/// A plane: its normal, then a point on it (XnPlane3D).
struct PositionNormal {
    Vector3 Normal;    ///< the plane's normal
    Vector3 Position;  ///< a point on the plane, real-world millimetres

    /// "Normal = {X, Y, Z}, Position = {X, Y, Z}," (the trailing comma is part
    /// of it), numbers as in Vector3::ToString.
    [[nodiscard]] std::string ToString() const;
};

/// A joint position with the framework's confidence in it (XnSkeletonJointPosition).
struct SkeletonJointPosition {
    Vector3 Position;      ///< the point, real-world millimetres
    float Confidence = 0;  ///< from 0 (none) to 1
};

/// A joint orientation with the framework's confidence in it (XnSkeletonJointOrientation).
struct SkeletonJointOrientation {
    Matrix3x3 Orientation;  ///< the joint's rotation, row by row
    float Confidence = 0;   ///< from 0 (none) to 1
};

/// Position and orientation of a joint (XnSkeletonJointTransformation), followed
/// by a Confidence of the library's own that the framework never writes: it is
/// always 0 in records the library returns.
struct SkeletonJointTransform {
    SkeletonJointPosition Position;        ///< the joint's position
    SkeletonJointOrientation Orientation;  ///< the joint's orientation
    float Confidence = 0;                  ///< the library's own, always 0
};

/// The framework's joint numbers (XnSkeletonJoint), as wide as the framework's
/// enum. None (0) has no framework name: it stands for "no joint".
enum class SkeletonJoint : std::int32_t {
    None = 0,
    Head = 1,
    Neck = 2,
    Torso = 3,
    Waist = 4,
    LeftCollar = 5,
    LeftShoulder = 6,
    LeftElbow = 7,
    LeftWrist = 8,
    LeftHand = 9,
    LeftFingertip = 10,
    RightCollar = 11,
    RightShoulder = 12,
    RightElbow = 13,
    RightWrist = 14,
    RightHand = 15,
    RightFingertip = 16,
    LeftHip = 17,
    LeftKnee = 18,
    LeftAnkle = 19,
    LeftFoot = 20,
    RightHip = 21,
    RightKnee = 22,
    RightAnkle = 23,
    RightFoot = 24,
};

/// Resolution and frame rate of a map generator (XnMapOutputMode).
struct MapOutputMode {
    std::uint32_t Width = 0;            ///< pixels per row
    std::uint32_t Height = 0;           ///< rows
    std::uint32_t FramesPerSecond = 0;  ///< frames per second

    /// "Width, Height, FramesPerSecond" in plain decimal digits, whatever the
    /// locale: no sign, no grouping.
    [[nodiscard]] std::string ToString() const;
};

/// Field of view of a depth node, as the framework reports it (XnFieldOfView).
struct FieldOfView {
    double Horizontal = 0;  ///< radians
    double Vertical = 0;    ///< radians

    /// "Horizontal, Vertical", each in the general number form with 15 digits.
    [[nodiscard]] std::string ToString() const;
};

/// Depth frame metadata (XnDepthMetaData): the address of the frame's map
/// description (an XnMapMetaData), the address of its 16-bit depth pixels and
/// the maximum depth. The addresses belong to the framework; null is zero.
/// The framework's record is packed (18 bytes on 64-bit); this one is naturally
/// aligned, with every member at the framework's offset.
struct DepthMetaData {
    std::uintptr_t Map = 0;   ///< the address of the frame's map description
    std::uintptr_t Data = 0;  ///< the address of the depth pixels
    std::uint16_t Depth = 0;  ///< the framework's Z resolution (nZRes)
};

/// Label frame metadata (XnSceneMetaData): the address of the frame's map
/// description (an XnMapMetaData) and the address of its 16-bit labels.
struct SceneMetaData {
    std::uintptr_t Map = 0;     ///< the address of the frame's map description
    std::uintptr_t Labels = 0;  ///< the address of the labels
};

}  // namespace Orvo::OpenNI
