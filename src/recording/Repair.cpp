// Recovering a recording cut short: its complete records copied as they are,
// and the closing records that the framework's recorder writes only when it
// is released written after them. The layout is RecordingFile.hpp's.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Orvo/OpenNI/Recording.hpp"
#include "recording/Files.hpp"
#include "recording/RecordingFile.hpp"

namespace Orvo::OpenNI {

namespace {

using detail::kFileHeaderSize;
using detail::kRecordHeaderSize;
using detail::RecordingEnding;
using detail::RecordingLayout;
using detail::RecordingNode;
using detail::RecordingRecord;
using detail::RecordKind;

constexpr const char* kRepairing = "cannot repair";
constexpr const char* kWriting = "cannot write the repaired recording";
constexpr std::uint32_t kNoNode = 0xFFFFFFFF;
constexpr std::size_t kSeekEntrySize = 20;
/// Where the file header keeps the largest timestamp and node id.
constexpr std::uint64_t kHeaderTotalsOffset = 12;
/// A NodeAdded record's fields after its name: node type and codec, then the
/// totals the recorder fills in when it closes (frames, first and last
/// timestamp, seek table position).
constexpr std::uint64_t kTypeAndCodecSize = 8;
constexpr std::size_t kCopyChunk = std::size_t{1} << 20U;

/// Little-endian numbers appended to a byte buffer.
class Bytes {
public:
    void U32(std::uint32_t value) {
        for (unsigned shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    void U64(std::uint64_t value) {
        U32(static_cast<std::uint32_t>(value));
        U32(static_cast<std::uint32_t>(value >> 32U));
    }
    /// A record's header: "NIR\0", kind, node, sizes, the earlier record it refers to.
    void RecordHeader(RecordKind kind, std::uint32_t node, std::uint32_t payloadSize, std::uint64_t previous) {
        bytes.insert(bytes.end(), {'N', 'I', 'R', '\0'});
        U32(static_cast<std::uint32_t>(kind));
        U32(node);
        U32(static_cast<std::uint32_t>(kRecordHeaderSize));
        U32(payloadSize);
        U64(previous);
    }
    [[nodiscard]] std::size_t Size() const noexcept { return bytes.size(); }
    [[nodiscard]] const std::vector<std::uint8_t>& Get() const noexcept { return bytes; }

private:
    std::vector<std::uint8_t> bytes;
};

/// Records that change a node's configuration: a seek table entry names how
/// many of them came before its frame, as the framework's recorder counts.
bool IsConfiguration(RecordKind kind) {
    switch (kind) {
        case RecordKind::NodeAdded:
        case RecordKind::IntProperty:
        case RecordKind::RealProperty:
        case RecordKind::StringProperty:
        case RecordKind::GeneralProperty:
        case RecordKind::NodeStateReady:
        case RecordKind::NodeRemoved:
            return true;
        default:
            return false;
    }
}

/// The order in which the framework's recorder closes its nodes: that of its
/// node table, whose 256 slots are the CRC-32 of the name modulo 256 (so
/// the files it writes show: "Image" before "Depth", "Right" before "Left"
/// before "Middle"); nodes sharing a slot in the order they were added.
std::uint32_t ClosingSlot(const std::string& name) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const char c : name) {
        crc ^= static_cast<std::uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1U) ^ (0xEDB88320U & (0U - (crc & 1U)));
        }
    }
    return ~crc % 256;
}

/// `fileName` opened for reading; std::runtime_error naming it when it cannot be.
detail::FileDescriptor OpenInput(const std::string& fileName) {
    detail::CheckFileName(fileName);
    if (const std::string why = detail::WhyNotReadable(fileName); !why.empty()) {
        detail::ThrowAboutFile(kRepairing, fileName, why);
    }
    detail::FileDescriptor input = detail::OpenForReading(fileName);
    if (input.Get() < 0) {
        detail::ThrowAboutFile(kRepairing, fileName, std::strerror(errno));
    }
    return input;
}

/// The walk over the records of `input`; std::runtime_error naming the file
/// when it cannot be read.
RecordingLayout Walk(const detail::FileBytes& input, const std::string& fileName) {
    try {
        return detail::WalkRecording(input);
    } catch (const std::exception& error) {
        detail::ThrowAboutFile(kRepairing, fileName, error);
    }
}

/// The records a repair keeps: those of `layout` before its data end, less a
/// node's removal whose seek table the cut took (the node is then closed
/// again, as if never removed).
std::size_t KeptRecords(const RecordingLayout& layout) {
    std::size_t kept = 0;
    while (kept < layout.records.size() && layout.records[kept].offset < layout.dataEnd) {
        ++kept;
    }
    if (kept > 0 && layout.records[kept - 1].kind == RecordKind::NodeRemoved) {
        const std::uint32_t id = layout.records[kept - 1].node;
        // The recorder writes a seek table after the removal of a node with frames.
        const bool hasFrames = std::any_of(layout.nodes.begin(), layout.nodes.end(), [id](const RecordingNode& node) {
            return node.id == id && node.frames > 0;
        });
        if (hasFrames) {
            --kept;
        }
    }
    return kept;
}

