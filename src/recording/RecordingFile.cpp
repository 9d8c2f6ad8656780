/*
 * Reads an .oni recording's bytes and decides whether the framework's player can take the file, so
 * a file that would crash or hang the player is refused first. Walker reads the file header, then
 * reads each record back to back from the end of the one before. For each record it checks the
 * size against the kind, the back link to the node's earlier record, and the fields, then appends
 * it to a RecordingLayout. The layout's ending is complete, cut inside a record, unfinished (no
 * end record) or damaged. A Progress kept parallel to layout.nodes enforces the order ready, data
 * begun, frames, removed; after an end record, CheckComplete compares the header and each node's
 * announced counts, timestamps and seek table with the frames walked. OpenPlayableRecording opens
 * a regular file, takes a shared lock that fails while a recorder holds its exclusive one, and
 * runs CheckRecording, which throws naming the file whenever WhyNotPlayable finds a problem.
 */
#include "recording/RecordingFile.hpp"

#include <XnCodecIDs.h>
#include <XnPropNames.h>
#include <XnTypes.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "recording/Files.hpp"

namespace Orvo::OpenNI::detail {

namespace {

// The start of every error about a file being played, as kRecording starts those about one being
// recorded.
constexpr const char* kPlaying = "cannot play";
// The node field of the end record, which belongs to no node; AddNode also refuses a node with
// this id.
constexpr std::uint32_t kNoNode = 0xFFFFFFFF;
/// The file header's largest timestamp and node id until the recorder closes the file.
constexpr std::uint64_t kUnfinishedTimestamp = std::numeric_limits<std::uint64_t>::max();
// Each seek table entry holds an 8-byte timestamp at byte 0, a 4-byte value at byte 8 and the
// frame record's 8-byte offset at byte 12.
constexpr std::uint64_t kSeekEntrySize = 20;
// NewData fields are the header, then an 8-byte timestamp and a 4-byte frame number (8 + 4 = 12);
// NodeDataBegin records must have the same size.
constexpr std::uint64_t kFrameFieldsSize = kRecordHeaderSize + 12;
/// Names in a recording are the framework's names: at most this many bytes with their NUL.
constexpr std::uint32_t kMaxNameSize = XN_MAX_NAME_LENGTH;
/// The largest map side taken; sensors give a few thousand at most.
constexpr std::uint64_t kMaxMapSide = 16384;

// Little-endian read of four bytes: bytes 01 02 03 04 give 0x04030201. The caller makes sure the
// four bytes exist.
std::uint32_t U32(const std::uint8_t* at) {
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8U | std::uint32_t{at[2]} << 16U |
           std::uint32_t{at[3]} << 24U;
}

// Little-endian 64-bit read: the word at `at` is the low half, the next word is shifted up 32
// bits.
std::uint64_t U64(const std::uint8_t* at) {
    return std::uint64_t{U32(at)} | std::uint64_t{U32(at + 4)} << 32U;
}

// For messages: shows a codec id as its four characters, lowest byte first, in quotes when every
// byte is printable ASCII. If any byte is not, it shows the decimal value instead.
std::string CodecText(std::uint32_t codec) {
    std::string text;
    for (unsigned shift = 0; shift < 32; shift += 8) {
        const auto c = static_cast<char>((codec >> shift) & 0xFFU);
        if (c < 0x20 || c > 0x7E) {
            return std::to_string(codec);
        }
        text += c;
    }
    return "'" + text + "'";
}

// Names a node type for messages; a type outside the four recorded ones shows its number.
std::string TypeText(NodeType type) {
    switch (type) {
        case NodeType::Depth:
            return "depth";
        case NodeType::Image:
            return "image";
        case NodeType::IR:
            return "IR";
        case NodeType::Audio:
            return "audio";
        default:
            return "type " + std::to_string(static_cast<std::int32_t>(type));
    }
}

/// The codecs the framework decodes for each node type it records.
bool CodecFits(NodeType type, std::uint32_t codec) {
    // A type outside the four gets false, though AddNode refuses such types before it asks.
    switch (type) {
        case NodeType::Depth:
            return codec == XN_CODEC_UNCOMPRESSED || codec == XN_CODEC_16Z || codec == XN_CODEC_16Z_EMB_TABLES;
        case NodeType::Image:
            return codec == XN_CODEC_UNCOMPRESSED || codec == XN_CODEC_JPEG || codec == XN_CODEC_8Z;
        case NodeType::IR:
            return codec == XN_CODEC_UNCOMPRESSED || codec == XN_CODEC_16Z || codec == XN_CODEC_16Z_EMB_TABLES ||
                   codec == XN_CODEC_8Z;
        case NodeType::Audio:
            return codec == XN_CODEC_UNCOMPRESSED;
        default:
            return false;
    }
}

// True for exactly the eleven kinds listed. The switch has no default, so any other value reaches
// the final false.
bool KnownKind(std::uint32_t kind) {
    switch (static_cast<RecordKind>(kind)) {
        case RecordKind::IntProperty:
        case RecordKind::RealProperty:
        case RecordKind::StringProperty:
        case RecordKind::GeneralProperty:
        case RecordKind::NodeRemoved:
        case RecordKind::NodeDataBegin:
        case RecordKind::NodeStateReady:
        case RecordKind::NewData:
        case RecordKind::End:
        case RecordKind::NodeAdded:
        case RecordKind::SeekTable:
            return true;
    }
    return false;
}

/// Why a name of `size` bytes (with its NUL) at `name` is not one the
/// framework can take, or empty.
std::string WhyNotAName(const char* what, const std::uint8_t* name, std::uint32_t size) {
    // The size counts the NUL, so 0 or 1 leaves no character: the name abc is stored with size 4.
    if (size < 2) {
        return std::string(what) + " is empty";
    }
    if (size > kMaxNameSize) {
        return std::string(what) + " is " + std::to_string(size) + " bytes long, more than " +
               std::to_string(kMaxNameSize);
    }
    // end points at the last byte, which must be the NUL; every byte before it belongs to the
    // name.
    const auto* end = name + size - 1;
    if (*end != 0) {
        return std::string(what) + " is not terminated";
    }
    if (std::find(name, end, std::uint8_t{0}) != end) {
        return std::string(what) + " holds a NUL character";
    }
    // The framework's player crashes on names with bytes above 0x7F; the
    // recorder writes the framework's names, which are plain text.
    if (std::any_of(name, end, [](std::uint8_t c) { return c < 0x20 || c > 0x7E; })) {
        return std::string(what) + " holds a byte that is not plain text";
    }
    return {};
}

/// The walk's state while it reads records.
class Walker {
public:
    // The size is read once here, and every bound in the walk compares against it, so no byte past
    // it is requested.
    explicit Walker(const RecordingBytes& bytes) : bytes(bytes) { layout.fileSize = bytes.Size(); }

