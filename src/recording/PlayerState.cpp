#include "recording/PlayerState.hpp"

#include <XnOpenNI.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "Access.hpp"
#include "errors/Check.hpp"
#include "recording/Files.hpp"
#include "recording/Playback.hpp"
#include "recording/RecorderState.hpp"
#include "recording/RecordingFile.hpp"

namespace Orvo::OpenNI::detail {

namespace {

constexpr const char* kSeeking = "cannot seek in";
constexpr const char* kPacing = "cannot pace";
constexpr const char* kPlaying = "cannot play";

/// Entries in the registry; read without its lock by the update step, so
/// that contexts without a player pay one load.
std::atomic<std::size_t> registeredPlayers{0};

/// The states of all players of the process, each kept as long as its
/// Context lives and is not disposed. A state outlives the Player objects so
/// that repeat and end of file hold for every update, made through any object.
class Registry {
public:
    static Registry& Instance() {
        static Registry registry;
        return registry;
    }

    std::shared_ptr<PlayerState> StateOf(const std::shared_ptr<Context>& context, XnNodeHandle player,
                                         const std::string& fileName) {
        XnContext* const key = Access::Live(*context);
        const std::scoped_lock guard(lock);
        Purge();
        for (const Entry& entry : entries) {
            if (entry.context == key && entry.state->Handle() == player) {
                return entry.state;
            }
        }
        auto state = std::make_shared<PlayerState>(context, player, fileName);
        entries.push_back({key, context, state});
        registeredPlayers.store(entries.size(), std::memory_order_release);
        return state;
    }

    std::vector<std::shared_ptr<PlayerState>> StatesOf(XnContext* context) {
        std::vector<std::shared_ptr<PlayerState>> found;
        const std::scoped_lock guard(lock);
        Purge();
        for (const Entry& entry : entries) {
            if (entry.context == context) {
                found.push_back(entry.state);
            }
        }
        return found;
    }

private:
    struct Entry {
        /// The framework context; a later context may get the same address
        /// only after this one was shut down, which Purge notices first.
        XnContext* context;
        std::weak_ptr<Context> owner;
        std::shared_ptr<PlayerState> state;
    };

    /// Drops the states of contexts that are gone or disposed. The lock is held.
    void Purge() {
        std::erase_if(entries, [](const Entry& entry) {
            const std::shared_ptr<Context> owner = entry.owner.lock();
            return owner == nullptr || owner->IsDisposed();
        });
        registeredPlayers.store(entries.size(), std::memory_order_release);
    }

    std::mutex lock;
    std::vector<Entry> entries;
};

/// `base` moved by `offset`, kept within [low, high] without overflowing.
std::uint64_t Moved(std::uint64_t base, std::int64_t offset, std::uint64_t low, std::uint64_t high) {
    std::uint64_t moved = base;
    if (offset < 0) {
        const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
        moved = base - std::min(base, back);
    } else {
        const auto ahead = static_cast<std::uint64_t>(offset);
        moved = base > std::numeric_limits<std::uint64_t>::max() - ahead ? std::numeric_limits<std::uint64_t>::max()
                                                                         : base + ahead;
    }
    return std::clamp(moved, low, high);
}

/// The earliest and the latest timestamp of the frames of `frames`, which
/// holds some.
std::pair<std::uint64_t, std::uint64_t> TimeSpanOf(const FrameIndex& frames) {
    const auto [low, high] = std::minmax_element(
        frames.records.begin(), frames.records.end(),
        [](const FrameIndex::Entry& a, const FrameIndex::Entry& b) { return a.timestamp < b.timestamp; });
    return {low->timestamp, high->timestamp};
}

/// Sets the framework's speed to "as fast as possible" while the library
/// reads records itself (the framework would pace those reads too), and puts
/// the caller's speed back.
class FastReads {
public:
    explicit FastReads(XnNodeHandle player) : player(player), speed(xnGetPlaybackSpeed(player)) {
        if (speed != XN_PLAYBACK_SPEED_FASTEST) {
            Check(xnSetPlaybackSpeed(player, XN_PLAYBACK_SPEED_FASTEST));
        }
    }
    ~FastReads() {
        if (speed != XN_PLAYBACK_SPEED_FASTEST && !restored) {
            (void)xnSetPlaybackSpeed(player, speed);  // on the way out of a failure already reported
        }
    }
    FastReads(const FastReads&) = delete;
    FastReads& operator=(const FastReads&) = delete;

