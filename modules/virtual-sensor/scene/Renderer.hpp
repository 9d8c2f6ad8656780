// Draws the room and its people as a depth camera and a colour camera see them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Camera.hpp"
#include "Timeline.hpp"

namespace Orvo::VirtualSensor {

struct Frame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint16_t> depth;   ///< millimetres along the optical axis; 0 where nothing is in range
    std::vector<std::uint16_t> labels;  ///< the id of the person seen at each pixel; 0 for the room
    std::vector<std::uint8_t> rgb;      ///< RGB24, filled only when asked for
};

/// A frame of the given size in which nothing is seen: depth, labels and
/// colour all zero. What a node hands out before its first picture.
std::shared_ptr<const Frame> BlankFrame(std::uint32_t width, std::uint32_t height);

/// What a frame is drawn for: the depth map and labels, the colour picture, or both.
struct Picture {
    bool depth = true;
    bool colour = false;

    bool operator==(const Picture&) const = default;
    [[nodiscard]] Picture With(const Picture& other) const { return {depth || other.depth, colour || other.colour}; }
    [[nodiscard]] bool Covers(const Picture& other) const { return With(other) == *this; }
};

/// How the depth of a frame is read.
struct Exposure {
    Realism realism = Realism::Ideal;
    std::uint64_t key = 0;  ///< the seed and the frame: the same key gives the same noise
};

/// Renders by casting the ray of each pixel; keeps per-camera tables (rays,
/// the empty room) between frames, so a renderer per node is cheapest.
class Renderer {
public:
    /// Draws the people and the furniture (which belongs to the room: label 0).
    void Render(const std::vector<PersonInView>& people, const std::vector<Solid>& furniture, const Camera& camera,
                Picture picture, const Exposure& exposure, Frame& frame);

private:
    struct Job;
    /// Frames are drawn in bands of rows, at most this many at once.
    static constexpr std::uint32_t kMostBands = 4;

    void Prepare(const Camera& camera, bool colour);
    /// Draws the rows [first, last) of the job's frame.
    void DrawRows(const Job& job, std::uint32_t first, std::uint32_t last);
    /// Depth and labels from the nearest surfaces: exact, or as a
    /// projector-camera sensor reads them.
    void Exact(const Job& job, std::size_t begin, std::size_t end) const;
    void Measure(const Job& job, std::uint32_t first, std::uint32_t last) const;
    void Colour(const Job& job, std::size_t begin, std::size_t end) const;

    Camera prepared;
    bool ready = false;
    bool roomColoured = false;
    std::vector<Vec3> rays;  ///< unit directions, real-world frame
    std::vector<double> roomZ;
    std::vector<std::uint16_t> roomDepth;
    std::vector<std::uint8_t> roomRgb;
    std::vector<double> zBuffer;
    std::vector<std::int32_t> hits;
};

/// The depth value of a surface at `z` millimetres: rounded, 0 beyond range.
std::uint16_t QuantizeDepth(double z);

}  // namespace Orvo::VirtualSensor