    RecordingLayout Walk() {
        if (!ReadFileHeader()) {
            return std::move(layout);
        }
        // Records follow the header back to back: the next offset is the last record's offset plus
        // its size.
        std::uint64_t offset = kFileHeaderSize;
        while (offset < layout.fileSize) {
            if (!ReadRecord(offset)) {
                return std::move(layout);
            }
            offset = layout.records.back().offset + layout.records.back().size;
            // completeEnd marks the end of the last whole, valid record, however the walk stops
            // after it.
            layout.completeEnd = offset;
            // dataEnd stops moving once the end record is read, so it marks where the recorded
            // data ends.
            if (!layout.endRecord) {
                layout.dataEnd = offset;
            }
        }
        // The loop ended exactly on a record boundary. Without an end record, the recorder stopped
        // before closing the file; with one, the counts and tables are checked.
        layout.ending = layout.endRecord ? RecordingEnding::Complete : RecordingEnding::Unfinished;
        if (layout.ending == RecordingEnding::Unfinished) {
            layout.problem = "the file ends after record " + std::to_string(layout.records.size()) +
                             " without the recording's closing tables (the recorder did not finish it)";
            return std::move(layout);
        }
        CheckComplete();
        return std::move(layout);
    }

private:
    bool ReadFileHeader() {
        // Set before any failure, so even a short or damaged file reports how far its bytes can be
        // trusted: no further than the header.
        layout.completeEnd = layout.dataEnd = std::min(layout.fileSize, kFileHeaderSize);
        if (layout.fileSize == 0) {
            return Fail("the file is empty");
        }
        if (layout.fileSize < kFileHeaderSize) {
            return Fail("the file is " + std::to_string(layout.fileSize) +
                        " bytes long, too short for a recording's header");
        }
        std::array<std::uint8_t, kFileHeaderSize> header{};
        bytes.Read(0, header);
        // The four magic bytes, compared without any terminator.
        if (std::memcmp(header.data(), "NI10", 4) != 0) {
            return Fail("it is not a recording (its header does not start with NI10)");
        }
        layout.versionMajor = header[4];
        layout.versionMinor = header[5];
        // Maintenance is two little-endian bytes. Then come the build (bytes 8 to 11), the largest
        // timestamp (12 to 19) and the largest node id (20 to 23).
        layout.versionMaintenance = static_cast<std::uint16_t>(header[6] | header[7] << 8U);
        layout.versionBuild = U32(&header[8]);
        layout.largestTimestamp = U64(&header[12]);
        layout.largestNodeId = U32(&header[20]);
        // The only layout known here is the one the framework's recorder writes.
        if (layout.versionMajor != 1 || layout.versionMinor != 0 || layout.versionMaintenance != 1) {
            return Fail("its format version " + std::to_string(layout.versionMajor) + "." +
                        std::to_string(layout.versionMinor) + "." + std::to_string(layout.versionMaintenance) +
                        " is not the one this library reads (1.0.1)");
        }
        return true;
    }

