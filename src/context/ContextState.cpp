#include "context/ContextState.hpp"

#include <XnOpenNI.h>

#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "errors/Check.hpp"
#include "recording/RecorderState.hpp"

namespace Orvo::OpenNI::detail {

namespace {

/// The slots that tell frame views whether their context is open: each open
/// context holds one and keeps its serial there until its shutdown. A slot is
/// reused by later contexts and never freed, so a view can read it with one
/// load whatever became of its Context.
struct OpenContexts {
    std::mutex mutex;
    std::uint64_t last = 0;
    std::vector<std::atomic<std::uint64_t>*> free;
};

OpenContexts& OpenSerials() {
    // Never destroyed: a Context may go after the statics of the program.
    static auto* const open = new OpenContexts;
    return *open;
}

std::atomic<std::uint64_t>* Opened(std::uint64_t& serial) {
    OpenContexts& open = OpenSerials();
    const std::scoped_lock guard(open.mutex);
    std::atomic<std::uint64_t>* slot = nullptr;
    if (open.free.empty()) {
        slot = new std::atomic<std::uint64_t>(0);  // never freed, see above
    } else {
        slot = open.free.back();
        open.free.pop_back();
    }
    serial = ++open.last;
    slot->store(serial, std::memory_order_release);
    return slot;
}

/// Idempotent: the slot is given back once.
void Closed(std::atomic<std::uint64_t>& slot, std::uint64_t serial) noexcept {
    std::uint64_t held = serial;
    if (!slot.compare_exchange_strong(held, 0, std::memory_order_acq_rel)) {
        return;
    }
    OpenContexts& open = OpenSerials();
    const std::scoped_lock guard(open.mutex);
    try {
        open.free.push_back(&slot);
    } catch (...) {
        // Out of memory: the slot stays closed and unused.
    }
}

}  // namespace

ContextState::ContextState() : open(Opened(serial)) {}

ContextState::~ContextState() {
    // Only reached when nobody can hold the lock any more.
    Shutdown();
    Closed(*open, serial);
}

XnContext* ContextState::LiveHandle() const {
    if (handle == nullptr || disposeRequested) [[unlikely]] {
        ThrowDisposed("Context");
    }
    return handle;
}

void ContextState::ThrowNestedUpdate() {
    throw std::runtime_error("Context is already updating on this thread: an update cannot start inside another");
}

void ContextState::Dispose() noexcept {
    if (OwnedHere() && updating) {
        // Inside this context's update (a subscriber): the framework is still
        // running module code over the nodes, so the shutdown waits for it.
        disposeRequested = true;
        return;
    }
    const Guard guard(*this);
    Shutdown();
}

std::uint64_t ContextState::Register(XnNodeHandle node, XnUserHandler entered, XnUserHandler left,
                                     XnCalibrationStart calibrationStart, XnCalibrationEnd calibrationEnd,
                                     void* cookie) {
    const Guard guard(*this);
    (void)LiveHandle();
    registrations.reserve(registrations.size() + 1);  // nothing can fail once the framework holds them
    Registration registration{++lastSerial, node, nullptr, nullptr};
    // Both statuses are ignored: a refused registration keeps a null handle,
    // whatever the framework left in it, is never removed, and its events are
    // simply never fed.
    if (xnRegisterUserCallbacks(node, entered, left, cookie, &registration.users) != XN_STATUS_OK) {
        registration.users = nullptr;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-warning"
    if (xnRegisterCalibrationCallbacks(node, calibrationStart, calibrationEnd, cookie, &registration.calibration) !=
        XN_STATUS_OK) {
        registration.calibration = nullptr;
    }
#pragma GCC diagnostic pop
    registrations.push_back(registration);
    return registration.serial;
}

void ContextState::Unregister(std::uint64_t serial) noexcept {
    const Guard guard(*this);
    for (auto at = registrations.begin(); at != registrations.end(); ++at) {
        if (at->serial == serial) {
            Remove(*at);
            registrations.erase(at);
            return;
        }
    }
}

void ContextState::Remove(const Registration& registration) noexcept {
    // The framework dereferences a null callback handle, so a refused
    // registration is not "removed".
    if (registration.users != nullptr) {
        xnUnregisterUserCallbacks(registration.node, registration.users);
    }
    if (registration.calibration != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-warning"
        xnUnregisterCalibrationCallbacks(registration.node, registration.calibration);
#pragma GCC diagnostic pop
    }
}

void* ContextState::Record(XnNodeHandle node, RecordKind kind) {
    const std::scoped_lock guard(recordsMutex);
    if (recordsClosed) {
        ThrowDisposed("Context");
    }
    for (const NodeRecord& known : records) {
        if (known.node == node && known.kind == kind) {
            return known.record;
        }
    }
    records.reserve(records.size() + 1);
    void* made = nullptr;
    switch (kind) {
        case RecordKind::Depth:
            made = xnAllocateDepthMetaData();
            break;
        case RecordKind::Scene:
            made = xnAllocateSceneMetaData();
            break;
        case RecordKind::Image:
            made = xnAllocateImageMetaData();
            break;
    }
    if (made == nullptr) {
        throw std::bad_alloc();
    }
    records.push_back({node, kind, made});
    return made;
}

void ContextState::Free(const NodeRecord& record) noexcept {
    switch (record.kind) {
        case RecordKind::Depth:
            xnFreeDepthMetaData(static_cast<XnDepthMetaData*>(record.record));
            break;
        case RecordKind::Scene:
            xnFreeSceneMetaData(static_cast<XnSceneMetaData*>(record.record));
            break;
        case RecordKind::Image:
            xnFreeImageMetaData(static_cast<XnImageMetaData*>(record.record));
            break;
    }
}

void ContextState::KeepOpen(FileDescriptor descriptor) {
    keptFiles.push_back(std::move(descriptor));
}

void ContextState::Shutdown() noexcept {
    if (handle == nullptr) {
        return;
    }
    // Registrations the user generators still hold would be lost with the
    // nodes: the framework frees the nodes but not what it allocated for them.
    for (const Registration& registration : registrations) {
        Remove(registration);
    }
    registrations.clear();
    // Recorders are released here, each with the safeguards of its file, not
    // by the shutdown; and before generation stops, which they would record.
    CloseRecorders(handle);
    // Shutting down does not stop generation: a module's own generating thread
    // (the framework's sample module has one) would run on over the freed nodes
    // and crash the process later. Stop first; its status is of no use here.
    (void)xnStopGeneratingAll(handle);
    // Before the framework frees the frames: a view read from now on throws.
    Closed(*open, serial);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-warning"
    xnShutdown(handle);
#pragma GCC diagnostic pop
    handle = nullptr;
    disposeRequested = false;
    // The framework's player is gone: nothing reopens the files any more.
    keptFiles.clear();

    const std::scoped_lock guard(recordsMutex);
    recordsClosed = true;
    for (const NodeRecord& record : records) {
        Free(record);
    }
    records.clear();
}

}  // namespace Orvo::OpenNI::detail
