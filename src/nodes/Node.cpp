#include <XnOpenNI.h>

#include <algorithm>
#include <vector>

#include "Access.hpp"
#include "Orvo/OpenNI/Nodes.hpp"
#include "recording/Playback.hpp"
#include "recording/RecorderState.hpp"

namespace Orvo::OpenNI {

namespace {

/// The framework's name of a capability; null for a value that is not exactly
/// one of them. The framework matches these texts byte for byte.
const char* FrameworkName(Capability capability) noexcept {
    switch (capability) {
        case Capability::AlternativeViewPoint:
            return XN_CAPABILITY_ALTERNATIVE_VIEW_POINT;
        case Capability::Cropping:
            return XN_CAPABILITY_CROPPING;
        case Capability::ErrorState:
            return XN_CAPABILITY_ERROR_STATE;
        case Capability::ExtendedSerialization:
            return XN_CAPABILITY_EXTENDED_SERIALIZATION;
        case Capability::FrameSync:
            return XN_CAPABILITY_FRAME_SYNC;
        case Capability::LockAware:
            return XN_CAPABILITY_LOCK_AWARE;
        case Capability::Mirror:
            return XN_CAPABILITY_MIRROR;
        case Capability::UserPoseDetection:
            return XN_CAPABILITY_POSE_DETECTION;
        case Capability::UserSkeleton:
            return XN_CAPABILITY_SKELETON;
        case Capability::UserPosition:
            return XN_CAPABILITY_USER_POSITION;
    }
    return nullptr;
}

}  // namespace

namespace detail {

void Access::ThrowNotLive(const Node& node, const char* what) {
    ThrowDisposed(node._ == nullptr ? what : "Context");
}

}  // namespace detail

bool Node::IsCapabilitySupported(Capability oneOfCapability) const {
    XnNodeHandle node = detail::Access::Live(*this);
    const char* name = FrameworkName(oneOfCapability);
    return name != nullptr && xnIsCapabilitySupported(node, name) != FALSE;
}

Status Generator::Wait() {
    XnNodeHandle node = detail::Access::Live(*this);
    // The update holds the state: a subscriber may drop the last owner of the
    // context, this object included, while the framework is inside the update.
    const std::shared_ptr<detail::ContextState> running = detail::Access::SharedState(detail::Access::ContextOf(*this));
    return static_cast<Status>(running->Update([node](XnContext* live) {
        const XnStatus end = detail::BeforePlaybackUpdate(live, node);
        return end != XN_STATUS_OK
                   ? end
                   : detail::RecordedUpdate(live, [live, node] { return xnWaitOneUpdateAll(live, node); });
    }));
}

MapOutputMode Generator::MapOutputMode() const {
    // Handed over zeroed: a module that reports success without writing shows zeros, not garbage.
    XnMapOutputMode mode{};
    detail::Check(xnGetMapOutputMode(detail::Access::Live(*this), &mode));
    return {mode.nXRes, mode.nYRes, mode.nFPS};
}

void Generator::SetMapOutputMode(const OpenNI::MapOutputMode& mode) {
    detail::Check(xnSetMapOutputMode(detail::Access::Live(*this), reinterpret_cast<const XnMapOutputMode*>(&mode)));
}

std::vector<MapOutputMode> Generator::SupportedMapOutputModes() const {
    XnNodeHandle node = detail::Access::Live(*this);
    XnUInt32 count = xnGetSupportedMapOutputModesCount(node);
    std::vector<OpenNI::MapOutputMode> modes(count);
    if (count != 0) {
        // The framework writes at most `count` modes and says how many it wrote.
        detail::Check(xnGetSupportedMapOutputModes(node, reinterpret_cast<XnMapOutputMode*>(modes.data()), &count));
        modes.resize(std::min<std::size_t>(count, modes.size()));
    }
    return modes;
}

void Generator::SetViewPoint(const Generator* other) {
    XnNodeHandle node = detail::Access::Live(*this);
    if (other == nullptr) {
        detail::Check(xnResetViewPoint(node));
    } else {
        detail::Check(xnSetViewPoint(node, detail::Access::Live(*other)));
    }
}

bool Generator::IsViewPointAs(const Generator& other) const {
    return xnIsViewPointAs(detail::Access::Live(*this), detail::Access::Live(other)) != FALSE;
}

bool Generator::IsViewPointSupported(const Generator& other) const {
    return xnIsViewPointSupported(detail::Access::Live(*this), detail::Access::Live(other)) != FALSE;
}

}  // namespace Orvo::OpenNI
