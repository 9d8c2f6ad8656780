// The Sensor realism's depth against its model: how much reads nothing, the
// step between readings at 1, 2 and 4 m, the shadow bands beside near edges,
// the minimum range and unread materials. Prints what it measures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <set>
#include <utility>

#include "Renderer.hpp"
#include "ScenePresets.hpp"
#include "SensorModel.hpp"

namespace Orvo::VirtualSensor {
namespace {

/// A full-resolution camera and a frame of it, exact and as the sensor reads it.
struct Pair {
    Frame ideal;
    Frame sensor;
};

Pair Draw(const std::vector<PersonInView>& people, const std::vector<Solid>& things, const Camera& camera,
          std::uint64_t key = 1) {
    Renderer renderer;
    Pair pair;
    renderer.Render(people, things, camera, Picture{}, {Realism::Ideal, key}, pair.ideal);
    renderer.Render(people, things, camera, Picture{}, {Realism::Sensor, key}, pair.sensor);
    return pair;
}

/// A post standing on the floor, `z` millimetres in front of the camera.
Solid Post(double x, double z, double radius = 150.0) {
    return {Solid::Kind::Capsule, {x, 200.0, z}, {x, 1600.0, z}, radius, Material::Furniture};
}

TEST(RealismTest, IdealReadsTheNearestMillimetre) {
    for (const auto& [z, reading] : std::initializer_list<std::pair<double, std::uint16_t>>{
             {1234.5, 1235}, {1234.4999, 1234}, {1234.75, 1235}, {1234.25, 1234}, {999.5, 1000}, {9999.5, 10000}}) {
        EXPECT_EQ(QuantizeDepth(z), reading) << z;
    }
    // The empty room's floor: every row's rays meet it at one depth, most
    // of them with a fraction of a millimetre.
    Camera camera;
    const Pair frame = Draw({}, {}, camera);
    int above = 0;
    int below = 0;
    for (std::uint32_t v = camera.height / 2 + 1; v < camera.height; ++v) {
        const double z = -camera.position.y / camera.FromProjective(0.0, v, 1.0).y;
        const double fraction = z - std::floor(z);
        if (z >= Room::kWallDistance || std::abs(fraction - 0.5) < 1e-6) {
            continue;  // the wall, or too near a half to call
        }
        (fraction > 0.5 ? above : below) += 1;
        const auto expected = static_cast<std::uint16_t>(std::lround(z));
        for (std::uint32_t u = 0; u < camera.width; u += 64) {
            ASSERT_EQ(frame.ideal.depth[std::size_t{v} * camera.width + u], expected) << "row " << v << ", " << z;
        }
    }
    EXPECT_GT(above, 20);
    EXPECT_GT(below, 20);
}

TEST(RealismTest, AFewPercentOfAFrameReadNothing) {
    const Timeline timeline({"TwoPeople", 0, Realism::Sensor}, Testing::PresetFolder());
    Camera camera;
    for (std::uint64_t t : {3'000'000ull, 8'000'000ull, 11'500'000ull}) {
        const Pair frame = Draw(timeline.PeopleAt(t), timeline.Furniture(), camera, t);
        const auto zeros = static_cast<double>(std::count(frame.sensor.depth.begin(), frame.sensor.depth.end(), 0));
        const double share = zeros / static_cast<double>(frame.sensor.depth.size());
        std::printf("at %4.1f s: %.2f%% of the pixels read nothing\n", static_cast<double>(t) / 1e6, 100.0 * share);
        EXPECT_GT(share, 0.002);
        EXPECT_LT(share, 0.08);
        EXPECT_EQ(std::count(frame.ideal.depth.begin(), frame.ideal.depth.end(), 0), 0);
    }
}

TEST(RealismTest, TheStepBetweenReadingsGrowsWithTheSquareOfTheDistance) {
    Camera camera;
    std::printf("%10s %14s %14s\n", "distance", "measured step", "model step");
    for (double distance : {1000.0, 2000.0, 4000.0}) {
        // A wide post whose front is at `distance`: its readings near the
        // distance, over many frames of noise, fall on the sensor's steps.
        const double radius = 300.0;
        std::set<std::uint16_t> readings;
        for (std::uint64_t key = 1; key <= 4; ++key) {
            const Pair frame = Draw({}, {Post(0.0, distance + radius, radius)}, camera, key);
            for (std::size_t i = 0; i < frame.ideal.depth.size(); ++i) {
                if (std::abs(frame.ideal.depth[i] - distance) < 0.05 * distance && frame.sensor.depth[i] != 0) {
                    readings.insert(frame.sensor.depth[i]);
                }
            }
        }
        ASSERT_GT(readings.size(), 5u);
        std::vector<double> steps;
        for (auto it = std::next(readings.begin()); it != readings.end(); ++it) {
            steps.push_back(*it - *std::prev(it));
        }
        std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2), steps.end());
        const double measured = steps[steps.size() / 2];
        const double model = SensorModel::Step(distance);
        std::printf("%8.0f mm %11.1f mm %11.1f mm\n", distance, measured, model);
        EXPECT_NEAR(measured, model, std::max(1.0, 0.1 * model));
    }
}

