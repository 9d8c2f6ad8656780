/*
 * Follows a depth node through framework calls, remembering the last (frame ID, timestamp) pair
 * taken so that each depth frame is drawn once. HasNewFrame only peeks; Draw takes the frame
 * through TakeFrame, builds a View of its camera and settings, and has the Sensor render the room
 * for that timestamp and camera. Blank gives an empty frame at the current mode for use before
 * anything is drawn. The mutex guards only `taken`.
 */
#include "Follower.hpp"

#include <XnContext.h>
#include <XnPrdNode.h>
#include <XnPrdNodeInfo.h>
#include <XnPrdNodeInfoList.h>
#include <XnUtils.h>

#include <new>
#include <string>

#include "Description.hpp"
#include "Sensor.hpp"

namespace Orvo::VirtualSensor {

// `ours` is worked out once here, from the depth node's description, and decides later where the
// scene settings come from.
DepthFollower::DepthFollower(XnContext* context, XnNodeHandle depth, Sensor& sensor)
    : context(context), depth(depth), sensor(sensor), metaData(xnAllocateDepthMetaData()), ours([depth] {
          XnNodeInfo* info = xnGetNodeInfo(depth);
          return info != nullptr && IsOurs(*xnNodeInfoGetDescription(info), XN_NODE_TYPE_DEPTH);
      }()) {
    if (metaData == nullptr) {
        throw std::bad_alloc();
    }
    // A throw leaves the destructor unrun, so the metadata allocated above is freed here before
    // the exception is passed on.
    try {
        const XnMapOutputMode mode = DepthMode();
        ExpectDrawable(mode.nXRes, mode.nYRes);
    } catch (...) {
        xnFreeDepthMetaData(metaData);
        throw;
    }
}

DepthFollower::~DepthFollower() {
    xnFreeDepthMetaData(metaData);
    // Drops the reference to the depth node that the constructor took over.
    xnProductionNodeRelease(depth);
}

std::pair<XnUInt32, XnUInt64> DepthFollower::Current() const {
    return {xnGetFrameID(depth), xnGetTimestamp(depth)};
}

// First compares the node's current frame with the one taken: frame ID 0 means no frame yet. With
// taken (12, 400000) and current (13, 433333), the answer is true with timestamp 433333.
bool DepthFollower::HasNewFrame(XnUInt64& timestamp) const {
    const auto current = Current();
    std::unique_lock lock(mutex);
    if (current.first != 0 && current != taken) {
        timestamp = current.second;
        return true;
    }
    // The mutex is released before the framework call, so the lock is never held while the
    // framework works.
    lock.unlock();
    return xnIsNewDataAvailable(depth, &timestamp) != FALSE;
}

// The timeline comes from the settings the depth node told; when it told none, the sensor's own
// scene is used. The room is then rendered for the frame's timestamp and camera.
std::optional<DepthFollower::Drawn> DepthFollower::Draw() {
    auto view = TakeFrame();
    if (!view) {
        return std::nullopt;
    }
    auto followed = std::make_shared<FollowedFrame>();
    followed->timestamp = view->timestamp;
    followed->frameId = view->frameId;
    followed->fps = view->fps;
    followed->camera = view->camera;
    followed->timeline = sensor.TimelineOf(view->settings.value_or(sensor.Scene()));
    followed->frame = sensor.Render(*followed->timeline, view->timestamp, view->camera, Picture{});
    return Drawn{*view, std::move(followed)};
}

// No timestamp and no timeline: the timeline stays null, which marks a frame from before the first
// one.
std::shared_ptr<const FollowedFrame> DepthFollower::Blank() const {
    const XnMapOutputMode mode = DepthMode();
    auto blank = std::make_shared<FollowedFrame>();
    blank->fps = mode.nFPS;
    blank->camera.width = mode.nXRes;
    blank->camera.height = mode.nYRes;
    blank->frame = BlankFrame(mode.nXRes, mode.nYRes);
    return blank;
}

// The check and update of `taken` share one lock, so two callers cannot both take the same frame.
std::optional<DepthFollower::View> DepthFollower::TakeFrame() {
    xnGetDepthMetaData(depth, metaData);
    const XnOutputMetaData& output = *metaData->pMap->pOutput;
    const std::pair<XnUInt32, XnUInt64> current{output.nFrameID, output.nTimestamp};
    {
        std::lock_guard lock(mutex);
        if (current.first == 0 || current == taken) {
            return std::nullopt;
        }
        taken = current;
    }
    // A recording's frames may be of any size.
    ExpectDrawable(metaData->pMap->Res.X, metaData->pMap->Res.Y);
    View view;
    view.timestamp = output.nTimestamp;
    view.frameId = output.nFrameID;
    view.fps = metaData->pMap->nFPS;
    view.camera.width = metaData->pMap->Res.X;
    view.camera.height = metaData->pMap->Res.Y;
    // If the query fails, the camera keeps its default field of view.
    XnFieldOfView fov{};
    if (xnGetDepthFieldOfView(depth, &fov) == XN_STATUS_OK) {
        view.camera.horizontalFov = fov.fHFOV;
        view.camera.verticalFov = fov.fVFOV;
    }
    // The mirror state is only asked for when the node supports mirroring; otherwise the view is
    // not mirrored.
    view.camera.mirror = xnIsCapabilitySupported(depth, XN_CAPABILITY_MIRROR) && xnIsMirrored(depth);
    view.camera.position = SeenFromImageCamera() ? Room::ImageCameraPosition() : Room::DepthCameraPosition();
    // The depth pointer is handed on only for an uncropped map of exactly width x height pixels:
    // 320x240 needs 153600 bytes. Any other case gives null.
    const bool whole = metaData->pMap->Offset.X == 0 && metaData->pMap->Offset.Y == 0 &&
                       output.nDataSize == std::size_t{view.camera.width} * view.camera.height * sizeof(XnDepthPixel);
    view.depth = whole ? metaData->pData : nullptr;
    view.settings = Settings();
    return view;
}

// If the scenario or the seed property is missing, the result is none, and Draw falls back to the
// sensor's own scene.
std::optional<SceneSettings> DepthFollower::Settings() {
    if (ours) {
        return sensor.Scene();
    }
    char scenario[4096];
    XnUInt64 seed = 0;
    if (xnGetStringProperty(depth, std::string(Property::kScenario).c_str(), scenario, sizeof scenario) !=
            XN_STATUS_OK ||
        xnGetIntProperty(depth, std::string(Property::kSeed).c_str(), &seed) != XN_STATUS_OK) {
        return std::nullopt;
    }
    // Recordings made before the realism setting are exact.
    char realism[32];
    const bool told =
        xnGetStringProperty(depth, std::string(Property::kRealism).c_str(), realism, sizeof realism) == XN_STATUS_OK;
    // A missing or unknown realism name gives Ideal.
    SceneSettings settings(scenario, seed, told ? RealismFromName(realism).value_or(Realism::Ideal) : Realism::Ideal);
    settings.recorded = true;
    // Recordings made before the text travelled with them name a preset or
    // a path; the path is not opened (Timeline).
    text.resize(kLargestScenarioFile + 1);
    if (xnGetStringProperty(depth, std::string(Property::kScenarioText).c_str(), text.data(),
                            static_cast<XnUInt32>(text.size())) == XN_STATUS_OK) {
        // c_str stops at the first NUL, so only the text actually read is kept.
        settings.text = text.c_str();
    }
    return settings;
}

XnMapOutputMode DepthFollower::DepthMode() const {
    XnMapOutputMode mode{};
    xnGetMapOutputMode(depth, &mode);
    return mode;
}

// True when the depth node is registered to any existing image node. A missing capability or a
// failed enumeration gives false.
bool DepthFollower::SeenFromImageCamera() const {
    if (!xnIsCapabilitySupported(depth, XN_CAPABILITY_ALTERNATIVE_VIEW_POINT)) {
        return false;
    }
    XnNodeInfoList* images = nullptr;
    if (xnEnumerateExistingNodesByType(context, XN_NODE_TYPE_IMAGE, &images) != XN_STATUS_OK) {
        return false;
    }
    bool registered = false;
    // The loop stops at the first match, and each reference handle is released after the check.
    for (XnNodeInfoListIterator it = xnNodeInfoListGetFirst(images); !registered && xnNodeInfoListIteratorIsValid(it);
         it = xnNodeInfoListGetNext(it)) {
        XnNodeHandle image = xnNodeInfoGetRefHandle(xnNodeInfoListGetCurrent(it));
        if (image != nullptr) {
            registered = xnIsViewPointAs(depth, image) != FALSE;
            xnProductionNodeRelease(image);
        }
    }
    xnNodeInfoListFree(images);
    return registered;
}

}  // namespace Orvo::VirtualSensor
