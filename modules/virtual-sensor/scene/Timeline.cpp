#include "Timeline.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "Names.hpp"
#include "Room.hpp"

namespace Orvo::VirtualSensor {

namespace {

// Colours whose channels differ by at least 60, so that no shading makes them grey.
constexpr std::array<Rgb, 5> kShirts{{{200, 40, 40}, {40, 150, 60}, {230, 160, 30}, {120, 60, 170}, {30, 120, 190}}};
constexpr std::array<Rgb, 4> kTrousers{{{40, 60, 140}, {90, 70, 20}, {30, 100, 80}, {110, 40, 60}}};
constexpr std::array<Rgb, 4> kSkins{{{224, 172, 120}, {190, 130, 90}, {150, 100, 70}, {240, 190, 150}}};
constexpr std::array<Rgb, 3> kShoes{{{90, 50, 20}, {20, 20, 80}, {120, 30, 30}}};

template <class T, std::size_t N>
const T& Pick(Random& random, const std::array<T, N>& items) {
    return items[random.Next() % N];
}

/// Whom the tracker is asked about is sampled this often over the loop.
constexpr double kSightingStep = 0.01;
/// A real tracker takes a moment to find someone new.
constexpr double kFindingTime = 0.3;
/// How far outside the picture a body part may be and still count as in view:
/// more than anyone moves between two samples.
constexpr double kViewMargin = 100.0;

}  // namespace

std::optional<Realism> RealismFromName(std::string_view name) {
    return FromName({Realism::Ideal, Realism::Sensor}, name);
}

std::string_view NameOf(Realism realism) {
    return realism == Realism::Ideal ? "Ideal" : "Sensor";
}

namespace {

Scenario ScenarioOf(const SceneSettings& settings, const std::filesystem::path& presets) {
    if (!settings.recorded) {
        return LoadScenario(settings.scenario, presets);
    }
    if (!settings.text.empty()) {
        Scenario scenario = ParseScenario(settings.text, "the recorded scenario " + settings.scenario);
        if (scenario.name.empty()) {
            scenario.name = settings.scenario;
        }
        return scenario;
    }
    if (IsScenarioPath(settings.scenario)) {
        throw ScenarioError("the recording names the scenario file " + settings.scenario +
                            " without its text, and a path from a recording is not opened");
    }
    return LoadScenario(settings.scenario, presets);  // a preset's name, looked up among ours
}

}  // namespace

Timeline::Timeline(const SceneSettings& settings, const std::filesystem::path& presets)
    : Timeline(settings, ScenarioOf(settings, presets)) {}

Timeline::Timeline(const SceneSettings& settings, Scenario script) : settings(settings), scenario(std::move(script)) {
    loop = static_cast<std::uint64_t>(std::llround(scenario.duration * 1e6));
    Random random(settings.seed);
    for (const PersonScript& person : scenario.people) {
        looks.push_back(person.appearance.value_or(
            Appearance{Pick(random, kSkins), Pick(random, kShirts), Pick(random, kTrousers), Pick(random, kShoes)}));
        motions.emplace_back(person, random);
    }
    for (const Stool& stool : scenario.stools) {
        const Vec3 p = stool.position;
        furniture.push_back({Solid::Kind::Capsule, p + Vec3{0, 35, 0}, p + Vec3{0, 330, 0}, 35.0, Material::Furniture});
        furniture.push_back(
            {Solid::Kind::Capsule, p + Vec3{-140, 380, 0}, p + Vec3{140, 380, 0}, 45.0, Material::Furniture});
    }
    FindSightings();
}

void Timeline::FindSightings() {
    const auto samples = static_cast<std::size_t>(scenario.duration / kSightingStep);
    std::vector<Sighting> found;
    for (std::size_t person = 0; person < motions.size(); ++person) {
        const Motion& motion = motions[person];
        std::optional<double> since;
        for (std::size_t k = 0; k <= samples; ++k) {
            const double t = static_cast<double>(k) * kSightingStep;
            const bool seen = k < samples && motion.IsPresent(t) && InView(PoseBody(motion.Height(), motion.PoseAt(t)));
            if (seen && !since) {
                since = t;
            } else if (!seen && since) {
                found.push_back({person, 0, *since, t});
                since.reset();
            }
        }
    }
    if (settings.realism == Realism::Ideal) {
        // A perfect tracker: everyone is one user, by their place in the file.
        for (Sighting& s : found) {
            s.id = static_cast<std::uint16_t>(s.person + 1);
        }
        sightings = std::move(found);
        return;
    }
    // A real one finds people late, and someone who comes back is someone new.
    std::erase_if(found, [](const Sighting& s) { return s.end - s.begin <= kFindingTime; });
    for (Sighting& s : found) {
        s.begin += kFindingTime;
    }
    std::sort(found.begin(), found.end(), [](const Sighting& a, const Sighting& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.person < b.person;
    });
    for (std::size_t i = 0; i < found.size(); ++i) {
        found[i].id = static_cast<std::uint16_t>(i + 1);
    }
    sightings = std::move(found);
}

bool Timeline::InView(const Body& body) {
    const double hx = Optics::kHorizontalFov / 2.0;
    const double hy = Optics::kVerticalFov / 2.0;
    // Inward normals of the four sides of the view, through the camera.
    const std::array<Vec3, 4> sides{Vec3{std::cos(hx), 0.0, std::sin(hx)}, Vec3{-std::cos(hx), 0.0, std::sin(hx)},
                                    Vec3{0.0, std::cos(hy), std::sin(hy)}, Vec3{0.0, -std::cos(hy), std::sin(hy)}};
    for (const Solid& solid : body.solids) {
        const int steps = solid.kind == Solid::Kind::Sphere ? 0 : 4;
        for (int k = 0; k <= steps; ++k) {
            const double part = steps == 0 ? 0.0 : static_cast<double>(k) / steps;
            const Vec3 p = solid.a + (solid.b - solid.a) * part - Room::DepthCameraPosition();
            const double reach = solid.radius + kViewMargin;
            if (p.z > -reach && std::all_of(sides.begin(), sides.end(), [&](Vec3 n) { return Dot(n, p) > -reach; })) {
                return true;
            }
        }
    }
    return false;
}

double Timeline::Seconds(std::uint64_t timestamp) const {
    return loop == 0 ? 0.0 : static_cast<double>(timestamp % loop) / 1e6;
}

const Timeline::Sighting* Timeline::SightingAt(std::size_t person, double seconds) const {
    const double sample = std::floor(seconds / kSightingStep) * kSightingStep;
    for (const Sighting& s : sightings) {
        if (s.person == person && sample >= s.begin - 1e-9 && sample < s.end - 1e-9) {
            return &s;
        }
    }
    return nullptr;
}

std::vector<std::uint16_t> Timeline::PresentAt(std::uint64_t timestamp) const {
    const double seconds = Seconds(timestamp);
    std::vector<std::uint16_t> ids;
    for (std::size_t person = 0; person < motions.size(); ++person) {
        if (const Sighting* s = SightingAt(person, seconds); s != nullptr && motions[person].IsPresent(seconds)) {
            ids.push_back(s->id);
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<PersonInView> Timeline::PeopleAt(std::uint64_t timestamp) const {
    const double seconds = Seconds(timestamp);
    std::vector<PersonInView> people;
    for (std::size_t person = 0; person < motions.size(); ++person) {
        const Motion& motion = motions[person];
        if (!motion.IsPresent(seconds)) {
            continue;
        }
        const Sighting* s = SightingAt(person, seconds);
        people.push_back({s != nullptr ? s->id : std::uint16_t{0}, person,
                          PoseBody(motion.Height(), motion.PoseAt(seconds)), looks[person],
                          scenario.people[person].unseen});
    }
    return people;
}

bool Timeline::IsDropped(std::uint64_t timestamp, std::uint32_t fps) const {
    // Counted in frames, not seconds: timestamps are whole microseconds,
    // rounded down, so the frame after a drop can fall a little short of the
    // drop's end, and a drop of N frames would leave out N + 1.
    const double frame = std::round(Seconds(timestamp) * fps);
    return std::any_of(scenario.faults.begin(), scenario.faults.end(), [&](const Fault& f) {
        const double first = std::ceil(f.at * fps - 1e-6);  // the first frame at or after `at`
        return f.kind == Fault::Kind::Drop && frame >= first && frame < first + f.frames;
    });
}

std::optional<std::uint64_t> Timeline::StallBetween(std::uint64_t after, std::uint64_t upTo) const {
    if (loop == 0 || upTo <= after) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> first;
    for (const Fault& f : scenario.faults) {
        if (f.kind != Fault::Kind::Stall) {
            continue;
        }
        const auto at = static_cast<std::uint64_t>(std::llround(f.at * 1e6));
        // The first time of this stall, in any loop, after `after`.
        std::uint64_t when = after - after % loop + at;
        if (when <= after) {
            when += loop;
        }
        if (when <= upTo && (!first || when < *first)) {
            first = when;
        }
    }
    return first;
}

bool Timeline::IsFailing(std::uint64_t timestamp) const {
    const double seconds = Seconds(timestamp);
    return std::any_of(scenario.faults.begin(), scenario.faults.end(), [&](const Fault& f) {
        return f.kind == Fault::Kind::Error && seconds >= f.at && seconds < f.at + f.duration;
    });
}

}  // namespace Orvo::VirtualSensor
