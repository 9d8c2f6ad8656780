// Recording sessions to .oni files and playing them back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Orvo/OpenNI/Context.hpp"
#include "Orvo/OpenNI/Nodes.hpp"
#include "Orvo/OpenNI/Users.hpp"

namespace Orvo::OpenNI {

namespace detail {
class PlayerState;
class RecorderState;
}  // namespace detail

/// How a recorder compresses a node's frames (the framework's codec ids).
enum class Codec : std::uint32_t {
    /// `Depth16Z` for depth; for other nodes the framework picks one for the node's type.
    Default = 0,
    /// Frames as they are, for any node.
    Uncompressed = 0x454E4F4E,  // "NONE"
    /// Lossless 16-bit depth compression, depth nodes only.
    Depth16Z = 0x507A3631,  // "16zP"
    /// 16-bit depth compression with its tables in every frame. Recordings
    /// made elsewhere with it play back, but a recorder refuses it: the
    /// framework's encoder changes the last pixels of some frames.
    Depth16ZEmbeddedTables = 0x547A3631,  // "16zT"
    /// Lossy JPEG, image nodes only.
    Jpeg = 0x4745504A,  // "JPEG"
};

/// The framework's node types, as far as a recording holds them.
enum class NodeType : std::int32_t {
    Invalid = -1,
    Device = 1,
    Depth = 2,
    Image = 3,
    Audio = 4,
    IR = 5,
    User = 6,
    Recorder = 7,
    Player = 8,
    Gesture = 9,
    Scene = 10,
    Hands = 11,
    Codec = 12,
};

/// A node that a recording holds: its name (unique in the recording) and type.
struct PlayedNode {
    std::string Name;                   ///< unique in the recording
    NodeType Type = NodeType::Invalid;  ///< the framework's node type
};

/// Where a seek counts from.
enum class SeekOrigin : std::int32_t {
    /// From the start: frame 1 and the first recorded timestamp.
    Set = 0,
    /// From the current frame or timestamp.
    Current = 1,
    /// From the end: the last frame and the last recorded timestamp.
    End = 2,
};

/// Records generators of one context to a .oni file.
///
/// The file is created (or emptied) when the recorder is made and is complete
/// once the recorder is disposed, or once its Context is disposed. Every
/// Context::WaitAndUpdateAll (or Generator::Wait) records the new frame of each
/// added node; Record() writes the current frames of the added nodes that
/// were not written yet, for example right after adding them.
///
/// Errors that concern the file name it: "cannot record to '<file>': ...".
/// Arguments are checked before the framework sees them (the framework leaves
/// a recording that crashes its player when it refuses a node half-way).
/// Should the framework still refuse a node, the recording is damaged: the
/// error says so, and so does every later Record().
///
/// One recorder per file: the file is opened and locked (flock) before the
/// framework empties it, so a second recorder of it, by any name, in this
/// process or another, is refused, and so is a recorder of a file being
/// played (OpenRecording, or a configuration's Recording element).
///
/// Room. Before every write (each update of the Context, Record(), adding or
/// removing a node) the room left for the file (free space, RLIMIT_FSIZE) is
/// checked against a bound of the next frames and the closing tables. Short
/// of it, the recording is closed with the frames so far, while its tables
/// still fit, and the update (or the call) throws std::runtime_error naming
/// the file and the reason ("no space left on device", "file size limit");
/// later updates go on without the recorder, and Record() throws the same
/// error. A write that fails all the same ends the recording at once and the
/// framework's last writes go nowhere: the process lives and the file keeps
/// the frames written before, without its closing tables (RepairRecording
/// recovers them). The library leaves SIGXFSZ alone: a process that prefers a
/// failed write to being killed in that rare case ignores the signal.
///
/// Not copyable: it owns the framework's recorder. Movable; a moved-from
/// recorder is disposed. After Dispose() every operation except Dispose()
/// throws std::runtime_error.
class Recorder : public Node {
public:
    /// A recorder in `context` writing to `fileName`, which must be a regular
    /// file or not exist yet, in a folder that exists, and end in ".oni" (the
    /// framework plays back no other name). Throws std::invalid_argument for
    /// a null context or a name that is empty, holds a NUL character or lacks
    /// the extension; std::runtime_error naming the file when it cannot be
    /// written.
    Recorder(const std::shared_ptr<Context>& context, const std::string& fileName);

    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    /// Takes over `other`'s recorder; `other` is left disposed.
    Recorder(Recorder&& other) noexcept;
    /// Disposes this recorder, then takes over `other`'s.
    Recorder& operator=(Recorder&& other) noexcept;

