/*
 * Turns a recording into one MCAP file of ROS 2 messages. ExportMcap plays the chosen frame range
 * through ExportPlayback. For every Every-th played frame it builds the messages asked for: the
 * depth image and camera info, user labels, skeleton transforms and markers, a point cloud, and
 * the colour image with its camera info. Each message is serialized to CDR and handed to Topics,
 * which registers one schema per message type and one channel per topic on the McapWriter the
 * first time each is written to. Positions move from the library's millimetre, y-up world into the
 * metre, y-down optical frame. The writer and output are finished only when no stop signal ended
 * the run.
 */
#include "McapExport.hpp"

#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include "Common.hpp"
#include "Mcap.hpp"
#include "Orvo/OpenNI.hpp"
#include "Pictures.hpp"
#include "Png.hpp"
#include "RosMessages.hpp"
#include "Session.hpp"
#include "Signals.hpp"
#include "Tracking.hpp"
#include "export/Playback.hpp"

namespace Orvo::Tool {

using namespace OpenNI;
using namespace Orvo::Formats;
namespace fs = std::filesystem;

namespace {

// The depth-derived messages (depth image, depth camera info, labels, transforms, markers, cloud)
// carry this frame id; the colour messages carry the next one.
constexpr const char* kDepthFrame = "camera_depth_optical_frame";
constexpr const char* kColourFrame = "camera_color_optical_frame";

/// The frame of a joint of a body: REP-155's (H-Anim's) names, under the body's own prefix.
const char* BodyFrameName(SkeletonJoint joint) {
    // Indexed by the joint's enum value, so the order must follow SkeletonJoint's numbering; a
    // value past the end gives "unknown".
    static constexpr std::array<const char*, 25> names = {
        "",           "skull",     "vc7",          "vl1",        "sacroiliac",   "l_sternoclavicular", "l_shoulder",
        "l_elbow",    "l_wrist",   "l_hand",       "l_middle_distal_tip", "r_sternoclavicular", "r_shoulder", "r_elbow",
        "r_wrist",    "r_hand",    "r_middle_distal_tip", "l_hip", "l_knee", "l_ankle", "l_forefoot",
        "r_hip",      "r_knee",    "r_ankle",      "r_forefoot"};
    const auto index = static_cast<std::size_t>(joint);
    return index < names.size() ? names[index] : "unknown";
}

/// A point of the library's real world (millimetres, y up) in the optical
/// frame of ROS's cameras (metres, x right, y down, z forward).
std::array<double, 3> Optical(const Vector3& point) {
    // Divides by 1000 for metres and negates y, while x and z keep their sign: (100, 200, 1500) mm
    // becomes (0.1, -0.2, 1.5) m.
    return {point.X / 1000.0, -point.Y / 1000.0, point.Z / 1000.0};
}

/// The joint's rotation in the optical frame, as a quaternion (x, y, z, w):
/// the flip of y on both sides of the framework's matrix.
std::array<double, 4> OpticalRotation(const Matrix3x3& m) {
    // S M S with S = diag(1, -1, 1).
    const double r[3][3] = {{m.M11, -m.M12, m.M13}, {-m.M21, m.M22, -m.M23}, {m.M31, -m.M32, m.M33}};
    // Converts the rotation matrix to a quaternion, branching on the trace or on the largest
    // diagonal entry to keep the divisor s away from zero. For the identity, trace is 3, s =
    // sqrt(4)·2 = 4 and q = (0, 0, 0, 1).
    const double trace = r[0][0] + r[1][1] + r[2][2];
    std::array<double, 4> q{};
    if (trace > 0) {
        const double s = std::sqrt(trace + 1.0) * 2;
        q = {(r[2][1] - r[1][2]) / s, (r[0][2] - r[2][0]) / s, (r[1][0] - r[0][1]) / s, s / 4};
    } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
        const double s = std::sqrt(1.0 + r[0][0] - r[1][1] - r[2][2]) * 2;
        q = {s / 4, (r[0][1] + r[1][0]) / s, (r[0][2] + r[2][0]) / s, (r[2][1] - r[1][2]) / s};
    } else if (r[1][1] > r[2][2]) {
        const double s = std::sqrt(1.0 + r[1][1] - r[0][0] - r[2][2]) * 2;
        q = {(r[0][1] + r[1][0]) / s, s / 4, (r[1][2] + r[2][1]) / s, (r[0][2] - r[2][0]) / s};
    } else {
        const double s = std::sqrt(1.0 + r[2][2] - r[0][0] - r[1][1]) * 2;
        q = {(r[0][2] + r[2][0]) / s, (r[1][2] + r[2][1]) / s, s / 4, (r[1][0] - r[0][1]) / s};
    }
    // Renormalizes to undo rounding; a zero or non-finite norm (NaN included, since !(norm > 0)
    // holds for it) falls back to the identity rotation.
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (!(norm > 0) || !std::isfinite(norm)) {
        return {0, 0, 0, 1};
    }
    return {q[0] / norm, q[1] / norm, q[2] / norm, q[3] / norm};
}

/// The topics and their channels.
class Topics {
public:
    // Holds the writer by reference, so the McapWriter must outlive Topics.
    explicit Topics(McapWriter& writer) : writer(writer) {}

