// Reads that return a record or a view, and the delivery of user events to
// subscribers, allocate nothing once a first call has made what is kept
// (metadata records, rays, point storage): on the virtual sensor through the
// real framework. This program replaces the global operator new to count the
// allocations of each thread (the sensor draws on threads of its own), which
// is why it is a program of its own.
#include <XnOpenNI.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "ModuleRegistry.hpp"
#include "Orvo/OpenNI.hpp"
#include "RegisteredUserCallbacks.hpp"

namespace {

thread_local std::size_t allocations = 0;

}  // namespace

// The replacements pair malloc with free; GCC's check cannot see that once it
// inlines them into code that uses new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    ++allocations;
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t /*size*/) noexcept {
    std::free(block);
}

namespace Orvo::OpenNI::Testing {
namespace {

/// Gives the tests the raise a derived class may make.
class RaisingUsers : public UserGenerator {
public:
    explicit RaisingUsers(UserGenerator&& users) : UserGenerator(std::move(users)) {}
    using UserGenerator::raise_CalibrationEnd;
    using UserGenerator::raise_UserEntered;
};

/// A user node object with `count` subscribers of UserEntered and
/// CalibrationEnd, and the new-user handler it registered with the framework.
struct Subscribed {
    Subscribed(const std::shared_ptr<Context>& context, int count)
        : users(UserGenerator::Find(context)), callback(LastRegisteredUserCallback()) {
        for (int i = 0; i < count; ++i) {
            users.add_UserEntered([this](std::uint16_t user) { heard += user; });
            users.add_CalibrationEnd([this](std::uint16_t user, bool) { heard += user; });
        }
    }
    RaisingUsers users;
    RegisteredUserCallback callback;
    std::uint64_t heard = 0;
};

/// Depth registered to image, users and a scene on the free-running virtual
/// sensor, moved on until the node tracks two users.
class AllocationTest : public ::testing::Test {
protected:
    ModuleRegistry registry{{VirtualSensorModule()}};
    std::shared_ptr<Context> context =
        Context::Create(registry
                            .WriteConfig("allocations.xml", std::string("<Node type=\"Image\"/>") +
                                                                kFreeRunningDepthNode + "<Node type=\"User\"/>")
                            .string());
    DepthGenerator depth = DepthGenerator::Find(context);
    ImageGenerator image = ImageGenerator::Find(context);
    UserGenerator users = UserGenerator::Find(context);
    SceneAnalyzer scene{context};
    std::vector<EventSubscription> tracking;
    std::array<std::uint16_t, 16> ids{};

    void SetUp() override {
        depth.SetViewPoint(&image);
        tracking.push_back(
            users.SubscribeUserEntered([this](std::uint16_t id) { users.RequestSkeletonCalibration(id, true); }));
        tracking.push_back(users.SubscribeCalibrationEnd([this](std::uint16_t id, bool success) {
            if (success) {
                users.StartSkeletonTracking(id);
            }
        }));
        ASSERT_EQ(context->Start(), Status::Ok);
        for (int frame = 0; frame < 600 && !TwoTracked(); ++frame) {
            context->WaitAndUpdateAll();
        }
        ASSERT_TRUE(TwoTracked());
    }

    bool TwoTracked() {
        return users.GetUsers(ids) == 2 && users.IsSkeletonTracking(ids[0]) && users.IsSkeletonTracking(ids[1]);
    }