    // Always returns false, so callers stop the walk with return Fail(...).
    bool Fail(std::string why) {
        layout.ending = RecordingEnding::Damaged;
        layout.problem = std::move(why);
        return false;
    }

    bool Damaged(std::uint32_t number, std::uint64_t offset, const std::string& why) {
        return Fail("record " + std::to_string(number) + " at byte " + std::to_string(offset) + ": " + why);
    }

    // A record that starts inside the file but runs past its end. WhyNotPlayable adds a recovery
    // hint for this ending.
    bool Cut(std::uint32_t number, std::uint64_t offset) {
        layout.ending = RecordingEnding::Cut;
        layout.problem = "the file ends inside record " + std::to_string(number) + " at byte " +
                         std::to_string(offset) + " (cut short?)";
        return false;
    }

    // Linear search by id. The pointer goes into layout.nodes, so it is only good until AddNode
    // appends another node.
    RecordingNode* NodeOf(std::uint32_t id) {
        const auto found = std::find_if(layout.nodes.begin(), layout.nodes.end(),
                                        [id](const RecordingNode& node) { return node.id == id; });
        return found == layout.nodes.end() ? nullptr : &*found;
    }

    /// The record that starts at `offset`, or null.
    const RecordingRecord* RecordAt(std::uint64_t offset) const {
        // Binary search is valid because the walk appends records in increasing offset order.
        const auto found =
            std::lower_bound(layout.records.begin(), layout.records.end(), offset,
                             [](const RecordingRecord& record, std::uint64_t at) { return record.offset < at; });
        return found != layout.records.end() && found->offset == offset ? &*found : nullptr;
    }