/// Why the recording `layout` describes cannot be repaired, or empty.
std::string WhyNotRepairable(const RecordingLayout& layout) {
    if (layout.ending == RecordingEnding::Damaged && layout.records.empty()) {
        return layout.problem;
    }
    if (layout.ending == RecordingEnding::Damaged && layout.endRecord) {
        // A recorder that closed its file wrote it whole: this is damage, not a cut.
        return "it is damaged, not cut short: " + layout.problem;
    }
    if (layout.nodes.empty()) {
        return "it was cut before any node was recorded: there is nothing to recover";
    }
    if (std::none_of(layout.nodes.begin(), layout.nodes.end(),
                     [](const RecordingNode& node) { return node.frames > 0; })) {
        return "it was cut before its first complete frame: there is nothing to recover";
    }
    return {};
}

/// What the repair keeps, and writes after it.
struct Plan {
    std::uint64_t keptBytes = 0;
    /// The closing records, written from keptBytes on.
    Bytes closing;
    /// Each live node's NodeAdded record (its totals) and the totals to write there.
    std::vector<std::pair<std::uint64_t, Bytes>> totals;
    std::uint64_t largestTimestamp = 0;
    std::uint32_t largestNodeId = 0;
    RepairReport report;
};

Plan MakePlan(const RecordingLayout& layout) {
    Plan plan;
    const std::size_t kept = KeptRecords(layout);
    plan.keptBytes = kept == 0 ? kFileHeaderSize : layout.records[kept - 1].offset + layout.records[kept - 1].size;

    // Every node's frames among the kept records, with the configuration
    // count before each, and which nodes the recording removed already.
    struct Frames {
        std::vector<std::array<std::uint64_t, 3>> entries;  // timestamp, configuration count, position
        bool removed = false;
    };
    std::vector<Frames> frames(layout.nodes.size());
    const auto indexOf = [&layout](std::uint32_t id) {
        return static_cast<std::size_t>(std::find_if(layout.nodes.begin(), layout.nodes.end(),
                                                     [id](const RecordingNode& node) { return node.id == id; }) -
                                        layout.nodes.begin());
    };
    std::uint64_t configurations = 0;
    for (std::size_t i = 0; i < kept; ++i) {
        const RecordingRecord& record = layout.records[i];
        if (record.kind == RecordKind::NewData) {
            frames[indexOf(record.node)].entries.push_back({record.timestamp, configurations, record.offset});
        } else if (record.kind == RecordKind::NodeRemoved) {
            frames[indexOf(record.node)].removed = true;
        }
        if (IsConfiguration(record.kind)) {
            ++configurations;
        }
    }

    for (std::size_t n = 0; n < layout.nodes.size(); ++n) {
        const RecordingNode& node = layout.nodes[n];
        const auto& entries = frames[n].entries;
        RecoveredNode recovered{node.name, node.type, static_cast<std::uint32_t>(entries.size()), 0, 0};
        if (!entries.empty()) {
            recovered.FirstTimestamp = entries.front()[0];
            recovered.LastTimestamp = entries.back()[0];
            plan.largestTimestamp = std::max(plan.largestTimestamp, recovered.LastTimestamp);
        }
        plan.largestNodeId = std::max(plan.largestNodeId, node.id);
        plan.report.Nodes.push_back(recovered);
    }

    // The end record, then for every node still recorded its removal and
    // (when it has frames) its seek table.
    std::vector<std::size_t> closing;
    for (std::size_t n = 0; n < layout.nodes.size(); ++n) {
        if (!frames[n].removed) {
            closing.push_back(n);
        }
    }
    std::stable_sort(closing.begin(), closing.end(), [&layout](std::size_t a, std::size_t b) {
        return ClosingSlot(layout.nodes[a].name) < ClosingSlot(layout.nodes[b].name);
    });
    plan.closing.RecordHeader(RecordKind::End, kNoNode, 0, 0);
    for (const std::size_t n : closing) {
        const RecordingNode& node = layout.nodes[n];
        const std::uint64_t added = layout.records[node.addedRecord - 1].offset;
        const auto& entries = frames[n].entries;
        plan.closing.RecordHeader(RecordKind::NodeRemoved, node.id, 0, added);
        std::uint64_t seekTable = 0;
        if (!entries.empty()) {
            seekTable = plan.keptBytes + plan.closing.Size();
            plan.closing.RecordHeader(RecordKind::SeekTable, node.id,
                                      static_cast<std::uint32_t>((entries.size() + 1) * kSeekEntrySize), 0);
            plan.closing.U64(0);
            plan.closing.U32(0);
            plan.closing.U64(0);
            for (const auto& [timestamp, configuration, position] : entries) {
                plan.closing.U64(timestamp);
                plan.closing.U32(static_cast<std::uint32_t>(configuration));
                plan.closing.U64(position);
            }
        }
        Bytes nodeTotals;
        nodeTotals.U32(static_cast<std::uint32_t>(entries.size()));
        nodeTotals.U64(entries.empty() ? 0 : entries.front()[0]);
        nodeTotals.U64(entries.empty() ? 0 : entries.back()[0]);
        nodeTotals.U64(seekTable);
        plan.totals.emplace_back(added + kRecordHeaderSize + 4 + node.name.size() + 1 + kTypeAndCodecSize,
                                 std::move(nodeTotals));
    }
    plan.report.Repaired = true;
    plan.report.KeptBytes = plan.keptBytes;
    plan.report.DroppedBytes = layout.fileSize - plan.keptBytes;
    plan.report.Ending = layout.problem;
    return plan;
}