    /// Adds a generator of the same context, compressed with `codec`.
    /// Throws std::invalid_argument for a node of another context, a node that
    /// is already added, a node the framework cannot record (it records depth,
    /// image, IR and audio nodes), or a codec that does not fit the node's
    /// type (JPEG for images, the 16-bit Z codecs for depth), or
    /// `Codec::Depth16ZEmbeddedTables`, which loses data;
    /// std::runtime_error naming the file when the framework refuses.
    void AddNodeToRecording(const Generator& node, Codec codec = Codec::Default);
    /// Stops recording a node; std::invalid_argument when it is not added.
    void RemoveNodeFromRecording(const Generator& node);
    /// Writes the current frame of every added node not written yet.
    /// Throws std::runtime_error naming the file when no node is added (the
    /// framework's player refuses such a file).
    void Record();

    /// The file as given (empty once moved from).
    [[nodiscard]] const std::string& FileName() const noexcept;

    /// Closes the file (the framework writes its tables then); a second call
    /// does nothing. After the Context's disposal the framework has already
    /// closed it, and nothing is called.
    void Dispose() noexcept;
    /// True after Dispose(), or once moved from.
    [[nodiscard]] bool IsDisposed() const noexcept;

private:
    Recorder(const std::shared_ptr<Context>& context, std::shared_ptr<detail::RecorderState> state);
    [[nodiscard]] XnInternalNodeData* Live() const;

    /// The file, the nodes added, and why the recording ended; kept after
    /// Dispose() for FileName() and the errors.
    std::shared_ptr<detail::RecorderState> state;
};

/// Opens the recording `fileName` in a new context: the framework makes a
/// player and, for every recorded node, a node of the same name and type
/// (find them with DepthGenerator::Find, ImageGenerator::Find, ...), which
/// generate at once. Throws std::invalid_argument for an empty name or one
/// with a NUL character, std::runtime_error naming the file when it is
/// missing, not a regular file, not a recording, damaged or being written by
/// a recorder. While the context lives the file is locked shared (flock):
/// any number of contexts may play it, no Recorder may write to it.
[[nodiscard]] std::shared_ptr<Context> OpenRecording(const std::string& fileName);

/// The player of a context opened from a recording (OpenRecording, or a
/// configuration file with a Recording element).
///
/// Player objects are cheap handles, like the other node objects: every
/// object of the same player shares its state (repeat, end of file, the
/// end-of-file event's subscribers), which lives as long as the Context.
///
/// Frames. Every played node numbers its frames from 1 to NumberOfFrames();
/// CurrentFrame() is the frame of the node that the last update delivered (or
/// that the next one delivers, after a seek), 0 before the first.
/// Timestamps are the recorded ones, in microseconds; the framework's
/// recorder counts them from its first recorded frame, so a session recorded
/// from the start of generation plays back with the live timestamps and
/// frame ids, and one recorded later starts at 0 and 1.
///
/// Stepping. With the speed AsFastAsPossible, every Context::WaitAndUpdateAll
/// delivers the next recorded frame of every node, once, in order. With
/// repeat off, the update after the last frame fails with the framework's
/// end-of-file status, raises EndOfFileReached once, and IsEndOfFile() holds
/// until the next seek; further updates fail the same way. With repeat on
/// (the framework's default) playback starts again at frame 1 and
/// EndOfFileReached is raised each time the end is passed. A subscriber of
/// EndOfFileReached may change repeat: what it leaves decides that update
/// (repeat off: the end of file as above; on: playback starts again).
///
/// Nodes of unequal length. The end is reached when every node has played
/// its last frame (NumberOfFrames() tells each node's count): a node that
/// has played all its frames keeps its last one, while the updates go on
/// delivering the next frames of the others. Generator::Wait on a node that
/// has played all its frames finds the end of the file.
///
/// Seeking. After any seek, the very next update delivers the frame sought
/// for the node named, and for every other node its last frame recorded at
/// or before that frame's timestamp; the seek works the same after the end of
/// the file was reached. The framework's player reads the file in order, so
/// the frames delivered together are always frames it can hold at once:
/// where a recorder wrote a node's later frame before the frame sought (its
/// timestamps out of the file's order), that node shows the later frame, and
/// a node whose first frame lies after the sought node's next one shows none
/// until playback reaches it. Seeks are clamped to the recording: frame 1 to
/// NumberOfFrames(), the first to the last timestamp. The first seek (or
/// speed change during playback, speed below 1, or update after a node played
/// its last frame while others play on) walks the recording's file once, as
/// the check before playing does, to index its frames; later ones use that
/// index.
///
/// Events follow the rules of UserGenerator's: subscribers run on the thread
/// that runs the update; exceptions they throw go to the handler set with
/// UserGenerator::SetSubscriberErrorHandler; raise_EndOfFileReached lets them
/// propagate.
///
/// Threads. Seeking, the speed, repeat and the position queries are
/// serialised with the Context's updates as Start and Stop are: on another
/// thread they wait for the running update; in a subscriber inside the update
/// they run at once. Every operation throws std::runtime_error once the
/// Context is disposed.
class Player : public Node {
public:
    /// A subscriber of EndOfFileReached.
    using EndOfFileHandler = std::function<void()>;

