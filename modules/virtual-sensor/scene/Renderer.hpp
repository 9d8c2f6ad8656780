// Draws the room and its people as a depth camera and a colour camera see them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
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
    /// For each row with depth, the columns [first, last) outside which every
    /// label is 0: what reads people need not look at the rest.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> labelled;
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

/// Frames handed out by a pool come back to it, buffers and all, when their
/// last owner lets go: drawing into one costs no allocation and no clearing.
/// Frames may outlive the pool (they are then freed).
class FramePool : public std::enable_shared_from_this<FramePool> {
public:
    /// A frame to draw into: one come back with buffers of the sizes that
    /// `pixels` and `picture` need when there is one, else a new one (a
    /// buffer grown again would be cleared again).
    [[nodiscard]] std::shared_ptr<Frame> Take(std::size_t pixels, Picture picture);

private:
    static constexpr std::size_t kKept = 8;
    void Give(std::unique_ptr<Frame> frame);

    std::mutex mutex;
    std::vector<std::unique_ptr<Frame>> free;
};

/// How the depth of a frame is read.
struct Exposure {
    Realism realism = Realism::Ideal;
    std::uint64_t key = 0;  ///< the seed and the frame: the same key gives the same noise
};

/// Threads kept for drawing the bands of a frame: starting threads for every
/// frame would cost more than drawing some of the bands.
class Bands {
public:
    Bands() = default;
    Bands(const Bands&) = delete;
    Bands& operator=(const Bands&) = delete;
    ~Bands() = default;

    /// Runs draw(0) ... draw(count - 1) at once, draw(0) on the calling
    /// thread (and the bands no thread could be started for), and returns
    /// when all have returned, throwing what one of them threw. One call at
    /// a time.
    void Run(std::uint32_t count, const std::function<void(std::uint32_t)>& draw);

private:
    void Serve(const std::stop_token& stop, std::uint32_t band);

    std::mutex mutex;
    std::condition_variable_any wake;
    std::condition_variable done;
    const std::function<void(std::uint32_t)>* job = nullptr;
    std::uint64_t generation = 0;
    std::uint32_t bands = 0;
    std::uint32_t pending = 0;
    std::exception_ptr failure;         ///< the first exception of a band drawn by a kept thread
    std::vector<std::jthread> threads;  ///< last: stopped and joined before the rest goes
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
    void DrawRows(const Job& job, std::uint32_t first, std::uint32_t last) const;
    /// A row's depth and labels from its nearest surfaces (`nearest`, and
    /// `hit`: which placed solid, -1 for the room): exact, or as a
    /// projector-camera sensor reads them.
    void Exact(const Job& job, std::uint32_t v, const double* nearest, const std::int32_t* hit) const;
    void Measure(const Job& job, std::uint32_t v, double shift, const double* nearest, const std::int32_t* hit) const;
    void Colour(const Job& job, std::uint32_t v, const double* nearest, const std::int32_t* hit) const;
    /// How far, in columns per native pixel of disparity, the projector sees
    /// a point beside where the camera sees it.
    static double ShadowShift(const Camera& camera);

    Camera prepared;
    bool ready = false;
    bool roomColoured = false;
    // The ray of pixel (u, v) is (columnX[u], rowY[v], 1) in the real-world frame.
    std::vector<double> columnX;
    std::vector<double> rowY;
    // The room behind everything, by row: depth along the optical axis, as
    // read exactly and its disparity in native pixels.
    std::vector<double> roomZ;
    std::vector<std::uint16_t> roomDepth;
    std::vector<double> roomDisparity;
    std::vector<std::uint8_t> roomRgb;
    Bands workers;
};

/// The depth value of a surface at `z` millimetres: rounded, 0 beyond range.
std::uint16_t QuantizeDepth(double z);

}  // namespace Orvo::VirtualSensor
