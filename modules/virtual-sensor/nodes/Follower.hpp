// How the user and scene nodes read the depth node they stand on.
#pragma once

#include <XnTypes.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Camera.hpp"
#include "Renderer.hpp"
#include "Timeline.hpp"

namespace Orvo::VirtualSensor {

class Sensor;

/// The room drawn for one frame of the followed depth node: what a user or
/// scene node shows. Immutable once made.
struct FollowedFrame {
    std::uint64_t timestamp = 0;
    XnUInt32 frameId = 0;
    XnUInt32 fps = 30;
    Camera camera;
    std::shared_ptr<const Timeline> timeline;  ///< null before the first frame
    std::shared_ptr<const Frame> frame;
};

/// Reads the depth node through the framework's calls only, so that it
/// follows any depth node: ours, or a player's playing back a recording of
/// ours. Everything a user or scene node shows is drawn for the depth frame's
/// own timestamp and camera (resolution, field of view, mirror, viewpoint).
class DepthFollower {
public:
    /// Takes over a reference to `depth`; draws with `sensor`.
    DepthFollower(XnContext* context, XnNodeHandle depth, Sensor& sensor);
    ~DepthFollower();
    DepthFollower(const DepthFollower&) = delete;
    DepthFollower& operator=(const DepthFollower&) = delete;

    struct View {
        std::uint64_t timestamp = 0;
        XnUInt32 frameId = 0;
        XnUInt32 fps = 0;
        Camera camera;
        const XnDepthPixel* depth = nullptr;  ///< camera.width x camera.height, or null
        /// The room's settings as the depth node tells them: ours, or a
        /// recording's; none from a depth node that does not know them.
        std::optional<SceneSettings> settings;
    };

    /// Whether the depth node has a frame not yet taken, now or after its update.
    bool HasNewFrame(XnUInt64& timestamp) const;
    /// The room drawn for the depth node's current frame, and that frame,
    /// unless it was taken already. Only the update calls it.
    struct Drawn {
        View view;
        std::shared_ptr<const FollowedFrame> followed;
    };
    std::optional<Drawn> Draw();
    /// Nothing seen, at the depth node's current mode: before the first frame.
    [[nodiscard]] std::shared_ptr<const FollowedFrame> Blank() const;
    [[nodiscard]] XnMapOutputMode DepthMode() const;

private:
    std::optional<View> TakeFrame();
    [[nodiscard]] std::pair<XnUInt32, XnUInt64> Current() const;
    [[nodiscard]] bool SeenFromImageCamera() const;
    /// The room's settings: ours for a depth node of ours, else what the
    /// depth node (a player's) was recorded with.
    [[nodiscard]] std::optional<SceneSettings> Settings();

    XnContext* context;
    XnNodeHandle depth;
    Sensor& sensor;
    XnDepthMetaData* metaData;
    bool ours;
    std::string text;  ///< where a recording's scenario text is read into
    mutable std::mutex mutex;
    std::optional<std::pair<XnUInt32, XnUInt64>> taken;
};

}  // namespace Orvo::VirtualSensor
