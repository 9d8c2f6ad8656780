// The tracker: people in a depth map, who they are from frame to frame,
// and their skeletons. Plain C++: one Update per depth frame, on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "Types.hpp"

namespace Orvo::Tracker {

enum class CalibrationState { None, Requested, Calibrating, Calibrated };

/// How a calibration ended.
enum class CalibrationResult {
    Ok,
    NoUser,  ///< the user was lost meanwhile
    Aborted,
    Head,  ///< the top of the head was never seen in the time allowed
    Legs,  ///< the feet were never seen
};

struct Event {
    enum class Kind { New, Lost, Exit, ReEnter, CalibrationStart, CalibrationProgress, CalibrationEnd };
    Kind kind;
    std::uint16_t id;
    CalibrationResult result = CalibrationResult::Ok;
};

/// One user as the frame shows them.
struct User {
    std::uint16_t id = 0;
    Vec3 centre;                 ///< mean of the real-world positions of their pixels; 0 when none
    std::uint32_t pixels = 0;    ///< how many pixels of the label map are theirs
    CalibrationState calibration = CalibrationState::None;
    bool tracking = false;
    Skeleton skeleton{};         ///< when tracking
};

/// What one frame gives. Users are in the order of their ids.
struct Frame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t timestamp = 0;
    std::vector<std::uint16_t> labels;  ///< the user id of each pixel, 0 for the room
    std::optional<Plane> floor;
    std::vector<User> users;
};

class Tracker {
public:
    /// How long a user may be unseen (behind someone, or just out of the
    /// picture) and keep their id; one who left at a side goes sooner.
    static constexpr std::uint64_t kKeepHidden = 1'500'000;
    static constexpr std::uint64_t kKeepGoneAtSide = 300'000;
    /// Calibration: at least this much time and this many frames seeing the
    /// whole body; it fails when the whole body is not seen in kCalibrationLimit.
    static constexpr std::uint64_t kCalibrationTime = 500'000;
    static constexpr int kCalibrationFrames = 8;
    static constexpr std::uint64_t kCalibrationLimit = 3'000'000;
    /// Tracking stops (the user stays calibrated) when fewer than this many
    /// joints are read from the body's points for kLosingTime.
    static constexpr int kFewestReadJoints = 5;
    static constexpr std::uint64_t kLosingTime = 500'000;
    static constexpr std::size_t kMostUsers = 15;

    /// Reads the next depth frame; `events` gets what happened, in order.
    /// Throws Refused for an image it will not read (nothing is changed).
    Frame Update(const DepthImage& image, std::vector<Event>& events);

    [[nodiscard]] bool Knows(std::uint16_t id) const { return users.contains(id); }
    [[nodiscard]] CalibrationState CalibrationOf(std::uint16_t id) const {
        const auto it = users.find(id);
        return it != users.end() ? it->second.calibration : CalibrationState::None;
    }
    [[nodiscard]] bool IsTracking(std::uint16_t id) const {
        const auto it = users.find(id);
        return it != users.end() && it->second.tracking;
    }
    /// These return false for an unknown user.
    bool RequestCalibration(std::uint16_t id, bool force);
    bool AbortCalibration(std::uint16_t id);
    /// False also when the user is not calibrated.
    bool StartTracking(std::uint16_t id);
    bool StopTracking(std::uint16_t id);
    bool Reset(std::uint16_t id);
    /// Marks a known user calibrated with a stored body height (millimetres).
    bool LoadCalibration(std::uint16_t id, double bodyHeight);
    [[nodiscard]] std::optional<double> BodyHeight(std::uint16_t id) const;
    /// 0 (none) to 1 (frozen): how much of the last position each joint keeps.
    void SetSmoothing(double factor) { smoothing = factor; }

private:
    struct Person {
        Vec3 centre;
        Vec3 velocity;
        std::uint64_t lastSeen = 0;
        bool visible = false;
        bool leftAtSide = false;
        std::uint32_t pixels = 0;
        double top = 0.0;     ///< highest and lowest pixel above the floor, last seen
        double bottom = 0.0;
        bool headInView = false;  ///< the body's pixels stop short of the picture's top
        bool feetInView = false;  ///< and of its bottom
        CalibrationState calibration = CalibrationState::None;
        std::uint64_t calibrationStart = 0;
        bool aborted = false;
        std::vector<double> heights;  ///< whole-body heights seen while calibrating
        bool headSeen = false;
        bool feetSeen = false;
        double bodyHeight = 0.0;
        bool tracking = false;
        std::optional<std::uint64_t> poorlySeenSince;
        std::optional<Skeleton> skeleton;
    };

    void Reshape(const DepthImage& image);
    void Segment(const DepthImage& image, Frame& frame, std::vector<Event>& events);
    void Calibrate(const DepthImage& image, const Frame& frame, std::vector<Event>& events);
    void Skeletons(const DepthImage& image, Frame& frame);

    std::map<std::uint16_t, Person> users;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t lastTimestamp = 0;
    std::optional<Plane> floor;
    std::vector<std::uint16_t> background;  ///< the farthest depth seen at each pixel
    double smoothing = 0.0;
    // Scratch, kept between frames so that a frame allocates nothing new.
    std::vector<std::uint32_t> parent;
    std::vector<std::uint8_t> kind;
};

}  // namespace Orvo::Tracker