/// Writes the repaired recording of `source` into `out`.
void WriteRepaired(const detail::FileBytes& source, detail::FileBeside& out, const Plan& plan) {
    std::vector<std::uint8_t> chunk(kCopyChunk);
    for (std::uint64_t at = 0; at < plan.keptBytes; at += chunk.size()) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), plan.keptBytes - at));
        source.Read(at, std::span(chunk.data(), size));
        out.WriteAt(chunk.data(), size, at);
    }
    out.WriteAt(plan.closing.Get().data(), plan.closing.Size(), plan.keptBytes);
    for (const auto& [offset, totals] : plan.totals) {
        out.WriteAt(totals.Get().data(), totals.Size(), offset);
    }
    Bytes header;
    header.U64(plan.largestTimestamp);
    header.U32(plan.largestNodeId);
    out.WriteAt(header.Get().data(), header.Size(), kHeaderTotalsOffset);
}

bool Exists(const std::string& fileName) {
    struct stat status {};
    return ::lstat(fileName.c_str(), &status) == 0;
}

}  // namespace

double RepairReport::Seconds() const noexcept {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool any = false;
    for (const RecoveredNode& node : Nodes) {
        if (node.Frames == 0) {
            continue;
        }
        first = any ? std::min(first, node.FirstTimestamp) : node.FirstTimestamp;
        last = any ? std::max(last, node.LastTimestamp) : node.LastTimestamp;
        any = true;
    }
    return static_cast<double>(last - first) / 1e6;
}

bool IsCutRecording(const std::string& fileName) {
    try {
        const detail::FileDescriptor input = OpenInput(fileName);
        const RecordingLayout layout = Walk(detail::FileBytes(input.Get()), fileName);
        return !(layout.ending == RecordingEnding::Complete && layout.problem.empty()) &&
               WhyNotRepairable(layout).empty();
    } catch (const std::exception&) {
        return false;
    }
}

RepairReport RepairRecording(const std::string& cutFile, const std::string& outFile) {
    detail::CheckFileName(cutFile);
    detail::CheckFileName(outFile);
    if (!detail::HasRecordingExtension(outFile)) {
        throw std::invalid_argument("the repaired recording's name '" + outFile +
                                    "' does not end in .oni, the only recordings the framework plays");
    }
    if (Exists(outFile)) {
        detail::ThrowAboutFile(kWriting, outFile, "it exists already, and a repair never replaces a file");
    }
    // One descriptor for the walk and the copy: what is copied is what was walked.
    const detail::FileDescriptor input = OpenInput(cutFile);
    const detail::FileBytes source(input.Get());
    const RecordingLayout layout = Walk(source, cutFile);
    if (layout.ending == RecordingEnding::Complete && layout.problem.empty()) {
        RepairReport complete;
        for (const RecordingNode& node : layout.nodes) {
            complete.Nodes.push_back({node.name, node.type, node.frames, node.firstTimestamp, node.lastTimestamp});
        }
        complete.KeptBytes = layout.fileSize;
        return complete;
    }
    if (const std::string why = WhyNotRepairable(layout); !why.empty()) {
        detail::ThrowAboutFile(kRepairing, cutFile, why);
    }
    const Plan plan = MakePlan(layout);

    // Written beside the output under a name of its own, so a repair cut
    // short in turn never leaves half a recording under the output's name.
    detail::FileBeside out(outFile, kWriting);
    WriteRepaired(source, out, plan);
    out.Commit(detail::FileBeside::Replace::Nothing);
    return plan.report;
}

}  // namespace Orvo::OpenNI
