// The people of every preset move as people do: never still for long, turning
// and stopping gradually, coming from outside the view and close to the
// sensor, sitting, raising their hands. Prints the statistics it checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>

#include "Renderer.hpp"
#include "ScenePresets.hpp"

namespace Orvo::VirtualSensor {
namespace {

// One frame period at 30 fps, about 0.0333 s; the motion tests step through time by this much.
constexpr double kFrame = 1.0 / 30.0;
// Ten frames, about 0.333 s. Sample and StillnessOf take the step as an argument, so any other
// spacing also works.
constexpr double kStep = 10 * kFrame;  // every tenth frame
// A joint that moves this much or less between two samples counts as still.
constexpr double kStill = 0.5;         // millimetres: less is no movement

/// The joints of everyone present, every tenth frame of a preset's loop.
struct Samples {
    double step = kStep;
    /// For each person, their joints at each sample while present (and in view), in order.
    std::map<std::size_t, std::vector<std::pair<double, Skeleton>>> people;
};

// Walks the loop from 0 in increments of `step`. Each time is rounded to the nearest microsecond
// before asking the timeline. Entries with id 0 are left out, so a person's track has gaps in time
// wherever they were left out.
Samples Sample(const Timeline& timeline, double step) {
    Samples samples;
    samples.step = step;
    const double loop = static_cast<double>(timeline.LoopDuration()) / 1e6;
    // Adding `step` again and again lets small rounding errors build up in t. The llround below
    // still sends a whole microsecond to PeopleAt.
    for (double t = 0.0; t < loop; t += step) {
        for (const PersonInView& person : timeline.PeopleAt(static_cast<std::uint64_t>(std::llround(t * 1e6)))) {
            if (person.id != 0) {
                samples.people[person.person].emplace_back(t, person.body.skeleton);
            }
        }
    }
    return samples;
}

struct Stillness {
    double longestStill = 0.0;                    ///< seconds no joint of a present person moved more than kStill
    std::array<double, kLastJoint + 1> moving{};  ///< per joint, the share of steps it moved more than kStill
};

Stillness StillnessOf(const Samples& samples) {
    Stillness result;
    std::array<int, kLastJoint + 1> moved{};
    int steps = 0;
    for (const auto& [person, track] : samples.people) {
        double still = 0.0;
        for (std::size_t k = 1; k < track.size(); ++k) {
            // Samples within one person's track are one step apart. With step 1/3 s, a gap of
            // 0.667 s is over 1.5 steps, so the person was away in between. That pair is not
            // compared, and their still run starts again.
            if (track[k].first - track[k - 1].first > samples.step * 1.5) {
                still = 0.0;  // away meanwhile
                continue;
            }
            // `steps` counts the compared pairs of every person together, so each joint's share
            // below is taken over all people.
            ++steps;
            double most = 0.0;
            for (int j = kFirstJoint; j <= kLastJoint; ++j) {
                const double d = Length(track[k].second.position[j] - track[k - 1].second.position[j]);
                moved[j] += d > kStill;
                most = std::max(most, d);
            }
            // A step adds to the still run only if no joint moved more than kStill. For example,
            // four still steps in a row at 1/3 s give 1.33 s. One moving joint resets the run to
            // 0.
            still = most > kStill ? 0.0 : still + samples.step;
            result.longestStill = std::max(result.longestStill, still);
        }
    }
    // With no compared pairs, every share is 0 rather than a division by zero.
    for (int j = kFirstJoint; j <= kLastJoint; ++j) {
        result.moving[j] = steps == 0 ? 0.0 : static_cast<double>(moved[j]) / steps;
    }
    return result;
}

/// The nearest depth reading of the loop, every tenth frame.
std::uint16_t NearestReading(const Timeline& timeline) {
    // Draws a small 160x120 frame every 333,333 µs across the loop and keeps the smallest nonzero
    // depth. Zero pixels read nothing and are skipped. If nothing is read, the result stays
    // Optics::kMaxDepth.
    Renderer renderer;
    Camera camera;
    camera.width = 160;
    camera.height = 120;
    std::uint16_t nearest = Optics::kMaxDepth;
    for (std::uint64_t t = 0; t < timeline.LoopDuration(); t += 333'333) {
        Frame frame;
        renderer.Render(timeline.PeopleAt(t), timeline.Furniture(), camera, Picture{}, {}, frame);
        for (std::uint16_t z : frame.depth) {
            if (z != 0) {
                nearest = std::min(nearest, z);
            }
        }
    }
    return nearest;
}

// For each preset this prints a row of statistics. It then checks three things: somebody moves
// within every 2 s, someone comes nearer than 1200 mm, and each person is out of view when they
// enter and just before they leave.
TEST(MotionTest, EveryPresetMovesEnterFromOutsideAndComesClose) {
    std::printf("%-10s %8s %12s %12s %12s %12s %12s\n", "preset", "nearest", "longest still", "head moving",
                "hands moving", "feet moving", "torso moving");
    for (const std::string& preset : Testing::Presets()) {
        SCOPED_TRACE(preset);
        const Timeline timeline({preset, 0, Realism::Ideal}, Testing::PresetFolder());
        // A preset with no motions has nobody to measure, so it is skipped.
        if (timeline.Motions().empty()) {
            continue;
        }
        const Stillness stillness = StillnessOf(Sample(timeline, kStep));
        const std::uint16_t nearest = NearestReading(timeline);
        // Averages the moving shares of the listed joints as a percentage. For example, hands
        // moving 0.9 and 0.7 of the steps give 80%.
        const auto share = [&](std::initializer_list<Joint> joints) {
            double sum = 0.0;
            for (Joint j : joints) {
                sum += stillness.moving[static_cast<int>(j)];
            }
            return 100.0 * sum / static_cast<double>(joints.size());
        };
        std::printf("%-10s %6u mm %10.2f s %11.0f%% %11.0f%% %11.0f%% %11.0f%%\n", preset.c_str(), nearest,
                    stillness.longestStill, share({Joint::Head}), share({Joint::LeftHand, Joint::RightHand}),
                    share({Joint::LeftFoot, Joint::RightFoot}), share({Joint::Torso}));
        EXPECT_LT(stillness.longestStill, 2.0) << "seconds in which nobody present moved a joint";
        EXPECT_LT(nearest, 1200) << "millimetres: someone comes close to the sensor";
        for (std::size_t person = 0; person < timeline.Motions().size(); ++person) {
            const Motion& motion = timeline.Motions()[person];
            EXPECT_FALSE(Timeline::InView(PoseBody(motion.Height(), motion.PoseAt(motion.Enter()))))
                << "person " << person << " enters from outside the view";
            // The pose is taken a microsecond before Exit rather than at Exit itself.
            EXPECT_FALSE(Timeline::InView(PoseBody(motion.Height(), motion.PoseAt(motion.Exit() - 1e-6))))
                << "person " << person << " leaves the view before they go";
        }
    }
}

// Uses seed 3, where the other motion tests use seed 0. Every frame of every person's time is
// checked, over all presets.
TEST(MotionTest, TurnsStartsAndStopsAreGradualAndTheHeadBobsWhileWalking) {
    double fastestTurn = 0.0;         // radians per frame
    double hardestSpeedChange = 0.0;  // millimetres per second, per frame
    double headBob = 0.0;
    for (const std::string& preset : Testing::Presets()) {
        const Timeline timeline({preset, 3, Realism::Ideal}, Testing::PresetFolder());
        for (const Motion& motion : timeline.Motions()) {
            // Ground speed in mm/s, from the ground point's displacement over one frame. For
            // example, 30 mm in one frame is 900 mm/s.
            const auto speedAt = [&](double t) {
                return Length(motion.PoseAt(t + kFrame).ground - motion.PoseAt(t).ground) / kFrame;
            };
            // The first speed is taken one frame after Enter. The loop then starts a frame later,
            // so each speed has a previous one to compare with.
            double lastSpeed = speedAt(motion.Enter() + kFrame);
            for (double t = motion.Enter() + 2 * kFrame; t < motion.Exit(); t += kFrame) {
                const BodyPose before = motion.PoseAt(t - kFrame);
                const BodyPose now = motion.PoseAt(t);
                // The angle between the facing directions of consecutive frames. The dot product
                // is clamped to [-1, 1] so that rounding just past 1 cannot make acos return NaN.
                fastestTurn = std::max(fastestTurn, std::acos(std::clamp(Dot(before.facing, now.facing), -1.0, 1.0)));
                const double speed = speedAt(t);
                hardestSpeedChange = std::max(hardestSpeedChange, std::abs(speed - lastSpeed));
                lastSpeed = speed;
                // Walking: the head goes up and down with the steps.
                if (speed > 800.0) {
                    // Above 800 mm/s counts as walking. The bob is the change in joint 1's height
                    // from one frame to the next.
                    const double h0 = PoseBody(motion.Height(), before).skeleton.position[1].y;
                    const double h1 = PoseBody(motion.Height(), now).skeleton.position[1].y;
                    headBob = std::max(headBob, std::abs(h1 - h0));
                }
            }
        }
    }
    std::printf(
        "fastest turn %.1f degrees per frame, largest speed change %.0f mm/s per frame, head bob up to "
        "%.1f mm per frame\n",
        fastestTurn * 180.0 / std::numbers::pi, hardestSpeedChange, headBob);
    // 8 degrees per frame is 240 degrees per second at 30 fps.
    EXPECT_LT(fastestTurn, 8.0 * std::numbers::pi / 180.0);
    // 100 mm/s per frame is 3000 mm/s² at 30 fps.
    EXPECT_LT(hardestSpeedChange, 100.0) << "nobody stops dead";
    EXPECT_GT(headBob, 2.0);
}

TEST(MotionTest, SittingLowersTheHipsAndGesturesRaiseTheHands) {
    // Samples a preset every frame and returns the smallest and largest value of `measure` over
    // every sample of every person. If nobody is sampled, it returns the starting pair {1e9,
    // -1e9}.
    const auto extremes = [](const std::string& preset, auto measure) {
        const Timeline timeline({preset, 0, Realism::Ideal}, Testing::PresetFolder());
        std::pair<double, double> range{1e9, -1e9};
        for (const auto& [person, track] : Sample(timeline, kFrame).people) {
            for (const auto& [t, skeleton] : track) {
                const double value = measure(skeleton);
                range = {std::min(range.first, value), std::max(range.second, value)};
            }
        }
        return range;
    };
    const auto hips = extremes("Sitting", [](const Skeleton& s) {
        return (s.position[static_cast<int>(Joint::LeftHip)].y + s.position[static_cast<int>(Joint::RightHip)].y) / 2;
    });
    // How far above the head each hand goes, and both at once.
    const auto above = [](Joint hand) {
        // Hand height minus head height: positive when the hand is above the head.
        return [hand](const Skeleton& s) {
            return s.position[static_cast<int>(hand)].y - s.position[static_cast<int>(Joint::Head)].y;
        };
    };
    const auto left = extremes("Gestures", above(Joint::LeftHand));
    const auto right = extremes("Gestures", above(Joint::RightHand));
    // The smaller of the two hands. Its maximum passes 200 mm only if at some sample both hands
    // are more than 200 mm above the head at once.
    const auto both = extremes(
        "Gestures", [&](const Skeleton& s) { return std::min(above(Joint::LeftHand)(s), above(Joint::RightHand)(s)); });
    std::printf(
        "sitting: hips from %.0f to %.0f mm above the floor; gestures: hands up to %.0f (left), %.0f (right), "
        "%.0f (both) mm above the head\n",
        hips.first, hips.second, left.second, right.second, both.second);
    // The lowest hip height must lie in a seated range, 380 to 560 mm. The highest must reach a
    // standing height above 850 mm.
    EXPECT_GT(hips.first, 380.0);
    EXPECT_LT(hips.first, 560.0) << "seated";
    EXPECT_GT(hips.second, 850.0) << "standing";
    EXPECT_GT(both.second, 200.0);
    EXPECT_GT(left.second, 200.0);
    EXPECT_GT(right.second, 200.0);
}

}  // namespace
}  // namespace Orvo::VirtualSensor
