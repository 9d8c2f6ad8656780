// The depth camera.
#pragma once

#include "Source.hpp"

namespace Orvo::VirtualSensor {

// A source node whose place follows fromImageCamera and which asks the renderer only for the
// picture it serves.
class DepthNode : public SourceNode {
public:
    DepthNode(XnContext* context, std::string name);

    [[nodiscard]] bool IsCapabilitySupported(std::string_view capability) const override;
    [[nodiscard]] const void* Data() const override;
    [[nodiscard]] XnUInt32 DataSize() const override;
    // One XnDepthPixel per pixel; DataSize equals this times the pixel count.
    [[nodiscard]] XnUInt32 BytesPerPixel() const override { return sizeof(XnDepthPixel); }

    [[nodiscard]] XnDepthPixel* DepthMap() const;
    [[nodiscard]] static XnDepthPixel MaxDepth() { return Optics::kMaxDepth; }
    [[nodiscard]] static XnFieldOfView FieldOfView() { return {Optics::kHorizontalFov, Optics::kVerticalFov}; }

    /// The depth camera can be moved, in software, to the image camera's place.
    [[nodiscard]] static bool IsViewPointSupported(XnNodeHandle other);
    XnStatus SetViewPoint(XnNodeHandle other);
    [[nodiscard]] bool IsViewPointAs(XnNodeHandle other) const;
    XnStatus ResetViewPoint();

    StateHandlers viewPointChange;
    StateHandlers fieldOfViewChange;

protected:
    [[nodiscard]] Vec3 Position() const override;
    // The reverse of ImageNode's Wanted: this node asks only for the depth picture.
    [[nodiscard]] Picture Wanted() const override { return {true, false}; }

private:
    // Set by SetViewPoint and cleared by ResetViewPoint; it is atomic so that exchange can test
    // and change it in one step.
    std::atomic<bool> fromImageCamera{false};
};

}  // namespace Orvo::VirtualSensor
