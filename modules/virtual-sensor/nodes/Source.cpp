/*
 * Drives a camera source node's frame delivery from a pacer thread. In real-time pacing the thread
 * sleeps until the next frame is due, or until a stall ends, then fires newData.
 * IsNewDataAvailable and UpdateData both pick the frame through NextFrame under clockMutex, which
 * applies pacing, drops and stalls. UpdateData then renders through the shared Sensor and
 * publishes the result. pacerMutex guards the stop and poke flags. A poke makes the pacer
 * recompute its due time after a mode change or stall.
 */
#include "Source.hpp"

#include <chrono>

namespace Orvo::VirtualSensor {

SourceNode::SourceNode(XnContext* context, std::string name) : MapGenerator(context, std::move(name)) {}

// The pacer thread captures this, so it must be joined before the members go away.
SourceNode::~SourceNode() {
    StopPacing();
}

bool SourceNode::IsCapabilitySupported(std::string_view capability) const {
    return capability == XN_CAPABILITY_EXTENDED_SERIALIZATION || capability == XN_CAPABILITY_ERROR_STATE ||
           MapGenerator::IsCapabilitySupported(capability);
}

XnStatus SourceNode::ErrorState() const {
    return failing ? XnStatus{XN_STATUS_DEVICE_NOT_CONNECTED} : XnStatus{XN_STATUS_OK};
}

// The early return avoids assigning over a joinable thread, which would terminate the program. The
// stop flag is cleared before the thread starts so the thread does not exit at once.
XnStatus SourceNode::StartGenerating() {
    if (IsGenerating()) {
        return XN_STATUS_OK;
    }
    (void)TheSensor().Now();  // the sensor's clock starts with its first node
    {
        std::lock_guard lock(pacerMutex);
        pacerStop = false;
    }
    generating = true;
    pacer = std::thread([this] { Pace(); });
    generationRunning.Fire();
    return XN_STATUS_OK;
}

void SourceNode::StopGenerating() {
    if (!IsGenerating()) {
        return;
    }
    // The pacer is joined before the flag clears and the handler fires.
    StopPacing();
    Generator::StopGenerating();
}

// The flag is set under the lock before notifying so the wait's predicate sees it. Join only when
// joinable, so a second call after a stop just returns.
void SourceNode::StopPacing() {
    {
        std::lock_guard lock(pacerMutex);
        pacerStop = true;
    }
    pacerWake.notify_all();
    if (pacer.joinable()) {
        pacer.join();
    }
}

// Each turn first checks for a running stall, then in real time computes the wall time of the
// frame after the one due now. A poke restarts the turn to recompute; newData fires only when a
// due time was waited for, never on the free-running timeout.
void SourceNode::Pace() {
    for (;;) {
        std::optional<Sensor::Clock::time_point> due;
        {
            // The end of a stall is news whatever the pacing.
            std::lock_guard lock(clockMutex);
            if (stallUntil && *stallUntil > Sensor::Clock::now()) {
                due = stallUntil;
            }
        }
        if (!due && TheSensor().CurrentPacing() == Pacing::RealTime) {
            const std::uint64_t now = TheSensor().Now();
            std::lock_guard lock(clockMutex);
            const auto current = clock.DueAt(now);
            // If frame 9 is due now, the wait ends at the wall time of frame 10; with none due
            // yet, at the base index.
            due = TheSensor().WallTimeOf(clock.TimestampOf(current ? *current + 1 : clock.baseIndex));
        }
        std::unique_lock lock(pacerMutex);
        const auto woken = [this] { return pacerStop || pacerPoked; };
        if (due) {
            pacerWake.wait_until(lock, *due, woken);
        } else {
            // Free-running needs no announcements; look again now and then in
            // case the pacing changes.
            pacerWake.wait_for(lock, std::chrono::milliseconds(50), woken);
        }
        if (pacerStop) {
            return;
        }
        if (pacerPoked) {
            pacerPoked = false;
            continue;
        }
        lock.unlock();
        if (due) {
            newData.Fire();
        }
    }
}

// Callers hold clockMutex. Free-running takes the frame after the current one, skipping dropped
// frames. Real time takes the frame due now and refuses it if it is not newer than the current one
// or if it is dropped.
std::optional<std::uint64_t> SourceNode::NextFrame() {
    if (!IsGenerating()) {
        return std::nullopt;
    }
    const auto timeline = TheSensor().CurrentTimeline();
    std::optional<std::uint64_t> next;
    if (TheSensor().CurrentPacing() == Pacing::FreeRunning) {
        next = clock.current ? *clock.current + 1 : clock.baseIndex;
        // Frames a drop leaves out never come: the frame ids skip them.
        while (timeline->IsDropped(clock.TimestampOf(*next), clock.fps)) {
            ++*next;
        }
    } else {
        next = clock.DueAt(TheSensor().Now());
        if (!next || (clock.current && *next <= *clock.current) ||
            timeline->IsDropped(clock.TimestampOf(*next), clock.fps)) {
            return std::nullopt;
        }
    }
    if (Stalled(clock.TimestampOf(*next))) {
        return std::nullopt;
    }
    return next;
}

// While a stall window runs this returns true until the window ends, then clears it. A new stall
// between the previous frame and this timestamp opens a window of kStall; stallTaken keeps the
// same stall from opening twice.
bool SourceNode::Stalled(std::uint64_t timestamp) {
    const auto now = Sensor::Clock::now();
    if (stallUntil) {
        if (now < *stallUntil) {
            return true;
        }
        stallUntil.reset();
        return false;
    }
    const std::uint64_t previous = clock.current ? clock.TimestampOf(*clock.current) : 0;
    const auto stall = TheSensor().CurrentTimeline()->StallBetween(previous, timestamp);
    if (!stall || stall == stallTaken) {
        return false;
    }
    stallTaken = stall;
    stallUntil = now + kStall;
    {
        std::lock_guard lock(pacerMutex);
        pacerPoked = true;  // so that the pacer announces the stall's end
    }
    pacerWake.notify_all();
    return true;
}

bool SourceNode::IsNewDataAvailable(XnUInt64& next) {
    std::lock_guard lock(clockMutex);
    const auto frame = NextFrame();
    if (frame) {
        next = clock.TimestampOf(*frame);
    }
    return frame.has_value();
}

XnStatus SourceNode::UpdateData() {
    std::uint64_t stamp = 0;
    {
        std::lock_guard lock(clockMutex);
        const auto frame = NextFrame();
        if (!frame) {
            return XN_STATUS_OK;
        }
        clock.current = frame;
        stamp = clock.TimestampOf(*frame);
        timestamp = stamp;
        // Ids are one past the frame index, so index 0 is id 1.
        frameId = static_cast<XnUInt32>(*frame + 1);
    }
    const bool failed = TheSensor().CurrentTimeline()->IsFailing(stamp);
    // errorStateChange fires only when the failing state flips.
    if (failing.exchange(failed) != failed) {
        errorStateChange.Fire();
    }
    const XnMapOutputMode now = Mode();
    Camera camera;
    camera.width = now.nXRes;
    camera.height = now.nYRes;
    camera.position = Position();
    camera.mirror = IsMirrored();
    // Rendering runs outside clockMutex, with the stamp taken under it.
    frames.Publish(TheSensor().Render(stamp, camera, Wanted()));
    TheSensor().Delivered(stamp);
    return XN_STATUS_OK;
}

// The request must match a supported mode. The clock's rate changes under clockMutex, then the
// pacer is poked so its due time follows the new rate.
XnStatus SourceNode::SetMode(const XnMapOutputMode& requested) {
    bool supported = false;
    for (const XnMapOutputMode& m : SupportedModes()) {
        supported = supported || m == requested;
    }
    if (!supported) {
        return XN_STATUS_BAD_PARAM;
    }
    {
        std::lock_guard lock(clockMutex);
        if (mode == requested) {
            return XN_STATUS_OK;
        }
        // The current frame keeps its size until the next update: the
        // framework holds on to its buffer until then.
        clock.ChangeRate(requested.nFPS);
        mode = requested;
    }
    {
        std::lock_guard lock(pacerMutex);
        pacerPoked = true;
    }
    pacerWake.notify_all();
    modeChange.Fire();
    return XN_STATUS_OK;
}

XnMapOutputMode SourceNode::Mode() const {
    std::lock_guard lock(clockMutex);
    return mode;
}

}  // namespace Orvo::VirtualSensor