    /// Reads and checks the record at `offset` and appends it to the layout.
    bool ReadRecord(std::uint64_t offset) {
        // Records are numbered from 1 in file order, counting the one being read.
        const auto number = static_cast<std::uint32_t>(layout.records.size() + 1);
        // The loop keeps offset below fileSize, so this subtraction cannot wrap.
        if (layout.fileSize - offset < kRecordHeaderSize) {
            return Cut(number, offset);
        }
        std::array<std::uint8_t, kRecordHeaderSize> header{};
        bytes.Read(offset, header);
        // memcmp over four bytes includes the literal's terminating NUL, so the marker is N, I, R
        // and a zero byte.
        if (std::memcmp(header.data(), "NIR", 4) != 0) {
            return Damaged(number, offset, "no record starts here");
        }
        RecordingRecord record;
        record.number = number;
        record.offset = offset;
        // Header layout: kind at byte 4, node at 8, fields size at 12, payload size at 16, the
        // back link at 20.
        const std::uint32_t kind = U32(&header[4]);
        record.node = U32(&header[8]);
        const std::uint32_t fieldsSize = U32(&header[12]);
        record.payloadSize = U32(&header[16]);
        record.previous = U64(&header[20]);
        // Summed in 64 bits so that two large 32-bit sizes cannot wrap.
        record.size = std::uint64_t{fieldsSize} + record.payloadSize;
        if (!KnownKind(kind)) {
            return Damaged(number, offset, "unknown record kind " + std::to_string(kind));
        }
        record.kind = static_cast<RecordKind>(kind);
        // Must come before fields is sized below, where fieldsSize - kRecordHeaderSize would
        // otherwise wrap into a huge allocation.
        if (fieldsSize < kRecordHeaderSize) {
            return Damaged(number, offset,
                           "its size " + std::to_string(fieldsSize) + " is smaller than a record's header");
        }
        // A size wrong for the kind is damage, and it is found before the cut check, so it is not
        // reported as a truncated file.
        if (const std::string why = WhyNotSized(record, fieldsSize); !why.empty()) {
            return Damaged(number, offset, why);
        }
        // Nothing past the header is read until the whole record is known to lie inside the file.
        if (record.size > layout.fileSize - offset) {
            return Cut(number, offset);
        }
        // A nonzero back link must name an earlier record of the same node. The current record is
        // not in the list yet, so it cannot point at itself.
        if (record.previous != 0) {
            const RecordingRecord* previous = RecordAt(record.previous);
            if (previous == nullptr || previous->node != record.node) {
                return Damaged(number, offset,
                               "it refers to byte " + std::to_string(record.previous) +
                                   ", where no earlier record of its node starts");
            }
        }
        std::vector<std::uint8_t> fields(fieldsSize - kRecordHeaderSize);
        bytes.Read(offset + kRecordHeaderSize, fields);
        if (const std::string why = WhyNotValid(record, fields); !why.empty()) {
            return Damaged(number, offset, why);
        }
        // Only records that pass every check join the layout, so completeEnd never covers a bad
        // record.
        layout.records.push_back(record);
        return true;
    }

    /// Why a record's sizes do not fit its kind, or empty.
    static std::string WhyNotSized(const RecordingRecord& record, std::uint32_t fieldsSize) {
        std::uint64_t expected = 0;
        switch (record.kind) {
            case RecordKind::NodeRemoved:
            case RecordKind::NodeStateReady:
            case RecordKind::End:
            case RecordKind::SeekTable:
                expected = kRecordHeaderSize;
                break;
            case RecordKind::NodeDataBegin:
            case RecordKind::NewData:
                expected = kFrameFieldsSize;
                break;
            default:
                // Fields of a size they state themselves, checked once read.
                expected = fieldsSize;
                break;
        }
        if (fieldsSize != expected) {
            return "its size " + std::to_string(fieldsSize) + " does not fit its kind (" + std::to_string(expected) +
                   ")";
        }
        // Only frames and seek tables carry a payload after their fields.
        const bool hasPayload = record.kind == RecordKind::NewData || record.kind == RecordKind::SeekTable;
        if (!hasPayload && record.payloadSize != 0) {
            return "a record of its kind holds no payload, but it announces " + std::to_string(record.payloadSize) +
                   " bytes";
        }
        return {};
    }