    void Restore() {
        if (speed != XN_PLAYBACK_SPEED_FASTEST) {
            restored = true;
            Check(xnSetPlaybackSpeed(player, speed));
        }
    }

private:
    XnNodeHandle player;
    double speed;
    bool restored = false;
};

}  // namespace

void PlayerEvents::Remove(int /*event*/, std::uint64_t serial) noexcept {
    Take(endOfFileReached, serial);
}

PlayerState::PlayerState(const std::shared_ptr<Context>& owner, XnNodeHandle player, std::string givenName)
    : player(player), fileName(std::move(givenName)) {
    XnContext* const live = Access::Live(*owner);

    XnRecordMedium medium = XN_RECORD_MEDIUM_FILE;
    std::vector<XnChar> source(4096);
    Check(xnGetPlayerSource(player, &medium, source.data(), static_cast<XnUInt32>(source.size())));
    source.back() = '\0';
    readFrom = source.data();
    if (fileName.empty()) {
        fileName = readFrom;
    }

    ReadNodes(live);
    // The framework's default, made certain: the library keeps the setting.
    Check(xnSetPlayerRepeat(player, TRUE));
}

void PlayerState::ReadNodes(XnContext* live) {
    XnNodeInfoList* list = nullptr;
    Check(xnEnumeratePlayerNodes(player, &list));
    const std::unique_ptr<XnNodeInfoList, void (*)(XnNodeInfoList*)> owned(list, xnNodeInfoListFree);
    for (XnNodeInfoListIterator it = xnNodeInfoListGetFirst(list); xnNodeInfoListIteratorIsValid(it) != FALSE;
         it = xnNodeInfoListGetNext(it)) {
        XnNodeInfo* info = xnNodeInfoListGetCurrent(it);
        Played node;
        node.name = xnNodeInfoGetInstanceName(info);
        node.type = static_cast<NodeType>(xnNodeInfoGetDescription(info)->Type);
        // The context holds the node as long as it lives, like every node of
        // this library; the reference taken to look it up is given back.
        Check(xnGetRefNodeHandleByName(live, node.name.c_str(), &node.handle));
        xnProductionNodeRelease(node.handle);
        Check(xnGetPlayerNumFrames(player, node.name.c_str(), &node.frames));
        nodes.push_back(std::move(node));
    }
}

std::string PlayerState::FileName() const {
    return fileName;
}

std::vector<PlayedNode> PlayerState::Nodes() const {
    std::vector<PlayedNode> list;
    list.reserve(nodes.size());
    for (const Played& node : nodes) {
        list.push_back({node.name, node.type});
    }
    return list;
}

std::size_t PlayerState::IndexOf(std::string_view nodeName) const {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].name == nodeName) {
            return i;
        }
    }
    throw std::invalid_argument("the recording holds no node named '" + std::string(nodeName) + "'");
}

std::uint32_t PlayerState::Tell(const Played& node) const {
    XnUInt32 frame = 0;
    Check(xnTellPlayerFrame(player, node.name.c_str(), &frame));
    return frame;
}

bool PlayerState::HasNewData(const Played& node) const {
    XnUInt64 timestamp = 0;
    return xnIsNewDataAvailable(node.handle, &timestamp) != FALSE;
}

std::uint32_t PlayerState::NumberOfFrames(std::string_view nodeName) const {
    return nodes[IndexOf(nodeName)].frames;
}

std::uint32_t PlayerState::CurrentFrame(std::string_view nodeName) const {
    const std::size_t i = IndexOf(nodeName);
    const std::scoped_lock guard(lock);
    return Tell(nodes[i]);
}

std::uint64_t PlayerState::CurrentTimestamp() const {
    const std::scoped_lock guard(lock);
    XnUInt64 timestamp = 0;
    Check(xnTellPlayerTimestamp(player, &timestamp));
    return timestamp;
}

