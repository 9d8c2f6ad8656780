// A user node on a replayed depth node sees what the live user node saw.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Orvo/OpenNI/Users.hpp"
#include "RecordingSession.hpp"

namespace Orvo::OpenNI::Testing {
namespace {

// The replay loop must compare exactly this many frames, so the recording has to hold one depth
// frame per live update.
constexpr int kFrames = 75;  // two and a half seconds: the first person walks in, is calibrated and tracked

/// What a user node reports in one frame.
struct Seen {
    // Keyed by user id; a user with no reported centre still gets an entry, holding the (-1, -1,
    // -1) that Look puts in.
    std::map<std::uint16_t, Vector3> centres;
    // Only users tracked in that frame have an entry, and each vector holds the joints in kJoints
    // order, so index j means the same joint live and on replay.
    std::map<std::uint16_t, std::vector<SkeletonJointTransform>> skeletons;
};

constexpr std::array kJoints = {SkeletonJoint::Head, SkeletonJoint::Torso, SkeletonJoint::LeftHand,
                                SkeletonJoint::RightKnee, SkeletonJoint::RightFoot};

/// Calibrates every user who enters and tracks every calibrated one, as an
/// application would, live and on replay alike.
class Tracking {
public:
    // The handlers capture this, so a Tracking must stay where it was made while its subscriptions
    // live; it is never copied or moved here.
    explicit Tracking(const std::shared_ptr<Context>& context) : users(context) {
        subscriptions.push_back(
            users.SubscribeUserEntered([this](std::uint16_t user) { users.RequestSkeletonCalibration(user, true); }));
        // Tracking starts only after a successful calibration; a user whose calibration fails
        // stays untracked, since this class makes no second request.
        subscriptions.push_back(users.SubscribeCalibrationEnd([this](std::uint16_t user, bool success) {
            if (success) {
                users.StartSkeletonTracking(user);
            }
        }));
    }

    Seen Look() const {
        Seen seen;
        // A fixed buffer of 16 ids; only the first count entries returned by GetUsers are read.
        std::array<std::uint16_t, 16> ids{};
        const std::int32_t count = users.GetUsers(ids);
        for (std::int32_t i = 0; i < count; ++i) {
            const std::uint16_t user = ids[static_cast<std::size_t>(i)];
            // A missing centre becomes the (-1, -1, -1) sentinel, so live and replay are compared
            // even when neither has a centre.
            seen.centres[user] = users.GetUserCenterOfMass(user).value_or(Vector3(-1, -1, -1));
            if (users.IsSkeletonTracking(user)) {
                for (SkeletonJoint joint : kJoints) {
                    seen.skeletons[user].push_back(
                        users.GetSkeletonJoint(user, joint).value_or(SkeletonJointTransform{}));
                }
            }
        }
        return seen;
    }

private:
    UserGenerator users;
    std::vector<EventSubscription> subscriptions;
};

// EXPECT_FLOAT_EQ allows a few units in the last place, so the replayed values must match the live
// ones almost exactly.
void ExpectSame(const Vector3& played, const Vector3& live) {
    EXPECT_FLOAT_EQ(played.X, live.X);
    EXPECT_FLOAT_EQ(played.Y, live.Y);
    EXPECT_FLOAT_EQ(played.Z, live.Z);
}

using ReplayedUsersRuntimeTest = RecordingTest;

TEST_F(ReplayedUsersRuntimeTest, SameUsersCentresAndJointsAsLive) {
    const std::string file = PathOf("people.oni");
    // Keyed by the depth frame's timestamp, so each replayed frame is matched to the live frame it
    // came from, not to its position in playback.
    std::map<std::uint64_t, Seen> live;
    {
        auto context = LiveContext();
        DepthGenerator depth = DepthGenerator::Find(context);
        // Made before the recorder and before Start, so the handlers are in place when the first
        // person enters.
        Tracking tracking(context);
        Recorder recorder(context, file);
        recorder.AddNodeToRecording(depth, Codec::Depth16Z);
        recorder.AddNodeToRecording(ImageGenerator::Find(context), Codec::Jpeg);
        ASSERT_EQ(context->Start(), Status::Ok);
        for (int i = 0; i < kFrames; ++i) {
            context->WaitAndUpdateAll();
            live[MapOf(depth.MetaData().Map).pOutput->nTimestamp] = tracking.Look();
        }
    }
    // Unless someone was tracked by the last live frame, the joint comparison below would check
    // nothing.
    ASSERT_FALSE(live.rbegin()->second.skeletons.empty()) << "nobody was tracked live";

    auto context = OpenRecording(file);
    Player player = Player::Find(context);
    player.SetRepeat(false);
    DepthGenerator depth = DepthGenerator::Find(context);
    // Only the depth node is found on replay; the recorded image node is not used by the user
    // node.
    Tracking tracking(context);  // a user node made on the player's depth node
    ASSERT_EQ(context->Start(), Status::Ok);
    int compared = 0;
    int tracked = 0;
    while (!player.IsEndOfFile()) {
        if (depth.Wait() != Status::Ok) {
            break;
        }
        const std::uint64_t timestamp = MapOf(depth.MetaData().Map).pOutput->nTimestamp;
        SCOPED_TRACE("timestamp " + std::to_string(timestamp));
        const auto recorded = live.find(timestamp);
        // Every replayed timestamp must be one seen live; a frame made up or shifted during
        // playback stops the test here.
        ASSERT_NE(recorded, live.end());
        const Seen played = tracking.Look();
        ASSERT_EQ(played.centres.size(), recorded->second.centres.size());
        for (const auto& [user, centre] : recorded->second.centres) {
            ASSERT_TRUE(played.centres.contains(user)) << "user " << user;
            ExpectSame(played.centres.at(user), centre);
        }
        ASSERT_EQ(played.skeletons.size(), recorded->second.skeletons.size());
        for (const auto& [user, joints] : recorded->second.skeletons) {
            ASSERT_TRUE(played.skeletons.contains(user)) << "user " << user;
            for (std::size_t j = 0; j < joints.size(); ++j) {
                ExpectSame(played.skeletons.at(user)[j].Position.Position, joints[j].Position.Position);
                EXPECT_EQ(played.skeletons.at(user)[j].Position.Confidence, joints[j].Position.Confidence);
            }
            // Counts compared user-frames with skeletons, so the final check proves joints were
            // compared at least once.
            ++tracked;
        }
        ++compared;
    }
    // Each of the 75 live frames must have been played and compared once before end of file.
    EXPECT_EQ(compared, kFrames);
    EXPECT_GT(tracked, 0);
    EXPECT_TRUE(player.IsEndOfFile());
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing
