// The user node: who is there, where, which pixels, and skeletons once
// calibrated and tracked, all from the depth node's frames.
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "Node.hpp"
#include "Skeleton.hpp"

namespace Orvo::Tracker::Nodes {

class UserNode : public Node {
public:
    explicit UserNode(std::shared_ptr<Tracking> tracking);
    ~UserNode() override;

    [[nodiscard]] bool IsCapabilitySupported(std::string_view capability) const override;
    XnStatus UpdateData() override;

    [[nodiscard]] XnUInt16 NumberOfUsers() const;
    XnStatus GetUsers(XnUserID* ids, XnUInt16& count) const;
    XnStatus GetCoM(XnUserID user, XnPoint3D& centre) const;
    XnStatus GetUserPixels(XnUserID user, XnSceneMetaData* scene) const;

    Callbacks<XnModuleUserHandler> newUser;
    Callbacks<XnModuleUserHandler> lostUser;
    Callbacks<XnModuleUserHandler> userExit;
    Callbacks<XnModuleUserHandler> userReEnter;

    // The skeleton capability: the 15 joints a tracker of depth gives.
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
    XnStatus SaveCalibrationToFile(XnUserID user, const XnChar* path);
    XnStatus LoadCalibrationFromFile(XnUserID user, const XnChar* path);
    XnStatus SetSmoothing(XnFloat factor);

    Callbacks<XnModuleCalibrationStart> calibrationStart;
    Callbacks<XnModuleCalibrationEnd> calibrationEnd;
    Callbacks<XnModuleCalibrationInProgress> calibrationInProgress;
    Callbacks<XnModuleCalibrationComplete> calibrationComplete;
    ModuleGlue::JointSettings joints;

protected:
    [[nodiscard]] std::shared_ptr<const TrackedFrame> Current() const override { return frames.Current(); }

private:
    /// What this node's frame shows of one user; null when not there.
    [[nodiscard]] static const User* Find(const TrackedFrame& frame, XnUserID id);
    void Fire(const std::vector<Event>& events);
    /// Whether the tracker knows the user now (the frame shown may be older).
    [[nodiscard]] bool IsKnown(XnUserID id) const;

    std::size_t listener;
    ModuleGlue::Published<TrackedFrame> frames;
    std::atomic<bool> fresh{false};
    /// Guards the stored calibrations.
    mutable std::mutex mutex;
    std::map<XnUInt32, double> slots;  ///< slot to body height
};

}  // namespace Orvo::Tracker::Nodes
