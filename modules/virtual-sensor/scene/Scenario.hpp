// What happens in the room, as a scenario file says: who comes, where they
// go and what they do, and which faults the device shows.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Body.hpp"

namespace Orvo::VirtualSensor {

/// A scenario that cannot be read: the message names the file and the line.
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Hand { Left, Right, Both };

/// One step of a person's script. Positions are in the room's frame, in
/// millimetres (the file says metres); times in seconds.
struct Action {
    enum class Kind { Walk, Turn, Stand, Sit, Crouch, Raise, Wave, Point };
    Kind kind = Kind::Stand;
    std::vector<Vec3> path;      ///< Walk: floor points to walk through
    double speed = 1100.0;       ///< Walk: millimetres per second
    double duration = 0.0;       ///< every kind but Walk and Turn
    std::optional<Vec3> face;    ///< a floor point to turn to first (the camera is (0, 0, 0))
    std::optional<double> turn;  ///< Turn: radians, to the person's left
    Hand hand = Hand::Right;     ///< Raise, Wave, Point
    Vec3 target;                 ///< Point: what is pointed at
};

struct PersonScript {
    std::string name;
    double height = 1750.0;
    double enter = 0.0;                    ///< when they appear at `start`
    Vec3 start;                            ///< a floor point; outside the view to walk in from outside
    std::optional<Appearance> appearance;  ///< else picked from the seed
    std::vector<Material> unseen;          ///< dark or shiny: no depth reading
    std::vector<Action> actions;           ///< gone after the last
};

/// Something that stays in the room: a stool to sit on.
struct Stool {
    Vec3 position;
};

struct Fault {
    enum class Kind {
        Drop,   ///< `frames` frames from `at` never come: frame ids skip
        Stall,  ///< at `at` the next frame is late enough for one wait to time out
        Error,  ///< from `at` for `duration` the device reports an error and sees nothing
    };
    Kind kind = Kind::Drop;
    double at = 0.0;
    int frames = 1;
    double duration = 0.0;
};

struct Scenario {
    std::string name;
    double duration = 24.0;  ///< seconds; then the loop starts over
    std::vector<PersonScript> people;
    std::vector<Stool> stools;
    std::vector<Fault> faults;
    std::string text;  ///< what it was read from: a recording carries it as data
};

/// What one scenario may hold: every frame draws and moves all of it, so a
/// file cannot make a frame take seconds.
inline constexpr std::size_t kMostPeople = 6;
inline constexpr std::size_t kMostStools = 16;
inline constexpr std::size_t kMostFaults = 64;
inline constexpr std::size_t kMostActions = 100;     ///< in one person's script
inline constexpr std::size_t kMostWalkPoints = 100;  ///< in one walk
/// A scenario file is at most this big (the presets are a few kilobytes).
inline constexpr std::size_t kLargestScenarioFile = 64 * 1024;

/// Whether `nameOrPath` names a scenario file (anything with a `/` or ending
/// in `.yaml`) rather than a preset.
bool IsScenarioPath(std::string_view nameOrPath);
/// Reads a scenario file's text; `origin` names it in errors.
Scenario ParseScenario(const std::string& text, const std::string& origin);
/// A preset by name (a file `<name>.yaml` in `presets`), or a scenario file
/// by path (anything with a `/` or ending in `.yaml`). Only a regular file of
/// at most kLargestScenarioFile bytes is read: a FIFO or a device is refused
/// without blocking on it.
Scenario LoadScenario(std::string_view nameOrPath, const std::filesystem::path& presets);
/// The names of the presets in `presets`, sorted.
std::vector<std::string> PresetNames(const std::filesystem::path& presets);

}  // namespace Orvo::VirtualSensor
