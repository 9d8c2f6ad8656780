#include "recording/RecorderState.hpp"

#include <XnOS.h>
#include <XnOpenNI.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include "Access.hpp"
#include "errors/Check.hpp"
#include "nodes/Lookup.hpp"
#include "recording/Files.hpp"

namespace Orvo::OpenNI::detail {

std::atomic<int> registeredRecorders{0};

namespace {

/// Records beside the frames (node descriptions, property changes) and the
/// rounding of the file system's blocks.
constexpr std::uint64_t kMargin = std::uint64_t{64} * 1024;
/// Whether `status` is the framework failing to write a file.
bool WriteFailed(XnStatus status) noexcept {
    return status == XN_STATUS_OS_FILE_WRITE_FAILED || status == XN_STATUS_OS_FILE_SEEK_FAILED ||
           status == XN_STATUS_OS_FILE_TELL_FAILED || status == XN_STATUS_OS_FILE_FLUSH_FAILED;
}

/// Above this much room per node no frame is asked for its size: no frame the
/// framework makes comes near it.
constexpr std::uint64_t kRoomyPerNode = std::uint64_t{64} * 1024 * 1024;

class Registry {
public:
    static Registry& Instance() {
        static Registry registry;
        return registry;
    }
    void Add(const std::shared_ptr<RecorderState>& state) {
        const std::scoped_lock guard(mutex);
        states.push_back({state.get(), state});
        registeredRecorders.fetch_add(1, std::memory_order_release);
    }
    void Remove(const RecorderState* state) noexcept {
        const std::scoped_lock guard(mutex);
        const auto at = std::find_if(states.begin(), states.end(), [state](const Entry& e) { return e.raw == state; });
        if (at != states.end()) {
            states.erase(at);
            registeredRecorders.fetch_sub(1, std::memory_order_release);
        }
    }
    std::vector<std::shared_ptr<RecorderState>> StatesOf(XnContext* context) {
        const std::scoped_lock guard(mutex);
        std::vector<std::shared_ptr<RecorderState>> found;
        for (const Entry& entry : states) {
            if (std::shared_ptr<RecorderState> state = entry.weak.lock(); state && state->ContextHandle() == context) {
                found.push_back(std::move(state));
            }
        }
        return found;
    }

private:
    // Weak: the Recorder owns its state; a state removes itself when it
    // closes, found by its address (its destructor closes it too).
    struct Entry {
        const RecorderState* raw;
        std::weak_ptr<RecorderState> weak;
    };
    std::mutex mutex;
    std::vector<Entry> states;
};

struct FileId {
    dev_t device;
    ino_t inode;
};

bool Same(int descriptor, FileId id) noexcept {
    struct stat status {};
    return fstat(descriptor, &status) == 0 && status.st_dev == id.device && status.st_ino == id.inode;
}

/// The descriptors of this process open on the file `id`.
std::vector<int> DescriptorsOf(FileId id) {
    std::vector<int> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        const long descriptor = std::strtol(name.c_str(), &end, 10);
        if (end != name.c_str() && *end == '\0' && Same(static_cast<int>(descriptor), id)) {
            found.push_back(static_cast<int>(descriptor));
        }
    }
    return found;
}

/// The descriptor the framework opened on `id` since `before` was taken; -1 when none.
int NewDescriptorOf(FileId id, const std::vector<int>& before) {
    for (const int descriptor : DescriptorsOf(id)) {
        if (std::find(before.begin(), before.end(), descriptor) == before.end()) {
            return descriptor;
        }
    }
    return -1;
}

void PointAtNothing(int descriptor, FileId id) noexcept {
    if (descriptor < 0 || !Same(descriptor, id)) {
        return;
    }
    const int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nothing >= 0) {
        (void)dup2(nothing, descriptor);
        close(nothing);
    }
}

FileId IdOf(int descriptor) noexcept {
    struct stat status {};
    (void)fstat(descriptor, &status);
    return {status.st_dev, status.st_ino};
}

