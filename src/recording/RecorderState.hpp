// What a recorder keeps beside its framework node, so that a file running out
// of room never takes the process with it.
//
// The framework's .oni recorder crashes when it is released after a write
// failed: it writes its closing tables at release, and when that write fails
// it frees its buffers yet still counts the file as open, so its destructor
// writes the tables again through a freed buffer (SIGSEGV). Two defences:
// - before every write (an update, Record(), adding or removing a node) the
//   room left (free space, RLIMIT_FSIZE) is checked against a bound of what
//   comes next plus the closing tables; short of it, the recording is closed
//   while the tables still fit, and the caller gets the error;
// - should a write fail all the same (room taken by someone else meanwhile),
//   the framework's descriptor of the file is pointed at /dev/null before the
//   node is released: its closing writes then succeed and go nowhere, the
//   process lives, and the file keeps the frames already written (cut before
//   its tables; RepairRecording recovers its complete frames).
#pragma once

#include <XnTypes.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Orvo::OpenNI {
class Context;
}  // namespace Orvo::OpenNI

namespace Orvo::OpenNI::detail {

/// The start of every error about a file being recorded.
inline constexpr const char* kRecording = "cannot record to";

class RecorderState {
public:
    /// Opens `fileName` (its name already checked), locks it against a
    /// second recorder, in this process or another, then makes the
    /// framework's recorder writing to it. Throws std::runtime_error naming
    /// the file.
    [[nodiscard]] static std::shared_ptr<RecorderState> Open(const std::shared_ptr<Context>& context,
                                                             const std::string& fileName);
    ~RecorderState();
    RecorderState(const RecorderState&) = delete;
    RecorderState& operator=(const RecorderState&) = delete;

    /// The framework's recorder, null once closed.
    [[nodiscard]] XnNodeHandle Node() const noexcept { return node; }
    [[nodiscard]] const std::string& FileName() const noexcept { return fileName; }
    [[nodiscard]] XnContext* ContextHandle() const noexcept { return context; }

    /// The nodes added and not removed.
    [[nodiscard]] const std::vector<XnNodeHandle>& Nodes() const noexcept { return nodes; }
    void Added(XnNodeHandle added);
    void Removed(XnNodeHandle removed) noexcept;

    /// Marks the recording as damaged (the framework refused a node half-way):
    /// every later write is refused with `why`.
    void Damage(std::string why) { ended = std::move(why); }

    /// Before the framework writes: throws the reason the recording ended,
    /// if it did; ends it and throws when the file has no room for what comes
    /// next (the current frames of the nodes, and of `adding` when not null)
    /// and the closing tables. The caller holds the context's lock.
    void BeforeWrite(XnNodeHandle adding = nullptr);
    /// After a framework call that writes failed with `status`: a failed
    /// write ends the recording, safely, and is thrown with the reason found
    /// (no space, the file size limit); another failure is thrown naming the
    /// file, after marking the recording damaged when `damaging` explains how.
    [[noreturn]] void Failed(XnStatus status, const char* damaging = nullptr);

    /// Closes the recording: the framework writes its tables when they fit,
    /// else its last writes go nowhere and the file is left cut. A second
    /// call does nothing.
    void Close() noexcept;

private:
    RecorderState(XnContext* context, std::string fileName, int file);

    /// The bytes the next write and the closing tables may take.
    [[nodiscard]] std::uint64_t Needed(XnNodeHandle adding) const;
    [[nodiscard]] std::uint64_t TablesBound() const noexcept;
    /// Why the file has less than `bytes` of room, or empty.
    [[nodiscard]] std::string WhyNoRoom(std::uint64_t bytes) const;
    /// Points the framework's descriptor at /dev/null.
    void Fence() noexcept;
    /// Ends the recording with `why`: closes it (fenced when `fence`).
    void End(std::string why, bool fence) noexcept;
    void Release(bool fence) noexcept;

    XnContext* const context;
    const std::string fileName;
    /// This library's descriptor of the file: locked, and asked for the room.
    int file;
    /// The framework's own descriptor of the file, -1 when it was not found.
    int frameworkFile = -1;
    XnNodeHandle node = nullptr;
    std::vector<XnNodeHandle> nodes;
    /// Every node ever added, for the bound of the closing tables.
    std::uint64_t nodesEver = 0;
    /// Updates and Record() calls so far, for the same bound.
    std::uint64_t writes = 0;
    /// Why the recording ended or is damaged; empty while it records.
    std::string ended;
};

/// Registered recorders in the process, so updates cost one load without any.
extern std::atomic<int> registeredRecorders;

/// Before an update of `context`: ends its recorders whose files lack room
/// and throws their error. The caller holds the context's lock.
void BeforeRecordedUpdate(XnContext* context);
/// After an update of `context` failed with `status`: a failed write ends the
/// recorders of the context, safely, and is thrown naming their files.
void AfterRecordedUpdate(XnContext* context, XnStatus status);

/// Runs `update` (a framework update of `context`) with the room checks of
/// its recorders around it; returns its status when no recorder failed.
template <typename Update>
XnStatus RecordedUpdate(XnContext* context, Update&& update) {
    if (registeredRecorders.load(std::memory_order_acquire) == 0) {
        return std::forward<Update>(update)();
    }
    BeforeRecordedUpdate(context);
    const XnStatus status = std::forward<Update>(update)();
    if (status != XN_STATUS_OK) {
        AfterRecordedUpdate(context, status);
    }
    return status;
}

/// Closes the recorders of `context` before it shuts down.
void CloseRecorders(XnContext* context) noexcept;

}  // namespace Orvo::OpenNI::detail
