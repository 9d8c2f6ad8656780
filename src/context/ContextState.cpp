#include "context/ContextState.hpp"

#include <XnOpenNI.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <set>
#include <stdexcept>

#include "errors/Check.hpp"

namespace Orvo::OpenNI::detail {

namespace {

/// The serials of the contexts not shut down yet. Frame views ask it instead
/// of their Context, which they do not keep alive.
struct OpenContexts {
    std::mutex mutex;
    std::set<std::uint64_t> serials;
    std::uint64_t last = 0;
};

OpenContexts& OpenSerials() {
    // Never destroyed: a Context may go after the statics of the program.
    static auto* const open = new OpenContexts;
    return *open;
}

std::uint64_t Opened() {
    OpenContexts& open = OpenSerials();
    const std::scoped_lock guard(open.mutex);
    open.serials.insert(++open.last);
    return open.last;
}

void Closed(std::uint64_t serial) noexcept {
    OpenContexts& open = OpenSerials();
    const std::scoped_lock guard(open.mutex);
    open.serials.erase(serial);
}

}  // namespace

ContextState::ContextState() : serial(Opened()) {}

ContextState::~ContextState() {
    // Only reached when nobody can hold the lock any more.
    Shutdown();
    Closed(serial);
}

bool ContextState::IsOpen(std::uint64_t serial) noexcept {
    OpenContexts& open = OpenSerials();
    const std::scoped_lock guard(open.mutex);
    return open.serials.contains(serial);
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

void ContextState::KeepOpen(int descriptor) {
    try {
        keptFiles.push_back(descriptor);
    } catch (...) {
        (void)::close(descriptor);
        throw;
    }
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
    // Shutting down does not stop generation: a module's own generating thread
    // (the framework's sample module has one) would run on over the freed nodes
    // and crash the process later. Stop first; its status is of no use here.
    (void)xnStopGeneratingAll(handle);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-warning"
    xnShutdown(handle);
#pragma GCC diagnostic pop
    handle = nullptr;
    disposeRequested = false;
    Closed(serial);
    // The framework's player is gone: nothing reopens the files any more.
    for (const int descriptor : keptFiles) {
        (void)::close(descriptor);
    }
    keptFiles.clear();

    const std::scoped_lock guard(recordsMutex);
    recordsClosed = true;
    for (const NodeRecord& record : records) {
        Free(record);
    }
    records.clear();
}

}  // namespace Orvo::OpenNI::detail