    /// Why a record's fields are not what its kind holds, or empty; takes
    /// what the record says about its node.
    std::string WhyNotValid(RecordingRecord& record, const std::vector<std::uint8_t>& fields) {
        // The end record may appear once and names no node. Its number freezes dataEnd, and
        // AddNode, AddFrame and WhyNotASeekTable check it.
        if (record.kind == RecordKind::End) {
            if (layout.endRecord) {
                return "a second end record";
            }
            if (record.node != kNoNode) {
                return "the end record names node " + std::to_string(record.node);
            }
            layout.endRecord = record.number;
            return {};
        }
        if (record.kind == RecordKind::NodeAdded) {
            return AddNode(record, fields);
        }
        // Every other kind must name a node added by an earlier record.
        RecordingNode* node = NodeOf(record.node);
        if (node == nullptr) {
            return "it is about node " + std::to_string(record.node) + ", which no earlier record adds";
        }
        switch (record.kind) {
            case RecordKind::IntProperty:
            case RecordKind::RealProperty:
            case RecordKind::StringProperty:
            case RecordKind::GeneralProperty:
                return WhyNotAProperty(record.kind, fields);
            case RecordKind::NodeStateReady:
                // The framework's player crashes on a second one.
                if (std::exchange(ProgressOf(*node).stateReady, true)) {
                    return "node '" + node->name + "' is made ready a second time";
                }
                return {};
            case RecordKind::NodeDataBegin:
                // Data may begin only after the node's ready record, and only once.
                if (!ProgressOf(*node).stateReady || std::exchange(ProgressOf(*node).dataBegun, true)) {
                    return "the data of node '" + node->name + "' begins out of order";
                }
                return {};
            case RecordKind::NodeRemoved:
                if (std::exchange(ProgressOf(*node).removed, true)) {
                    return "node '" + node->name + "' is removed a second time";
                }
                return {};
            case RecordKind::NewData:
                // Frames are accepted only between the node's data-begin record and its removal.
                if (!ProgressOf(*node).dataBegun || ProgressOf(*node).removed) {
                    return "a frame of node '" + node->name + "' outside its data";
                }
                return AddFrame(record, fields, *node);
            case RecordKind::SeekTable:
                return WhyNotASeekTable(record, *node);
            default:
                return {};
        }
    }

    std::string AddNode(const RecordingRecord& record, const std::vector<std::uint8_t>& fields) {
        // Ids must be new and must not be the end record's marker. A node cannot be added after
        // the end record.
        if (record.node == kNoNode || NodeOf(record.node) != nullptr) {
            return "it adds node " + std::to_string(record.node) + " a second time";
        }
        if (layout.endRecord) {
            return "it adds a node after the end record";
        }
        if (fields.size() < 4) {
            return "its fields end before the node's name";
        }
        const std::uint32_t nameSize = U32(fields.data());
        // The fields are the name size (4), the name, then type 4, codec 4, frame count 4, first
        // and last timestamps 8 each, and the seek table offset 8. kAfterName counts the size
        // field too, hence the - 4; a 7-byte name needs 4 + 7 + 36 = 47 bytes.
        constexpr std::uint64_t kAfterName = 4 + 4 + 4 + 4 + 8 + 8 + 8;
        if (fields.size() != 4 + std::uint64_t{nameSize} + kAfterName - 4) {
            return "its size does not fit a node name of " + std::to_string(nameSize) + " bytes";
        }
        if (std::string why = WhyNotAName("node name", fields.data() + 4, nameSize); !why.empty()) {
            return why;
        }
        RecordingNode node;
        node.id = record.node;
        // Kept without its NUL.
        node.name.assign(reinterpret_cast<const char*>(fields.data() + 4), nameSize - 1);
        const std::uint8_t* after = fields.data() + 4 + nameSize;
        // Read as signed so a negative type shows as one in messages.
        node.type = static_cast<NodeType>(static_cast<std::int32_t>(U32(after)));
        node.codec = U32(after + 4);
        node.announcedFrames = U32(after + 8);
        node.announcedFirstTimestamp = U64(after + 12);
        node.announcedLastTimestamp = U64(after + 20);
        node.seekTable = U64(after + 28);
        node.addedRecord = record.number;
        if (node.type != NodeType::Depth && node.type != NodeType::Image && node.type != NodeType::IR &&
            node.type != NodeType::Audio) {
            return "node '" + node.name + "' has the unknown node type " +
                   std::to_string(static_cast<std::int32_t>(node.type));
        }
        if (node.codec == XN_CODEC_NULL) {
            return "node '" + node.name + "' has no codec";
        }
        if (!CodecFits(node.type, node.codec)) {
            return "node '" + node.name + "' has the codec " + CodecText(node.codec) + ", unknown for a " +
                   TypeText(node.type) + " node";
        }
        // Names must be unique across the file, as well as ids.
        for (const RecordingNode& other : layout.nodes) {
            if (other.name == node.name) {
                return "it adds a second node named '" + node.name + "'";
            }
        }
        layout.nodes.push_back(std::move(node));
        // Keeps progress parallel to layout.nodes: one entry at the same index as each node.
        progress.emplace_back();
        return {};
    }

