// The user node: who is in the room, where, which pixels, and their
// skeletons once calibrated and tracked.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "Follower.hpp"
#include "Node.hpp"
#include "Published.hpp"
#include "Skeleton.hpp"

namespace Orvo::VirtualSensor {

class UserNode : public Generator {
public:
    /// Calibration takes this much sensor time once started.
    static constexpr std::uint64_t kCalibrationTime = 1'000'000;
    /// A joint is seen when the surface its pixel shows is its own user's, at
    /// most this many millimetres in front of it.
    static constexpr double kSeenDepth = 200.0;
    /// With the Sensor realism: a tracked user with fewer joints seen than
    /// this for kLosingTime is no longer tracked.
    static constexpr int kFewestSeenJoints = 6;
    static constexpr std::uint64_t kLosingTime = 500'000;

    /// Takes over a reference to `depth`.
    UserNode(XnContext* context, std::string name, XnNodeHandle depth);

    [[nodiscard]] bool IsCapabilitySupported(std::string_view capability) const override;
    bool IsNewDataAvailable(XnUInt64& timestamp) override;
    XnStatus UpdateData() override;
    [[nodiscard]] const void* Data() const override { return frames.Current()->followed->frame->labels.data(); }
    [[nodiscard]] XnUInt32 DataSize() const override {
        return static_cast<XnUInt32>(frames.Current()->followed->frame->labels.size() * sizeof(XnLabel));
    }

    [[nodiscard]] XnUInt16 NumberOfUsers() const;
    XnStatus GetUsers(XnUserID* ids, XnUInt16& count) const;
    XnStatus GetCoM(XnUserID user, XnPoint3D& centre) const;
    XnStatus GetUserPixels(XnUserID user, XnSceneMetaData* scene);


    Callbacks<XnModuleUserHandler> newUser;
    Callbacks<XnModuleUserHandler> lostUser;
    Callbacks<XnModuleUserHandler> userExit;
    Callbacks<XnModuleUserHandler> userReEnter;

    // The skeleton capability.
    [[nodiscard]] static bool IsJointAvailable(XnSkeletonJoint joint);
    XnStatus GetJoint(XnUserID user, XnSkeletonJoint joint, XnSkeletonJointTransformation& transformation) const;
    [[nodiscard]] bool IsTracking(XnUserID user) const;
    [[nodiscard]] bool IsCalibrated(XnUserID user) const;
    [[nodiscard]] bool IsCalibrating(XnUserID user) const;
    XnStatus RequestCalibration(XnUserID user, bool force);
    XnStatus AbortCalibration(XnUserID user);
    XnStatus StartTracking(XnUserID user);
    XnStatus StopTracking(XnUserID user);
    XnStatus Reset(XnUserID user);
    XnStatus SaveCalibration(XnUserID user, XnUInt32 slot);
    XnStatus LoadCalibration(XnUserID user, XnUInt32 slot);
    XnStatus ClearCalibration(XnUInt32 slot);
    [[nodiscard]] bool HasCalibration(XnUInt32 slot) const;
    XnStatus SaveCalibrationToFile(XnUserID user, const XnChar* path) const;
    XnStatus LoadCalibrationFromFile(XnUserID user, const XnChar* path);
    XnStatus SetSmoothing(XnFloat factor);

    Callbacks<XnModuleCalibrationStart> calibrationStart;
    Callbacks<XnModuleCalibrationEnd> calibrationEnd;
    Callbacks<XnModuleCalibrationInProgress> calibrationInProgress;
    Callbacks<XnModuleCalibrationComplete> calibrationComplete;
    ModuleGlue::JointSettings joints;

private:
    enum class Calibration { None, Requested, Calibrating, Aborted, Calibrated };
    struct User {
        Calibration calibration = Calibration::None;
        std::uint64_t calibrationStart = 0;
        int calibrations = 0;  ///< how many have ended
        bool tracking = false;
        std::optional<std::uint64_t> mostlyHiddenSince;
        bool visible = false;  ///< some pixels show them
        XnPoint3D centre{0.0f, 0.0f, 0.0f};
        std::optional<std::array<Vec3, kLastJoint + 1>> smoothed;
    };
    /// How a joint shows in a frame: in its own pixel, behind the user's own
    /// body (the far arm of someone side-on), or not at all (outside the
    /// picture, behind someone or something else, or where nothing is read).
    enum class Sight { Seen, BehindOwnBody, Hidden };
    /// What one update saw. Immutable once published, but for the user
    /// pixels, made on the first request for each user.
    struct UserFrame {
        std::shared_ptr<const FollowedFrame> followed;
        std::vector<PersonInView> people;
        mutable std::mutex pixelsMutex;
        mutable std::map<XnUserID, std::vector<XnLabel>> pixels;
    };
    /// A callback to fire once the node's state is consistent and unlocked.
    struct Event {
        enum class Kind { New, Lost, Exit, ReEnter, CalibrationStart, CalibrationProgress, CalibrationEnd };
        Kind kind;
        XnUserID id;
        XnCalibrationStatus status = XN_CALIBRATION_STATUS_OK;
    };

    // The helpers below expect `mutex` held.
    XnStatus Find(XnUserID user, const User*& found) const;
    XnStatus Find(XnUserID user, User*& found);
    [[nodiscard]] bool IsCalibratedLocked(XnUserID user) const;
    static void EndCalibration(std::vector<Event>& events, XnUserID id, XnCalibrationStatus status);
    void AdvanceCalibration(const FollowedFrame& frame, std::vector<Event>& events);
    void ComputeSkeletons(const UserFrame& frame);
    void LoseTheHidden(const FollowedFrame& frame);

    void Fire(const std::vector<Event>& events);
    [[nodiscard]] static std::map<XnUserID, XnPoint3D> Centres(const DepthFollower::View& view,
                                                               const FollowedFrame& followed);
    /// The joints the tracker finds in `frame`: exact, or with the Sensor
    /// realism a little off, differently in every frame.
    [[nodiscard]] static std::array<Vec3, kLastJoint + 1> RawJoints(const UserFrame& frame, XnUserID user);
    [[nodiscard]] static Sight SightOf(const FollowedFrame& frame, XnUserID user, Vec3 joint);

    DepthFollower follower;
    ModuleGlue::Published<UserFrame> frames;
    std::atomic<bool> fresh{false};

    /// Guards the users, the smoothing and the calibration slots; never held while calling back.
    mutable std::mutex mutex;
    std::map<XnUserID, User> users;
    XnFloat smoothing = 0.0f;
    std::set<XnUInt32> slots;
};

}  // namespace Orvo::VirtualSensor
