/*
 * Converts ROS 2 messages to and from CDR bytes and holds each message type's name and ros2msg
 * schema text. Every schema text lists the main type's fields, then each dependent type after a
 * separator line and an "MSG:" line. Each Serialize writes its fields through a CdrWriter in the
 * order its schema lists them. Each Read function reads them back in that same order through a
 * CdrReader, names every field so errors can point at it, and throws FormatError where a value
 * breaks a rule. Put and ReadHeader handle the std_msgs/Header that every message here begins
 * with, so any change to its layout must be made in both.
 */
#include "RosMessages.hpp"

#include <limits>

#include "Cdr.hpp"
#include "FormatError.hpp"

namespace Orvo::Formats {

namespace {

// A line of equals signs that ends one definition before the next "MSG:" block; it is built into
// ORVO_ROS_HEADER, so types that append that macro need no separator of their own before it.
#define ORVO_ROS_SEPARATOR "================================================================================\n"

// The Header definition and its Time dependency, appended to each type that has a std_msgs/Header
// field; the layout is the same three fields that Put writes and ReadHeader reads.
#define ORVO_ROS_HEADER                           \
    ORVO_ROS_SEPARATOR                            \
    "MSG: std_msgs/Header\n"                      \
    "builtin_interfaces/Time stamp\n"             \
    "string frame_id\n" ORVO_ROS_SEPARATOR        \
    "MSG: builtin_interfaces/Time\n"              \
    "int32 sec\n"                                 \
    "uint32 nanosec\n"

// Shared by the CompressedImage type and the texture dependency inside MarkerArray; it holds no
// dependencies, so each user appends ORVO_ROS_HEADER or relies on one already appended.
#define ORVO_ROS_COMPRESSED_IMAGE_FIELDS \
    "std_msgs/Header header\n"           \
    "string format\n"                    \
    "uint8[] data\n"

// Used for both Vector3 and Point, whose layouts are the same three doubles.
#define ORVO_ROS_VECTOR3 \
    "float64 x\n"        \
    "float64 y\n"        \
    "float64 z\n"

// Quaternion fields with defaults that make the identity rotation (0, 0, 0, 1).
#define ORVO_ROS_QUATERNION \
    "float64 x 0\n"         \
    "float64 y 0\n"         \
    "float64 z 0\n"         \
    "float64 w 1\n"

#define ORVO_ROS_COLOUR \
    "float32 r\n"       \
    "float32 g\n"       \
    "float32 b\n"       \
    "float32 a\n"

}  // namespace

// The field order here is the order Serialize(const RosImage&) writes and ReadImage reads;
// reordering one without the others shifts every later field.
const RosType kImageType{"sensor_msgs/msg/Image",
                         "std_msgs/Header header\n"
                         "uint32 height\n"
                         "uint32 width\n"
                         "string encoding\n"
                         "uint8 is_bigendian\n"
                         "uint32 step\n"
                         "uint8[] data\n" ORVO_ROS_HEADER};

const RosType kCompressedImageType{"sensor_msgs/msg/CompressedImage",
                                   ORVO_ROS_COMPRESSED_IMAGE_FIELDS ORVO_ROS_HEADER};

// d is an unbounded sequence while k, r and p are fixed arrays of 9, 9 and 12; in CDR only the
// sequence carries a count, which is why the writer and reader handle d apart from the other
// three.
const RosType kCameraInfoType{"sensor_msgs/msg/CameraInfo",
                              "std_msgs/Header header\n"
                              "uint32 height\n"
                              "uint32 width\n"
                              "string distortion_model\n"
                              "float64[] d\n"
                              "float64[9] k\n"
                              "float64[9] r\n"
                              "float64[12] p\n"
                              "uint32 binning_x\n"
                              "uint32 binning_y\n"
                              "RegionOfInterest roi\n" ORVO_ROS_HEADER ORVO_ROS_SEPARATOR
                              "MSG: sensor_msgs/RegionOfInterest\n"
                              "uint32 x_offset\n"
                              "uint32 y_offset\n"
                              "uint32 height\n"
                              "uint32 width\n"
                              "bool do_rectify\n"};

// The message is one sequence of TransformStamped; Serialize(span<const RosTransform>) writes its
// count once and then each element's header, child frame, translation and rotation.
const RosType kTfMessageType{"tf2_msgs/msg/TFMessage",
                             "geometry_msgs/TransformStamped[] transforms\n" ORVO_ROS_SEPARATOR
                             "MSG: geometry_msgs/TransformStamped\n"
                             "std_msgs/Header header\n"
                             "string child_frame_id\n"
                             "Transform transform\n" ORVO_ROS_HEADER ORVO_ROS_SEPARATOR
                             "MSG: geometry_msgs/Transform\n"
                             "Vector3 translation\n"
                             "Quaternion rotation\n" ORVO_ROS_SEPARATOR
                             "MSG: geometry_msgs/Vector3\n" ORVO_ROS_VECTOR3 ORVO_ROS_SEPARATOR
                             "MSG: geometry_msgs/Quaternion\n" ORVO_ROS_QUATERNION};

// Constants such as ARROW=0 take no bytes in CDR; only the fields from header onward are written,
// and Serialize(span<const RosMarker>) fills many of them with fixed empty values.
const RosType kMarkerArrayType{"visualization_msgs/msg/MarkerArray",
                               "Marker[] markers\n" ORVO_ROS_SEPARATOR
                               "MSG: visualization_msgs/Marker\n"
                               "int32 ARROW=0\n"
                               "int32 CUBE=1\n"
                               "int32 SPHERE=2\n"
                               "int32 CYLINDER=3\n"
                               "int32 LINE_STRIP=4\n"
                               "int32 LINE_LIST=5\n"
                               "int32 CUBE_LIST=6\n"
                               "int32 SPHERE_LIST=7\n"
                               "int32 POINTS=8\n"
                               "int32 TEXT_VIEW_FACING=9\n"
                               "int32 MESH_RESOURCE=10\n"
                               "int32 TRIANGLE_LIST=11\n"
                               "int32 ADD=0\n"
                               "int32 MODIFY=0\n"
                               "int32 DELETE=2\n"
                               "int32 DELETEALL=3\n"
                               "std_msgs/Header header\n"
                               "string ns\n"
                               "int32 id\n"
                               "int32 type\n"
                               "int32 action\n"
                               "geometry_msgs/Pose pose\n"
                               "geometry_msgs/Vector3 scale\n"
                               "std_msgs/ColorRGBA color\n"
                               "builtin_interfaces/Duration lifetime\n"
                               "bool frame_locked\n"
                               "geometry_msgs/Point[] points\n"
                               "std_msgs/ColorRGBA[] colors\n"
                               "string texture_resource\n"
                               "sensor_msgs/CompressedImage texture\n"
                               "UVCoordinate[] uv_coordinates\n"
                               "string text\n"
                               "string mesh_resource\n"
                               "MeshFile mesh_file\n"
                               "bool mesh_use_embedded_materials\n" ORVO_ROS_HEADER ORVO_ROS_SEPARATOR
                               "MSG: geometry_msgs/Pose\n"
                               "Point position\n"
                               "Quaternion orientation\n" ORVO_ROS_SEPARATOR
                               "MSG: geometry_msgs/Point\n" ORVO_ROS_VECTOR3 ORVO_ROS_SEPARATOR
                               "MSG: geometry_msgs/Quaternion\n" ORVO_ROS_QUATERNION ORVO_ROS_SEPARATOR
                               "MSG: geometry_msgs/Vector3\n" ORVO_ROS_VECTOR3 ORVO_ROS_SEPARATOR
                               "MSG: std_msgs/ColorRGBA\n" ORVO_ROS_COLOUR ORVO_ROS_SEPARATOR
                               "MSG: builtin_interfaces/Duration\n"
                               "int32 sec\n"
                               "uint32 nanosec\n" ORVO_ROS_SEPARATOR
                               "MSG: sensor_msgs/CompressedImage\n" ORVO_ROS_COMPRESSED_IMAGE_FIELDS ORVO_ROS_SEPARATOR
                               "MSG: visualization_msgs/UVCoordinate\n"
                               "float32 u\n"
                               "float32 v\n" ORVO_ROS_SEPARATOR
                               "MSG: visualization_msgs/MeshFile\n"
                               "string filename\n"
                               "uint8[] data\n"};

const RosType kPointCloud2Type{"sensor_msgs/msg/PointCloud2",
                               "std_msgs/Header header\n"
                               "uint32 height\n"
                               "uint32 width\n"
                               "PointField[] fields\n"
                               "bool is_bigendian\n"
                               "uint32 point_step\n"
                               "uint32 row_step\n"
                               "uint8[] data\n"
                               "bool is_dense\n" ORVO_ROS_HEADER ORVO_ROS_SEPARATOR
                               "MSG: sensor_msgs/PointField\n"
                               "uint8 INT8=1\n"
                               "uint8 UINT8=2\n"
                               "uint8 INT16=3\n"
                               "uint8 UINT16=4\n"
                               "uint8 INT32=5\n"
                               "uint8 UINT32=6\n"
                               "uint8 FLOAT32=7\n"
                               "uint8 FLOAT64=8\n"
                               "string name\n"
                               "uint32 offset\n"
                               "uint8 datatype\n"
                               "uint32 count\n"};

// Splits into whole seconds and the remainder, e.g. 1'500'000'000 ns gives {1, 500'000'000}.
// Seconds past the int32 maximum saturate to {2147483647, 999'999'999} instead of wrapping, e.g.
// 3e18 ns is 3e9 s and saturates.
RosTime RosTime::FromNanoseconds(std::uint64_t nanoseconds) noexcept {
    const std::uint64_t seconds = nanoseconds / 1'000'000'000;
    if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return {std::numeric_limits<std::int32_t>::max(), 999'999'999};
    }
    return {static_cast<std::int32_t>(seconds), static_cast<std::uint32_t>(nanoseconds % 1'000'000'000)};
}

// A negative Sec gives 0 whatever Nanosec holds. Otherwise the largest Sec, 2147483647, times 1e9
// is about 2.1e18, well inside uint64, so the sum cannot overflow.
std::uint64_t RosTime::Nanoseconds() const noexcept {
    if (Sec < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(Sec) * 1'000'000'000 + Nanosec;
}

// Builds an undistorted pinhole camera: five zero distortion terms, K as the row-major 3x3 matrix
// [fx 0 cx; 0 fy cy; 0 0 1], R as identity and P as K with a zero fourth column. For fx 500 and cx
// 320, K[0] is 500, K[2] is 320 and P[2] is 320.
RosCameraInfo RosCameraInfo::Pinhole(const RosHeader& header, std::uint32_t width, std::uint32_t height, double fx,
                                     double fy, double cx, double cy) {
    RosCameraInfo info;
    info.Header = header;
    info.Width = width;
    info.Height = height;
    info.D = {0, 0, 0, 0, 0};
    info.K = {fx, 0, cx, 0, fy, cy, 0, 0, 1};
    info.R = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    info.P = {fx, 0, cx, 0, 0, fy, cy, 0, 0, 0, 1, 0};
    return info;
}

namespace {

// Writes stamp seconds, stamp nanoseconds, then frame_id, the order ReadHeader expects.
void Put(CdrWriter& out, const RosHeader& header) {
    out.I32(header.Stamp.Sec);
    out.U32(header.Stamp.Nanosec);
    out.String(header.FrameId);
}

// Rejects a nanosecond field of a full second or more, e.g. 1'000'000'000 throws, so a read stamp
// always has Nanosec below one second.
RosHeader ReadHeader(CdrReader& in) {
    RosHeader header;
    header.Stamp.Sec = in.I32("header.stamp.sec");
    header.Stamp.Nanosec = in.U32("header.stamp.nanosec");
    if (header.Stamp.Nanosec >= 1'000'000'000) {
        throw FormatError("header.stamp.nanosec is " + std::to_string(header.Stamp.Nanosec) +
                          ", not below a second");
    }
    header.FrameId = in.String("header.frame_id");
    return header;
}

}  // namespace

std::vector<std::uint8_t> Serialize(const RosImage& image) {
    CdrWriter out;
    // Only a capacity hint: 64 bytes for the fixed fields plus the two variable parts, so large
    // images need no regrowth.
    out.Reserve(64 + image.Header.FrameId.size() + image.Data.size());
    Put(out, image.Header);
    out.U32(image.Height);
    out.U32(image.Width);
    out.String(image.Encoding);
    // The schema declares is_bigendian as uint8, so the flag goes out as 0 or 1.
    out.U8(image.BigEndian ? 1 : 0);
    out.U32(image.Step);
    out.Bytes(image.Data);
    return out.Take();
}

std::vector<std::uint8_t> Serialize(const RosCompressedImage& image) {
    CdrWriter out;
    out.Reserve(48 + image.Header.FrameId.size() + image.Data.size());
    Put(out, image.Header);
    out.String(image.Format);
    out.Bytes(image.Data);
    return out.Take();
}

std::vector<std::uint8_t> Serialize(const RosCameraInfo& info) {
    CdrWriter out;
    Put(out, info.Header);
    out.U32(info.Height);
    out.U32(info.Width);
    out.String(info.DistortionModel);
    // Only d gets a count; K, R and P go out as bare doubles to match float64[9], float64[9] and
    // float64[12].
    out.Count(info.D.size());
    out.F64s(info.D);
    out.F64s(info.K);
    out.F64s(info.R);
    out.F64s(info.P);
    out.U32(info.BinningX);
    out.U32(info.BinningY);
    out.U32(info.Roi.XOffset);
    out.U32(info.Roi.YOffset);
    out.U32(info.Roi.Height);
    out.U32(info.Roi.Width);
    out.Bool(info.Roi.DoRectify);
    return out.Take();
}

std::vector<std::uint8_t> Serialize(std::span<const RosTransform> transforms) {
    CdrWriter out;
    // A rough 128 bytes per transform, as a capacity hint only.
    out.Reserve(transforms.size() * 128);
    out.Count(transforms.size());
    for (const RosTransform& transform : transforms) {
        Put(out, transform.Header);
        out.String(transform.ChildFrameId);
        // Translation and rotation are written without counts because they are nested Vector3 and
        // Quaternion structs, not sequences.
        out.F64s(transform.Translation);
        out.F64s(transform.Rotation);
    }
    return out.Take();
}

std::vector<std::uint8_t> Serialize(std::span<const RosMarker> markers) {
    CdrWriter out;
    out.Count(markers.size());
    for (const RosMarker& marker : markers) {
        Put(out, marker.Header);
        out.String(marker.Namespace);
        out.I32(marker.Id);
        out.I32(marker.Type);
        out.I32(marker.Action);
        // The pose is always written as position zero with identity orientation, whatever the
        // marker holds.
        const std::array<double, 7> pose{0, 0, 0, 0, 0, 0, 1};
        out.F64s(pose);
        out.F64s(marker.Scale);
        out.F32(marker.Colour.R);
        out.F32(marker.Colour.G);
        out.F32(marker.Colour.B);
        out.F32(marker.Colour.A);
        out.I32(marker.Lifetime.Sec);
        out.U32(marker.Lifetime.Nanosec);
        out.Bool(false);  // frame_locked
        out.Count(marker.Points.size());
        for (const auto& point : marker.Points) {
            out.F64s(point);
        }
        // The remaining fields are written empty so the bytes still follow the full Marker schema;
        // a reader decodes them in order, so dropping any would shift every later field and every
        // following marker.
        out.Count(0);     // colors
        out.String("");   // texture_resource
        Put(out, {});     // texture: header,
        out.String("");   // format,
        out.Count(0);     // data
        out.Count(0);     // uv_coordinates
        out.String("");   // text
        out.String("");   // mesh_resource
        out.String("");   // mesh_file: filename,
        out.Count(0);     // data
        out.Bool(false);  // mesh_use_embedded_materials
    }
    return out.Take();
}

std::vector<std::uint8_t> Serialize(const RosPointCloud2& cloud) {
    CdrWriter out;
    // 256 bytes leave room for the header, counts and field names before the point data.
    out.Reserve(256 + cloud.Data.size());
    Put(out, cloud.Header);
    out.U32(cloud.Height);
    out.U32(cloud.Width);
    out.Count(cloud.Fields.size());
    for (const RosPointField& field : cloud.Fields) {
        out.String(field.Name);
        out.U32(field.Offset);
        out.U8(field.Datatype);
        out.U32(field.Count);
    }
    // is_bigendian is always written false, whatever the cloud holds.
    out.Bool(false);
    out.U32(cloud.PointStep);
    out.U32(cloud.RowStep);
    out.Bytes(cloud.Data);
    out.Bool(cloud.IsDense);
    return out.Take();
}

// Reads the fields in schema order, passing 64 for encoding. After reading, the data must cover
// Step * Height bytes, computed in 64 bits so two large uint32 values cannot overflow. For
// example, step 1920 and height 1080 need 2'073'600 bytes; fewer throws, and more is accepted.
RosImage ReadImage(std::span<const std::uint8_t> message) {
    CdrReader in(message);
    RosImage image;
    image.Header = ReadHeader(in);
    image.Height = in.U32("height");
    image.Width = in.U32("width");
    image.Encoding = in.String("encoding", 64);
    image.BigEndian = in.U8("is_bigendian") != 0;
    image.Step = in.U32("step");
    image.Data = in.Bytes("data");
    if (std::uint64_t{image.Step} * image.Height > image.Data.size()) {
        throw FormatError("the image holds " + std::to_string(image.Data.size()) + " bytes, fewer than its " +
                          std::to_string(image.Height) + " rows of " + std::to_string(image.Step) + " bytes");
    }
    return image;
}

RosCompressedImage ReadCompressedImage(std::span<const std::uint8_t> message) {
    CdrReader in(message);
    RosCompressedImage image;
    image.Header = ReadHeader(in);
    // Passes 256 for format; the data bytes are read with no limit given here.
    image.Format = in.String("format", 256);
    image.Data = in.Bytes("data");
    return image;
}

RosCameraInfo ReadCameraInfo(std::span<const std::uint8_t> message) {
    CdrReader in(message);
    RosCameraInfo info;
    info.Header = ReadHeader(in);
    info.Height = in.U32("height");
    info.Width = in.U32("width");
    info.DistortionModel = in.String("distortion_model", 256);
    // Passes 8 when reading d's count and then reads that many doubles.
    info.D = in.F64s("d", in.Count("d", 8));
    // Takes any of the three fixed arrays and reads exactly into.size() doubles with no count
    // before them, matching the fixed-size fields; each call reads on from where the last one
    // stopped, so k, r, p must stay in this order.
    const auto copy = [&](auto& into, const char* what) {
        const std::vector<double> values = in.F64s(what, into.size());
        std::copy(values.begin(), values.end(), into.begin());
    };
    copy(info.K, "k");
    copy(info.R, "r");
    copy(info.P, "p");
    info.BinningX = in.U32("binning_x");
    info.BinningY = in.U32("binning_y");
    info.Roi.XOffset = in.U32("roi.x_offset");
    info.Roi.YOffset = in.U32("roi.y_offset");
    info.Roi.Height = in.U32("roi.height");
    info.Roi.Width = in.U32("roi.width");
    info.Roi.DoRectify = in.Bool("roi.do_rectify");
    return info;
}

}  // namespace Orvo::Formats
