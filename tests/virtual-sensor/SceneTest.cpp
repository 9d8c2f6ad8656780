// The simulated scene on its own: bodies, the timeline, the camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Camera.hpp"
#include "ScenePresets.hpp"

namespace Orvo::VirtualSensor {
namespace {

// Signed distance from p to one body solid, negative inside. A sphere measures from its centre a.
// Any other kind is taken as the segment a–b swept by radius: p is projected onto the segment, the
// nearest point is found, and the radius is subtracted.
double DistanceToSolid(Vec3 p, const Solid& solid) {
    if (solid.kind == Solid::Kind::Sphere) {
        return Length(p - solid.a) - solid.radius;
    }
    const Vec3 ab = solid.b - solid.a;
    // t is clamped to [0, 1] so points past either end measure to that end. With a = (0,0,0), b =
    // (0,100,0), radius 50 and p = (0,150,0), t = 1.5 becomes 1, the nearest point is b, and the
    // distance is 50 − 50 = 0.
    const double t = std::clamp(Dot(p - solid.a, ab) / Dot(ab, ab), 0.0, 1.0);
    return Length(p - (solid.a + ab * t)) - solid.radius;
}

// The scalar triple product of the three axes: +1 for a right-handed orthonormal set, −1 for a
// mirrored one.
double Determinant(const Mat3& m) {
    return Dot(m.x, Cross(m.y, m.z));
}

// Unit axes, pairwise orthogonal, and determinant +1. Only the last check tells a rotation from a
// reflection, which the first two would both accept.
void ExpectRotation(const Mat3& m) {
    for (Vec3 axis : {m.x, m.y, m.z}) {
        EXPECT_NEAR(Length(axis), 1.0, 1e-9);
    }
    EXPECT_NEAR(Dot(m.x, m.y), 0.0, 1e-9);
    EXPECT_NEAR(Dot(m.y, m.z), 0.0, 1e-9);
    EXPECT_NEAR(Dot(m.x, m.z), 0.0, 1e-9);
    EXPECT_NEAR(Determinant(m), 1.0, 1e-9);
}

/// Everyone in every preset, every 100 ms of the loop, for two seeds.
template <class Check>
void ForEachPersonOverThePresets(Check check) {
    for (const std::string& preset : Testing::Presets()) {
        // Two seeds, so each preset is checked in more than one random draw. Times are in
        // microseconds, so 100'000 is the 100 ms step.
        for (std::uint64_t seed : {0, 7}) {
            const Timeline timeline({preset, seed, Realism::Ideal}, Testing::PresetFolder());
            for (std::uint64_t t = 0; t < timeline.LoopDuration(); t += 100'000) {
                for (const PersonInView& person : timeline.PeopleAt(t)) {
                    // Names the preset, seed, time and person of any failure raised inside check.
                    SCOPED_TRACE(preset + " seed " + std::to_string(seed) + " at " + std::to_string(t) +
                                 " us, person " + std::to_string(person.person));
                    check(person);
                }
            }
        }
    }
}

TEST(BodyTest, EveryJointLiesInsideTheBodyAndNoSolidTouchesTheFloor) {
    int people = 0;
    ForEachPersonOverThePresets([&](const PersonInView& person) {
        ++people;
        for (int joint = kFirstJoint; joint <= kLastJoint; ++joint) {
            double nearest = 1e9;
            for (const Solid& solid : person.body.solids) {
                nearest = std::min(nearest, DistanceToSolid(person.body.skeleton.position[joint], solid));
            }
            // Well inside: a pixel's ray through the joint meets the body in front of it.
            ASSERT_LT(nearest, -30.0) << "joint " << joint;
            ExpectRotation(person.body.skeleton.orientation[joint]);
        }
        for (const Solid& solid : person.body.solids) {
            // The lowest point of a solid is a sphere's centre height, or the lower end of the
            // segment, minus the radius. Every solid must stay at least 20 above y = 0.
            const double lowest =
                (solid.kind == Solid::Kind::Sphere ? solid.a.y : std::min(solid.a.y, solid.b.y)) - solid.radius;
            ASSERT_GE(lowest, 20.0);
        }
    });
    // Counts person samples over every preset, seed and time, not distinct people, so the bound
    // shows that the loops actually visited the scenes.
    EXPECT_GT(people, 5000);
}

TEST(BodyTest, MirroredOrientationsStayRotations) {
    // With mirror set, ToRealWorld must still give proper rotations. Flipping only the x axis of
    // an orientation would give determinant −1 and fail ExpectRotation.
    Camera camera;
    camera.mirror = true;
    ForEachPersonOverThePresets([&](const PersonInView& person) {
        for (int joint = kFirstJoint; joint <= kLastJoint; ++joint) {
            ExpectRotation(camera.ToRealWorld(person.body.skeleton.orientation[joint]));
        }
    });
}

// The timeline is a pure function of its settings and of time within the loop: two instances
// agree, times three loops apart agree, and another seed moves people.
TEST(TimelineTest, IsAFunctionOfSettingsAndTimeThatLoops) {
    const SceneSettings settings{"Crowd", 9, Realism::Sensor};
    const Timeline one(settings, Testing::PresetFolder());
    const Timeline two(settings, Testing::PresetFolder());
    const std::uint64_t loop = one.LoopDuration();
    EXPECT_EQ(loop, 32'000'000u);
    for (std::uint64_t t : {0ull, 1'000'000ull, 8'000'000ull, 15'500'000ull, 24'000'000ull}) {
        EXPECT_EQ(one.PresentAt(t), two.PresentAt(t));
        EXPECT_EQ(one.PresentAt(t), one.PresentAt(t + 3 * loop));
        const auto now = one.PeopleAt(t);
        const auto later = two.PeopleAt(t + loop);
        ASSERT_EQ(now.size(), later.size());
        for (std::size_t i = 0; i < now.size(); ++i) {
            EXPECT_EQ(now[i].body.skeleton.position, later[i].body.skeleton.position);
            EXPECT_EQ(now[i].id, later[i].id);
        }
    }
    const Timeline other({"Crowd", 10, Realism::Sensor}, Testing::PresetFolder());
    // Seeds 10 and 9 at 8 s give different positions for the first person, so the seed reaches
    // body motion. This needs someone present at that time.
    EXPECT_NE(one.PeopleAt(8'000'000)[0].body.skeleton.position, other.PeopleAt(8'000'000)[0].body.skeleton.position);
}

TEST(TimelineTest, UsersAreThePeopleInViewLabelledAsTheyAreDrawn) {
    // Ideal: one id per person, whenever any of them is in view. Sensor: the
    // tracker finds people late, and gives someone who comes back a new id.
    for (Realism realism : {Realism::Ideal, Realism::Sensor}) {
        SCOPED_TRACE(std::string(NameOf(realism)));
        const Timeline timeline({"Crowd", 0, realism}, Testing::PresetFolder());
        // Every id each person index was labelled with over the loop, so a person given a new id
        // on coming back shows two.
        std::map<std::size_t, std::set<std::uint16_t>> idsOf;
        for (std::uint64_t t = 0; t < timeline.LoopDuration(); t += 50'000) {
            std::vector<std::uint16_t> labelled;
            for (const PersonInView& person : timeline.PeopleAt(t)) {
                // Id 0 marks a person drawn in the scene but not labelled as a user. Only labelled
                // people must be InView, and only their ids are compared with PresentAt.
                if (person.id != 0) {
                    labelled.push_back(person.id);
                    idsOf[person.person].insert(person.id);
                    EXPECT_TRUE(Timeline::InView(person.body));
                }
            }
            // Sorted, so only the ids and their count matter, not the order PeopleAt gives;
            // PresentAt is compared as a sorted list.
            std::sort(labelled.begin(), labelled.end());
            ASSERT_EQ(timeline.PresentAt(t), labelled) << "at " << t;
        }
        ASSERT_EQ(idsOf.size(), 5u);
        // Eli, the second person of the file, leaves and comes back.
        EXPECT_EQ(idsOf[1].size(), realism == Realism::Ideal ? 1u : 2u);
    }
}

TEST(CameraTest, ProjectiveAndRealWorldAreInverse) {
    for (bool mirror : {false, true}) {
        Camera camera;
        camera.width = 320;
        camera.height = 240;
        camera.mirror = mirror;
        // The pixel (17, 201) at depth 2345 goes to room coordinates and back. Depth must return
        // exactly, x and y within 1e-9.
        const Vec3 real = camera.FromProjective(17.0, 201.0, 2345.0);
        const Vec3 back = camera.ToProjective(real);
        EXPECT_NEAR(back.x, 17.0, 1e-9);
        EXPECT_NEAR(back.y, 201.0, 1e-9);
        EXPECT_EQ(back.z, 2345.0);
        const Vec3 room{300.0, 1200.0, 2500.0};
        EXPECT_NEAR(Length(camera.FromRealWorld(camera.ToRealWorld(room)) - room), 0.0, 1e-9);
        // Mirroring negates x on the way to real-world coordinates, so 300 becomes −300.
        EXPECT_EQ(camera.ToRealWorld(room).x, mirror ? -300.0 : 300.0);
    }
}

}  // namespace
}  // namespace Orvo::VirtualSensor