    static std::string WhyNotAProperty(RecordKind kind, const std::vector<std::uint8_t>& fields) {
        if (fields.size() < 4) {
            return "its fields end before the property's name";
        }
        const std::uint32_t nameSize = U32(fields.data());
        // fields.size() is at least 4 here, so the subtraction cannot wrap. A 5-byte name needs 4
        // + 5 + 4 = 13 bytes, for the name and the 4-byte value size after it.
        if (fields.size() - 4 < std::uint64_t{nameSize} + 4) {
            return "its size does not fit a property name of " + std::to_string(nameSize) + " bytes";
        }
        if (std::string why = WhyNotAName("property name", fields.data() + 4, nameSize); !why.empty()) {
            return why;
        }
        const std::uint8_t* value = fields.data() + 4 + nameSize + 4;
        // The value size sits in the four bytes just before the value.
        const std::uint32_t valueSize = U32(value - 4);
        // The fields must end exactly where the value ends; no bytes may follow.
        if (fields.size() != 4 + std::uint64_t{nameSize} + 4 + valueSize) {
            return "its size does not fit a value of " + std::to_string(valueSize) + " bytes";
        }
        // Int and real properties hold exactly 8 bytes.
        if ((kind == RecordKind::IntProperty || kind == RecordKind::RealProperty) && valueSize != 8) {
            return "a number property of " + std::to_string(valueSize) + " bytes";
        }
        // The valueSize 0 test comes first, which keeps value[valueSize - 1] inside the fields.
        if (kind == RecordKind::StringProperty && (valueSize == 0 || value[valueSize - 1] != 0)) {
            return "a string property that is not terminated";
        }
        // The framework's player sizes its frame buffers from the map output
        // mode (x, y, frames per second): a huge one hangs or crashes it.
        const std::string_view name(reinterpret_cast<const char*>(fields.data() + 4), nameSize - 1);
        if (kind == RecordKind::GeneralProperty && name == XN_PROP_MAP_OUTPUT_MODE) {
            if (valueSize != 12) {
                return "a map output mode of " + std::to_string(valueSize) + " bytes";
            }
            // Of the 12 bytes, only x and y are range-checked, each from 1 to kMaxMapSide.
            const std::uint64_t x = U32(value);
            const std::uint64_t y = U32(value + 4);
            if (x == 0 || y == 0 || x > kMaxMapSide || y > kMaxMapSide) {
                return "the map output mode " + std::to_string(x) + "x" + std::to_string(y) + " is out of range";
            }
        }
        return {};
    }

    // A node's frames must be numbered 1, 2, 3 and so on, and their timestamps must never go down;
    // after 2 frames, only frame 3 is accepted. Keeps the first and last timestamps for
    // CheckComplete.
    std::string AddFrame(RecordingRecord& record, const std::vector<std::uint8_t>& fields, RecordingNode& node) {
        if (layout.endRecord) {
            return "a frame after the end record";
        }
        record.timestamp = U64(fields.data());
        record.frame = U32(fields.data() + 8);
        if (record.frame != node.frames + 1) {
            return "frame " + std::to_string(record.frame) + " of '" + node.name + "' follows frame " +
                   std::to_string(node.frames);
        }
        if (node.frames > 0 && record.timestamp < node.lastTimestamp) {
            return "frame " + std::to_string(record.frame) + " of '" + node.name +
                   "' is stamped before the frame it follows";
        }
        if (node.frames == 0) {
            node.firstTimestamp = record.timestamp;
        }
        node.lastTimestamp = record.timestamp;
        ++node.frames;
        return {};
    }

