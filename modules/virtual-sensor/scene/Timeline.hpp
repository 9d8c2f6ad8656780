// The looping script of the simulated room: who is where, doing what, and
// whom the tracker sees as a user. A pure function of the settings and the
// time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Body.hpp"
#include "Motion.hpp"
#include "Scenario.hpp"

namespace Orvo::VirtualSensor {

/// How faithfully the sensor and its tracker report the room.
enum class Realism {
    Ideal,   ///< exact depth, labels and joints: for tests that need exact values
    Sensor,  ///< the flaws of a real projector-camera sensor and its tracker
};

std::optional<Realism> RealismFromName(std::string_view name);
std::string_view NameOf(Realism realism);

struct SceneSettings {
    SceneSettings(std::string scenario = "TwoPeople", std::uint64_t seed = 0, Realism realism = Realism::Sensor)
        : scenario(std::move(scenario)), seed(seed), realism(realism) {}

    std::string scenario;  ///< a preset's name or a scenario file's path
    std::uint64_t seed;    ///< varies sizes, colours, places, times and noise a little
    Realism realism;
    /// Told by a recording: a recording is data, so the scenario is read from
    /// `text` (the file as recorded), else only a preset's name is taken;
    /// a path is never opened.
    bool recorded = false;
    std::string text;

    bool operator==(const SceneSettings&) const = default;
};

struct PersonInView {
    std::uint16_t id = 0;    ///< the user id the tracker gives them now; 0 while it has not found them
    std::size_t person = 0;  ///< their place in the scenario
    Body body;
    Appearance appearance;
    std::vector<Material> unseen;
};

class Timeline {
public:
    /// Throws ScenarioError when the scenario cannot be read.
    Timeline(const SceneSettings& settings, const std::filesystem::path& presets);
    /// The room of a scenario already read.
    Timeline(const SceneSettings& settings, Scenario scenario);

    [[nodiscard]] const SceneSettings& Settings() const { return settings; }
    [[nodiscard]] const Scenario& Script() const { return scenario; }
    [[nodiscard]] std::uint64_t LoopDuration() const { return loop; }
    [[nodiscard]] const std::vector<Motion>& Motions() const { return motions; }
    /// The user ids the tracker has at `timestamp` (microseconds since the
    /// start of the first loop), in ascending order.
    [[nodiscard]] std::vector<std::uint16_t> PresentAt(std::uint64_t timestamp) const;
    /// Everyone in the room at `timestamp`, in view or not.
    [[nodiscard]] std::vector<PersonInView> PeopleAt(std::uint64_t timestamp) const;
    /// What stands in the room for good: the stools.
    [[nodiscard]] const std::vector<Solid>& Furniture() const { return furniture; }

    /// Whether the frame of `timestamp` is one of those a drop leaves out.
    [[nodiscard]] bool IsDropped(std::uint64_t timestamp, std::uint32_t fps) const;
    /// The time of a stall after `after` up to `upTo`, if any.
    [[nodiscard]] std::optional<std::uint64_t> StallBetween(std::uint64_t after, std::uint64_t upTo) const;
    /// Whether the device reports an error, and sees nothing, at `timestamp`.
    [[nodiscard]] bool IsFailing(std::uint64_t timestamp) const;

    /// Whether any part of `body` is in the depth camera's view, with a margin.
    [[nodiscard]] static bool InView(const Body& body);

private:
    /// A stretch of time in which the tracker has one person as one user.
    struct Sighting {
        std::size_t person = 0;
        std::uint16_t id = 0;
        double begin = 0.0;
        double end = 0.0;
    };

    [[nodiscard]] double Seconds(std::uint64_t timestamp) const;
    [[nodiscard]] const Sighting* SightingAt(std::size_t person, double seconds) const;
    void FindSightings();

    SceneSettings settings;
    Scenario scenario;
    std::uint64_t loop = 0;
    std::vector<Motion> motions;
    std::vector<Appearance> looks;
    std::vector<Sighting> sightings;
    std::vector<Solid> furniture;
};

}  // namespace Orvo::VirtualSensor
