/*
 * Turns scenario YAML into a Scenario and rejects anything malformed with a ScenarioError that
 * names the origin and, when yaml-cpp knows it, the line. LoadScenario resolves a preset name or a
 * path, ReadScenarioFile fetches the bytes with file-type and size checks, and ParseScenario
 * passes the loaded tree to a Reader. Reader::Read walks the root and calls ReadPerson, ReadAction
 * and ReadFault, which share its helpers for key, type and range checks. Metres and degrees in the
 * file become millimetres and radians, and every failed check throws, so a returned Scenario has
 * passed them all.
 */
#include "Scenario.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <numbers>
#include <set>
#include <sstream>

#include "Motion.hpp"
#include "Room.hpp"

namespace Orvo::VirtualSensor {

namespace {

// Each length stored in a Scenario is the file's value times this, so a file's 1.5 becomes 1500
// millimetres.
constexpr double kMillimetresPerMetre = 1000.0;

/// Reads one file, turning every fault into a ScenarioError that names the
/// file and the line.
class Reader {
public:
    explicit Reader(std::string origin) : origin(std::move(origin)) {}

    // Builds "origin:line: what". yaml-cpp counts lines from zero, so one is added to give the
    // line an editor shows; a null mark, as for an empty file or an oversized text, leaves the
    // line out and gives "origin: what".
    [[noreturn]] void Fail(const YAML::Mark& mark, const std::string& what) const {
        std::ostringstream message;
        message << origin;
        if (!mark.is_null()) {
            message << ':' << mark.line + 1;
        }
        message << ": " << what;
        throw ScenarioError(message.str());
    }
    [[noreturn]] void Fail(const YAML::Node& node, const std::string& what) const { Fail(node.Mark(), what); }

    /// A mapping whose keys are all among `known`, each at most once (yaml-cpp
    /// keeps duplicates, and lookups would see only the first).
    void ExpectMap(const YAML::Node& node, std::string_view what, std::initializer_list<std::string_view> known) const {
        if (!node.IsMap()) {
            Fail(node, std::string(what) + " must be a mapping");
        }
        // Only the first offending key is reported, because Fail throws; an unknown key fails at
        // its first occurrence, before it could ever be seen twice.
        std::set<std::string> seen;
        for (const auto& entry : node) {
            const std::string key = entry.first.Scalar();
            if (!seen.insert(key).second) {
                Fail(entry.first, "duplicate key '" + key + "' in " + std::string(what));
            }
            if (std::find(known.begin(), known.end(), key) == known.end()) {
                std::string list;
                for (std::string_view k : known) {
                    list += (list.empty() ? "" : ", ") + std::string(k);
                }
                Fail(entry.first, "unknown key '" + key + "' in " + std::string(what) + " (known: " + list + ")");
            }
        }
    }

    // Only a scalar that yaml-cpp decodes as a double and that is finite passes, so ".inf" or
    // ".nan" fail as not a number rather than on range. The range is inclusive at both ends, and
    // its message quotes the scalar as written.
    [[nodiscard]] double Number(const YAML::Node& node, std::string_view what, double low, double high) const {
        double value = 0.0;
        if (!node.IsScalar() || !YAML::convert<double>::decode(node, value) || !std::isfinite(value)) {
            Fail(node, std::string(what) + " must be a number");
        }
        if (value < low || value > high) {
            std::ostringstream range;
            range << what << " must be between " << low << " and " << high << ", not " << node.Scalar();
            Fail(node, range.str());
        }
        return value;
    }

    // The match is exact and case-sensitive; the matched text is returned for the caller to map to
    // an enum.
    [[nodiscard]] std::string Word(const YAML::Node& node, std::string_view what,
                                   std::initializer_list<std::string_view> allowed) const {
        if (!node.IsScalar()) {
            Fail(node, std::string(what) + " must be a word");
        }
        const std::string word = node.Scalar();
        if (std::find(allowed.begin(), allowed.end(), word) == allowed.end()) {
            std::string list;
            for (std::string_view a : allowed) {
                list += (list.empty() ? "" : ", ") + std::string(a);
            }
            Fail(node, std::string(what) + " is one of " + list + ", not '" + word + "'");
        }
        return word;
    }

