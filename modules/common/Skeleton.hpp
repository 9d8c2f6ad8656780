// What the user nodes of our modules share beyond the tables: which joints
// are active, and user pixels described to the framework.
#pragma once

#include <XnTypes.h>

#include <bitset>
#include <cstddef>
#include <mutex>

#include "Callbacks.hpp"

namespace Orvo::ModuleGlue {

/// The joints an application asked for, by profile or one by one. Not
/// synchronised: the node guards it.
class ActiveJoints {
public:
    static constexpr int kFirst = XN_SKEL_HEAD;
    static constexpr int kLast = XN_SKEL_RIGHT_FOOT;

    ActiveJoints() { all.set(); }

    [[nodiscard]] static bool Valid(XnSkeletonJoint joint) { return joint >= kFirst && joint <= kLast; }
    [[nodiscard]] static bool ValidProfile(XnSkeletonProfile profile) {
        return profile >= XN_SKEL_PROFILE_NONE && profile <= XN_SKEL_PROFILE_HEAD_HANDS;
    }
    /// The profile's joints become the active ones; false for an unknown profile.
    bool SetProfile(XnSkeletonProfile profile) {
        if (!ValidProfile(profile)) {
            return false;
        }
        all.reset();
        for (int joint = kFirst; joint <= kLast; ++joint) {
            const bool arm = joint >= XN_SKEL_LEFT_COLLAR && joint <= XN_SKEL_RIGHT_FINGERTIP;
            const bool leg = joint >= XN_SKEL_LEFT_HIP;
            bool on = false;
            switch (profile) {
                case XN_SKEL_PROFILE_ALL:
                    on = true;
                    break;
                case XN_SKEL_PROFILE_UPPER:
                    on = joint == XN_SKEL_HEAD || joint == XN_SKEL_NECK || joint == XN_SKEL_TORSO || arm;
                    break;
                case XN_SKEL_PROFILE_LOWER:
                    on = joint == XN_SKEL_TORSO || joint == XN_SKEL_WAIST || leg;
                    break;
                case XN_SKEL_PROFILE_HEAD_HANDS:
                    on = joint == XN_SKEL_HEAD || joint == XN_SKEL_LEFT_HAND || joint == XN_SKEL_RIGHT_HAND;
                    break;
                default:
                    break;
            }
            all.set(Bit(joint), on);
        }
        return true;
    }
    /// Whether that changed anything.
    bool Set(XnSkeletonJoint joint, bool on) {
        if (all.test(Bit(joint)) == on) {
            return false;
        }
        all.set(Bit(joint), on);
        return true;
    }
    [[nodiscard]] bool IsActive(XnSkeletonJoint joint) const { return Valid(joint) && all.test(Bit(joint)); }
    /// The active joints in order, as many as `count` says fit; `count` becomes how many were written.
    XnStatus Enumerate(XnSkeletonJoint* joints, XnUInt16& count) const {
        const XnUInt16 capacity = count;
        count = 0;
        for (int joint = kFirst; joint <= kLast; ++joint) {
            if (!all.test(Bit(joint))) {
                continue;
            }
            if (count == capacity) {
                return XN_STATUS_OUTPUT_BUFFER_OVERFLOW;
            }
            joints[count++] = static_cast<XnSkeletonJoint>(joint);
        }
        return XN_STATUS_OK;
    }

private:
    static std::size_t Bit(int joint) { return static_cast<std::size_t>(joint); }
    std::bitset<kLast + 1> all;
};

/// A user node's joint settings, safe to use from any thread; the change
/// handlers are called with no lock held.
class JointSettings {
public:
    XnStatus SetProfile(XnSkeletonProfile profile) {
        {
            std::lock_guard lock(mutex);
            if (!active.SetProfile(profile)) {
                return XN_STATUS_BAD_PARAM;
            }
        }
        changed.Fire();
        return XN_STATUS_OK;
    }
    XnStatus SetActive(XnSkeletonJoint joint, bool on) {
        if (!ActiveJoints::Valid(joint)) {
            return XN_STATUS_BAD_PARAM;
        }
        bool change = false;
        {
            std::lock_guard lock(mutex);
            change = active.Set(joint, on);
        }
        if (change) {
            changed.Fire();
        }
        return XN_STATUS_OK;
    }
    [[nodiscard]] bool IsActive(XnSkeletonJoint joint) const {
        std::lock_guard lock(mutex);
        return active.IsActive(joint);
    }
    XnStatus Enumerate(XnSkeletonJoint* joints, XnUInt16& count) const {
        std::lock_guard lock(mutex);
        return active.Enumerate(joints, count);
    }

    StateHandlers changed;

private:
    mutable std::mutex mutex;
    ActiveJoints active;
};

/// A frame of user pixels as the framework describes it.
struct LabelFrame {
    XnUInt32 width = 0;
    XnUInt32 height = 0;
    XnUInt32 fps = 0;
    XnUInt64 timestamp = 0;
    XnUInt32 frameId = 0;
    bool fresh = false;        ///< new at the last update
    const XnLabel* data = nullptr;
};

/// Describes `frame` in `scene`, written through the record's own map and
/// output parts: a record without them is refused, never written through.
inline XnStatus DescribeUserPixels(const LabelFrame& frame, XnSceneMetaData* scene) {
    if (scene == nullptr || scene->pMap == nullptr || scene->pMap->pOutput == nullptr) {
        return XN_STATUS_NULL_OUTPUT_PTR;
    }
    XnMapMetaData& map = *scene->pMap;
    map.Res = {frame.width, frame.height};
    map.Offset = {0, 0};
    map.FullRes = map.Res;
    map.PixelFormat = XN_PIXEL_FORMAT_GRAYSCALE_16_BIT;
    map.nFPS = frame.fps;
    map.pOutput->nTimestamp = frame.timestamp;
    map.pOutput->nFrameID = frame.frameId;
    map.pOutput->nDataSize = static_cast<XnUInt32>(std::size_t{frame.width} * frame.height * sizeof(XnLabel));
    map.pOutput->bIsNew = frame.fresh;
    scene->pData = frame.data;
    return XN_STATUS_OK;
}

}  // namespace Orvo::ModuleGlue
