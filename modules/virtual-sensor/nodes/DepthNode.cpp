/*
 * Serves the depth camera's frames to the framework and lets its viewpoint be moved, in software,
 * to the image camera's place. The data calls read the current frame's depth buffer. The viewpoint
 * calls flip one atomic flag and fire viewPointChange only when the flag really changes. Position
 * reports the camera place that matches the flag.
 */
#include "DepthNode.hpp"

#include <XnPrdNode.h>
#include <XnPrdNodeInfo.h>

#include "Description.hpp"

namespace Orvo::VirtualSensor {

DepthNode::DepthNode(XnContext* context, std::string name) : SourceNode(context, std::move(name)) {}

bool DepthNode::IsCapabilitySupported(std::string_view capability) const {
    return capability == XN_CAPABILITY_ALTERNATIVE_VIEW_POINT || SourceNode::IsCapabilitySupported(capability);
}

const void* DepthNode::Data() const {
    return DepthMap();
}

XnUInt32 DepthNode::DataSize() const {
    // Size in bytes is pixel count times pixel size: a 640x480 frame has 307200 pixels, so it is
    // 614400 bytes with 16-bit pixels.
    return static_cast<XnUInt32>(CurrentFrame()->depth.size() * sizeof(XnDepthPixel));
}

XnDepthPixel* DepthNode::DepthMap() const {
    // The framework's interface is not const-correct; nobody writes through it.
    return const_cast<XnDepthPixel*>(CurrentFrame()->depth.data());
}

bool DepthNode::IsViewPointSupported(XnNodeHandle other) {
    // A null handle yields no info, so the answer is "unsupported" instead of a dereference of
    // null.
    XnNodeInfo* info = other != nullptr ? xnGetNodeInfo(other) : nullptr;
    // Only an image node of this module qualifies; an image camera from any other vendor or
    // product is refused.
    return info != nullptr && IsOurs(*xnNodeInfoGetDescription(info), XN_NODE_TYPE_IMAGE);
}

XnStatus DepthNode::SetViewPoint(XnNodeHandle other) {
    if (!IsViewPointSupported(other)) {
        return XN_STATUS_BAD_PARAM;
    }
    // exchange returns the old value, so only a false-to-true change notifies; a second
    // SetViewPoint while already moved fires nothing.
    if (!fromImageCamera.exchange(true)) {
        viewPointChange.Fire();
    }
    return XN_STATUS_OK;
}

bool DepthNode::IsViewPointAs(XnNodeHandle other) const {
    // The flag does not remember which image node was passed, so any image node of ours matches
    // once the viewpoint is moved.
    return fromImageCamera && IsViewPointSupported(other);
}

XnStatus DepthNode::ResetViewPoint() {
    // Fires only when the flag was set, so resetting an unmoved camera notifies nobody.
    if (fromImageCamera.exchange(false)) {
        viewPointChange.Fire();
    }
    return XN_STATUS_OK;
}

Vec3 DepthNode::Position() const {
    return fromImageCamera ? Room::ImageCameraPosition() : Room::DepthCameraPosition();
}

}  // namespace Orvo::VirtualSensor