    /// A floor point [x, z] in metres, inside the room.
    [[nodiscard]] Vec3 FloorPoint(const YAML::Node& node, std::string_view what) const {
        if (!node.IsSequence() || node.size() != 2) {
            Fail(node, std::string(what) + " must be a floor point [x, z] in metres");
        }
        // x must lie within kHalfWidth metres either side of the camera, and z between 0.3 and 4.2
        // metres (the 4500 mm wall less 0.3 m), keeping points off the camera plane and the back
        // wall; y is always 0. For example, [1, 2] gives (1000, 0, 2000).
        return {Number(node[0], "x", -kHalfWidth, kHalfWidth) * kMillimetresPerMetre, 0.0,
                Number(node[1], "z", 0.3, Room::kWallDistance / kMillimetresPerMetre - 0.3) * kMillimetresPerMetre};
    }

    /// A point [x, y, z] in metres.
    [[nodiscard]] Vec3 Point(const YAML::Node& node, std::string_view what) const {
        if (!node.IsSequence() || node.size() != 3) {
            Fail(node, std::string(what) + " must be a point [x, y, z] in metres");
        }
        // Unlike a floor point, each coordinate may be anywhere within ten metres, height
        // included, and the whole point is scaled to millimetres after the three reads.
        return Vec3{Number(node[0], "x", -10.0, 10.0), Number(node[1], "y", -10.0, 10.0),
                    Number(node[2], "z", -10.0, 10.0)} *
               kMillimetresPerMetre;
    }

    /// `camera` or a floor point.
    [[nodiscard]] Vec3 Facing(const YAML::Node& node) const {
        // "camera" means the floor point under the depth camera, the room's origin.
        if (node.IsScalar() && node.Scalar() == "camera") {
            return Room::FloorUnderCamera();
        }
        if (node.IsSequence()) {
            return FloorPoint(node, "face");
        }
        // Fail never returns, so no value is needed after it.
        Fail(node, "face is 'camera' or a floor point [x, z]");
    }

    [[nodiscard]] Rgb Colour(const YAML::Node& node) const {
        if (!node.IsSequence() || node.size() != 3) {
            Fail(node, "a colour must be [r, g, b] from 0 to 255");
        }
        const auto channel = [&](std::size_t i) {
            // The range is checked before the cast, so the value always fits a byte; a fraction is
            // truncated, so 200.7 becomes 200.
            return static_cast<std::uint8_t>(Number(node[i], "a colour channel", 0, 255));
        };
        const Rgb colour{channel(0), channel(1), channel(2)};
        // People are never grey, so that the image tells them from the room.
        const int spread = std::max({colour.r, colour.g, colour.b}) - std::min({colour.r, colour.g, colour.b});
        // The spread is the largest channel less the smallest. For example, [200, 150, 120] has a
        // spread of 80 and passes, while [128, 128, 150] has 22 and fails.
        if (spread < 60) {
            Fail(node, "a person's colour needs channels at least 60 apart (the room is grey)");
        }
        return colour;
    }

    /// A list of at most `most` items.
    void ExpectList(const YAML::Node& node, const std::string& what, std::size_t most) const {
        if (!node.IsSequence()) {
            Fail(node, what + " is a list");
        }
        if (node.size() > most) {
            Fail(node, "at most " + std::to_string(most) + " " + what);
        }
    }

    // A hand word of "both" is only accepted when `both` is true: raise and wave allow it, point
    // does not.
    [[nodiscard]] Hand Hands(const YAML::Node& node, bool both) const {
        const std::string word =
            both ? Word(node, "hand", {"left", "right", "both"}) : Word(node, "hand", {"left", "right"});
        return word == "left" ? Hand::Left : word == "right" ? Hand::Right : Hand::Both;
    }

    Action ReadAction(const YAML::Node& node) const;
    PersonScript ReadPerson(const YAML::Node& node) const;
    Fault ReadFault(const YAML::Node& node) const;
    Scenario Read(const YAML::Node& root) const;