/// Opens the file without emptying it (a second recorder must not empty the
/// first one's file before it is refused) and locks it.
int OpenLocked(const std::string& fileName, bool& created) {
    int file = open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    created = file >= 0;
    if (file < 0 && errno == EEXIST) {
        // Non-blocking: a FIFO put there since the name was checked must not hang the open.
        file = open(fileName.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }
    if (file < 0) {
        ThrowAboutFile(kRecording, fileName, std::strerror(errno));
    }
    struct stat status {};
    std::string why;
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        why = "it is not a regular file";
    } else if (flock(file, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        // An flock conflicts with every other open of the file, in this
        // process too: the same file by another name is refused as well, and
        // so is a file being played (players lock it shared).
        why = "another recorder or a player has it open, in this process or another";
    }
    if (!why.empty()) {
        close(file);
        ThrowAboutFile(kRecording, fileName, why);
    }
    return file;
}

/// A bound of what the framework writes for the next frame of `node`: the
/// frame's bytes, twice (no codec doubles a frame), and a record header.
std::uint64_t FrameBound(XnNodeHandle node) {
    // A map node's frame is its output mode's size (its data size may be
    // that of its largest mode, or 0 before its first frame).
    std::uint64_t bytes = 0;
    XnMapOutputMode mode{};
    try {
        Check(xnGetMapOutputMode(node, &mode));
        bytes = std::uint64_t{mode.nXRes} * mode.nYRes * xnGetBytesPerPixel(node);
    } catch (const std::runtime_error&) {
        bytes = xnGetDataSize(node);  // not a map node (audio)
    }
    return 2 * bytes + 1024;
}

}  // namespace

RecorderState::RecorderState(XnContext* context, std::string fileName, int file)
    : context(context), fileName(std::move(fileName)), file(file) {}

RecorderState::~RecorderState() {
    Close();
}

std::shared_ptr<RecorderState> RecorderState::Open(const std::shared_ptr<Context>& context,
                                                   const std::string& fileName) {
    bool created = false;
    const int file = OpenLocked(fileName, created);
    std::shared_ptr<RecorderState> state(new RecorderState(Access::Live(*context), fileName, file));
    const auto forget = [&] {
        // Closed without a node: nothing is written; a file made here goes again.
        if (created) {
            unlink(fileName.c_str());
        }
    };
    if (const std::string why = state->WhyNoRoom(kMargin); !why.empty()) {
        forget();
        ThrowAboutFile(kRecording, fileName, why);
    }
    const FileId id = IdOf(file);
    const std::vector<int> before = DescriptorsOf(id);
    try {
        state->node = CreateNodeWith(
            context, [](XnContext* live, XnNodeHandle* node) { return xnCreateRecorder(live, "oni", node); });
    } catch (const std::runtime_error&) {
        forget();
        throw;
    }
    const XnStatus status = xnSetRecorderDestination(state->node, XN_RECORD_MEDIUM_FILE, fileName.c_str());
    state->frameworkFile = NewDescriptorOf(id, before);
    if (status != XN_STATUS_OK) {
        try {
            Check(status);
        } catch (const std::runtime_error& error) {
            // Made here and owned by nobody yet: released, so nothing is left
            // open; whatever it still writes goes nowhere.
            state->Release(true);
            forget();
            ThrowAboutFile(kRecording, fileName, error);
        }
    }
    Registry::Instance().Add(state);
    return state;
}

void RecorderState::Added(XnNodeHandle added) {
    nodes.push_back(added);
    ++nodesEver;
}

void RecorderState::Removed(XnNodeHandle removed) noexcept {
    nodes.erase(std::remove(nodes.begin(), nodes.end(), removed), nodes.end());
}

std::uint64_t RecorderState::TablesBound() const noexcept {
    // Measured: 20 bytes a frame and about 100 a node; counted generously,
    // every write as a frame of every node ever added.
    return 4096 + nodesEver * (256 + 32 * (writes + 2));
}

std::uint64_t RecorderState::Needed(XnNodeHandle adding) const {
    std::uint64_t bytes = kMargin + TablesBound();
    for (const XnNodeHandle recorded : nodes) {
        bytes += FrameBound(recorded);
    }
    if (adding != nullptr) {
        bytes += FrameBound(adding) + 256 + 32 * (writes + 2);
    }
    return bytes;
}

