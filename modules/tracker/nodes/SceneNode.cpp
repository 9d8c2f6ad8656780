/*
 * Presents the shared tracking's label map and floor as a scene node. Each update takes the shared
 * Tracking's newest frame and fires modeChange when that frame's size or rate differs from the one
 * shown before.
 */
#include "SceneNode.hpp"

namespace Orvo::Tracker::Nodes {

// Starts from the tracking's latest frame, so the label map and mode can be read before the first
// update. It uses this->tracking because the parameter has already been moved into the base.
SceneNode::SceneNode(std::shared_ptr<Tracking> tracking) : Node(std::move(tracking)), frames(this->tracking->Latest()) {}

XnStatus SceneNode::UpdateData() {
    if (!IsGenerating()) {
        return XN_STATUS_OK;
    }
    const XnMapOutputMode before = Mode();
    frames.Publish(tracking->Advance());
    const XnMapOutputMode after = Mode();
    if (before.nXRes != after.nXRes || before.nYRes != after.nYRes || before.nFPS != after.nFPS) {
        modeChange.Fire();
    }
    return XN_STATUS_OK;
}

std::vector<XnMapOutputMode> SceneNode::SupportedModes() const {
    return {tracking->DepthMode()};
}

// Only the depth node's own mode is accepted: with depth at 640x480 and 30 fps, a request for
// 320x240 at 30 fps gets XN_STATUS_INVALID_OPERATION.
XnStatus SceneNode::SetMode(const XnMapOutputMode& mode) {
    const XnMapOutputMode depth = tracking->DepthMode();
    const bool same = mode.nXRes == depth.nXRes && mode.nYRes == depth.nYRes && mode.nFPS == depth.nFPS;
    return same ? XnStatus{XN_STATUS_OK} : XnStatus{XN_STATUS_INVALID_OPERATION};
}

XnMapOutputMode SceneNode::Mode() const {
    const auto current = Current();
    return {current->width, current->height, current->fps};
}

XnStatus SceneNode::GetFloor(XnPlane3D& plane) const {
    const auto current = Current();
    if (!current->floor) {
        return XN_STATUS_NO_MATCH;
    }
    const Plane& floor = *current->floor;
    plane.ptPoint = {static_cast<XnFloat>(floor.point.x), static_cast<XnFloat>(floor.point.y),
                     static_cast<XnFloat>(floor.point.z)};
    plane.vNormal = {static_cast<XnFloat>(floor.normal.x), static_cast<XnFloat>(floor.normal.y),
                     static_cast<XnFloat>(floor.normal.z)};
    return XN_STATUS_OK;
}

}  // namespace Orvo::Tracker::Nodes