    /// Allocations on this thread while `work` runs.
    static std::size_t AllocationsOf(const std::function<void()>& work) {
        const std::size_t before = allocations;
        work();
        return allocations - before;
    }
};

/// Where the count is seen to work: a block that escapes.
void* volatile escaped = nullptr;

TEST_F(AllocationTest, TheCountSeesAnAllocationOfThisThread) {
    EXPECT_EQ(AllocationsOf([&] { escaped = std::make_unique<std::array<char, 64>>().release(); }), 1U);
    delete static_cast<std::array<char, 64>*>(escaped);
}

TEST_F(AllocationTest, ReadsAllocateNothingAfterTheFirst) {
    const std::uint16_t user = ids[0];
    std::vector<Vector3> projective(640 * 480, Vector3(320, 240, 2000));
    std::vector<Vector3> realWorld(projective.size());
    std::array<SkeletonJoint, 24> joints{};
    PointCloud cloud;
    PointCloud colouredCloud;
    const std::vector<std::pair<const char*, std::function<void()>>> reads = {
        {"Context::Check", [] { Context::Check(Status::Ok); }},
        {"DepthGenerator::Map", [&] { EXPECT_NE(depth.Map(), nullptr); }},
        {"DepthGenerator::MetaData", [&] { EXPECT_EQ(Describe(depth.MetaData()).Width, 640U); }},
        {"DepthGenerator::Frame",
         [&] {
             const DepthFrame frame = depth.Frame();
             EXPECT_TRUE(frame.IsCurrent());
             EXPECT_EQ(frame.Pixels().size(), 640U * 480U);
             EXPECT_EQ(frame.Row(479).size(), 640U);
             (void)frame.at(639, 479);
         }},
        {"DepthGenerator::FieldOfView", [&] { EXPECT_GT(depth.FieldOfView().Horizontal, 0); }},
        {"Generator::MapOutputMode", [&] { EXPECT_EQ(depth.MapOutputMode().Width, 640U); }},
        {"ImageGenerator::Map", [&] { EXPECT_NE(image.Map(), nullptr); }},
        {"ImageGenerator::Frame", [&] { EXPECT_EQ(image.Frame().Rgb().Pixels().size(), 640U * 480U); }},
        {"SceneAnalyzer::LabelMap", [&] { EXPECT_NE(scene.LabelMap(), nullptr); }},
        {"SceneAnalyzer::MetaData", [&] { EXPECT_NE(scene.MetaData().Labels, 0U); }},
        {"SceneAnalyzer::Frame", [&] { EXPECT_FALSE(scene.Frame().IsEmpty()); }},
        {"SceneAnalyzer::Floor", [&] { EXPECT_TRUE(scene.Floor().has_value()); }},
        {"UserGenerator::Count", [&] { EXPECT_EQ(users.Count(), 2); }},
        {"UserGenerator::GetUsers", [&] { EXPECT_EQ(users.GetUsers(ids), 2); }},
        {"UserGenerator::GetUserCenterOfMass", [&] { EXPECT_TRUE(users.GetUserCenterOfMass(user).has_value()); }},
        {"UserGenerator::GetUserPixels", [&] { EXPECT_NE(users.GetUserPixels(user).Labels, 0U); }},
        {"UserGenerator::UserFrame", [&] { EXPECT_FALSE(users.UserFrame(user).IsEmpty()); }},
        {"UserGenerator::AllUsersFrame", [&] { EXPECT_FALSE(users.AllUsersFrame().IsEmpty()); }},
        {"UserGenerator::IsSkeletonTracking", [&] { EXPECT_TRUE(users.IsSkeletonTracking(user)); }},
        {"UserGenerator::GetActiveJoints", [&] { EXPECT_GT(users.GetActiveJoints(joints), 0); }},
        {"UserGenerator::GetSkeletonJoint",
         [&] {
             for (std::int32_t joint = 1; joint <= 24; ++joint) {
                 EXPECT_TRUE(users.GetSkeletonJoint(user, static_cast<SkeletonJoint>(joint)).has_value());
             }
         }},
        {"UserGenerator::GetSkeletonJointOrientation",
         [&] {
             for (std::int32_t joint = 1; joint <= 24; ++joint) {
                 EXPECT_TRUE(users.GetSkeletonJointOrientation(user, static_cast<SkeletonJoint>(joint)).has_value());
             }
         }},
        {"DepthGenerator::ConvertProjectiveToRealWorld, 1 point",
         [&] { depth.ConvertProjectiveToRealWorld(projective, 1, realWorld); }},
        {"DepthGenerator::ConvertProjectiveToRealWorld, a frame",
         [&] { depth.ConvertProjectiveToRealWorld(projective, 640 * 480, realWorld); }},
        {"DepthGenerator::ConvertRealWorldToProjective, a frame",
         [&] { depth.ConvertRealWorldToProjective(realWorld, 640 * 480, projective); }},
        {"PointCloud::Compute", [&] { cloud.Compute(depth.Frame()); }},
        {"PointCloud::Compute with colours", [&] { colouredCloud.Compute(depth.Frame(), image.Frame()); }},
    };
    for (const auto& [name, read] : reads) {
        SCOPED_TRACE(name);
        read();  // may make what is kept
        EXPECT_EQ(AllocationsOf([&] {
                      read();
                      read();
                  }),
                  0U);
    }
}

TEST_F(AllocationTest, EventsReachSubscribersWithoutAllocating) {
    // The framework's call of the registered handler, and a derived class's
    // raise, to 0, 1 and 8 subscribers of each.
    for (const int count : {0, 1, 8}) {
        SCOPED_TRACE(std::to_string(count) + " subscribers");
        Subscribed subscribed(context, count);
        const RegisteredUserCallback callback = subscribed.callback;
        const auto deliver = [&] {
            callback.entered(nullptr, 7, callback.cookie);
            subscribed.users.raise_UserEntered(7);
            subscribed.users.raise_CalibrationEnd(7, true);
        };
        deliver();
        EXPECT_EQ(AllocationsOf([&] {
                      deliver();
                      deliver();
                  }),
                  0U);
        EXPECT_EQ(subscribed.heard, 3U * 7U * 3U * static_cast<std::uint64_t>(count));
    }
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing
