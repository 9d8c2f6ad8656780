// The state of one framework player, shared by every Player object of it.
#pragma once

#include <XnTypes.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Orvo/OpenNI/Context.hpp"
#include "Orvo/OpenNI/Recording.hpp"
#include "users/UserEvents.hpp"

namespace Orvo::OpenNI::detail {

struct RecordingLayout;

/// The end-of-file event of one player.
class PlayerEvents final : public EventSource {
public:
    SubscriberList<> endOfFileReached;

    void Remove(int event, std::uint64_t serial) noexcept override;
    void PerformEndOfFileReached() const noexcept { endOfFileReached.Notify("EndOfFileReached"); }
};

/// Where every frame of a recording lies: its data records in the order the
/// file holds them, and for each node the position of each of its frames.
struct FrameIndex {
    struct Entry {
        std::uint32_t node = 0;
        std::uint32_t frame = 0;
        std::uint64_t timestamp = 0;
        /// How many reads of the framework's player, after it opened the
        /// file, bring this record (each read takes one record, with a frame
        /// or without).
        std::uint64_t read = 0;
    };
    std::vector<Entry> records;
    /// positions[node][frame - 1] is the frame's place in `records`.
    std::vector<std::vector<std::size_t>> positions;

    /// The place in `records` of frame `frame` (from 1) of node `node`.
    [[nodiscard]] std::size_t PlaceOf(std::size_t node, std::uint32_t frame) const {
        return positions[node][frame - 1];
    }
};

/// The frames the framework's player can make every node hold at once,
/// nearest to `targets` (targets[i] is a frame of node i, 0 for none): the
/// player reads the file in order, so after reading up to a record each node
/// holds its last frame before it. A node marked in `exact` keeps its frame;
/// the others take the frame they hold when the reading stops, which differs
/// from their target where the file's order and the frames' timestamps
/// disagree, or where a node starts after the exact ones' next frames (0
/// then). Where the exact targets themselves cannot be held together, none
/// is kept exact.
[[nodiscard]] std::vector<std::uint32_t> ReachableTargets(const FrameIndex& frames,
                                                          std::vector<std::uint32_t> targets,
                                                          std::vector<bool> exact);

/// One framework player and what the library keeps about it: its nodes,
/// repeat, end of file, the end-of-file event and the frame index. It lives
/// as long as its Context (see Registry in PlayerState.cpp).
///
/// The framework's seek leaves the nodes other than the one sought a frame
/// behind or ahead (or as they were), and cannot seek at all once its player
/// read the end of the file. The library therefore never lets the player
/// read its end marker with repeat off (BeforeUpdate), and seeks by the frame
/// index: the framework's seek to the first record of the frames sought, then
/// reads up to the last of them, so that every node holds its frame as new
/// data that the next update delivers.
class PlayerState {
public:
    /// `fileName` is the recording's name as the caller gave it; when empty,
    /// the name the framework's player was given.
    PlayerState(const std::shared_ptr<Context>& context, XnNodeHandle player, std::string fileName);
    ~PlayerState() = default;
    PlayerState(const PlayerState&) = delete;
    PlayerState& operator=(const PlayerState&) = delete;

    [[nodiscard]] XnNodeHandle Handle() const noexcept { return player; }
    [[nodiscard]] const std::shared_ptr<PlayerEvents>& Events() const noexcept { return events; }

    [[nodiscard]] std::string FileName() const;
    [[nodiscard]] std::vector<PlayedNode> Nodes() const;
    [[nodiscard]] std::uint32_t NumberOfFrames(std::string_view nodeName) const;
    [[nodiscard]] std::uint32_t CurrentFrame(std::string_view nodeName) const;
    [[nodiscard]] std::uint64_t CurrentTimestamp() const;
    void SeekToFrame(std::string_view nodeName, std::int32_t frameOffset, SeekOrigin origin);
    void SeekToTimestamp(std::int64_t timeOffset, SeekOrigin origin);
    [[nodiscard]] double PlaybackSpeed() const;
    void SetPlaybackSpeed(double speed);
    [[nodiscard]] bool Repeat() const;
    void SetRepeat(bool repeat);
    [[nodiscard]] bool IsEndOfFile() const;

    /// Before an update of the player's context (see UpdateWithPlayers):
    /// XN_STATUS_OK to let the framework update, with `waitedNode` (null for
    /// all nodes) replaced by the node to wait for when some nodes have played
    /// all their frames; XN_STATUS_EOF when, with repeat off, the update
    /// could only read past the end. Raises EndOfFileReached when the end is
    /// reached.
    XnStatus BeforeUpdate(XnNodeHandle& waitedNode);

private:
    struct Played {
        std::string name;
        XnNodeHandle handle = nullptr;
        NodeType type = NodeType::Invalid;
        std::uint32_t frames = 0;
    };

    /// The recorded nodes as the framework made them when it opened the file.
    void ReadNodes(XnContext* live);
    [[nodiscard]] std::size_t IndexOf(std::string_view nodeName) const;
    [[nodiscard]] std::uint32_t Tell(const Played& node) const;
    [[nodiscard]] bool HasNewData(const Played& node) const;
    /// The node has delivered its last frame and holds no other.
    [[nodiscard]] bool Finished(const Played& node) const;
    /// True when the update (of all nodes, or of `waitedNode`) could only be
    /// completed by reading past the last frame. For an update of all nodes of
    /// which some have played all their frames, sets `waitedNode` to the
    /// playing node whose next frame comes last in the file.
    [[nodiscard]] bool UpdateWouldPassEnd(XnNodeHandle& waitedNode);
    /// The index, made on the first call from the walk over the file the
    /// framework's player reads (the walk that checks a recording).
    const FrameIndex& Index();
    [[nodiscard]] FrameIndex IndexFromWalk(const RecordingLayout& layout) const;
    /// For each node, its last frame recorded at or before `timestamp`, or its
    /// first frame when it has none (0 for a node without frames).
    [[nodiscard]] std::vector<std::uint32_t> FramesAt(std::uint64_t timestamp);
    /// Makes the next update deliver frame targets[i] of every node i, or
    /// the frames nearest to them the player can reach (ReachableTargets),
    /// keeping the nodes marked in `exact` at theirs.
    void Position(std::vector<std::uint32_t> targets, const std::vector<bool>& exact);
    [[noreturn]] void ThrowAboutSeek(const std::string& why) const;
    /// The speed at and below which the framework no longer paces this
    /// recording's frames (0 for a recording without a time span).
    [[nodiscard]] double SlowestPacedSpeed();

    XnNodeHandle player = nullptr;
    /// The name the caller knows the recording by, and the one the
    /// framework's player reads it by ("/proc/self/fd/N" for OpenRecording).
    std::string fileName;
    std::string readFrom;
    std::vector<Played> nodes;
    std::shared_ptr<PlayerEvents> events = std::make_shared<PlayerEvents>();

    mutable std::mutex lock;
    bool repeat = true;
    bool endOfFile = false;
    std::optional<FrameIndex> index;
};

/// A player of the framework's .oni format in `context`, reading `source`
/// (whatever its name: the framework's own opening insists on ".oni"). The
/// caller owns the reference returned.
XnNodeHandle CreateFilePlayer(XnContext* context, const std::string& source);

/// The state of `player`, made on the first call for it (with `fileName`, see
/// PlayerState); it lives as long as `context`.
std::shared_ptr<PlayerState> PlayerStateOf(const std::shared_ptr<Context>& context, XnNodeHandle player,
                                           const std::string& fileName = {});

}  // namespace Orvo::OpenNI::detail
