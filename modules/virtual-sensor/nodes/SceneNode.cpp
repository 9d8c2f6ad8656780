/*
 * Builds the label map and floor for the scene analyser by following a depth node. The
 * DepthFollower draws frames matching the depth node's, and these are published; the data, size,
 * mode and floor are all read from the published frame. As a result, the mode changes only when
 * the followed depth frame does.
 */
#include "SceneNode.hpp"

namespace Orvo::VirtualSensor {

// frames is initialised from follower.Blank(), which works only because the header declares
// follower before frames.
SceneNode::SceneNode(XnContext* context, std::string name, XnNodeHandle depth)
    : MapGenerator(context, std::move(name)), follower(context, depth, TheSensor()), frames(follower.Blank()) {}

bool SceneNode::IsNewDataAvailable(XnUInt64& timestamp) {
    return IsGenerating() && follower.HasNewFrame(timestamp);
}

// The mode is read before publishing so that comparing it afterwards reveals a size or rate change
// carried by the followed frame.
XnStatus SceneNode::UpdateData() {
    if (!IsGenerating()) {
        return XN_STATUS_OK;
    }
    const auto drawn = follower.Draw();
    if (!drawn) {
        return XN_STATUS_OK;
    }
    const XnMapOutputMode before = Mode();
    frames.Publish(drawn->followed);
    timestamp = drawn->followed->timestamp;
    frameId = drawn->followed->frameId;
    if (!(Mode() == before)) {
        modeChange.Fire();
    }
    return XN_STATUS_OK;
}

std::vector<XnMapOutputMode> SceneNode::SupportedModes() const {
    return {follower.DepthMode()};
}

// Only the depth node's mode is accepted; anything else is an invalid operation.
XnStatus SceneNode::SetMode(const XnMapOutputMode& mode) {
    return mode == follower.DepthMode() ? XnStatus{XN_STATUS_OK} : XnStatus{XN_STATUS_INVALID_OPERATION};
}

XnMapOutputMode SceneNode::Mode() const {
    const auto current = frames.Current();
    return {current->frame->width, current->frame->height, current->fps};
}

XnStatus SceneNode::GetFloor(XnPlane3D& plane) const {
    // The floor is level and the camera is not tilted: straight below it,
    // whatever the mirror or viewpoint.
    const Camera camera = frames.Current()->camera;
    // Takes the point at the camera's x, height 0 and 3000 further along z, converted through the
    // camera; with a +Y normal this describes a level floor.
    const Vec3 point = camera.ToRealWorld(Vec3{camera.position.x, 0.0, camera.position.z + 3000.0});
    plane.vNormal = {0.0f, 1.0f, 0.0f};
    plane.ptPoint = {static_cast<XnFloat>(point.x), static_cast<XnFloat>(point.y), static_cast<XnFloat>(point.z)};
    return XN_STATUS_OK;
}

}  // namespace Orvo::VirtualSensor