TEST(RealismTest, NoiseComesFromTheKeyAndStaysWithinTheSteps) {
    Camera camera;
    camera.width = 320;
    camera.height = 240;
    const Timeline timeline({"TwoPeople", 0, Realism::Sensor}, Testing::PresetFolder());
    const auto people = timeline.PeopleAt(8'000'000);
    const Pair one = Draw(people, {}, camera, 5);
    const Pair again = Draw(people, {}, camera, 5);
    const Pair other = Draw(people, {}, camera, 6);
    EXPECT_EQ(one.sensor.depth, again.sensor.depth);
    EXPECT_NE(one.sensor.depth, other.sensor.depth);
    std::size_t beyond = 0;
    for (std::size_t i = 0; i < one.sensor.depth.size(); ++i) {
        if (one.sensor.depth[i] != 0) {
            const double z = one.ideal.depth[i];
            beyond += std::abs(one.sensor.depth[i] - z) > SensorModel::Step(z) * 1.5 + 1.0;
        }
    }
    EXPECT_EQ(beyond, 0u) << "readings further off than a step and a half";
}

TEST(RealismTest, ShadowBandsLieOnTheFarSideOfNearEdgesFromTheProjector) {
    // A post 1.5 m away in front of the wall: the projector, to the camera's
    // right, cannot light a band of wall to the left of it, as wide as the
    // difference in disparity; the mirrored picture has it on the right.
    const double z = 1500.0;
    const double radius = 100.0;
    for (bool mirror : {false, true}) {
        SCOPED_TRACE(mirror ? "mirrored" : "plain");
        Camera camera;
        camera.mirror = mirror;
        const Pair frame = Draw({}, {Post(0.0, z, radius)}, camera);
        // The post's outline lies where the camera's rays touch it.
        const double edge = z - radius * radius / z;
        const double expected =
            camera.width / camera.XToZ() * SensorModel::kProjectorX * (1.0 / edge - 1.0 / Room::kWallDistance);
        const std::uint32_t v = camera.height / 2 - 40;  // a row across the post and the wall behind it
        const auto at = [&](const Frame& f, std::uint32_t u) { return f.depth[std::size_t{v} * camera.width + u]; };
        std::uint32_t left = 0;
        while (at(frame.ideal, left) > 3000) {
            ++left;
        }
        std::uint32_t right = left;
        while (at(frame.ideal, right + 1) < 3000) {
            ++right;
        }
        const auto band = [&](std::uint32_t from, int direction) {
            int width = 0;
            for (auto u = static_cast<int>(from) + direction;
                 u >= 0 && u < static_cast<int>(camera.width) && at(frame.sensor, static_cast<std::uint32_t>(u)) == 0;
                 u += direction) {
                ++width;
            }
            return width;
        };
        const int far = mirror ? band(right, +1) : band(left, -1);
        const int near = mirror ? band(left, -1) : band(right, +1);
        std::printf("%s: shadow band %d px on the far side (model %.1f), %d px on the near side\n",
                    mirror ? "mirrored" : "plain", far, expected, near);
        EXPECT_NEAR(far, expected, 1.5);
        EXPECT_EQ(near, 0);
    }
}

TEST(RealismTest, NothingIsReadTooCloseOrOnUnreadMaterials) {
    Camera camera;
    camera.width = 320;
    camera.height = 240;
    const auto centre = [&](const Frame& f) { return f.depth[std::size_t{120} * 320 + 160]; };
    EXPECT_EQ(centre(Draw({}, {Post(0.0, 300.0 + 150.0)}, camera).sensor), 0) << "a post 300 mm away";
    EXPECT_NE(centre(Draw({}, {Post(0.0, 600.0 + 150.0)}, camera).sensor), 0) << "a post 600 mm away";

    const Timeline timeline({"TwoPeople", 0, Realism::Sensor}, Testing::PresetFolder());
    auto people = timeline.PeopleAt(8'000'000);
    ASSERT_FALSE(people.empty());
    const auto labelled = [&](const std::vector<PersonInView>& who) {
        const Frame sensor = Draw(who, {}, camera).sensor;
        return std::count_if(sensor.labels.begin(), sensor.labels.end(), [](std::uint16_t l) { return l != 0; });
    };
    const auto seen = labelled(people);
    for (PersonInView& person : people) {
        person.unseen = {Material::Skin, Material::Shirt, Material::Trousers, Material::Shoes};
    }
    EXPECT_GT(seen, 1000);
    EXPECT_EQ(labelled(people), 0) << "dressed all in black: nothing read, nobody labelled";
}

}  // namespace
}  // namespace Orvo::VirtualSensor