double PlayerState::PlaybackSpeed() const {
    const std::scoped_lock guard(lock);
    return xnGetPlaybackSpeed(player);
}

bool PlayerState::Repeat() const {
    const std::scoped_lock guard(lock);
    return repeat;
}

void PlayerState::SetRepeat(bool value) {
    const std::scoped_lock guard(lock);
    Check(xnSetPlayerRepeat(player, value ? TRUE : FALSE));
    repeat = value;
    if (repeat) {
        endOfFile = false;
    }
}

bool PlayerState::IsEndOfFile() const {
    const std::scoped_lock guard(lock);
    return !repeat && (endOfFile || xnIsPlayerAtEOF(player) != FALSE);
}

bool PlayerState::Finished(const Played& node) const {
    return Tell(node) >= node.frames && !HasNewData(node);
}

bool PlayerState::UpdateWouldPassEnd(XnNodeHandle& waitedNode) {
    const auto waited = std::find_if(nodes.begin(), nodes.end(), [waitedNode](const Played& node) {
        return waitedNode != nullptr && node.handle == waitedNode;
    });
    if (waited != nodes.end()) {
        return Finished(*waited);
    }
    // An update waits until every node it waits for has new data; a node that
    // has delivered its last frame never gets any, so the framework would read
    // on to the end marker. A node of another kind (a user node over a played
    // one) may wait for any of them.
    std::vector<const Played*> playing;
    for (const Played& node : nodes) {
        if (!Finished(node)) {
            playing.push_back(&node);
        }
    }
    if (playing.size() == nodes.size()) {
        return false;
    }
    if (playing.empty() || waitedNode != nullptr) {
        return true;
    }
    // Nodes of unequal length: the update waits for the node whose next frame
    // comes last in the file, so that every node still playing gets its next
    // frame and the finished ones keep their last.
    const FrameIndex* indexed = nullptr;
    try {
        indexed = &Index();
    } catch (const std::runtime_error& error) {
        ThrowAboutFile(kPlaying, fileName, error);
    }
    const FrameIndex& frames = *indexed;
    std::size_t latest = 0;
    for (const Played* node : playing) {
        const std::uint32_t next = std::max<std::uint32_t>(HasNewData(*node) ? Tell(*node) : Tell(*node) + 1, 1);
        const std::size_t i = static_cast<std::size_t>(node - nodes.data());
        const std::size_t position = frames.PlaceOf(i, next);
        if (waitedNode == nullptr || position > latest) {
            latest = position;
            waitedNode = node->handle;
        }
    }
    return false;
}

XnStatus PlayerState::BeforeUpdate(XnNodeHandle& waitedNode) {
    const XnNodeHandle asked = waitedNode;
    {
        const std::scoped_lock guard(lock);
        if (!repeat && endOfFile) {
            return XN_STATUS_EOF;
        }
        if (!UpdateWouldPassEnd(waitedNode)) {
            return XN_STATUS_OK;
        }
        endOfFile = !repeat;
    }
    // Raised here rather than from the framework's own end-of-file callback,
    // which comes from inside its reads (also those of a seek): subscribers
    // run outside the framework and without the lock, and may seek or change
    // repeat.
    events->PerformEndOfFileReached();
    // What the subscribers left decides: with repeat off now, the framework
    // must not read its end marker, which would close the player for good.
    const std::scoped_lock guard(lock);
    waitedNode = asked;
    const bool passesEnd = UpdateWouldPassEnd(waitedNode);
    if (repeat) {
        endOfFile = false;
        return XN_STATUS_OK;
    }
    // Still at the end unless a subscriber sought; the next update plays.
    endOfFile = passesEnd;
    return XN_STATUS_EOF;
}

const FrameIndex& PlayerState::Index() {
    if (index) {
        return *index;
    }
    // The same walk that checked the file before the framework opened it,
    // over the same file: the framework's player reads it through the name
    // kept in readFrom, which for OpenRecording is the descriptor checked.
    const FileDescriptor file = OpenForReading(readFrom);
    if (file.Get() < 0) {
        throw std::runtime_error(std::strerror(errno));
    }
    const RecordingLayout layout = WalkRecording(FileBytes(file.Get()));
    if (const std::string why = WhyNotPlayable(layout); !why.empty()) {
        throw std::runtime_error(why);
    }
    index = IndexFromWalk(layout);
    return *index;
}