    /// Playback speed: frames at the pace they were recorded.
    static constexpr double RealTime = 1.0;
    /// Playback speed: every update delivers the next frame at once.
    static constexpr double AsFastAsPossible = 0.0;

    /// The player that `context` holds; std::runtime_error with the
    /// framework's status when it holds none.
    explicit Player(const std::shared_ptr<Context>& context);
    /// The same as the constructor.
    [[nodiscard]] static Player Find(std::shared_ptr<Context> context);

    /// The recording's file: the name given to OpenRecording (as given, not
    /// made absolute), or the one a configuration file names.
    [[nodiscard]] std::string FileName() const;
    /// The recorded nodes, in the framework's order.
    [[nodiscard]] std::vector<PlayedNode> Nodes() const;

    /// The number of frames recorded for a node, named or given (a node of
    /// this context). Throws std::invalid_argument for a node the recording
    /// does not hold.
    [[nodiscard]] std::uint32_t NumberOfFrames(std::string_view nodeName) const;
    /// The same for a node of this context.
    [[nodiscard]] std::uint32_t NumberOfFrames(const Generator& node) const;
    /// The node's current frame (see the class comment), 0 before the first.
    [[nodiscard]] std::uint32_t CurrentFrame(std::string_view nodeName) const;
    /// The same for a node of this context.
    [[nodiscard]] std::uint32_t CurrentFrame(const Generator& node) const;
    /// The timestamp of the most recent frame read from the recording.
    [[nodiscard]] std::uint64_t CurrentTimestamp() const;

    /// Seeks a node to a frame: from Set, `frameOffset` is the frame number;
    /// from Current it is added to CurrentFrame(); from End to
    /// NumberOfFrames() (so End with 0 is the last frame, -1 the one before).
    void SeekToFrame(std::string_view nodeName, std::int32_t frameOffset, SeekOrigin origin = SeekOrigin::Set);
    /// The same for a node of this context.
    void SeekToFrame(const Generator& node, std::int32_t frameOffset, SeekOrigin origin = SeekOrigin::Set);
    /// Seeks every node to the time `timeOffset` (microseconds) after the first
    /// recorded timestamp (Set), after CurrentTimestamp() (Current) or after
    /// the last recorded timestamp (End). The frame sought is, for each node,
    /// its last frame recorded at or before that time (its first frame when
    /// it has none and the file allows, see Seeking).
    void SeekToTimestamp(std::int64_t timeOffset, SeekOrigin origin = SeekOrigin::Set);

    /// The speed as a factor of the recorded pace; AsFastAsPossible is 0.
    [[nodiscard]] double PlaybackSpeed() const;
    /// Sets the speed: RealTime, AsFastAsPossible or a finite factor above
    /// the slowest the framework can pace for this recording, its time span
    /// (last timestamp less the first, in microseconds) divided by 2^63;
    /// slower, the framework's wait overflows and it plays as fast as possible.
    /// A speed below 1 indexes the recording (see Seeking) to find that bound;
    /// from 1 on, every recording spanning less than 2^63 microseconds is
    /// paced. The pace counts from the current frame: playing fast and then
    /// in real time does not wait for the time skipped. Throws
    /// std::invalid_argument, naming the bound, for a negative, not finite or
    /// too slow speed.
    void SetPlaybackSpeed(double speed);
    /// Whether playback starts again after the last frame.
    [[nodiscard]] bool Repeat() const;
    /// Sets whether playback starts again after the last frame.
    void SetRepeat(bool repeat);
    /// True once an update found the end of the recording with repeat off,
    /// until the next seek.
    [[nodiscard]] bool IsEndOfFile() const;

