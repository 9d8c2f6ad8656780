// The tracker's method on its own, on depth maps drawn here: what it
// refuses, what it makes of odd maps, and its users' and calibrations' flow.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Room.hpp"
#include "Tracker.hpp"

namespace Orvo::Tracker::Testing {
namespace {

// One frame's step of the clock: 1,000,000 / 30 rounded down. So 15 frames advance 499,995 µs,
// about half a second.
constexpr std::uint64_t kFrame = 33'333;  // microseconds at 30 frames a second

/// Feeds frames to one tracker and keeps what it said.
struct Feed {
    // One tracker across every Show, so its users and calibrations carry over from frame to frame.
    Tracker tracker;
    // Every event since the first frame. It is never cleared, so Count gives totals over the whole
    // run.
    std::vector<Event> events;
    // Replaced on each Show. A reference returned by Show points here and is good only until the
    // next Show.
    Frame last;
    // Timestamp of the next frame in microseconds. It starts at 0 and steps by kFrame per Show; a
    // test may set it back.
    std::uint64_t now = 0;

    // The room turns the depth into the image at time now. Update appends its events and returns
    // the frame.
    const Frame& Show(const Room& room, const std::vector<std::uint16_t>& depth) {
        last = tracker.Update(room.Image(&depth, now), events);
        now += kFrame;
        return last;
    }
    int Count(Event::Kind kind) const {
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
    }
};

// Concatenates groups of boxes into one scene, e.g. several Person results, or a person and a
// piece of furniture.
std::vector<Box> Joined(std::vector<std::vector<Box>> groups) {
    std::vector<Box> all;
    for (const auto& g : groups) {
        all.insert(all.end(), g.begin(), g.end());
    }
    return all;
}

// Each case must throw Refused whose message contains says, and must leave events empty. A map
// 4096 columns wide or 100,000 rows tall is refused, while the 2048x2048 map in the next test is
// read. A zero or NaN xToZ is refused, and yToZ is a valid 0.8 throughout.
TEST(TrackerRefusal, MapsItWillNotReadAreRefusedNamingWhy) {
    const std::vector<std::uint16_t> pixels(16, 1000);
    struct Case {
        const char* name;
        std::uint32_t width, height;
        const std::uint16_t* depth;
        double xToZ;
        const char* says;
    } cases[] = {
        {"0x0", 0, 0, pixels.data(), 1.1, "0x0 pixels has nothing to read"},
        {"no columns", 0, 480, pixels.data(), 1.1, "nothing to read"},
        {"wider than read", 4096, 4, pixels.data(), 1.1, "larger than the tracker reads"},
        {"taller than read", 4, 100000, pixels.data(), 1.1, "larger than the tracker reads"},
        {"no pixels", 4, 4, nullptr, 1.1, "without its pixels"},
        {"no field of view", 4, 4, pixels.data(), 0.0, "field of view"},
        {"field of view not a number", 4, 4, pixels.data(), std::nan(""), "field of view"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tracker tracker;
        std::vector<Event> events;
        DepthImage image;
        image.width = c.width;
        image.height = c.height;
        image.depth = c.depth;
        image.xToZ = c.xToZ;
        image.yToZ = 0.8;
        try {
            tracker.Update(image, events);
            // Reached only if Update returned. Any exception other than Refused escapes the loop
            // and fails the test.
            ADD_FAILURE() << "not refused";
        } catch (const Refused& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_TRUE(events.empty());
    }
}

// Maps at the edges, each read after one empty frame and three of the scene. Where the tracker may
// reasonably go either way, as with two people touching, the case allows a range of users. Every
// frame must keep its invariants: one label per pixel, each user's pixels equal to the count of
// their label, and no nonzero label without a user.
TEST(TrackerOddMaps, GiveSoundOutput) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        std::vector<Box> boxes;
        bool floor, wall;
        int fewestUsers, mostUsers;
    } cases[] = {
        {"all zeros", 640, 480, {}, false, false, 0, 0},
        {"the largest map, all zeros", 2048, 2048, {}, false, false, 0, 0},
        {"one pixel", 1, 1, {}, true, true, 0, 0},
        {"nobody", 320, 240, {}, true, true, 0, 0},
        {"no floor in view", 320, 240, Person(0, 2500), false, true, 0, 1},
        {"someone 0.5 m from the sensor", 320, 240, Person(0, 500), true, true, 0, 1},
        {"six people", 320, 240,
         Joined({Person(-1500, 3500), Person(-900, 3000), Person(-300, 3500), Person(300, 3000), Person(900, 3500),
                 Person(1500, 3000)}),
         true, true, 6, 6},
        {"two people touching", 320, 240, Joined({Person(-260, 3000), Person(260, 3000)}), true, true, 1, 2},
        {"a stool alone", 320, 240, {{-200, 200, 0, 450, 2800, 3200}}, true, true, 0, 0},
        {"someone sitting on a stool", 320, 240,
         Joined({{{-200, 200, 0, 450, 2800, 3200}}, Person(0, 2950, 1300)}), true, true, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Room room(c.width, c.height);
        Feed feed;
        // The room is seen empty first, as when people walk in; then them.
        feed.Show(room, room.Draw({}, c.floor, c.wall));
        const auto depth = room.Draw(c.boxes, c.floor, c.wall);
        for (int i = 0; i < 3; ++i) {
            feed.Show(room, depth);
        }
        const Frame& frame = feed.last;
        // Asserted, not expected, since the scans below walk the whole label map.
        ASSERT_EQ(frame.labels.size(), std::size_t{c.width} * c.height);
        EXPECT_GE(static_cast<int>(frame.users.size()), c.fewestUsers);
        EXPECT_LE(static_cast<int>(frame.users.size()), c.mostUsers);
        for (const User& user : frame.users) {
            const auto pixels = std::count(frame.labels.begin(), frame.labels.end(), user.id);
            // The pixel count a user reports must equal the number of labels with their id.
            EXPECT_EQ(static_cast<std::uint32_t>(pixels), user.pixels) << "user " << user.id;
        }
        // Label 0 is nobody; any other label must belong to a listed user.
        for (std::uint16_t label : frame.labels) {
            if (label != 0) {
                ASSERT_TRUE(std::any_of(frame.users.begin(), frame.users.end(),
                                        [&](const User& u) { return u.id == label; }))
                    << "label " << label << " is nobody";
            }
        }
    }
}

// A level floor: its normal is close to the Y axis. A point 3 m ahead on the optical axis lies the
// sensor's height above it, within 20 mm.
TEST(TrackerScene, FindsTheFloorFromTheDepthAlone) {
    const Room room;
    Feed feed;
    const Frame& frame = feed.Show(room, room.Draw(Person(0, 3000)));
    ASSERT_TRUE(frame.floor.has_value());
    EXPECT_NEAR(frame.floor->normal.y, 1.0, 0.01);
    EXPECT_NEAR(frame.floor->Height({0.0, 0.0, 3000.0}), Room::kSensorHeight, 20.0);
}

// The far person at 3800 mm is crossed by a nearer one carrying a board. The board moves from x
// −1000 to 1000 in 50 mm steps and covers the far person for 15 frames. They must Exit and ReEnter
// once with the same id, and are not Lost. Then the near person leaves for 60 frames, about two
// seconds, and is Lost.
TEST(TrackerScene, SomeoneKeepsTheirIdBehindSomeoneElseAndIsLostOnlyWhenGoneLong) {
    const Room room;
    Feed feed;
    feed.Show(room, room.Draw({}));
    // Someone stands at the back; someone else carries a board across in front of them.
    const auto at = [&](double x) {
        return room.Draw(Joined({Person(0, 3800), Person(x, 2100), {{x - 350, x + 350, 300, 1900, 1950, 1990}}}));
    };
    double x = -1000.0;
    for (int i = 0; i < 3; ++i) {
        feed.Show(room, at(x));
    }
    ASSERT_EQ(feed.last.users.size(), 2u);
    // A pixel the far person covers before the board reaches them; checked non-zero below.
    const std::size_t middle = std::size_t{110} * room.width + 160;
    const std::uint16_t far = feed.last.labels[middle];
    ASSERT_NE(far, 0);
    // 20 frames, from −1000 up to −50.
    for (; x < 0.0; x += 50.0) {
        feed.Show(room, at(x));
    }
    // Wholly hidden for half a second.
    for (int i = 0; i < 15; ++i) {
        feed.Show(room, at(0.0));
    }
    EXPECT_EQ(feed.Count(Event::Kind::Exit), 1);
    for (; x < 1000.0; x += 50.0) {
        feed.Show(room, at(x));
    }
    // Two New events, one for each person, and none for the one who came back.
    EXPECT_EQ(feed.Count(Event::Kind::ReEnter), 1);
    EXPECT_EQ(feed.Count(Event::Kind::New), 2);
    EXPECT_EQ(feed.Count(Event::Kind::Lost), 0);
    // The far person's label is the same as before they were hidden.
    EXPECT_EQ(feed.last.labels[middle], far);
    // The one in front is gone for good.
    const auto one = room.Draw(Person(0, 3800));
    for (int i = 0; i < 60; ++i) {
        feed.Show(room, one);
    }
    EXPECT_EQ(feed.Count(Event::Kind::Lost), 1);
    EXPECT_EQ(feed.last.users.size(), 1u);
}

// Switching from 640x480 to 320x240 keeps the user and their id, with a label map of the new size.
// Setting now back to 0 after seven frames, from 233,331, loses the user with one Lost event.
TEST(TrackerScene, AModeChangeKeepsThePeopleAndTimeGoingBackStartsOver) {
    Feed feed;
    const Room large(640, 480), small(320, 240);
    feed.Show(large, large.Draw({}));
    for (int i = 0; i < 3; ++i) {
        feed.Show(large, large.Draw(Person(0, 3000)));
    }
    ASSERT_EQ(feed.last.users.size(), 1u);
    const std::uint16_t id = feed.last.users[0].id;
    for (int i = 0; i < 3; ++i) {
        feed.Show(small, small.Draw(Person(0, 3000)));
    }
    ASSERT_EQ(feed.last.users.size(), 1u);
    EXPECT_EQ(feed.last.users[0].id, id);
    EXPECT_EQ(feed.last.labels.size(), std::size_t{320} * 240);
    EXPECT_GT(feed.last.users[0].pixels, 0u);
    feed.now = 0;  // a recording played again
    feed.Show(small, small.Draw(Person(0, 3000)));
    EXPECT_EQ(feed.Count(Event::Kind::Lost), 1);
}

// Calibration needs no pose. A request on a plain standing person yields CalibrationStart on the
// next frame and Calibrated within 30 more, measuring a height of 1750 mm within 40. After
// StartTracking, one frame gives every joint with confidence and a depth near the person's 3000
// mm.
TEST(TrackerSkeleton, CalibratesWithoutAPoseThenTracksFifteenJoints) {
    const Room room;
    Feed feed;
    feed.Show(room, room.Draw({}));
    const auto depth = room.Draw(Person(0, 3000));
    feed.Show(room, depth);
    ASSERT_EQ(feed.last.users.size(), 1u);
    const std::uint16_t id = feed.last.users[0].id;
    // Tracking is refused for a user not yet calibrated.
    EXPECT_FALSE(feed.tracker.StartTracking(id)) << "not calibrated yet";
    ASSERT_TRUE(feed.tracker.RequestCalibration(id, false));
    feed.Show(room, depth);
    EXPECT_EQ(feed.Count(Event::Kind::CalibrationStart), 1);
    // At most 30 frames, one second, to reach Calibrated.
    for (int i = 0; i < 30 && feed.tracker.CalibrationOf(id) != CalibrationState::Calibrated; ++i) {
        feed.Show(room, depth);
    }
    ASSERT_EQ(feed.tracker.CalibrationOf(id), CalibrationState::Calibrated);
    EXPECT_NEAR(*feed.tracker.BodyHeight(id), 1750.0, 40.0);
    const auto end = std::find_if(feed.events.begin(), feed.events.end(),
                                  [](const Event& e) { return e.kind == Event::Kind::CalibrationEnd; });
    ASSERT_NE(end, feed.events.end());
    EXPECT_EQ(end->result, CalibrationResult::Ok);
    ASSERT_TRUE(feed.tracker.StartTracking(id));
    feed.Show(room, depth);
    const User& user = feed.last.users[0];
    ASSERT_TRUE(user.tracking);
    for (Joint joint : kJoints) {
        const JointEstimate& e = user.skeleton[static_cast<std::size_t>(joint)];
        SCOPED_TRACE(static_cast<int>(joint));
        EXPECT_TRUE(e.given);
        EXPECT_GT(e.confidence, 0.0);
        EXPECT_NEAR(e.position.z, 3000.0, 250.0);
    }
    const auto at = [&](Joint j) { return user.skeleton[static_cast<std::size_t>(j)].position; };
    // Heights in the camera's frame: the sensor is 0.9 m up.
    EXPECT_NEAR(at(Joint::Head).y, 1636.0 - Room::kSensorHeight, 80.0);
    EXPECT_NEAR(at(Joint::LeftFoot).y, 70.0 - Room::kSensorHeight, 80.0);
    // Facing the sensor, unmirrored: the person's left is at +X.
    EXPECT_GT(at(Joint::LeftShoulder).x, at(Joint::RightShoulder).x);
    EXPECT_GT(at(Joint::LeftHand).x, at(Joint::RightHand).x);
}

// At 1300 mm the body is not whole in the picture. Calibration ends within 100 frames with the
// Head result and leaves the user uncalibrated. A second request, aborted after one frame, ends
// with Aborted on the next frame. A request for an id nobody has is refused.
TEST(TrackerSkeleton, CalibrationFailsWhenTheBodyIsNotWholeInViewAndCanBeAborted) {
    const Room room;
    Feed feed;
    feed.Show(room, room.Draw({}));
    // So near that the head is above the picture.
    const auto depth = room.Draw(Person(0, 1300));
    feed.Show(room, depth);
    ASSERT_EQ(feed.last.users.size(), 1u);
    const std::uint16_t id = feed.last.users[0].id;
    ASSERT_TRUE(feed.tracker.RequestCalibration(id, false));
    for (int i = 0; i < 100 && feed.Count(Event::Kind::CalibrationEnd) == 0; ++i) {
        feed.Show(room, depth);
    }
    ASSERT_EQ(feed.Count(Event::Kind::CalibrationEnd), 1);
    EXPECT_EQ(feed.events.back().result, CalibrationResult::Head);
    // A failed calibration leaves the state None, so the user can be asked again.
    EXPECT_EQ(feed.tracker.CalibrationOf(id), CalibrationState::None);

    ASSERT_TRUE(feed.tracker.RequestCalibration(id, false));
    feed.Show(room, depth);
    ASSERT_TRUE(feed.tracker.AbortCalibration(id));
    feed.Show(room, depth);
    EXPECT_EQ(feed.events.back().kind, Event::Kind::CalibrationEnd);
    EXPECT_EQ(feed.events.back().result, CalibrationResult::Aborted);
    // The scene holds one user, so id + 1 is nobody.
    EXPECT_FALSE(feed.tracker.RequestCalibration(id + 1, false)) << "nobody";
}

// LoadCalibration gives the user a body height without the calibration frames, and tracking starts
// on the next frame. With a screen leaving one arm in view, tracking stops within 30 frames, but
// the calibration is kept.
TEST(TrackerSkeleton, TrackingStopsWhenTooLittleOfTheBodyIsSeen) {
    const Room room;
    Feed feed;
    feed.Show(room, room.Draw({}));
    const auto whole = room.Draw(Person(0, 3000));
    feed.Show(room, whole);
    const std::uint16_t id = feed.last.users.at(0).id;
    ASSERT_TRUE(feed.tracker.LoadCalibration(id, 1750.0));
    ASSERT_TRUE(feed.tracker.StartTracking(id));
    feed.Show(room, whole);
    ASSERT_TRUE(feed.last.users.at(0).tracking);
    // A screen hides all but one arm.
    const auto hidden = room.Draw(Joined({Person(0, 3000), {{-190, 600, 0, 2000, 2000, 2050}}}));
    for (int i = 0; i < 30; ++i) {
        feed.Show(room, hidden);
    }
    EXPECT_FALSE(feed.tracker.IsTracking(id));
    EXPECT_EQ(feed.tracker.CalibrationOf(id), CalibrationState::Calibrated) << "still calibrated";
}

}  // namespace
}  // namespace Orvo::Tracker::Testing