FrameIndex PlayerState::IndexFromWalk(const RecordingLayout& layout) const {
    FrameIndex built;
    built.positions.resize(nodes.size());
    // The framework's player reads up to the first NodeDataBegin record when
    // it opens the file, and one record with each read after that.
    const auto begin = std::find_if(layout.records.begin(), layout.records.end(), [](const RecordingRecord& record) {
        return record.kind == RecordKind::NodeDataBegin;
    });
    for (const RecordingRecord& record : layout.records) {
        if (record.kind != RecordKind::NewData) {
            continue;
        }
        // A frame's node has begun its data: the walk checked that.
        const std::uint64_t reads = record.number - begin->number;
        const auto recorded = std::find_if(layout.nodes.begin(), layout.nodes.end(),
                                           [&record](const RecordingNode& node) { return node.id == record.node; });
        const auto played = std::find_if(nodes.begin(), nodes.end(),
                                         [&recorded](const Played& node) { return node.name == recorded->name; });
        if (played == nodes.end()) {
            ThrowAboutSeek("the framework's player holds no node '" + recorded->name + "'");
        }
        const auto i = static_cast<std::size_t>(played - nodes.begin());
        built.positions[i].push_back(built.records.size());
        built.records.push_back({static_cast<std::uint32_t>(i), record.frame, record.timestamp, reads});
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (built.positions[i].size() != nodes[i].frames) {
            ThrowAboutSeek("it holds " + std::to_string(built.positions[i].size()) + " frames of '" + nodes[i].name +
                           "', the framework's player counts " + std::to_string(nodes[i].frames));
        }
    }
    return built;
}

std::vector<std::uint32_t> PlayerState::FramesAt(std::uint64_t timestamp) {
    const FrameIndex& frames = Index();
    std::vector<std::uint32_t> targets(nodes.size(), 0);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::vector<std::size_t>& positions = frames.positions[i];
        const auto after = std::upper_bound(
            positions.begin(), positions.end(), timestamp,
            [&frames](std::uint64_t t, std::size_t position) { return t < frames.records[position].timestamp; });
        const auto count = static_cast<std::uint32_t>(after - positions.begin());
        targets[i] = positions.empty() ? 0 : std::max<std::uint32_t>(count, 1);
    }
    return targets;
}

std::vector<std::uint32_t> ReachableTargets(const FrameIndex& frames, std::vector<std::uint32_t> targets,
                                            std::vector<bool> exact) {
    // How many frames of a node the file holds before a place.
    const auto framesBefore = [&frames](std::size_t node, std::size_t place) {
        const std::vector<std::size_t>& places = frames.positions[node];
        return static_cast<std::uint32_t>(std::lower_bound(places.begin(), places.end(), place) - places.begin());
    };
    // The reading must stop before the next frame of every exact node.
    std::size_t limit = frames.records.size();
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (exact[i] && targets[i] > 0 && targets[i] < frames.positions[i].size()) {
            limit = std::min(limit, frames.PlaceOf(i, targets[i] + 1));
        }
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (exact[i] && targets[i] > 0 && frames.PlaceOf(i, targets[i]) >= limit) {
            exact.assign(exact.size(), false);
            limit = frames.records.size();
            break;
        }
    }
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!exact[i] && targets[i] > 0 && frames.PlaceOf(i, targets[i]) >= limit) {
            targets[i] = framesBefore(i, limit);
        }
        if (targets[i] > 0) {
            last = std::max(last.value_or(0), frames.PlaceOf(i, targets[i]));
        }
    }
    if (last) {
        for (std::size_t i = 0; i < targets.size(); ++i) {
            targets[i] = framesBefore(i, *last + 1);
        }
    }
    return targets;
}