    // Looks up the topic first, so a topic keeps the channel and schema of the first type written
    // to it. Otherwise it finds or adds the schema under the type's name, then adds a "cdr"
    // channel for the topic and remembers its id.
    std::uint16_t Channel(const RosType& type, const std::string& topic) {
        const auto found = channels.find(topic);
        if (found != channels.end()) {
            return found->second;
        }
        auto schema = schemas.find(type.Name);
        if (schema == schemas.end()) {
            schema = schemas.emplace(type.Name, writer.AddSchema(std::string(type.Name), "ros2msg", type.Definition))
                         .first;
        }
        return channels.emplace(topic, writer.AddChannel(schema->second, topic, "cdr")).first->second;
    }

    // Registers the channel if needed, then passes the same nanoseconds as both of the writer's
    // timestamps.
    void Write(const RosType& type, const std::string& topic, std::uint64_t nanoseconds,
               std::span<const std::uint8_t> message) {
        writer.Write(Channel(type, topic), nanoseconds, nanoseconds, message);
    }

private:
    McapWriter& writer;
    // Keys view the Name of the RosType constants, so they stay valid only as long as those do.
    std::map<std::string_view, std::uint16_t> schemas;
    std::map<std::string, std::uint16_t> channels;
};

// Step is bytes per row: a 640-wide 16UC1 depth image at 2 bytes per pixel gives 1280. BigEndian
// stays false, and Data is only viewed, so the pixels must outlive serialization.
RosImage ImageMessage(const RosHeader& header, std::uint32_t width, std::uint32_t height, const char* encoding,
                      std::uint32_t bytesPerPixel, std::span<const std::uint8_t> data) {
    RosImage image;
    image.Header = header;
    image.Width = width;
    image.Height = height;
    image.Encoding = encoding;
    image.Step = width * bytesPerPixel;
    image.Data = data;
    return image;
}

template <typename Pixel>
std::span<const std::uint8_t> BytesOf(std::span<const Pixel> pixels) {
    // Reinterprets the pixel span as its bytes without copying: 307200 uint16 pixels give 614400
    // bytes.
    return {reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size_bytes()};
}

}  // namespace

