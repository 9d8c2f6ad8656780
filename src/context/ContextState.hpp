// What one framework context keeps beside its handle: the lock that
// serialises its updates with everything that changes the framework's node
// graph, deferred disposal, the callback registrations of its user
// generators, and the metadata records of its nodes.
#pragma once

#include <XnTypes.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "recording/Files.hpp"

namespace Orvo::OpenNI::detail {

class ContextState {
public:
    ContextState();
    ~ContextState();
    ContextState(const ContextState&) = delete;
    ContextState& operator=(const ContextState&) = delete;

    /// Holds the context's lock for a scope. The thread that already holds it
    /// (a subscriber running inside an update) passes straight through, so a
    /// subscriber may create nodes, dispose user generators or the context.
    class Guard {
    public:
        explicit Guard(ContextState& state) : state(state), reentered(state.OwnedHere()) {
            if (!reentered) {
                state.mutex.lock();
                state.owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
            }
        }
        ~Guard() {
            if (!reentered) {
                state.owner.store(std::thread::id(), std::memory_order_relaxed);
                state.mutex.unlock();
            }
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        ContextState& state;
        bool reentered;
    };

    /// Sets the handle once the framework gave one.
    void Open(XnContext* context) noexcept { handle = context; }

    /// The live handle; throws the general error once the context is shut
    /// down. The caller holds a Guard.
    [[nodiscard]] XnContext* LiveHandle() const;

    /// Runs `step` (a framework update of this context) under the lock.
    /// Updates are serialised; an update started from inside an update of
    /// the same context is refused; a disposal requested by a subscriber
    /// during the step is carried out when it returns.
    template <typename Step>
    XnStatus Update(Step&& step) {
        const Guard guard(*this);
        if (updating) {
            ThrowNestedUpdate();
        }
        XnContext* const live = LiveHandle();
        // The step may throw (a recorder whose file ran out of room): the
        // context must not stay marked as updating.
        struct Done {
            ContextState& state;
            ~Done() {
                state.updating = false;
                if (state.disposeRequested) {
                    state.Shutdown();
                }
            }
        } const done{*this};
        updating = true;
        return std::forward<Step>(step)(live);
    }

    /// Shuts the context down: at once from any thread outside an update
    /// (waiting for a running update first), or when the update returns when
    /// called from inside it.
    void Dispose() noexcept;

    /// Registers a user generator's two callback pairs with the framework and
    /// remembers them, so that shutdown can remove what its owner did not.
    /// Returns the registration's serial (never 0). Either registration may
    /// be refused; its handle then stays null and is never removed.
    std::uint64_t Register(XnNodeHandle node, XnUserHandler entered, XnUserHandler left,
                           XnCalibrationStart calibrationStart, XnCalibrationEnd calibrationEnd, void* cookie);
    /// Removes registration `serial`, if the context still holds it.
    void Unregister(std::uint64_t serial) noexcept;

    /// The node's framework metadata record of type Record, made on first use
    /// and freed when the context shuts down. Throws the general error after
    /// shutdown, std::bad_alloc when the framework cannot make one.
    XnDepthMetaData* DepthRecord(XnNodeHandle node) {
        return static_cast<XnDepthMetaData*>(Record(node, RecordKind::Depth));
    }
    XnSceneMetaData* SceneRecord(XnNodeHandle node) {
        return static_cast<XnSceneMetaData*>(Record(node, RecordKind::Scene));
    }
    XnImageMetaData* ImageRecord(XnNodeHandle node) {
        return static_cast<XnImageMetaData*>(Record(node, RecordKind::Image));
    }

    /// Keeps `descriptor`, a recording opened for this context's player, open
    /// until the framework is shut down: the player is given the file as
    /// "/proc/self/fd/N" and reopens it by that name whenever it seeks.
    /// The descriptor is closed when it cannot be kept (std::bad_alloc).
    void KeepOpen(FileDescriptor descriptor);

    /// This context's number, unique in the process.
    [[nodiscard]] std::uint64_t Serial() const noexcept { return serial; }
    /// Holds Serial() from the making of this context until its shutdown, and
    /// outlives it: frame views read it (FrameSource) without touching the
    /// Context, which may be gone.
    [[nodiscard]] const std::atomic<std::uint64_t>* OpenSlot() const noexcept { return open; }

private:
    struct Registration {
        std::uint64_t serial;
        XnNodeHandle node;
        XnCallbackHandle users;
        XnCallbackHandle calibration;
    };
    enum class RecordKind { Depth, Scene, Image };
    struct NodeRecord {
        XnNodeHandle node;
        RecordKind kind;
        void* record;
    };

    [[nodiscard]] bool OwnedHere() const noexcept {
        return owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    [[noreturn]] static void ThrowNestedUpdate();
    static void Remove(const Registration& registration) noexcept;
    void* Record(XnNodeHandle node, RecordKind kind);
    static void Free(const NodeRecord& record) noexcept;
    /// Carries out the shutdown; the caller holds a Guard (or is the destructor).
    void Shutdown() noexcept;

    std::uint64_t serial = 0;
    std::atomic<std::uint64_t>* const open;
    std::mutex mutex;
    std::atomic<std::thread::id> owner;
    XnContext* handle = nullptr;
    bool updating = false;
    bool disposeRequested = false;
    std::uint64_t lastSerial = 0;
    std::vector<Registration> registrations;

    /// Files the framework may reopen (KeepOpen); changed while the context
    /// is not shared yet, and at shutdown.
    std::vector<FileDescriptor> keptFiles;

    // Records are found by readers that do not hold the context's lock (a
    // read must not wait for an update), so they have a lock of their own.
    std::mutex recordsMutex;
    bool recordsClosed = false;
    std::vector<NodeRecord> records;
};

}  // namespace Orvo::OpenNI::detail