void PlayerState::Position(std::vector<std::uint32_t> targets, const std::vector<bool>& exact) {
    const FrameIndex& frames = Index();
    targets = ReachableTargets(frames, std::move(targets), exact);
    if (xnIsPlayerAtEOF(player) != FALSE) {
        ThrowAboutSeek("the framework closed it when an update read past its end");
    }
    std::size_t first = frames.records.size();
    std::size_t last = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (targets[i] > 0) {
            first = std::min(first, frames.PlaceOf(i, targets[i]));
            last = std::max(last, frames.PlaceOf(i, targets[i]));
        }
    }
    if (first == frames.records.size()) {
        ThrowAboutSeek("it holds no frames");
    }

    FastReads fast(player);
    // The framework's seek leaves the record sought as its node's new data
    // and the file right after it (the other nodes hold whatever it chose).
    // Reading on up to the last frame sought gives every node its frame as
    // new data, which the next update delivers, and leaves the file after
    // them all.
    const FrameIndex::Entry& start = frames.records[first];
    Check(xnSeekPlayerToFrame(player, nodes[start.node].name.c_str(), static_cast<XnInt32>(start.frame),
                              XN_PLAYER_SEEK_SET));
    for (std::uint64_t reads = frames.records[last].read - start.read; reads > 0; --reads) {
        Check(xnPlayerReadNext(player));
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (targets[i] > 0 && (Tell(nodes[i]) != targets[i] || !HasNewData(nodes[i]))) {
            ThrowAboutSeek("the framework's player did not reach frame " + std::to_string(targets[i]) + " of '" +
                           nodes[i].name + "'");
        }
    }
    fast.Restore();
    endOfFile = false;
}

void PlayerState::ThrowAboutSeek(const std::string& why) const {
    throw std::runtime_error(why);
}

void PlayerState::SeekToFrame(std::string_view nodeName, std::int32_t frameOffset, SeekOrigin origin) {
    const std::size_t i = IndexOf(nodeName);
    const std::uint32_t count = nodes[i].frames;
    if (count == 0) {
        throw std::invalid_argument("the recording holds no frames of '" + nodes[i].name + "'");
    }
    const std::scoped_lock guard(lock);
    try {
        std::int64_t base = 0;
        switch (origin) {
            case SeekOrigin::Set:
                break;
            case SeekOrigin::Current:
                base = Tell(nodes[i]);
                break;
            case SeekOrigin::End:
                base = count;
                break;
            default:
                throw std::invalid_argument("unknown seek origin");
        }
        const auto frame = static_cast<std::uint32_t>(std::clamp<std::int64_t>(base + frameOffset, 1, count));
        const FrameIndex& frames = Index();
        std::vector<std::uint32_t> targets = FramesAt(frames.records[frames.PlaceOf(i, frame)].timestamp);
        targets[i] = frame;
        std::vector<bool> exact(nodes.size(), false);
        exact[i] = true;
        Position(std::move(targets), exact);
    } catch (const std::invalid_argument&) {
        throw;
    } catch (const std::runtime_error& error) {
        ThrowAboutFile(kSeeking, fileName, error);
    }
}

void PlayerState::SeekToTimestamp(std::int64_t timeOffset, SeekOrigin origin) {
    const std::scoped_lock guard(lock);
    try {
        const FrameIndex& frames = Index();
        if (frames.records.empty()) {
            throw std::runtime_error("it holds no frames");
        }
        const auto [low, high] = TimeSpanOf(frames);
        std::uint64_t base = 0;
        switch (origin) {
            case SeekOrigin::Set:
                base = low;
                break;
            case SeekOrigin::Current: {
                XnUInt64 current = 0;
                Check(xnTellPlayerTimestamp(player, &current));
                base = current;
                break;
            }
            case SeekOrigin::End:
                base = high;
                break;
            default:
                throw std::invalid_argument("unknown seek origin");
        }
        const std::uint64_t sought = Moved(base, timeOffset, low, high);
        std::vector<std::uint32_t> targets = FramesAt(sought);
        // The nodes with a frame at or before the time keep it; a node that
        // starts later shows its first frame where the file allows.
        std::vector<bool> exact(nodes.size(), false);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            exact[i] = targets[i] > 0 && frames.records[frames.PlaceOf(i, targets[i])].timestamp <= sought;
        }
        Position(std::move(targets), exact);
    } catch (const std::invalid_argument&) {
        throw;
    } catch (const std::runtime_error& error) {
        ThrowAboutFile(kSeeking, fileName, error);
    }
}

