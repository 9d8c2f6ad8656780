// Scenario files: the presets shipped with the module, what a file says, and
// how a bad one is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>

#include "Motion.hpp"
#include "Room.hpp"
#include "ScenePresets.hpp"
#include "ScratchPaths.hpp"

namespace Orvo::VirtualSensor {
namespace {

// Presets() is compared with a vector, and vector equality is element by element, so it must list
// these eight names in exactly this order; each one must then load by its bare name from the
// preset folder and come back carrying that name.
TEST(ScenarioTest, ThePresetsAreShippedAndRead) {
    const std::vector<std::string> expected{"Crossing", "Crowd",     "Empty",   "Faults",
                                            "Gestures", "OnePerson", "Sitting", "TwoPeople"};
    EXPECT_EQ(Testing::Presets(), expected);
    for (const std::string& name : expected) {
        const Scenario scenario = LoadScenario(name, Testing::PresetFolder());
        EXPECT_EQ(scenario.name, name);
        EXPECT_LE(scenario.people.size(), kMostPeople);
    }
    // Two presets are pinned by size: Crowd holds 5 people and Empty holds none.
    EXPECT_EQ(LoadScenario("Crowd", Testing::PresetFolder()).people.size(), 5u);
    EXPECT_EQ(LoadScenario("Empty", Testing::PresetFolder()).people.size(), 0u);
}

// A scenario written in metres, seconds and degrees comes out in millimetres and radians, and
// every kind of section and action is parsed once.
TEST(ScenarioTest, AFileSaysWhoDoesWhatInMetresAndSeconds) {
    const Scenario scenario = ParseScenario(R"(# a comment
name: Demo
duration: 20
stools: [[0.5, 2.5]]
people:
  - name: Zoe
    height: 1.6
    enter: 2
    from: [-2.5, 2.0]
    shirt: [200, 30, 30]
    unseen: [shoes]
    do:
      - walk: {to: [[0, 2.0], [0.5, 2.5]], speed: 1.4}
      - sit: {for: 4, face: camera}
      - turn: -90
      - point: {hand: left, at: [1, 1.5, 3], for: 2}
      - walk: [[2.5, 2.5]]
faults:
  - {kind: drop, at: 1.5, frames: 2}
  - {kind: error, at: 3, for: 0.5}
)",
                                            "demo.yaml");
    EXPECT_EQ(scenario.name, "Demo");
    EXPECT_EQ(scenario.duration, 20.0);
    ASSERT_EQ(scenario.stools.size(), 1u);
    // A floor point [x, z] becomes Vec3{x·1000, 0, z·1000}, so the stool at [0.5, 2.5] is at {500,
    // 0, 2500}.
    EXPECT_EQ(scenario.stools[0].position, (Vec3{500.0, 0.0, 2500.0}));
    ASSERT_EQ(scenario.people.size(), 1u);
    const PersonScript& zoe = scenario.people[0];
    EXPECT_EQ(zoe.height, 1600.0);
    // from: [-2.5, 2.0] is a floor point too, which gives {-2500, 0, 2000} with y fixed at 0.
    EXPECT_EQ(zoe.start, (Vec3{-2500.0, 0.0, 2000.0}));
    ASSERT_TRUE(zoe.appearance.has_value());
    EXPECT_EQ(zoe.appearance->shirt.r, 200);
    EXPECT_EQ(zoe.unseen, std::vector<Material>{Material::Shoes});
    ASSERT_EQ(zoe.actions.size(), 5u);
    EXPECT_EQ(zoe.actions[0].path.size(), 2u);
    // A speed is scaled by 1000 like a distance, so 1.4 becomes 1400.
    EXPECT_EQ(zoe.actions[0].speed, 1400.0);
    EXPECT_EQ(zoe.actions[1].kind, Action::Kind::Sit);
    // face: camera resolves to the floor point under the camera rather than staying a keyword.
    EXPECT_EQ(zoe.actions[1].face, Room::FloorUnderCamera());
    // A turn of -90 degrees becomes -π/2 radians; the check uses a tolerance because the
    // conversion need not be exact.
    EXPECT_NEAR(*zoe.actions[2].turn, -std::numbers::pi / 2, 1e-12);
    EXPECT_EQ(zoe.actions[3].hand, Hand::Left);
    // A point target is a 3D point [x, y, z], so [1, 1.5, 3] gives {1000, 1500, 3000}.
    EXPECT_EQ(zoe.actions[3].target, (Vec3{1000.0, 1500.0, 3000.0}));
    ASSERT_EQ(scenario.faults.size(), 2u);
    // A drop fault is counted in frames, and an error fault lasts a number of seconds given by
    // 'for'.
    EXPECT_EQ(scenario.faults[0].frames, 2);
    EXPECT_EQ(scenario.faults[1].duration, 0.5);
}

/// `count` copies of `item`, one a line, each after `indent`.
std::string Repeated(std::size_t count, const std::string& indent, const std::string& item) {
    std::string lines;
    for (std::size_t i = 0; i < count; ++i) {
        // Each copy takes a line of its own, so the item on a given line is easy to count, for
        // example in the cap cases that ask for one item more than a limit.
        lines += indent + item + "\n";
    }
    return lines;
}

TEST(ScenarioTest, ABadFileIsRefusedNamingTheLine) {
    struct Case {
        std::string text;
        const char* error;
    };
    const std::string person = "duration: 100\npeople:\n  - enter: 1\n    from: [-2.5, 2]\n    do:\n";
    const Case cases[] = {
        {"duration: 10\npeople: [", "bad.yaml:2: end of sequence flow not found"},
        {"people: []\n", "bad.yaml:1: a scenario needs 'duration' (seconds of the loop)"},
        {"duration: 10\nlength: 3\n", "bad.yaml:2: unknown key 'length' in a scenario"},
        {"duration: ten\n", "bad.yaml:1: duration must be a number"},
        {"duration: 10\nstools:\n  - [9, 2]\n", "bad.yaml:3: x must be between -4 and 4, not 9"},
        {"duration: 10\nstools:\n  - [0, 2, 1]\n", "bad.yaml:3: a stool must be a floor point [x, z] in metres"},
        {"duration: 10\npeople:\n  - from: [0, 2]\n    do: []\n", "bad.yaml:3: a person needs 'enter'"},
        {"duration: 10\npeople:\n  - enter: 1\n    from: [-2.5, 2]\n    height: 3\n    do:\n      - stand: 1\n",
         "bad.yaml:5: height must be between 1.4 and 2.1, not 3"},
        {"duration: 10\npeople:\n  - enter: 1\n    from: [-2.5, 2]\n    shirt: [100, 100, 110]\n    do:\n"
         "      - stand: 1\n",
         "bad.yaml:5: a person's colour needs channels at least 60 apart"},
        {"duration: 10\npeople:\n  - enter: 1\n    from: [-2.5, 2]\n    do:\n      - jump: 2\n",
         "bad.yaml:6: unknown action 'jump'"},
        {"duration: 10\npeople:\n  - enter: 1\n    from: [-2.5, 2]\n    do:\n      - wave: {hand: middle, for: 1}\n",
         "bad.yaml:6: hand is one of left, right, both, not 'middle'"},
        {"duration: 10\npeople:\n  - enter: 1\n    from: [-2.5, 2]\n    do:\n      - stand: {face: camera}\n",
         "bad.yaml:6: stand needs 'for' (seconds)"},
        {"duration: 10\npeople:\n  - enter: 1\n    from: [-2.5, 2]\n    do:\n      - walk: [[2.5, 2]]\n"
         "      - stand: 8\n",
         "bad.yaml:3: this person's script ends at"},
        {"duration: 10\npeople:\n  - enter: 1\n    from: [-2.5, 2]\n    unseen: [hair]\n    do:\n      - stand: 1\n",
         "bad.yaml:5: an unseen material is one of skin, shirt, trousers, shoes, not 'hair'"},
        {"duration: 10\nfaults:\n  - {kind: drop, at: 1, for: 2}\n", "bad.yaml:3: only an error has 'for'"},
        {"duration: 10\nfaults:\n  - {kind: error, at: 12, for: 1}\n",
         "bad.yaml:3: this fault comes after the end of the loop"},
        {"duration: 10\npeople:\n"
         "  - {enter: 1, from: [-2.5, 2], do: [stand: 1]}\n  - {enter: 1, from: [-2.5, 2], do: [stand: 1]}\n"
         "  - {enter: 1, from: [-2.5, 2], do: [stand: 1]}\n  - {enter: 1, from: [-2.5, 2], do: [stand: 1]}\n"
         "  - {enter: 1, from: [-2.5, 2], do: [stand: 1]}\n  - {enter: 1, from: [-2.5, 2], do: [stand: 1]}\n"
         "  - {enter: 1, from: [-2.5, 2], do: [stand: 1]}\n",
         "bad.yaml:3: at most 6 people"},
        // What one frame draws and moves is bounded.
        {"duration: 10\nstools:\n" + Repeated(kMostStools + 1, "  - ", "[0.3, 2.7]"), "bad.yaml:3: at most 16 stools"},
        {"duration: 10\nfaults:\n" + Repeated(kMostFaults + 1, "  - ", "{kind: drop, at: 1}"),
         "bad.yaml:3: at most 64 faults"},
        {person + Repeated(kMostActions + 1, "      - ", "stand: 0.1"),
         "bad.yaml:6: at most 100 actions for one person"},
        {person + "      - walk:\n" + Repeated(kMostWalkPoints + 1, "        - ", "[0, 2]"),
         "bad.yaml:7: at most 100 points in a walk"},
        // yaml-cpp keeps a repeated key, and a lookup sees only the first.
        {"duration: 10\nduration: 20\n", "bad.yaml:2: duplicate key 'duration' in a scenario"},
        {person + "      - stand: 1\n    enter: 2\n", "bad.yaml:7: duplicate key 'enter' in a person"},
        {person + "      - stand: {for: 1, for: 5}\n", "bad.yaml:6: duplicate key 'for' in stand"},
        {person + "      - walk: {to: [[0, 2]], speed: 1, speed: 3}\n", "bad.yaml:6: duplicate key 'speed' in walk"},
        {"duration: 10\nfaults:\n  - {kind: drop, at: 1, at: 2}\n", "bad.yaml:3: duplicate key 'at' in a fault"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Any return from ParseScenario is a failure; only a ScenarioError counts as the expected
        // refusal.
        try {
            (void)ParseScenario(c.text, "bad.yaml");
            ADD_FAILURE() << "accepted";
        } catch (const ScenarioError& e) {
            // rfind(prefix, 0) == 0 checks that the message starts with "bad.yaml:N: …", so a
            // message may add detail after it, such as the times after "this person's script ends
            // at".
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
    }
}

TEST(ScenarioTest, AScriptMustEndTheSeedsMarginBeforeTheLoopDoes) {
    // The same script in loops of a little more and a little less than its
    // end plus the margin: the seed may move its end by up to the margin.
    const std::string script =
        "people:\n  - enter: 1\n    from: [-2.5, 2]\n    do:\n"
        "      - walk: [[0, 2]]\n      - stand: 1\n      - walk: [[2.5, 2]]\n";
    // A 100 s loop leaves plenty of room, so this parse succeeds and yields the person whose exit
    // time is measured.
    const Scenario roomy = ParseScenario("duration: 100\n" + script, "margin.yaml");
    Random nominal(0);
    // Seed 0 gives the nominal exit the margin is measured from; for example, an exit of 5.0 s
    // makes a 5.61 s loop accepted and a 5.59 s loop refused, because the margin is 0.6 s.
    const double exit = Motion(roomy.people.at(0), nominal).Exit();
    const auto loop = [&](double duration) { return "duration: " + std::to_string(duration) + "\n" + script; };
    EXPECT_NO_THROW((void)ParseScenario(loop(exit + 0.61), "margin.yaml"));
    try {
        (void)ParseScenario(loop(exit + 0.59), "margin.yaml");
        ADD_FAILURE() << "a script ending 0.59 s before the loop was accepted";
    } catch (const ScenarioError& e) {
        // The refusal must both say why and say how much to leave.
        EXPECT_NE(std::string(e.what()).find("too close to the end of the loop"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("leave 0.6 s"), std::string::npos) << e.what();
    }
}

TEST(ScenarioTest, OnlyARegularFileOfBoundedSizeIsRead) {
    // A FIFO would block the reader for ever and /dev/zero fill memory:
    // neither is opened for reading.
    const OpenNI::Testing::ScratchPaths paths("duration: 10\n");
    // Pads "duration: 10\n" with '#' up to exactly `size` bytes, so the file stays valid YAML at
    // any size and only its length decides the outcome.
    const auto write = [&](const char* name, std::size_t size) {
        std::string text = "duration: 10\n";
        text.resize(size, '#');  // a comment to the end
        const auto path = paths.Folder() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    };
    const auto largest = write("largest.yaml", kLargestScenarioFile);
    // An exactly-at-limit file loads; "/nowhere" as the preset folder shows that a path is read as
    // given and not looked up among the presets.
    EXPECT_EQ(LoadScenario(largest.string(), "/nowhere").duration, 10.0);
    // A link to a regular file is accepted, while a link to a FIFO is refused below, so the check
    // looks through the link at its target.
    EXPECT_EQ(LoadScenario(paths.LinkToRegular().string(), "/nowhere").duration, 10.0);

    struct Case {
        std::filesystem::path path;
        const char* error;
    };
    const Case cases[] = {
        {paths.Fifo(), "the scenario is not a regular file"},
        {paths.LinkToFifo(), "the scenario is not a regular file"},
        {"/dev/zero", "the scenario is not a regular file"},
        {paths.Directory(), "the scenario is not a regular file"},
        {paths.Missing(), "cannot read the scenario file"},
        {write("larger.yaml", kLargestScenarioFile + 1), "the scenario file is larger than 65536 bytes"},
    };
    // Special files, a directory, a missing path and a file one byte over the limit are each
    // refused with their own message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            (void)LoadScenario(c.path.string(), "/nowhere");
            ADD_FAILURE() << "accepted";
        } catch (const ScenarioError& e) {
            // Each message starts with the path as given, followed by ": " and the reason.
            EXPECT_EQ(std::string(e.what()).rfind(c.path.string() + ": " + c.error, 0), 0u) << e.what();
        }
    }
}

TEST(ScenarioTest, APresetIsANameAndAFileIsAPath) {
    EXPECT_THROW((void)LoadScenario("Nobody", Testing::PresetFolder()), ScenarioError);
    // Neither an unknown name, a name that climbs out of the preset folder, nor a missing absolute
    // path loads.
    EXPECT_THROW((void)LoadScenario("../scenarios/TwoPeople", Testing::PresetFolder()), ScenarioError);
    EXPECT_THROW((void)LoadScenario("/no/such/room.yaml", Testing::PresetFolder()), ScenarioError);
    const auto path = Testing::PresetFolder() / "Sitting.yaml";
    // The same preset loads as a plain path even with a folder that does not exist.
    EXPECT_EQ(LoadScenario(path.string(), "/nowhere").stools.size(), 1u);
    // This repeats a call already checked to throw, this time only to inspect its message, which
    // must list the preset names such as TwoPeople.
    try {
        (void)LoadScenario("Nobody", Testing::PresetFolder());
    } catch (const ScenarioError& e) {
        EXPECT_NE(std::string(e.what()).find("TwoPeople"), std::string::npos) << "names the presets: " << e.what();
    }
}

}  // namespace
}  // namespace Orvo::VirtualSensor
