// The structure of a .oni recording, read without the framework: a walk over
// its records and the check that a file is safe to give the framework's
// player, which trusts every size, offset and name it reads.
//
// The layout, as the framework's recorder writes it (all numbers little
// endian):
//   file header (24 bytes): "NI10", version (u8 major, u8 minor,
//     u16 maintenance, u32 build), u64 largest timestamp, u32 largest node id.
//   records, one after another: "NIR\0", u32 kind, u32 node id, u32 size of
//     the record's header and fields, u32 size of its payload, u64 position
//     of the node's previous record of the same sort (0 for none) (28 bytes
//     so far), then the kind's fields, then the payload.
//   The recorder ends the file with an End record, then for every node a
//   NodeRemoved record and a SeekTable record, and rewrites each NodeAdded
//   record with its frame count, timestamps and seek table's position.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Orvo/OpenNI/Recording.hpp"
#include "recording/Files.hpp"

namespace Orvo::OpenNI::detail {

/// The bytes of a recording: a file read through its descriptor, or memory.
class RecordingBytes {
public:
    RecordingBytes() = default;
    virtual ~RecordingBytes() = default;
    RecordingBytes(const RecordingBytes&) = delete;
    RecordingBytes& operator=(const RecordingBytes&) = delete;

    /// The number of bytes.
    [[nodiscard]] virtual std::uint64_t Size() const = 0;
    /// Fills `out` from `offset`; the range lies within Size(). Throws
    /// std::runtime_error when the bytes cannot be read.
    virtual void Read(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

/// The bytes of an open file, read with pread (the descriptor's position is
/// left alone); its size is taken once, when made. Does not own the descriptor.
class FileBytes final : public RecordingBytes {
public:
    explicit FileBytes(int descriptor);
    [[nodiscard]] std::uint64_t Size() const override { return size; }
    void Read(std::uint64_t offset, std::span<std::uint8_t> out) const override;

private:
    int descriptor;
    std::uint64_t size = 0;
};

/// Bytes in memory, which must outlive this object.
class MemoryBytes final : public RecordingBytes {
public:
    explicit MemoryBytes(std::span<const std::uint8_t> bytes) : bytes(bytes) {}
    [[nodiscard]] std::uint64_t Size() const override { return bytes.size(); }
    void Read(std::uint64_t offset, std::span<std::uint8_t> out) const override;

private:
    std::span<const std::uint8_t> bytes;
};

/// The kinds of record the framework's recorder writes (the u32 after "NIR\0").
enum class RecordKind : std::uint32_t {
    IntProperty = 3,
    RealProperty = 4,
    StringProperty = 5,
    GeneralProperty = 6,
    NodeRemoved = 7,
    /// Before a node's first frame; fields: u64 timestamp, u32 frame (both 0).
    NodeDataBegin = 8,
    /// After a node's first properties.
    NodeStateReady = 9,
    /// A frame; fields: u64 timestamp, u32 frame number; payload: the coded frame.
    NewData = 10,
    /// The end of the recorded data (node id 0xFFFFFFFF).
    End = 11,
    /// A node; fields: u32 name size (with its NUL), the name, u32 node type,
    /// u32 codec, u32 frames, u64 first and u64 last timestamp, u64 position
    /// of its seek table.
    NodeAdded = 13,
    /// The position of every frame of a node; payload: frames + 1 entries of
    /// 20 bytes (u64 timestamp, u32 configuration record, u64 position), the
    /// first all zero.
    SeekTable = 14,
};

/// The size of a record's fixed header, and of the file header.
inline constexpr std::uint64_t kRecordHeaderSize = 28;
inline constexpr std::uint64_t kFileHeaderSize = 24;

/// One complete record of a recording, as the walk found it.
struct RecordingRecord {
    std::uint32_t number = 0;  ///< 1 for the record after the file header
    RecordKind kind = RecordKind::End;
    std::uint32_t node = 0;         ///< the node's id (0xFFFFFFFF for End)
    std::uint64_t offset = 0;       ///< of its first byte
    std::uint64_t size = 0;         ///< header, fields and payload
    std::uint64_t payloadSize = 0;  ///< the last bytes of `size`
    std::uint64_t previous = 0;     ///< the u64 of its header: an earlier record, or 0
    std::uint32_t frame = 0;        ///< NewData: the frame number, from 1
    std::uint64_t timestamp = 0;    ///< NewData: the recorded timestamp (microseconds)
};

/// A node that a recording adds, from its NodeAdded record and its frames.
struct RecordingNode {
    std::uint32_t id = 0;
    std::string name;
    NodeType type = NodeType::Invalid;
    std::uint32_t codec = 0;  ///< the framework's codec id (Codec's values)
    /// What the NodeAdded record announces (all 0 in an unfinished file).
    std::uint32_t announcedFrames = 0;
    std::uint64_t announcedFirstTimestamp = 0;
    std::uint64_t announcedLastTimestamp = 0;
    std::uint64_t seekTable = 0;    ///< the seek table's position, 0 for none
    std::uint32_t addedRecord = 0;  ///< the number of its NodeAdded record
    /// What the file holds: its NewData records, and their first and last timestamps.
    std::uint32_t frames = 0;
    std::uint64_t firstTimestamp = 0;
    std::uint64_t lastTimestamp = 0;
};

/// How a recording ends.
enum class RecordingEnding {
    /// With the End record and every node's seek table.
    Complete,
    /// At the end of a record, but without the End record and tables: the
    /// recorder stopped before it closed the file.
    Unfinished,
    /// Inside a record: the file was cut short (a full disk, a crash, a copy).
    Cut,
    /// Where a record is damaged: the walk cannot go on.
    Damaged,
};

/// What the walk found in a recording. The walk stops at the first record it
/// cannot trust; `records` holds every complete record before it.
struct RecordingLayout {
    std::uint64_t fileSize = 0;
    /// The file header's numbers.
    std::uint8_t versionMajor = 0;
    std::uint8_t versionMinor = 0;
    std::uint16_t versionMaintenance = 0;
    std::uint32_t versionBuild = 0;
    std::uint64_t largestTimestamp = 0;
    std::uint32_t largestNodeId = 0;

    std::vector<RecordingRecord> records;
    std::vector<RecordingNode> nodes;  ///< in the order they were added
    RecordingEnding ending = RecordingEnding::Damaged;
    /// The byte after the last complete record that belongs to the recorded
    /// data (before the End record when there is one): what a repair keeps.
    std::uint64_t dataEnd = 0;
    /// The byte after the last complete record the walk found.
    std::uint64_t completeEnd = 0;
    /// The End record's number, when there is one.
    std::optional<std::uint32_t> endRecord;

    /// The first problem found, empty when none: "record 12 at byte 4096:
    /// node name is not terminated", "the file ends inside record 40 (cut
    /// short?)", ... Set for every ending but Complete, and for a complete
    /// file whose tables or counts disagree with its records.
    std::string problem;
};

/// Walks the records of `bytes`. Never throws for what the bytes hold (that
/// goes to `problem`); throws std::runtime_error when they cannot be read.
[[nodiscard]] RecordingLayout WalkRecording(const RecordingBytes& bytes);

/// Why the framework's player must not be given the recording `layout`
/// describes, or empty when it may: the problem, with what to do for a cut
/// or unfinished file.
[[nodiscard]] std::string WhyNotPlayable(const RecordingLayout& layout);

/// Walks `bytes` and throws std::runtime_error "cannot play '<fileName>': ..."
/// when the recording is not playable; returns the walk otherwise.
RecordingLayout CheckRecording(const RecordingBytes& bytes, const std::string& fileName);

/// `fileName` opened for reading and checked (CheckRecording). It is opened
/// only once known to be a regular file (a FIFO would block, a device may act
/// on being opened), and what was opened is checked to be one. Throws
/// std::invalid_argument for a name the framework would misread,
/// std::runtime_error "cannot play '<fileName>': ..." for a file that is
/// missing, not a regular file, unreadable or not playable.
[[nodiscard]] FileDescriptor OpenPlayableRecording(const std::string& fileName);

}  // namespace Orvo::OpenNI::detail
