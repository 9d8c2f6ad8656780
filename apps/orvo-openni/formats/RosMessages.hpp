// The ROS 2 message types that export writes and convert reads, in CDR, with
// their definitions as MCAP's "ros2msg" schemas hold them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Orvo::Formats {

/// A message type: its name ("sensor_msgs/msg/Image") and its definition
/// followed by those of the types it uses, as the ros2msg encoding has them.
struct RosType {
    std::string_view Name;
    std::string_view Definition;
};

extern const RosType kImageType;
extern const RosType kCompressedImageType;
extern const RosType kCameraInfoType;
extern const RosType kTfMessageType;
extern const RosType kMarkerArrayType;
extern const RosType kPointCloud2Type;

/// builtin_interfaces/Time.
struct RosTime {
    std::int32_t Sec = 0;
    std::uint32_t Nanosec = 0;

    /// Nanoseconds from the epoch (clamped to what the seconds hold).
    static RosTime FromNanoseconds(std::uint64_t nanoseconds) noexcept;
    /// Nanoseconds; negative times count as 0.
    [[nodiscard]] std::uint64_t Nanoseconds() const noexcept;
};

/// std_msgs/Header.
struct RosHeader {
    RosTime Stamp;
    std::string FrameId;
};

/// sensor_msgs/msg/Image; Data is a view (into the message read, or of the pixels to write).
struct RosImage {
    RosHeader Header;
    std::uint32_t Height = 0;
    std::uint32_t Width = 0;
    std::string Encoding;
    bool BigEndian = false;
    std::uint32_t Step = 0;
    std::span<const std::uint8_t> Data;
};

/// sensor_msgs/msg/CompressedImage.
struct RosCompressedImage {
    RosHeader Header;
    std::string Format;  ///< "jpeg", "png", or "rgb8; jpeg compressed bgr8" and the like
    std::span<const std::uint8_t> Data;
};

/// sensor_msgs/msg/RegionOfInterest.
struct RosRegionOfInterest {
    std::uint32_t XOffset = 0, YOffset = 0, Height = 0, Width = 0;
    bool DoRectify = false;
};

/// sensor_msgs/msg/CameraInfo.
struct RosCameraInfo {
    RosHeader Header;
    std::uint32_t Height = 0;
    std::uint32_t Width = 0;
    std::string DistortionModel = "plumb_bob";
    std::vector<double> D;
    std::array<double, 9> K{};
    std::array<double, 9> R{};
    std::array<double, 12> P{};
    std::uint32_t BinningX = 0, BinningY = 0;
    RosRegionOfInterest Roi;

    /// A pinhole camera without distortion: `fx`, `fy` and the principal point `cx`, `cy` in pixels.
    static RosCameraInfo Pinhole(const RosHeader& header, std::uint32_t width, std::uint32_t height, double fx,
                                 double fy, double cx, double cy);
};

/// geometry_msgs/msg/TransformStamped.
struct RosTransform {
    RosHeader Header;
    std::string ChildFrameId;
    std::array<double, 3> Translation{};      ///< metres
    std::array<double, 4> Rotation{0, 0, 0, 1};  ///< x, y, z, w
};

/// std_msgs/msg/ColorRGBA.
struct RosColour {
    float R = 0, G = 0, B = 0, A = 1;
};

/// visualization_msgs/msg/Marker, the fields the export sets (the others are empty).
struct RosMarker {
    RosHeader Header;
    std::string Namespace;
    std::int32_t Id = 0;
    std::int32_t Type = 0;    ///< 7 SPHERE_LIST, 5 LINE_LIST, ...
    std::int32_t Action = 0;  ///< 0 ADD/MODIFY, 3 DELETEALL
    std::array<double, 3> Scale{};
    RosColour Colour;
    /// How long the marker stays without a newer one.
    RosTime Lifetime;
    std::vector<std::array<double, 3>> Points;
};

/// sensor_msgs/msg/PointField.
struct RosPointField {
    std::string Name;
    std::uint32_t Offset = 0;
    std::uint8_t Datatype = 7;  ///< FLOAT32
    std::uint32_t Count = 1;
};

/// sensor_msgs/msg/PointCloud2.
struct RosPointCloud2 {
    RosHeader Header;
    std::uint32_t Height = 1;
    std::uint32_t Width = 0;
    std::vector<RosPointField> Fields;
    std::uint32_t PointStep = 0;
    std::uint32_t RowStep = 0;
    std::span<const std::uint8_t> Data;
    bool IsDense = false;
};

std::vector<std::uint8_t> Serialize(const RosImage& image);
std::vector<std::uint8_t> Serialize(const RosCompressedImage& image);
std::vector<std::uint8_t> Serialize(const RosCameraInfo& info);
/// A tf2_msgs/msg/TFMessage of these transforms.
std::vector<std::uint8_t> Serialize(std::span<const RosTransform> transforms);
/// A visualization_msgs/msg/MarkerArray of these markers.
std::vector<std::uint8_t> Serialize(std::span<const RosMarker> markers);
std::vector<std::uint8_t> Serialize(const RosPointCloud2& cloud);

/// Messages from elsewhere, checked (CdrReader): FormatError names what is wrong.
/// An image's Data views `message`; its size is checked against step and rows.
RosImage ReadImage(std::span<const std::uint8_t> message);
RosCompressedImage ReadCompressedImage(std::span<const std::uint8_t> message);
RosCameraInfo ReadCameraInfo(std::span<const std::uint8_t> message);

}  // namespace Orvo::Formats