std::string RecorderState::WhyNoRoom(std::uint64_t bytes) const {
    struct stat status {};
    if (file < 0 || fstat(file, &status) != 0) {
        return {};
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        (size >= limit.rlim_cur || limit.rlim_cur - size < bytes)) {
        return "file size limit (RLIMIT_FSIZE, " + std::to_string(limit.rlim_cur) + " bytes) reached";
    }
    struct statvfs fileSystem {};
    if (fstatvfs(file, &fileSystem) == 0 && std::uint64_t{fileSystem.f_bavail} * fileSystem.f_frsize < bytes) {
        return "no space left on device (" + std::to_string(std::uint64_t{fileSystem.f_bavail} * fileSystem.f_frsize) +
               " bytes free)";
    }
    return {};
}

void RecorderState::BeforeWrite(XnNodeHandle adding) {
    if (!ended.empty()) {
        ThrowAboutFile(kRecording, fileName, ended);
    }
    if (node == nullptr) {
        ThrowDisposed("Recorder");
    }
    ++writes;
    const std::uint64_t roomy = kMargin + TablesBound() + (nodes.size() + 1) * kRoomyPerNode;
    if (WhyNoRoom(roomy).empty()) {
        return;
    }
    if (std::string why = WhyNoRoom(Needed(adding)); !why.empty()) {
        why += "; the recording was closed with the frames recorded so far, while its tables still fit";
        End(why, false);
        ThrowAboutFile(kRecording, fileName, why);
    }
}

void RecorderState::Failed(XnStatus status, const char* damaging) {
    try {
        Check(status);
    } catch (const std::runtime_error& error) {
        std::string why = error.what();
        if (!WriteFailed(status)) {
            if (damaging != nullptr) {
                Damage(why + damaging);
                why = ended;
            }
            ThrowAboutFile(kRecording, fileName, why);
        }
        // The room left tells why the write failed, most of the time.
        const std::string room = WhyNoRoom(kMargin);
        why = (room.empty() ? std::string() : room + ": ") + why +
              "; the file keeps the frames written before, without its closing tables (RepairRecording recovers "
              "them)";
        End(why, true);
        ThrowAboutFile(kRecording, fileName, why);
    }
    ThrowAboutFile(kRecording, fileName, "the framework failed without a status");
}

void RecorderState::Fence() noexcept {
    if (file >= 0) {
        PointAtNothing(frameworkFile, IdOf(file));
    }
}

void RecorderState::End(std::string why, bool fence) noexcept {
    ended = std::move(why);
    Release(fence);
}

void RecorderState::Release(bool fence) noexcept {
    if (node != nullptr) {
        // The framework writes its closing tables now; should they not fit,
        // the framework would crash on its failed write.
        if (fence || !WhyNoRoom(kMargin + TablesBound()).empty()) {
            Fence();
        }
        xnProductionNodeRelease(node);
        node = nullptr;
    }
    if (file >= 0) {
        close(file);
        file = -1;
    }
    frameworkFile = -1;
    Registry::Instance().Remove(this);
}

void RecorderState::Close() noexcept {
    Release(false);
    if (ended.empty()) {
        ended = "the recorder is closed";
    }
}

void BeforeRecordedUpdate(XnContext* context) {
    std::string errors;
    for (const std::shared_ptr<RecorderState>& state : Registry::Instance().StatesOf(context)) {
        if (state->Nodes().empty()) {
            continue;
        }
        try {
            state->BeforeWrite();
        } catch (const std::runtime_error& error) {
            errors += (errors.empty() ? "" : "; ") + std::string(error.what());
        }
    }
    if (!errors.empty()) {
        throw std::runtime_error(errors);
    }
}

void AfterRecordedUpdate(XnContext* context, XnStatus status) {
    // Any other failure stays the update's own.
    if (!WriteFailed(status)) {
        return;
    }
    // Which recorder failed is not told: every one that wrote ends.
    std::string errors;
    for (const std::shared_ptr<RecorderState>& state : Registry::Instance().StatesOf(context)) {
        if (state->Nodes().empty()) {
            continue;
        }
        try {
            state->Failed(status);
        } catch (const std::runtime_error& failed) {
            errors += (errors.empty() ? "" : "; ") + std::string(failed.what());
        }
    }
    if (!errors.empty()) {
        throw std::runtime_error(errors);
    }
}

void CloseRecorders(XnContext* context) noexcept {
    try {
        for (const std::shared_ptr<RecorderState>& state : Registry::Instance().StatesOf(context)) {
            state->Close();
        }
    } catch (...) {
        // Only the list's allocation can fail: the context's shutdown releases the nodes then.
    }
}

}  // namespace Orvo::OpenNI::detail