    static constexpr double kHalfWidth = 4.0;  // metres either side of the camera

private:
    std::string origin;
};

// An action is a mapping with exactly one key, its kind, whose value is either a shorthand scalar
// or a mapping of options.
Action Reader::ReadAction(const YAML::Node& node) const {
    if (!node.IsMap() || node.size() != 1) {
        Fail(node, "an action is one of walk, turn, stand, sit, crouch, raise, wave, point, with its value");
    }
    const std::string name = node.begin()->first.Scalar();
    const YAML::Node value = node.begin()->second;
    Action action;
    // Any duration must lie between 0.1 and 600 seconds.
    const auto duration = [&](const YAML::Node& of) { return Number(of, "for", 0.1, 600.0); };
    /// `<kind>: seconds`, or `<kind>: {for: seconds, ...}` with the given extra keys.
    const auto hold = [&](std::initializer_list<std::string_view> keys) {
        // Returns false for the shorthand and true for a mapping, so callers read extra keys such
        // as hand or at only from a mapping. "stand: 3" sets a duration of 3 and no facing.
        if (value.IsScalar()) {
            action.duration = duration(value);
            return false;
        }
        ExpectMap(value, name, keys);
        if (!value["for"]) {
            Fail(value, name + " needs 'for' (seconds)");
        }
        action.duration = duration(value["for"]);
        if (value["face"]) {
            action.face = Facing(value["face"]);
        }
        return true;
    };
    if (name == "walk") {
        action.kind = Action::Kind::Walk;
        // A walk is either a bare list of points or {to, speed}. speed is in metres per second, so
        // 1.5 becomes 1500; without it, the Action default stays.
        if (value.IsMap()) {
            ExpectMap(value, "walk", {"to", "speed"});
            if (value["speed"]) {
                action.speed = Number(value["speed"], "speed", 0.2, 3.0) * kMillimetresPerMetre;
            }
        }
        // Never assign one YAML::Node to another: that overwrites the first's contents.
        const YAML::Node points = value.IsMap() ? value["to"] : value;
        // ExpectMap does not require `to`, so its absence shows up here as an invalid node; the
        // message points at the walk's value.
        if (!points || !points.IsSequence() || points.size() == 0) {
            Fail(value, "walk needs a list of floor points [[x, z], ...]");
        }
        ExpectList(points, "points in a walk", kMostWalkPoints);
        for (const auto& point : points) {
            action.path.push_back(FloorPoint(point, "a walk point"));
        }
    } else if (name == "turn") {
        action.kind = Action::Kind::Turn;
        // A number is taken as degrees and turned into radians, so 90 becomes about 1.571; the
        // limit of 720 allows two full turns. "camera" or a sequence goes to Facing, which fails
        // on anything else.
        if (value.IsScalar() && value.Scalar() != "camera") {
            action.turn = Number(value, "turn (degrees)", -720.0, 720.0) * std::numbers::pi / 180.0;
        } else {
            action.face = Facing(value);
        }
    } else if (name == "stand") {
        action.kind = Action::Kind::Stand;
        hold({"for", "face"});
    } else if (name == "sit") {
        action.kind = Action::Kind::Sit;
        hold({"for", "face"});
        // A shorter sit is lengthened, so "sit: 0.5" lasts 2.0 seconds.
        action.duration = std::max(action.duration, 2.0);  // time to sit down and get up
    } else if (name == "crouch") {
        action.kind = Action::Kind::Crouch;
        hold({"for", "face"});
        // A shorter crouch is lengthened the same way, so "crouch: 1" lasts 1.6 seconds.
        action.duration = std::max(action.duration, 1.6);
    } else if (name == "raise" || name == "wave") {
        action.kind = name == "raise" ? Action::Kind::Raise : Action::Kind::Wave;
        // These are the defaults: raise uses both hands and wave the right. A hand key can only
        // change them in the mapping form.
        action.hand = name == "raise" ? Hand::Both : Hand::Right;
        if (hold({"for", "face", "hand"}) && value["hand"]) {
            action.hand = Hands(value["hand"], true);
        }
    } else if (name == "point") {
        action.kind = Action::Kind::Point;
        // The shorthand "point: 3" fails here, because hold returns false without the mapping that
        // `at` needs. Without a hand key, the Action default (the right hand) stays.
        if (!hold({"for", "face", "hand", "at"}) || !value["at"]) {
            Fail(value, "point needs {for: seconds, at: [x, y, z]}");
        }
        action.target = Point(value["at"], "at");
        if (value["hand"]) {
            action.hand = Hands(value["hand"], false);
        }
    } else {
        Fail(node.begin()->first,
             "unknown action '" + name + "' (known: walk, turn, stand, sit, crouch, raise, wave, point)");
    }
    return action;
}

// name and height are optional, with height between 1.4 and 2.1 metres; enter, from and do are
// required.
PersonScript Reader::ReadPerson(const YAML::Node& node) const {
    ExpectMap(node, "a person",
              {"name", "height", "enter", "from", "shirt", "trousers", "skin", "shoes", "unseen", "do"});
    PersonScript person;
    if (node["name"]) {
        person.name = node["name"].Scalar();
    }
    if (node["height"]) {
        person.height = Number(node["height"], "height", 1.4, 2.1) * kMillimetresPerMetre;
    }
    if (!node["enter"] || !node["from"] || !node["do"]) {
        Fail(node, "a person needs 'enter' (seconds), 'from' (a floor point) and 'do' (a list of actions)");
    }
    person.enter = Number(node["enter"], "enter", 0.0, 3600.0);
    person.start = FloorPoint(node["from"], "from");
    // An Appearance is set only when at least one colour is given; colours left unnamed keep the
    // default Appearance's values.
    if (node["shirt"] || node["trousers"] || node["skin"] || node["shoes"]) {
        Appearance look;
        // Each key is paired with a pointer into `look`, so one loop fills every colour the file
        // gives.
        for (auto [key, colour] : {std::pair{"shirt", &look.shirt}, std::pair{"trousers", &look.trousers},
                                   std::pair{"skin", &look.skin}, std::pair{"shoes", &look.shoes}}) {
            if (node[key]) {
                *colour = Colour(node[key]);
            }
        }
        person.appearance = look;
    }
    // Materials are kept in the order given, repeats included.
    if (const YAML::Node unseen = node["unseen"]) {
        if (!unseen.IsSequence()) {
            Fail(unseen, "unseen is a list of materials (skin, shirt, trousers, shoes)");
        }
        for (const auto& material : unseen) {
            const std::string word = Word(material, "an unseen material", {"skin", "shirt", "trousers", "shoes"});
            person.unseen.push_back(word == "skin"       ? Material::Skin
                                    : word == "shirt"    ? Material::Shirt
                                    : word == "trousers" ? Material::Trousers
                                                         : Material::Shoes);
        }
    }
    const YAML::Node actions = node["do"];
    // A missing 'do' is caught above; this rejects one that is present but not a list, or empty,
    // which ExpectList alone would accept.
    if (!actions.IsSequence() || actions.size() == 0) {
        Fail(actions, "'do' is a list of actions");
    }
    ExpectList(actions, "actions for one person", kMostActions);
    for (const auto& action : actions) {
        person.actions.push_back(ReadAction(action));
    }
    return person;
}

// kind and at are always required. frames belongs only to a drop, and for only to an error, which
// must have it; a stall takes neither.
Fault Reader::ReadFault(const YAML::Node& node) const {
    ExpectMap(node, "a fault", {"kind", "at", "frames", "for"});
    if (!node["kind"] || !node["at"]) {
        Fail(node, "a fault needs 'kind' (drop, stall or error) and 'at' (seconds)");
    }
    Fault fault;
    const std::string kind = Word(node["kind"], "kind", {"drop", "stall", "error"});
    fault.kind = kind == "drop" ? Fault::Kind::Drop : kind == "stall" ? Fault::Kind::Stall : Fault::Kind::Error;
    fault.at = Number(node["at"], "at", 0.0, 3600.0);
    if (node["frames"]) {
        if (fault.kind != Fault::Kind::Drop) {
            Fail(node["frames"], "only a drop has 'frames'");
        }
        // The count is truncated, so 2.9 means 2; without frames, a drop keeps the Fault default
        // of 1.
        fault.frames = static_cast<int>(Number(node["frames"], "frames", 1, 300));
    }
    if (fault.kind == Fault::Kind::Error) {
        if (!node["for"]) {
            Fail(node, "an error needs 'for' (seconds)");
        }
        fault.duration = Number(node["for"], "for", 0.01, 600.0);
    } else if (node["for"]) {
        Fail(node["for"], "only an error has 'for'");
    }
    return fault;
}

/// The seed moves times and places a little; a script must end this much
/// before the loop does whatever the seed.
constexpr double kSeedMargin = 0.6;

// A missing or null root, as an empty file gives, has no line to name.
Scenario Reader::Read(const YAML::Node& root) const {
    if (!root || root.IsNull()) {
        Fail(YAML::Mark::null_mark(), "the file is empty");
    }
    ExpectMap(root, "a scenario", {"name", "duration", "people", "stools", "faults"});
    Scenario scenario;
    if (root["name"]) {
        scenario.name = root["name"].Scalar();
    }
    if (!root["duration"]) {
        Fail(root, "a scenario needs 'duration' (seconds of the loop)");
    }
    // The loop lasts between 1 and 3600 seconds.
    scenario.duration = Number(root["duration"], "duration", 1.0, 3600.0);
    if (const YAML::Node people = root["people"]) {
        ExpectList(people, "people", kMostPeople);
        for (const auto& person : people) {
            scenario.people.push_back(ReadPerson(person));
            // Everyone has left when the loop starts over.
            Random nominal(0);
            // The exit time comes from a Motion driven by a Random seeded with 0, and the script
            // must end at least kSeedMargin before the loop does. With a duration of 24, an exit
            // at 23.5 fails because 24.1 is more than 24.
            const double exit = Motion(scenario.people.back(), nominal).Exit();
            if (exit + kSeedMargin > scenario.duration) {
                std::ostringstream message;
                message << "this person's script ends at " << exit << " s, too close to the end of the loop ("
                        << scenario.duration << " s; leave " << kSeedMargin << " s)";
                Fail(person, message.str());
            }
        }
    }
    if (const YAML::Node stools = root["stools"]) {
        ExpectList(stools, "stools", kMostStools);
        for (const auto& stool : stools) {
            // Stools use the same floor bounds as people's points.
            scenario.stools.push_back({FloorPoint(stool, "a stool")});
        }
    }
    if (const YAML::Node faults = root["faults"]) {
        ExpectList(faults, "faults", kMostFaults);
        for (const auto& fault : faults) {
            scenario.faults.push_back(ReadFault(fault));
            // A fault must start strictly before the loop ends, so one at 24 in a 24 second loop
            // fails.
            if (scenario.faults.back().at >= scenario.duration) {
                Fail(fault, "this fault comes after the end of the loop");
            }
        }
    }
    return scenario;
}

/// Closes a descriptor when it goes.
class Descriptor {
public:
    // A negative descriptor means there is nothing to close, so this can hold the result of a
    // failed open before it is checked.
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    [[nodiscard]] int Get() const { return fd; }

private:
    int fd;
};

[[noreturn]] void ThrowAboutFile(const std::filesystem::path& path, const std::string& why) {
    throw ScenarioError(path.string() + ": " + why);
}

/// The text of a scenario file. Only a regular file is opened (opening a
/// device can do something), without blocking in case it became a FIFO since,
/// and is read no further than the largest scenario file allowed.
std::string ReadScenarioFile(const std::filesystem::path& path) {
    struct stat named {};
    // Checking the path first refuses anything that is not a regular file before it is ever
    // opened.
    if (::stat(path.c_str(), &named) != 0) {
        ThrowAboutFile(path, std::string("cannot read the scenario file (") + std::strerror(errno) + ")");
    }
    if (!S_ISREG(named.st_mode)) {
        ThrowAboutFile(path, "the scenario is not a regular file");
    }
    int fd = -1;
    // An open interrupted by a signal is simply tried again.
    do {
        // O_NONBLOCK makes open return rather than wait for a writer if the path has become a FIFO
        // since the stat. O_NOCTTY keeps a terminal from becoming the controlling one, and
        // O_CLOEXEC keeps the descriptor out of any exec'd child.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // The Descriptor is made before the check so every throw below closes the file; with -1 it
    // does nothing.
    const Descriptor file(fd);
    if (fd < 0) {
        ThrowAboutFile(path, std::string("cannot read the scenario file (") + std::strerror(errno) + ")");
    }
    struct stat opened {};
    // The opened file is checked again, as the path may name something else by now than what stat
    // saw.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ThrowAboutFile(path, "the scenario is not a regular file");
    }
    const std::string tooLarge = "the scenario file is larger than " + std::to_string(kLargestScenarioFile) + " bytes";
    // An oversized file is refused from its reported size before any reading.
    if (opened.st_size > static_cast<off_t>(kLargestScenarioFile)) {
        ThrowAboutFile(path, tooLarge);
    }
    // One byte more than allowed tells a file that grew since.
    std::string text(kLargestScenarioFile + 1, '\0');
    std::size_t size = 0;
    // A read may return fewer bytes than asked, so the loop runs until the buffer is full or read
    // reports end of file.
    while (size < text.size()) {
        const ssize_t got = ::read(fd, text.data() + size, text.size() - size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            ThrowAboutFile(path, std::string("cannot read the scenario file (") + std::strerror(errno) + ")");
        }
        if (got == 0) {
            break;
        }
        size += static_cast<std::size_t>(got);
    }
    // With the limit at 65536, the buffer holds 65537 bytes, so filling it means the file now
    // exceeds the limit.
    if (size > kLargestScenarioFile) {
        ThrowAboutFile(path, tooLarge);
    }
    // Trims to the bytes actually read, so a file that shrank is read as it now is.
    text.resize(size);
    return text;
}

}  // namespace

// The size check also covers text that did not come from a file. yaml-cpp's own exceptions become
// ScenarioErrors with their marks, while ScenarioErrors from Read pass through unchanged. text is
// stored only once everything has been read.
Scenario ParseScenario(const std::string& text, const std::string& origin) {
    const Reader reader(origin);
    if (text.size() > kLargestScenarioFile) {
        reader.Fail(YAML::Mark::null_mark(),
                    "the scenario is larger than " + std::to_string(kLargestScenarioFile) + " bytes");
    }
    try {
        Scenario scenario = reader.Read(YAML::Load(text));
        scenario.text = text;
        return scenario;
    } catch (const YAML::Exception& e) {
        // Fail throws, so the function never reaches its end without returning.
        reader.Fail(e.mark, e.msg);
    }
}

bool IsScenarioPath(std::string_view nameOrPath) {
    // "office" is a preset name, while "./office" and "office.yaml" are paths.
    return nameOrPath.find('/') != std::string_view::npos || nameOrPath.ends_with(".yaml");
}

Scenario LoadScenario(std::string_view nameOrPath, const std::filesystem::path& presets) {
    const std::string text(nameOrPath);
    const bool isPath = IsScenarioPath(text);
    if (!isPath) {
        // A preset name must be non-empty ASCII letters and digits and must be in the directory's
        // list, so it cannot add "/" or ".." when joined with presets below.
        const bool known = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        });
        const auto names = PresetNames(presets);
        if (!known || std::find(names.begin(), names.end(), text) == names.end()) {
            std::string list;
            for (const std::string& name : names) {
                list += (list.empty() ? "" : ", ") + name;
            }
            throw ScenarioError("no preset '" + text + "' (presets: " + list + "; or give a path to a .yaml file)");
        }
    }
    // A preset named "office" is read from presets/office.yaml.
    const std::filesystem::path path = isPath ? std::filesystem::path(text) : presets / (text + ".yaml");
    Scenario scenario = ParseScenario(ReadScenarioFile(path), path.string());
    // A file without a name is called after its stem for a path ("rooms/busy.yaml" becomes "busy")
    // or after the preset name.
    if (scenario.name.empty()) {
        scenario.name = isPath ? path.stem().string() : text;
    }
    return scenario;
}

std::vector<std::string> PresetNames(const std::filesystem::path& presets) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code form leaves the list empty, rather than throwing, when presets cannot be
    // opened.
    for (const auto& entry : std::filesystem::directory_iterator(presets, error)) {
        if (entry.path().extension() == ".yaml") {
            names.push_back(entry.path().stem().string());
        }
    }
    // Sorting gives a stable order, whatever order the directory lists its entries in.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace Orvo::VirtualSensor