    /// A seek table lists every frame of its node, as the walk found them.
    std::string WhyNotASeekTable(const RecordingRecord& record, RecordingNode& node) {
        // The recorder writes a node's seek table when it stops recording it:
        // when the node is removed, or at the end.
        if (!layout.endRecord && !ProgressOf(node).removed) {
            return "a seek table of a node still recorded";
        }
        // One leading empty entry plus one per frame: 3 frames take (3 + 1) × 20 = 80 bytes. The
        // table comes after removal or the end, so every frame has been walked.
        if (record.payloadSize != (std::uint64_t{node.frames} + 1) * kSeekEntrySize) {
            return "the seek table of '" + node.name + "' has " + std::to_string(record.payloadSize) +
                   " bytes, not the size of " + std::to_string(node.frames) + " frames";
        }
        std::vector<std::uint8_t> entries(record.payloadSize);
        // The payload follows the header directly, since this kind's fields are the header alone.
        bytes.Read(record.offset + kRecordHeaderSize, entries);
        if (std::any_of(entries.begin(), entries.begin() + kSeekEntrySize, [](std::uint8_t b) { return b != 0; })) {
            return "the seek table of '" + node.name + "' does not start with an empty entry";
        }
        // Goes through the node's frames in file order. Entry k must hold frame k's timestamp and
        // record offset, and its 4-byte value must be lower than that frame record's number.
        std::uint32_t frame = 0;
        for (const RecordingRecord& data : layout.records) {
            if (data.kind != RecordKind::NewData || data.node != node.id) {
                continue;
            }
            ++frame;
            const std::uint8_t* entry = entries.data() + frame * kSeekEntrySize;
            if (U64(entry) != data.timestamp || U64(entry + 12) != data.offset || U32(entry + 8) >= data.number) {
                return "entry " + std::to_string(frame) + " of the seek table of '" + node.name +
                       "' does not point at its frame";
            }
        }
        return {};
    }

    /// The tables and counts of a file with its end record agree with its frames.
    void CheckComplete() {
        // Records the problem but leaves the ending as the walk set it. It returns void, so each
        // check can end with return fail(...).
        const auto fail = [this](const std::string& why) {
            layout.problem = why;
            return;
        };
        // The header still holds the value it has before the recorder closes the file.
        if (layout.largestTimestamp == kUnfinishedTimestamp) {
            return fail("its header was not completed (the recorder did not finish it)");
        }
        std::uint32_t largestId = 0;
        std::uint64_t lastTimestamp = 0;
        bool anyFrames = false;
        for (const RecordingNode& node : layout.nodes) {
            largestId = std::max(largestId, node.id);
            const std::string about = "node '" + node.name + "'";
            if (node.announcedFrames != node.frames) {
                return fail(about + " announces " + std::to_string(node.announcedFrames) + " frames but " +
                            std::to_string(node.frames) + " are recorded");
            }
            if (node.frames > 0 && (node.announcedFirstTimestamp != node.firstTimestamp ||
                                    node.announcedLastTimestamp != node.lastTimestamp)) {
                return fail(about + " announces timestamps other than those of its frames");
            }
            // The recorder writes no seek table for a node without frames.
            const RecordingRecord* table = RecordAt(node.seekTable);
            // The seek table must be a SeekTable record of this very node at the announced offset;
            // an offset of 0 is refused outright.
            if (node.frames > 0 && (node.seekTable == 0 || table == nullptr || table->kind != RecordKind::SeekTable ||
                                    table->node != node.id)) {
                return fail(about + " has its seek table at byte " + std::to_string(node.seekTable) +
                            ", where no seek table of it starts");
            }
            anyFrames = anyFrames || node.frames > 0;
            if (node.frames > 0) {
                lastTimestamp = std::max(lastTimestamp, node.lastTimestamp);
            }
        }
        // The header's largest node id must equal the largest id the records add.
        if (layout.largestNodeId != largestId) {
            return fail("its header counts " + std::to_string(layout.largestNodeId) + " nodes, but it adds " +
                        std::to_string(largestId));
        }
        if (!anyFrames) {
            return fail("it holds no frames");
        }
        // The header's largest timestamp must equal the latest last-frame timestamp across all
        // nodes.
        if (layout.largestTimestamp != lastTimestamp) {
            return fail("its header's last timestamp " + std::to_string(layout.largestTimestamp) +
                        " is not that of its last frame (" + std::to_string(lastTimestamp) + ")");
        }
    }

