// The pictures of a frame: false-colour depth with a scale, the camera image,
// and users with their skeletons over the depth.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Orvo/OpenNI/Frames.hpp"
#include "Orvo/OpenNI/Records.hpp"

namespace Orvo::Tool {

struct Colour {
    std::uint8_t R = 0, G = 0, B = 0;
};

struct Picture {
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    std::vector<std::uint8_t> Rgb;

    Picture(std::uint32_t width, std::uint32_t height);
    /// Points outside the picture are left out.
    void Set(int x, int y, Colour colour);
};

/// A joint where the depth camera sees it: column, row and the framework's confidence.
struct DrawnJoint {
    float X = 0, Y = 0;
    float Confidence = 0;
};

/// What labels.png shows of one user besides their pixels; joints by SkeletonJoint number.
struct DrawnUser {
    std::uint16_t Id = 0;
    std::optional<DrawnJoint> CentreOfMass;
    std::array<std::optional<DrawnJoint>, 25> Joints;
};

/// Height of the scale under the depth picture.
constexpr std::uint32_t ScaleHeight = 28;

/// Near warm, far cool, no reading black; the scale below runs from 0 to the
/// farthest reading rounded up to a whole metre, with a tick and its number
/// of metres every metre. The picture is `ScaleHeight` rows taller than the map.
Picture DepthPicture(const OpenNI::DepthFrame& depth);
/// Each user in a colour of their own over grey depth; bones, joints (hollow
/// when their confidence is 0.5 or less) and a cross at the centre of mass.
/// `labels` may be empty (no scene node); labels of another resolution than
/// the depth are left out.
Picture LabelPicture(const OpenNI::DepthFrame& depth, const OpenNI::LabelFrame& labels,
                     const std::vector<DrawnUser>& users);
/// The image as it looks: RGB24, YUV422 and grey images; nothing for a
/// compressed one (MJPEG).
std::optional<Picture> ImagePicture(const OpenNI::ImageFrame& image);

/// The bones of a skeleton, as pairs of the joints they join.
std::span<const std::pair<OpenNI::SkeletonJoint, OpenNI::SkeletonJoint>> Bones();

/// Throws std::runtime_error naming the file when it cannot be written.
void WritePng(const std::filesystem::path& path, const Picture& picture);

}  // namespace Orvo::Tool