double PlayerState::SlowestPacedSpeed() {
    const FrameIndex& frames = Index();
    if (frames.records.empty()) {
        return 0;
    }
    const auto [low, high] = TimeSpanOf(frames);
    // The framework waits until the wall time since the pace started reaches
    // the recorded time since then divided by the speed, a count of
    // microseconds it keeps as a signed 64-bit integer: from 2^63 on it wraps,
    // and the frame plays at once.
    return static_cast<double>(high - low) / 0x1p63;
}

void PlayerState::SetPlaybackSpeed(double speed) {
    const std::scoped_lock guard(lock);
    // From 1 on, only a recording whose frames span 2^63 microseconds or more
    // could outrun the framework's pace: the recording is indexed only for
    // slower speeds.
    if (speed != XN_PLAYBACK_SPEED_FASTEST && speed < 1) {
        double slowest = 0;
        try {
            slowest = SlowestPacedSpeed();
        } catch (const std::runtime_error& error) {
            ThrowAboutFile(kPacing, fileName, error);
        }
        if (speed <= slowest) {
            char bound[32];
            std::snprintf(bound, sizeof bound, "%.17g", slowest);
            throw std::invalid_argument("the playback speed must be above " + std::string(bound) +
                                        " for this recording (the framework cannot pace its frames slower), or " +
                                        "0 for as fast as possible");
        }
    }
    Check(xnSetPlaybackSpeed(player, speed));
    if (endOfFile) {
        return;
    }
    // The framework paces frames from the wall time and timestamp of the
    // first frame after a seek, whatever the speed was meanwhile: playing fast
    // and then in real time would wait for all the time played fast. A seek to
    // the frames the next update delivers anyway starts the pace afresh.
    std::vector<std::uint32_t> targets(nodes.size(), 0);
    std::vector<bool> finished(nodes.size(), false);
    bool started = false;
    bool pending = false;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        targets[i] = Tell(nodes[i]);
        const bool hasNewData = HasNewData(nodes[i]);
        finished[i] = targets[i] >= nodes[i].frames && !hasNewData;
        started = started || targets[i] > 0;
        pending = pending || hasNewData;
    }
    if (std::all_of(finished.begin(), finished.end(), [](bool done) { return done; })) {
        return;  // the next update ends playback or starts it again
    }
    if (!started) {
        return;  // the pace starts with the first frame
    }
    if (!pending) {
        // A node that has played all its frames keeps its last.
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            targets[i] += finished[i] ? 0 : 1;
        }
    }
    try {
        Position(std::move(targets), std::vector<bool>(nodes.size(), false));
    } catch (const std::runtime_error& error) {
        ThrowAboutFile(kSeeking, fileName, error);
    }
}

XnNodeHandle CreateFilePlayer(XnContext* context, const std::string& source) {
    XnNodeHandle player = nullptr;
    Check(xnCreatePlayer(context, "oni", &player));
    if (const XnStatus status = xnSetPlayerSource(player, XN_RECORD_MEDIUM_FILE, source.c_str());
        status != XN_STATUS_OK) {
        xnProductionNodeRelease(player);
        Check(status);
    }
    return player;
}

std::shared_ptr<PlayerState> PlayerStateOf(const std::shared_ptr<Context>& context, XnNodeHandle player,
                                           const std::string& fileName) {
    return Registry::Instance().StateOf(context, player, fileName);
}

XnStatus UpdateWithPlayers(XnContext* context, XnNodeHandle waitedNode) {
    if (registeredPlayers.load(std::memory_order_acquire) != 0) {
        for (const std::shared_ptr<PlayerState>& state : Registry::Instance().StatesOf(context)) {
            if (const XnStatus status = state->BeforeUpdate(waitedNode); status != XN_STATUS_OK) {
                return status;
            }
        }
    }
    return RecordedUpdate(context, [context, waitedNode] {
        return waitedNode == nullptr ? xnWaitAndUpdateAll(context) : xnWaitOneUpdateAll(context, waitedNode);
    });
}

}  // namespace Orvo::OpenNI::detail