    /// What the walk saw of each node (parallel to layout.nodes).
    struct Progress {
        bool stateReady = false;
        bool dataBegun = false;
        bool removed = false;
    };
    // The index comes from the node's position in layout.nodes, so the node must be an element of
    // that vector, as NodeOf and the loops give.
    Progress& ProgressOf(const RecordingNode& node) {
        return progress[static_cast<std::size_t>(&node - layout.nodes.data())];
    }

    // Held by reference: the bytes must outlive the Walker, which WalkRecording ensures by using
    // it within one call.
    const RecordingBytes& bytes;
    RecordingLayout layout;
    std::vector<Progress> progress;
};

}  // namespace

// The size is read once here. A file that later shrinks makes Read throw.
FileBytes::FileBytes(int descriptor) : descriptor(descriptor) {
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot read the file's size");
    }
    size = static_cast<std::uint64_t>(status.st_size);
}

// pread may return fewer bytes than asked, so it loops, retrying on EINTR. A return of zero means
// the file ended before the span was filled.
void FileBytes::Read(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = pread(descriptor, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw std::system_error(errno, std::generic_category(), "cannot read the file");
        }
        if (got == 0) {
            throw std::runtime_error("the file became shorter while it was read");
        }
        done += static_cast<std::size_t>(got);
    }
}

void MemoryBytes::Read(std::uint64_t offset, std::span<std::uint8_t> out) const {
    // Written so no sum can wrap: offset is checked against the size first, then the span against
    // what remains after it.
    if (offset > bytes.size() || out.size() > bytes.size() - offset) {
        throw std::out_of_range("a read past the end of the recording's bytes");
    }
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
}

RecordingLayout WalkRecording(const RecordingBytes& bytes) {
    return Walker(bytes).Walk();
}

// Cut and Unfinished files still hold complete frames, so their message says how to recover them.
// Otherwise the problem is returned as the walk left it, empty for a playable file.
std::string WhyNotPlayable(const RecordingLayout& layout) {
    if (layout.ending == RecordingEnding::Cut || layout.ending == RecordingEnding::Unfinished) {
        return layout.problem + ": `orvo-openni repair` recovers its complete frames";
    }
    return layout.problem;
}

RecordingLayout CheckRecording(const RecordingBytes& bytes, const std::string& fileName) {
    RecordingLayout layout;
    // std::system_error derives from std::runtime_error, so read failures are caught here and
    // thrown again naming the file.
    try {
        layout = WalkRecording(bytes);
    } catch (const std::runtime_error& error) {
        ThrowAboutFile(kPlaying, fileName, error);
    }
    if (const std::string why = WhyNotPlayable(layout); !why.empty()) {
        ThrowAboutFile(kPlaying, fileName, why);
    }
    return layout;
}

FileDescriptor OpenPlayableRecording(const std::string& fileName) {
    CheckFileName(fileName);
    if (const std::string why = WhyNotReadable(fileName); !why.empty()) {
        ThrowAboutFile(kPlaying, fileName, why);
    }
    // Opened non-blocking so that opening a FIFO does not wait for a writer. The flag is cleared
    // below, once fstat shows a regular file.
    FileDescriptor file = OpenForReading(fileName, O_NONBLOCK);
    if (file.Get() < 0) {
        ThrowAboutFile(kPlaying, fileName, std::strerror(errno));
    }
    struct stat opened {};
    // Anything but a regular file is refused, and so is a failure to clear O_NONBLOCK, under the
    // same message.
    if (::fstat(file.Get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        ::fcntl(file.Get(), F_SETFL, ::fcntl(file.Get(), F_GETFL) & ~O_NONBLOCK) != 0) {
        ThrowAboutFile(kPlaying, fileName, "it is not a regular file");
    }
    // Shared while it plays: a recorder locks its file exclusively before the
    // framework empties it, so neither empties a file being played nor plays
    // a file half written.
    if (::flock(file.Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ThrowAboutFile(kPlaying, fileName, "a recorder is writing to it, in this process or another");
    }
    (void)CheckRecording(FileBytes(file.Get()), fileName);
    return file;
}

}  // namespace Orvo::OpenNI::detail
