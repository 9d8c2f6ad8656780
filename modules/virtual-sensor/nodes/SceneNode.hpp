// The scene analyser: which person each depth pixel shows, and the floor.
#pragma once

#include "Follower.hpp"
#include "Node.hpp"
#include "Published.hpp"

namespace Orvo::VirtualSensor {

class SceneNode : public MapGenerator {
public:
    /// Takes over a reference to `depth`.
    SceneNode(XnContext* context, std::string name, XnNodeHandle depth);

    bool IsNewDataAvailable(XnUInt64& timestamp) override;
    XnStatus UpdateData() override;
    [[nodiscard]] const void* Data() const override { return LabelMap(); }
    [[nodiscard]] XnUInt32 DataSize() const override {
        return static_cast<XnUInt32>(frames.Current()->frame->labels.size() * sizeof(XnLabel));
    }

    /// The label map follows the depth node's mode: that is the only one.
    [[nodiscard]] std::vector<XnMapOutputMode> SupportedModes() const override;
    XnStatus SetMode(const XnMapOutputMode& mode) override;
    [[nodiscard]] XnMapOutputMode Mode() const override;
    [[nodiscard]] XnUInt32 BytesPerPixel() const override { return sizeof(XnLabel); }

    [[nodiscard]] const XnLabel* LabelMap() const { return frames.Current()->frame->labels.data(); }
    /// Always known: the room is drawn.
    XnStatus GetFloor(XnPlane3D& plane) const;

private:
    DepthFollower follower;
    ModuleGlue::Published<FollowedFrame> frames;
};

}  // namespace Orvo::VirtualSensor
