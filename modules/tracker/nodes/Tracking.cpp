/*
 * Keeps one Tracker per depth node in the process and runs it at most once per depth frame,
 * whichever of our nodes asks first. Of finds or makes the Tracking in a registry of weak
 * pointers, so nodes on the same depth node share it. Advance reads the depth metadata, builds a
 * DepthImage, runs Tracker::Update and publishes the resulting frame. It then appends the frame's
 * events to every listener's queue, which each user node drains with TakeEvents. The mutex
 * serialises the tracker, the last taken frame key and the queues.
 */
#include "Tracking.hpp"

#include <XnContext.h>
#include <XnPrdNode.h>
#include <XnUtils.h>

#include <cmath>
#include <new>

namespace Orvo::Tracker::Nodes {

std::shared_ptr<Tracking> Tracking::Of(XnNodeHandle depth) {
    static std::mutex mutex;
    static std::map<XnNodeHandle, std::weak_ptr<Tracking>> all;
    std::lock_guard lock(mutex);
    // Expired entries are dropped so the map does not keep handles of depth nodes whose trackings
    // are gone.
    std::erase_if(all, [](const auto& entry) { return entry.second.expired(); });
    if (const auto found = all.find(depth); found != all.end()) {
        // The entry can expire after the sweep, because the last owner may release it outside this
        // mutex, so the lock is checked.
        if (auto tracking = found->second.lock()) {
            return tracking;
        }
    }
    auto tracking = std::make_shared<Tracking>(depth);
    all[depth] = tracking;
    return tracking;
}

// latest is published a blank frame at once, so Latest() never returns an empty pointer. The depth
// reference taken here is released in the destructor.
Tracking::Tracking(XnNodeHandle depth)
    : depth(depth), metaData(xnAllocateDepthMetaData()), latest(std::shared_ptr<const TrackedFrame>{}) {
    if (metaData == nullptr) {
        throw std::bad_alloc();
    }
    latest.Publish(Blank());
    xnProductionNodeAddRef(depth);
}

Tracking::~Tracking() {
    xnFreeDepthMetaData(metaData);
    xnProductionNodeRelease(depth);
}

XnMapOutputMode Tracking::DepthMode() const {
    XnMapOutputMode mode{};
    xnGetMapOutputMode(depth, &mode);
    return mode;
}

std::shared_ptr<const TrackedFrame> Tracking::Blank() const {
    const XnMapOutputMode mode = DepthMode();
    auto blank = std::make_shared<TrackedFrame>();
    // A mode too large for the tracker shows no labels until refused by the update.
    const bool readable = mode.nXRes <= kLargestSide && mode.nYRes <= kLargestSide;
    blank->width = readable ? mode.nXRes : 0;
    blank->height = readable ? mode.nYRes : 0;
    blank->fps = mode.nFPS;
    blank->labels.assign(std::size_t{blank->width} * blank->height, 0);
    return blank;
}

bool Tracking::HasNewFrame(const TrackedFrame& shown, XnUInt64& timestamp) const {
    const XnUInt32 frameId = xnGetFrameID(depth);
    const XnUInt64 current = xnGetTimestamp(depth);
    // Frame id 0 means the depth node has no frame yet. Otherwise a change in id or timestamp from
    // the frame shown is new, and a pending frame is reported by the depth node itself.
    if (frameId != 0 && (frameId != shown.frameId || current != shown.timestamp)) {
        timestamp = current;
        return true;
    }
    return xnIsNewDataAvailable(depth, &timestamp) != FALSE;
}

std::shared_ptr<const TrackedFrame> Tracking::Advance() {
    std::lock_guard lock(mutex);
    xnGetDepthMetaData(depth, metaData);
    const XnOutputMetaData& output = *metaData->pMap->pOutput;
    const std::pair<XnUInt32, XnUInt64> current{output.nFrameID, output.nTimestamp};
    // The key is frame id plus timestamp: a second node asking for the same depth frame gets the
    // published frame without a second Update.
    if (current.first == 0 || current == taken) {
        return latest.Current();
    }
    // This is set before Update, so if Update throws, that depth frame is not read again and later
    // calls return the last published frame.
    taken = current;
    DepthImage image;
    image.width = metaData->pMap->Res.X;
    image.height = metaData->pMap->Res.Y;
    // Only a whole map is read: a cropped one's pixels are not where its size says.
    const bool whole = metaData->pMap->Offset.X == 0 && metaData->pMap->Offset.Y == 0 &&
                       output.nDataSize >= std::size_t{image.width} * image.height * sizeof(XnDepthPixel);
    image.depth = whole ? metaData->pData : nullptr;
    XnFieldOfView fov{0.0, 0.0};
    xnGetDepthFieldOfView(depth, &fov);
    // These follow DepthImage's convention: a horizontal field of view of 1.0 radian gives 2 tan
    // 0.5, about 1.093.
    image.xToZ = 2.0 * std::tan(fov.fHFOV / 2.0);
    image.yToZ = 2.0 * std::tan(fov.fVFOV / 2.0);
    image.mirror = xnIsCapabilitySupported(depth, XN_CAPABILITY_MIRROR) && xnIsMirrored(depth);
    image.timestamp = output.nTimestamp;
    std::vector<Event> events;
    auto next = std::make_shared<TrackedFrame>();
    // Only the Frame part is assigned; frameId and fps are filled in after, and the pixel cache
    // starts empty.
    static_cast<Frame&>(*next) = tracker.Update(image, events);
    next->frameId = output.nFrameID;
    next->fps = metaData->pMap->nFPS;
    latest.Publish(next);
    for (auto& [listener, queue] : listeners) {
        queue.insert(queue.end(), events.begin(), events.end());
    }
    return next;
}

std::size_t Tracking::Listen() {
    std::lock_guard lock(mutex);
    // operator[] makes the empty queue. The counter only grows, so listener numbers are not
    // reused.
    listeners[nextListener];
    return nextListener++;
}

void Tracking::StopListening(std::size_t listener) {
    std::lock_guard lock(mutex);
    listeners.erase(listener);
}

std::vector<Event> Tracking::TakeEvents(std::size_t listener) {
    std::lock_guard lock(mutex);
    return std::exchange(listeners[listener], {});
}

}  // namespace Orvo::Tracker::Nodes
