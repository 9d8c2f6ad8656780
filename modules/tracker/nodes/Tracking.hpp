// The tracking of one depth node, shared by all the tracker's nodes on it,
// so that the label map's ids are the user node's.
#pragma once

#include <XnTypes.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Published.hpp"
#include "Tracker.hpp"

namespace Orvo::Tracker::Nodes {

/// A frame as the nodes show it: the tracker's, with the depth frame's id and rate.
struct TrackedFrame : Frame {
    XnUInt32 frameId = 0;
    XnUInt32 fps = 0;
    /// Each user's pixels, made on the first request, living as long as the frame.
    mutable std::mutex pixelsMutex;
    mutable std::map<XnUserID, std::vector<XnLabel>> pixels;
};

class Tracking {
public:
    /// The tracking of `depth` in this process, made on first use; it holds
    /// a reference to `depth` of its own.
    static std::shared_ptr<Tracking> Of(XnNodeHandle depth);

    explicit Tracking(XnNodeHandle depth);
    ~Tracking();
    Tracking(const Tracking&) = delete;
    Tracking& operator=(const Tracking&) = delete;

    /// Whether the depth node has a frame other than `shown`, now or after its update.
    bool HasNewFrame(const TrackedFrame& shown, XnUInt64& timestamp) const;
    /// Tracks the depth node's current frame unless it was tracked already
    /// (by another of our nodes on it), and returns the newest frame. Throws
    /// Refused for a depth frame the tracker does not read.
    std::shared_ptr<const TrackedFrame> Advance();
    [[nodiscard]] std::shared_ptr<const TrackedFrame> Latest() const { return latest.Current(); }
    [[nodiscard]] XnMapOutputMode DepthMode() const;

    /// Each user node hears every event once, in order, whoever tracked the frame.
    std::size_t Listen();
    void StopListening(std::size_t listener);
    std::vector<Event> TakeEvents(std::size_t listener);

    /// Runs `f` on the tracker, between frames.
    template <class F>
    auto With(F&& f) {
        std::lock_guard lock(mutex);
        return std::forward<F>(f)(tracker);
    }

private:
    [[nodiscard]] std::shared_ptr<const TrackedFrame> Blank() const;

    XnNodeHandle depth;
    XnDepthMetaData* metaData;
    ModuleGlue::Published<TrackedFrame> latest;
    mutable std::mutex mutex;  ///< the tracker, what was taken, the listeners
    Tracker tracker;
    std::optional<std::pair<XnUInt32, XnUInt64>> taken;
    std::map<std::size_t, std::vector<Event>> listeners;
    std::size_t nextListener = 0;
};

}  // namespace Orvo::Tracker::Nodes
