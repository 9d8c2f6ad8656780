// The scene analyser: the label map and the floor, found from the depth.
#pragma once

#include "Node.hpp"

namespace Orvo::Tracker::Nodes {

class SceneNode : public Node {
public:
    explicit SceneNode(std::shared_ptr<Tracking> tracking);

    XnStatus UpdateData() override;

    /// The label map follows the depth node's mode: that is the only one.
    [[nodiscard]] std::vector<XnMapOutputMode> SupportedModes() const;
    XnStatus SetMode(const XnMapOutputMode& mode);
    [[nodiscard]] XnMapOutputMode Mode() const;
    [[nodiscard]] static XnUInt32 BytesPerPixel() { return sizeof(XnLabel); }
    StateHandlers modeChange;

    [[nodiscard]] const XnLabel* LabelMap() const { return Current()->labels.data(); }
    /// XN_STATUS_NO_MATCH while no floor is seen.
    XnStatus GetFloor(XnPlane3D& plane) const;

protected:
    [[nodiscard]] std::shared_ptr<const TrackedFrame> Current() const override { return frames.Current(); }

private:
    ModuleGlue::Published<TrackedFrame> frames;
};

}  // namespace Orvo::Tracker::Nodes