std::uint64_t ExportMcap(const std::string& recording, const fs::path& file, const ExportOptions& options,
                         Console& console, const std::function<void(std::uint32_t, std::uint32_t)>& step,
                         bool& toldNoUsers) {
    // Each flag is set if its name appears anywhere in options.Streams; the cloud is also on when
    // options.Cloud is set.
    bool depthStream = false, imageStream = false, labelsStream = false, skeletonStream = false;
    bool cloudStream = options.Cloud;
    for (const std::string& name : options.Streams) {
        depthStream = depthStream || name == "depth";
        imageStream = imageStream || name == "image";
        labelsStream = labelsStream || name == "labels";
        skeletonStream = skeletonStream || name == "skeleton";
        cloudStream = cloudStream || name == "cloud";
    }
    ExportPlayback playback(recording, options);
    auto& context = playback.context;
    Player& player = playback.player;
    const auto& depth = playback.depth;
    const std::uint32_t first = playback.first;
    const std::uint32_t last = playback.last;

    std::optional<UserGenerator> users;
    // Users are looked for only when there is a depth node and labels or skeletons were asked for;
    // otherwise users stays empty and both of those streams write nothing.
    if (depth && (labelsStream || skeletonStream)) {
        users = UsersOfRecording(context, console, ", so no skeletons and no labels", &toldNoUsers);
    }
    std::optional<TrackingPolicy> tracking;
    std::vector<SkeletonJoint> joints;
    if (users) {
        // tracking exists exactly when users does, which the skeleton branch relies on when it
        // calls tracking->State.
        tracking.emplace(*users);
        joints = ActiveJoints(*users);
    }

    // The cameras, as intrinsics.json has them: a pinhole from the depth
    // node's field of view, the principal point at the centre. The image
    // takes the same field of view (the framework registers depth to it).
    FieldOfView fov{};
    if (depth) {
        fov = depth->FieldOfView();
    }
    const auto cameraInfo = [&fov](const RosHeader& header, std::uint32_t width, std::uint32_t height) {
        // Focal lengths follow from the field of view: width 640 with a horizontal angle of 1.0
        // rad gives fx = 640 / (2·tan 0.5) ≈ 585.7. The principal point is (320, 240) for a
        // 640×480 image.
        const double fx = width / (2 * std::tan(fov.Horizontal / 2));
        const double fy = height / (2 * std::tan(fov.Vertical / 2));
        return Serialize(RosCameraInfo::Pinhole(header, width, height, fx, fy, width / 2.0, height / 2.0));
    };

    StreamedFile out(file, ".mcap");
    // A second Ctrl-C, which exits at once, takes the half-written file with it.
    RemoveOnImmediateExit(out.Written().string());
    // The destructor calls RemoveOnImmediateExit with an empty path on every way out of this
    // function, exceptions included.
    struct Forget {
        ~Forget() { RemoveOnImmediateExit({}); }
    } forget;
    McapWriterOptions writerOptions;
    McapWriter writer(out.Out(), writerOptions);
    Topics topics(writer);
    // An options.ImageFormat of exactly "jpeg" chooses CompressedImage; any other value writes raw
    // rgb8.
    const bool jpeg = options.ImageFormat == "jpeg";

    Context::Check(context->Start());
    const auto playedToTheEnd = [&] { return player.IsEndOfFile(); };
    std::uint32_t index = first;
    std::uint64_t exported = 0;
    PointCloud cloud;
    std::vector<float> cloudBytes;
    // Runs until the last frame of the range has been played or UpdateUnlessStopped returns false;
    // index counts played frames from first.
    while (index <= last && UpdateUnlessStopped(*context, playedToTheEnd)) {
        // Counts from first: with first 10 and Every 3, frames 10, 13, 16 and so on are exported,
        // and the others are played but written nowhere.
        const bool chosen = (index - first) % options.Every == 0;
        const auto [d, newDepth, i, newImage] = playback.Current();
        if (chosen && newDepth) {
            // Timestamp times 1000 is used as nanoseconds, both as the MCAP time and as the header
            // stamp.
            const std::uint64_t time = d.Timestamp() * 1000;
            const RosHeader header{RosTime::FromNanoseconds(time), kDepthFrame};
            if (depthStream) {
                topics.Write(kImageType, "/camera/depth/image_raw", time,
                             Serialize(ImageMessage(header, d.Width(), d.Height(), "16UC1", 2, BytesOf(d.Pixels()))));
                topics.Write(kCameraInfoType, "/camera/depth/camera_info", time,
                             cameraInfo(header, d.Width(), d.Height()));
            }
            if (users && labelsStream) {
                const LabelFrame labels = users->AllUsersFrame();
                if (!labels.IsEmpty()) {
                    topics.Write(kImageType, "/camera/labels/image_raw", time,
                                 Serialize(ImageMessage(header, labels.Width(), labels.Height(), "mono16", 2,
                                                        BytesOf(labels.Pixels()))));
                }
            }
            if (users && skeletonStream) {
                std::vector<RosTransform> transforms;
                // Element 0 is a DELETEALL, so when the array is applied in order, earlier markers
                // are cleared before the ADDs that follow.
                std::vector<RosMarker> markers(1);
                markers[0].Header = header;
                markers[0].Action = 3;  // DELETEALL: bodies gone since the last frame go too
                std::array<std::uint16_t, 64> ids{};
                // count is taken as the number of ids filled; ids holds up to 64.
                const std::int32_t count = users->GetUsers(ids);
                for (std::int32_t u = 0; u < count; ++u) {
                    const std::uint16_t user = ids[static_cast<std::size_t>(u)];
                    // Users that are not tracked get neither transforms nor markers.
                    if (tracking->State(user) != TrackingPolicy::UserState::Tracked) {
                        continue;
                    }
                    // For user 3, the elbow's child frame is "body_3/l_elbow".
                    const std::string body = "body_" + std::to_string(user) + "/";
                    std::map<SkeletonJoint, std::array<double, 3>> seen;
                    for (const SkeletonJoint joint : joints) {
                        const auto transform = users->GetSkeletonJoint(user, joint);
                        // Joints with no transform or with zero confidence are left out of /tf,
                        // out of the sphere list and out of any bone that touches them.
                        if (!transform || transform->Position.Confidence <= 0) {
                            continue;
                        }
                        RosTransform tf;
                        tf.Header = header;
                        tf.ChildFrameId = body + BodyFrameName(joint);
                        tf.Translation = Optical(transform->Position.Position);
                        tf.Rotation = OpticalRotation(transform->Orientation.Orientation);
                        // seen is ordered by joint, so the sphere list's points follow joint
                        // order.
                        seen[joint] = tf.Translation;
                        transforms.push_back(std::move(tf));
                    }
                    RosMarker points;
                    points.Header = header;
                    points.Namespace = "joints";
                    // Id is the user id within each namespace, so each body's markers replace its
                    // previous ones; a Lifetime of 1 s lets them vanish when no newer frame sends
                    // them.
                    points.Id = user;
                    points.Type = 7;  // SPHERE_LIST
                    points.Scale = {0.05, 0.05, 0.05};
                    points.Colour = {1.0F, 0.6F, 0.1F, 1.0F};
                    points.Lifetime = RosTime{1, 0};
                    for (const auto& [joint, at] : seen) {
                        points.Points.push_back(at);
                    }
                    // The copy keeps the header, id and lifetime; its points are then replaced by
                    // bone pairs.
                    RosMarker bones = points;
                    bones.Namespace = "bones";
                    bones.Type = 5;  // LINE_LIST
                    bones.Scale = {0.02, 0, 0};
                    bones.Colour = {0.2F, 0.8F, 1.0F, 1.0F};
                    bones.Points.clear();
                    // LINE_LIST takes points in pairs: one pair for each bone whose two ends were
                    // both seen. The x of Scale is the line width.
                    for (const auto& [from, to] : Bones()) {
                        if (seen.contains(from) && seen.contains(to)) {
                            bones.Points.push_back(seen[from]);
                            bones.Points.push_back(seen[to]);
                        }
                    }
                    markers.push_back(std::move(points));
                    markers.push_back(std::move(bones));
                }
                // /tf is written only when there is at least one transform, but the marker array
                // always goes out, so its DELETEALL clears bodies that are gone.
                if (!transforms.empty()) {
                    topics.Write(kTfMessageType, "/tf", time, Serialize(std::span<const RosTransform>(transforms)));
                }
                topics.Write(kMarkerArrayType, "/skeleton/markers", time,
                             Serialize(std::span<const RosMarker>(markers)));
            }
            if (cloudStream) {
                cloud.Compute(d);
                // cloudBytes is reused between frames and cleared here, so each message holds only
                // this frame's points.
                cloudBytes.clear();
                for (const Vector3& point : cloud.Points()) {
                    // Invalid points are dropped, which is why IsDense is set and the cloud is a
                    // single row (Height stays 1).
                    if (PointCloud::IsValid(point)) {
                        const auto at = Optical(point);
                        cloudBytes.insert(cloudBytes.end(), {static_cast<float>(at[0]), static_cast<float>(at[1]),
                                                             static_cast<float>(at[2])});
                    }
                }
                RosPointCloud2 points;
                points.Header = header;
                // Each point is three floats: 1000 valid points give Width 1000, RowStep 12000 and
                // 12000 bytes of data, with the fields x, y, z at offsets 0, 4, 8 as FLOAT32.
                points.Width = static_cast<std::uint32_t>(cloudBytes.size() / 3);
                points.Fields = {{"x", 0, 7, 1}, {"y", 4, 7, 1}, {"z", 8, 7, 1}};
                points.PointStep = 12;
                points.RowStep = points.Width * 12;
                points.Data = BytesOf(std::span<const float>(cloudBytes));
                points.IsDense = true;
                topics.Write(kPointCloud2Type, "/camera/depth/points", time, Serialize(points));
            }
        }
        if (chosen && newImage && imageStream) {
            const std::uint64_t time = i.Timestamp() * 1000;
            const RosHeader header{RosTime::FromNanoseconds(time), kColourFrame};
            // A frame that ImagePicture cannot turn into RGB writes neither an image nor a camera
            // info.
            if (const std::optional<Picture> picture = ImagePicture(i)) {
                if (jpeg) {
                    RosCompressedImage compressed;
                    compressed.Header = header;
                    compressed.Format = "jpeg";
                    const std::vector<std::uint8_t> bytes =
                        RgbJpeg(picture->Width, picture->Height, picture->Rgb, 95);
                    // Data views bytes, which lives until the end of this block, past Serialize.
                    compressed.Data = bytes;
                    topics.Write(kCompressedImageType, "/camera/color/image_raw/compressed", time,
                                 Serialize(compressed));
                } else {
                    topics.Write(kImageType, "/camera/color/image_raw", time,
                                 Serialize(ImageMessage(header, picture->Width, picture->Height, "rgb8", 3,
                                                        picture->Rgb)));
                }
                // The camera info goes out for both JPEG and raw images, sized by the picture.
                topics.Write(kCameraInfoType, "/camera/color/camera_info", time,
                             cameraInfo(header, picture->Width, picture->Height));
            }
        }
        // Counts chosen frames whether or not any message was written for them.
        if (chosen) {
            ++exported;
        }
        ++index;
        // Called after every played frame: with first 10 and last 19, the first call is step(1,
        // 10) and the last is step(10, 10).
        step(index - first, last - first + 1);
    }
    (void)context->Stop();
    // On a stop signal, this returns before finishing either the writer or the output.
    if (StopSignal() != 0) {
        return exported;
    }
    // The writer is finished first, so its closing records reach the stream before out.Finish
    // completes the file.
    writer.Finish();
    out.Finish();
    return exported;
}

}  // namespace Orvo::Tool