    /// Raised once when an update finds the end of the recording (with repeat
    /// off), or each time playback passes the end (with repeat on). Tokens and
    /// subscriptions work as UserGenerator's.
    EventToken add_EndOfFileReached(EndOfFileHandler value);
    /// Removes the subscriber that `value` names; any other token changes nothing.
    void remove_EndOfFileReached(EventToken value) noexcept;
    /// add_EndOfFileReached, with a subscription that unsubscribes when it goes.
    [[nodiscard]] EventSubscription SubscribeEndOfFileReached(EndOfFileHandler value);

protected:
    /// Calls the current subscribers; a subscriber's exception propagates.
    void raise_EndOfFileReached() const;

private:
    Player(const std::shared_ptr<Context>& context, XnInternalNodeData* player);
    [[nodiscard]] detail::PlayerState& State() const;
    [[nodiscard]] std::string NameOf(const Generator& node) const;

    std::shared_ptr<detail::PlayerState> state;
};

/// A node of a repaired recording: what RepairRecording kept of it.
struct RecoveredNode {
    std::string Name;                   ///< the recorded node's name
    NodeType Type = NodeType::Invalid;  ///< the framework's node type
    std::uint32_t Frames = 0;           ///< complete frames kept, numbered from 1
    std::uint64_t FirstTimestamp = 0;   ///< of the first frame kept (microseconds), 0 without frames
    std::uint64_t LastTimestamp = 0;    ///< of the last frame kept (microseconds), 0 without frames
};

/// What RepairRecording found and wrote.
struct RepairReport {
    /// False when the recording was complete: it needs no repair and nothing was written.
    bool Repaired = false;
    /// Every recorded node, in the order the recording added them, with the frames kept.
    std::vector<RecoveredNode> Nodes;
    /// The bytes of the cut file copied unchanged into the repaired one.
    std::uint64_t KeptBytes = 0;
    /// The bytes of the cut file left out: the incomplete record it ends in, or
    /// whatever follows the last record that could be read whole.
    std::uint64_t DroppedBytes = 0;
    /// Where the recording stops, as the walk over its records found it ("the
    /// file ends inside record 40 at byte 4096 (cut short?)"); empty when complete.
    std::string Ending;

    /// The seconds from the first to the last timestamp kept, over every node.
    [[nodiscard]] double Seconds() const noexcept;
};

/// Whether `fileName` is a recording that its recorder never finished (the
/// process was killed, crashed or lost power, or the disk filled up), so that
/// RepairRecording can recover its complete frames. False for a complete
/// recording, a damaged one, or a file that is not a recording or cannot be read.
[[nodiscard]] bool IsCutRecording(const std::string& fileName);

/// Recovers every complete frame of a recording cut short into `outFile`, a
/// recording that OpenRecording plays.
///
/// The framework's recorder writes each node's frame count, timestamps and
/// seek table, and the end of the recording, only when it is released; a
/// recording cut before that does not play at all. The repair copies the
/// records of the cut file byte for byte up to the last complete one (so every
/// recovered frame plays exactly as it was recorded, with its frame number and
/// timestamp), leaves out the incomplete tail, and writes what the recorder
/// would have written when closing: the end record, every node's seek table,
/// its frame count and first and last timestamps, and the file header's
/// largest timestamp and node id, in the recorder's order: a recording cut
/// anywhere after its last frame repairs to the very file the recorder would
/// have closed.
///
/// The output is written under a temporary name in its folder and renamed to
/// `outFile` once complete, so `outFile` never holds half a recording; an
/// existing `outFile` is never replaced. The cut file is only read.
///
/// A complete recording needs no repair: nothing is written and the report's
/// Repaired is false (its Nodes say what the recording holds).
///
/// Throws std::invalid_argument for an empty name, one holding a NUL
/// character, or an `outFile` not ending in ".oni" (the framework plays back
/// no other name); std::runtime_error naming the file when `cutFile` is
/// missing, unreadable, not a recording, of a layout this library does not
/// know, damaged other than by being cut short, or holds no complete frame,
/// and when `outFile` exists already or cannot be written (the temporary file
/// is removed then).
RepairReport RepairRecording(const std::string& cutFile, const std::string& outFile);

}  // namespace Orvo::OpenNI
