/*
 * Writes and reads MCAP files. The writer emits the magic and header at once and writes schema and
 * channel records straight into the data section, keeping a copy of each. Messages are packed into
 * an in-memory chunk that is compressed, written and indexed when it fills up or when Finish runs.
 * Finish then writes the data end, the summary groups, their offsets, the CRC-carrying footer and
 * the closing magic. The reader walks top-level records after the header and decompresses each
 * chunk whole before handing out its messages one by one. It checks every length against what
 * contains it.
 */
#include "Mcap.hpp"

#include <libdeflate.h>
#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <utility>

namespace Orvo::Formats {

static_assert(std::endian::native == std::endian::little, "MCAP's fields are written as the machine's byte order");

namespace {

// These 8 bytes open and close the file. The constructor and Finish write them, and Start checks
// the opening copy.
constexpr std::array<std::uint8_t, 8> kMagic = {0x89, 'M', 'C', 'A', 'P', 0x30, '\r', '\n'};

// The writer emits every opcode listed here. The reader loads only the ones named in ReadRecord's
// needed set and steps over the rest.
enum Opcode : std::uint8_t {
    kHeader = 0x01,
    kFooter = 0x02,
    kSchema = 0x03,
    kChannel = 0x04,
    kMessage = 0x05,
    kChunk = 0x06,
    kMessageIndex = 0x07,
    kChunkIndex = 0x08,
    kStatistics = 0x0B,
    kSummaryOffset = 0x0E,
    kDataEnd = 0x0F,
};

// No compressor reaches this ratio (zstd's best, a block of one repeated byte,
// is 32768 to 1; lz4's about 255 to 1): a chunk claiming more is hostile.
constexpr std::uint64_t kMaxCompressionRatio = 65536;

// Extends a running CRC-32, so pieces chain. Finish starts from 0 and feeds each summary record,
// then the footer.
std::uint32_t Crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

// Record fields, little-endian and unaligned.
class Fields {
public:
    void U8(std::uint8_t value) { bytes.push_back(value); }
    void U16(std::uint16_t value) { Put(value); }
    void U32(std::uint32_t value) { Put(value); }
    void U64(std::uint64_t value) { Put(value); }
    // MCAP strings carry a u32 byte length and no terminating NUL, unlike CDR strings.
    void String(std::string_view text) {
        U32(static_cast<std::uint32_t>(text.size()));
        bytes.insert(bytes.end(), text.begin(), text.end());
    }
    void Bytes32(std::span<const std::uint8_t> data) {
        U32(static_cast<std::uint32_t>(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    void Raw(std::span<const std::uint8_t> data) { bytes.insert(bytes.end(), data.begin(), data.end()); }
    // The map's byte length goes first, each entry counting 4 + key + 4 + value. For example,
    // {"a": "bc"} gives 8 + 1 + 2 = 11. A std::map writes its keys in sorted order.
    void StringMap(const std::map<std::string, std::string>& map) {
        std::uint64_t length = 0;
        for (const auto& [key, value] : map) {
            length += 8 + key.size() + value.size();
        }
        U32(static_cast<std::uint32_t>(length));
        for (const auto& [key, value] : map) {
            String(key);
            String(value);
        }
    }
    [[nodiscard]] const std::vector<std::uint8_t>& Data() const noexcept { return bytes; }
    // A record is the opcode byte, the field length as a u64, then the fields, so it is always 9
    // bytes longer than its fields.
    [[nodiscard]] std::vector<std::uint8_t> Record(Opcode opcode) const {
        std::vector<std::uint8_t> record(9 + bytes.size());
        record[0] = opcode;
        const std::uint64_t length = bytes.size();
        std::memcpy(record.data() + 1, &length, 8);
        std::copy(bytes.begin(), bytes.end(), record.begin() + 9);
        return record;
    }

private:
    template <typename T>
    void Put(T value) {
        const std::size_t at = bytes.size();
        bytes.resize(at + sizeof(T));
        std::memcpy(bytes.data() + at, &value, sizeof(T));
    }
    std::vector<std::uint8_t> bytes;
};

// Refuses sizes that a u32 length prefix cannot carry, before Fields casts them down.
void Check(std::uint64_t size, std::string_view what) {
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error(std::string(what) + " is longer than an MCAP field holds");
    }
}

}  // namespace

// The empty string is what MCAP uses for an uncompressed chunk. Decompress treats an empty name
// the same way when reading.
const char* CompressionName(McapCompression compression) {
    switch (compression) {
        case McapCompression::Zstd:
            return "zstd";
        case McapCompression::Lz4:
            return "lz4";
        case McapCompression::None:
            break;
    }
    return "";
}

// ---------------------------------------------------------------------------
// Writer

struct McapWriter::Impl {
    std::ostream& out;
    McapWriterOptions options;
    // Counts every byte emitted so far, which makes it the file offset of the next record. Chunk,
    // message index and summary offsets are all taken from it.
    std::uint64_t offset = 0;
    bool finished = false;

    // The summary writes these copies again, and their counts give the next schema and channel
    // ids.
    std::vector<std::vector<std::uint8_t>> schemaRecords;
    std::vector<std::vector<std::uint8_t>> channelRecords;
    // Both are indexed by channel id, and AddChannel grows them by one entry each.
    std::vector<std::uint32_t> sequences;
    std::vector<std::uint64_t> channelCounts;
    // One chunk index record per written chunk, held back until Finish puts them in the summary.
    std::vector<std::vector<std::uint8_t>> chunkIndexes;
    std::uint64_t messages = 0;
    std::uint32_t chunks = 0;
    // These start at the extremes so the first message sets both. Finish writes 0 for the start
    // when there were no messages.
    std::uint64_t firstTime = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t lastTime = 0;

    // The open chunk: its records and each channel's (log time, offset) pairs.
    std::vector<std::uint8_t> chunk;
    // Keyed by channel, so message index records come out in ascending channel order. Each offset
    // counts from the start of the chunk's uncompressed records.
    std::map<std::uint16_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> chunkIndex;
    std::uint64_t chunkStart = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t chunkEnd = 0;
    std::vector<std::uint8_t> compressed;
    // Created for the first zstd chunk and reused for later ones. The destructor frees it, or does
    // nothing when it is still null.
    ZSTD_CCtx* zstd = nullptr;

    Impl(std::ostream& stream, McapWriterOptions given) : out(stream), options(std::move(given)) {}
    ~Impl() { ZSTD_freeCCtx(zstd); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // All file bytes go through here, which keeps offset exact. A failing stream throws at once.
    void Emit(std::span<const std::uint8_t> bytes) {
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            throw std::runtime_error("cannot write the MCAP file");
        }
        offset += bytes.size();
    }

    // Returns the chunk's records as they are to be stored: the chunk itself when uncompressed,
    // otherwise a view into the reused compressed buffer. That view is good until the next call.
    std::span<const std::uint8_t> Compress() {
        switch (options.Compression) {
            case McapCompression::None:
                return chunk;
            case McapCompression::Zstd: {
                if (zstd == nullptr && (zstd = ZSTD_createCCtx()) == nullptr) {
                    throw std::bad_alloc();
                }
                // Sizing the buffer to the bound lets a single call always fit the output.
                compressed.resize(ZSTD_compressBound(chunk.size()));
                const std::size_t size = ZSTD_compressCCtx(zstd, compressed.data(), compressed.size(), chunk.data(),
                                                           chunk.size(), options.ZstdLevel);
                if (ZSTD_isError(size) != 0) {
                    throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(size));
                }
                return {compressed.data(), size};
            }
            case McapCompression::Lz4: {
                LZ4F_preferences_t preferences{};
                // Putting the uncompressed size in the lz4 frame header lets a reader know the
                // output size in advance.
                preferences.frameInfo.contentSize = chunk.size();
                compressed.resize(LZ4F_compressFrameBound(chunk.size(), &preferences));
                const std::size_t size = LZ4F_compressFrame(compressed.data(), compressed.size(), chunk.data(),
                                                            chunk.size(), &preferences);
                if (LZ4F_isError(size) != 0) {
                    throw std::runtime_error(std::string("lz4: ") + LZ4F_getErrorName(size));
                }
                return {compressed.data(), size};
            }
        }
        return chunk;
    }

    // Writes the open chunk record, then one message index record per channel in it, and queues
    // the chunk index record for the summary. It does nothing when no message is pending, so
    // Finish can call it unconditionally.
    void CloseChunk() {
        if (chunk.empty()) {
            return;
        }
        const std::span<const std::uint8_t> data = Compress();
        Fields fields;
        fields.U64(chunkStart);
        fields.U64(chunkEnd);
        fields.U64(chunk.size());
        // The CRC covers the uncompressed records, which is what OpenChunk checks after
        // decompressing.
        fields.U32(Crc32(0, chunk));
        fields.String(CompressionName(options.Compression));
        fields.U64(data.size());
        fields.Raw(data);
        // The offset is taken before Emit, so it is where the chunk record starts.
        const std::uint64_t chunkOffset = offset;
        const std::vector<std::uint8_t> record = fields.Record(kChunk);
        Emit(record);
        const std::uint64_t indexesOffset = offset;
        Fields offsets;
        for (const auto& [channel, entries] : chunkIndex) {
            Fields index;
            index.U16(channel);
            // Each entry holds two u64 values, so the entry bytes are 16 times the count.
            index.U32(static_cast<std::uint32_t>(entries.size() * 16));
            for (const auto& [time, at] : entries) {
                index.U64(time);
                index.U64(at);
            }
            offsets.U16(channel);
            // Read before Emit, this is the offset of the message index record about to be
            // written.
            offsets.U64(offset);
            Emit(index.Record(kMessageIndex));
        }
        Fields entry;
        entry.U64(chunkStart);
        entry.U64(chunkEnd);
        entry.U64(chunkOffset);
        // The record size includes the 9-byte opcode and length head.
        entry.U64(record.size());
        // Each offsets entry is a u16 channel plus a u64 offset, 10 bytes.
        entry.U32(static_cast<std::uint32_t>(offsets.Data().size()));
        entry.Raw(offsets.Data());
        // The span of all message index records written after this chunk.
        entry.U64(offset - indexesOffset);
        entry.String(CompressionName(options.Compression));
        entry.U64(data.size());
        entry.U64(chunk.size());
        chunkIndexes.push_back(entry.Record(kChunkIndex));
        ++chunks;
        // Reset to the same state a fresh Impl starts with, ready for the next message.
        chunk.clear();
        chunkIndex.clear();
        chunkStart = std::numeric_limits<std::uint64_t>::max();
        chunkEnd = 0;
    }
};

// The magic and header go out at once, so a stream that cannot be written fails here rather than
// later.
McapWriter::McapWriter(std::ostream& out, McapWriterOptions options)
    : impl(std::make_unique<Impl>(out, std::move(options))) {
    impl->Emit(kMagic);
    Fields header;
    header.String(impl->options.Profile);
    header.String(impl->options.Library);
    impl->Emit(header.Record(kHeader));
}

// The destructor does not call Finish. A writer destroyed without Finish leaves the file without
// its data end, summary and footer.
McapWriter::~McapWriter() = default;

// Ids run 1, 2, 3 and so on in the order added, because 0 means "no schema" in MCAP.
std::uint16_t McapWriter::AddSchema(const std::string& name, const std::string& encoding, std::string_view text) {
    if (impl->schemaRecords.size() >= std::numeric_limits<std::uint16_t>::max()) {
        throw std::length_error("an MCAP file holds at most 65535 schemas");
    }
    Check(text.size(), "a schema");
    const auto id = static_cast<std::uint16_t>(impl->schemaRecords.size() + 1);
    Fields fields;
    fields.U16(id);
    fields.String(name);
    fields.String(encoding);
    fields.Bytes32({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    impl->schemaRecords.push_back(fields.Record(kSchema));
    // The schema is written straight away, outside any chunk. Because the open chunk reaches the
    // file only when it closes, the schema precedes every message that can use it.
    impl->Emit(impl->schemaRecords.back());
    return id;
}

std::uint16_t McapWriter::AddChannel(std::uint16_t schemaId, const std::string& topic,
                                     const std::string& messageEncoding,
                                     const std::map<std::string, std::string>& metadata) {
    // Accepts only ids that AddSchema has returned, 1 up to the number of schemas.
    if (schemaId == 0 || schemaId > impl->schemaRecords.size()) {
        throw std::invalid_argument("no schema of id " + std::to_string(schemaId) + " was added");
    }
    if (impl->channelRecords.size() >= std::numeric_limits<std::uint16_t>::max()) {
        throw std::length_error("an MCAP file holds at most 65535 channels");
    }
    // Channel ids start at 0 and match positions in channelRecords, sequences and channelCounts.
    const auto id = static_cast<std::uint16_t>(impl->channelRecords.size());
    Fields fields;
    fields.U16(id);
    fields.U16(schemaId);
    fields.String(topic);
    fields.String(messageEncoding);
    fields.StringMap(metadata);
    impl->channelRecords.push_back(fields.Record(kChannel));
    impl->sequences.push_back(0);
    impl->channelCounts.push_back(0);
    impl->Emit(impl->channelRecords.back());
    return id;
}

// Builds the message record directly in the chunk buffer, so the payload is copied once.
void McapWriter::Write(std::uint16_t channelId, std::uint64_t logTime, std::uint64_t publishTime,
                       std::span<const std::uint8_t> data) {
    Impl& w = *impl;
    if (channelId >= w.channelRecords.size()) {
        throw std::invalid_argument("no channel of id " + std::to_string(channelId) + " was added");
    }
    // 22 is the channel id (2), sequence (4), log time (8) and publish time (8). For example, a
    // 100-byte payload gives a length of 122 and takes 131 bytes of chunk.
    const std::uint64_t length = 22 + data.size();
    const std::size_t at = w.chunk.size();
    w.chunk.resize(at + 9 + 22);
    std::uint8_t* p = w.chunk.data() + at;
    p[0] = kMessage;
    std::memcpy(p + 1, &length, 8);
    std::memcpy(p + 9, &channelId, 2);
    // The sequence is copied before the increment below, so a channel's first message has sequence
    // 0.
    std::memcpy(p + 11, &w.sequences[channelId], 4);
    std::memcpy(p + 15, &logTime, 8);
    std::memcpy(p + 23, &publishTime, 8);
    w.chunk.insert(w.chunk.end(), data.begin(), data.end());
    // at is this record's offset in the uncompressed chunk, which the message index records point
    // to.
    w.chunkIndex[channelId].emplace_back(logTime, at);
    w.chunkStart = std::min(w.chunkStart, logTime);
    w.chunkEnd = std::max(w.chunkEnd, logTime);
    w.firstTime = std::min(w.firstTime, logTime);
    w.lastTime = std::max(w.lastTime, logTime);
    ++w.sequences[channelId];
    ++w.channelCounts[channelId];
    ++w.messages;
    // The size is tested only after appending, so a chunk can exceed ChunkSize by up to its last
    // message.
    if (w.chunk.size() >= w.options.ChunkSize) {
        w.CloseChunk();
    }
}

// A second call returns at once. finished is set only after the footer is flushed.
void McapWriter::Finish() {
    Impl& w = *impl;
    if (w.finished) {
        return;
    }
    w.CloseChunk();
    Fields dataEnd;
    dataEnd.U32(0);  // no CRC of the data section: the chunks carry their own
    w.Emit(dataEnd.Record(kDataEnd));

    // Everything written from here up to the footer is summary, and all of it goes into the
    // footer's CRC.
    const std::uint64_t summaryStart = w.offset;
    std::uint32_t crc = 0;
    const auto emitSummary = [&](std::span<const std::uint8_t> bytes) {
        crc = Crc32(crc, bytes);
        w.Emit(bytes);
    };
    struct Group {
        Opcode opcode;
        std::uint64_t start;
        std::uint64_t length;
    };
    std::vector<Group> groups;
    // Writes one summary group and notes its start and byte length for the summary offset records.
    // An empty group leaves no offset record.
    const auto group = [&](Opcode opcode, const std::vector<std::vector<std::uint8_t>>& records) {
        if (records.empty()) {
            return;
        }
        const std::uint64_t start = w.offset;
        for (const auto& record : records) {
            emitSummary(record);
        }
        groups.push_back({opcode, start, w.offset - start});
    };
    // The groups are written in this order: schemas, channels, statistics, chunk indexes.
    group(kSchema, w.schemaRecords);
    group(kChannel, w.channelRecords);
    Fields statistics;
    statistics.U64(w.messages);
    // A schema count that does not fit in a u16 is cut down by the cast. AddSchema keeps the count
    // at 65535 or below.
    statistics.U16(static_cast<std::uint16_t>(w.schemaRecords.size()));
    statistics.U32(static_cast<std::uint32_t>(w.channelRecords.size()));
    statistics.U32(0);  // attachments
    statistics.U32(0);  // metadata
    statistics.U32(w.chunks);
    // Without messages, firstTime still holds its maximum sentinel, so 0 is written instead.
    statistics.U64(w.messages == 0 ? 0 : w.firstTime);
    statistics.U64(w.lastTime);
    // One 10-byte entry per channel: a u16 id and a u64 message count.
    statistics.U32(static_cast<std::uint32_t>(w.channelCounts.size() * 10));
    for (std::size_t channel = 0; channel < w.channelCounts.size(); ++channel) {
        statistics.U16(static_cast<std::uint16_t>(channel));
        statistics.U64(w.channelCounts[channel]);
    }
    group(kStatistics, {statistics.Record(kStatistics)});
    group(kChunkIndex, w.chunkIndexes);

    // This is the offset that the footer's second field points to.
    const std::uint64_t summaryOffsetStart = w.offset;
    for (const Group& g : groups) {
        Fields offsetRecord;
        offsetRecord.U8(g.opcode);
        offsetRecord.U64(g.start);
        offsetRecord.U64(g.length);
        emitSummary(offsetRecord.Record(kSummaryOffset));
    }
    // The CRC covers the summary and the footer up to its own field.
    Fields footer;
    footer.U64(summaryStart);
    footer.U64(summaryOffsetStart);
    std::vector<std::uint8_t> footerRecord = footer.Record(kFooter);
    // Record built a 16-byte length. Overwriting it with 20 counts the 4-byte CRC that is appended
    // below. This has to happen before the CRC is computed, because the CRC covers the length
    // field too. For example, the 25-byte record is fed to the CRC, then grows to 29 bytes.
    const std::uint64_t footerLength = 20;
    std::memcpy(footerRecord.data() + 1, &footerLength, 8);
    crc = Crc32(crc, footerRecord);
    footerRecord.resize(footerRecord.size() + 4);
    std::memcpy(footerRecord.data() + footerRecord.size() - 4, &crc, 4);
    w.Emit(footerRecord);
    w.Emit(kMagic);
    // Flushing surfaces any write error still buffered, so it is reported here.
    w.out.flush();
    if (!w.out) {
        throw std::runtime_error("cannot write the MCAP file");
    }
    w.finished = true;
}

// ---------------------------------------------------------------------------
// Reader

namespace {

// Fields of one record from elsewhere: every read checked against its end.
class Cursor {
public:
    // place is the prefix of every error message, naming where the record sits.
    Cursor(std::span<const std::uint8_t> bytes, std::string place) : bytes(bytes), place(std::move(place)) {}

    [[noreturn]] void Fail(const std::string& what) const { throw FormatError(place + ": " + what); }

    std::span<const std::uint8_t> Take(std::uint64_t size, const char* what) {
        // at never passes bytes.size(), so the subtraction cannot wrap. The test is done in 64
        // bits, before any cast to size_t.
        if (size > bytes.size() - at) {
            Fail(std::string(what) + " needs " + std::to_string(size) + " bytes, only " +
                 std::to_string(bytes.size() - at) + " are left in the record");
        }
        const auto taken = bytes.subspan(at, static_cast<std::size_t>(size));
        at += static_cast<std::size_t>(size);
        return taken;
    }
    template <typename T>
    T Get(const char* what) {
        T value{};
        // memcpy reads the field at any alignment.
        std::memcpy(&value, Take(sizeof(T), what).data(), sizeof(T));
        return value;
    }
    std::string String(const char* what) {
        // The length prefix is read first, and Take then checks that many bytes exist.
        const auto text = Take(Get<std::uint32_t>(what), what);
        return {reinterpret_cast<const char*>(text.data()), text.size()};
    }
    std::map<std::string, std::string> StringMap(const char* what) {
        // A nested Cursor over exactly the map's byte length keeps entries from running past it.
        // With repeated keys, the last value wins.
        Cursor map(Take(Get<std::uint32_t>(what), what), place);
        std::map<std::string, std::string> result;
        while (!map.AtEnd()) {
            std::string key = map.String(what);
            result[std::move(key)] = map.String(what);
        }
        return result;
    }
    // The record's remaining bytes, as a view into the cursor's source.
    [[nodiscard]] std::span<const std::uint8_t> Rest() const { return bytes.subspan(at); }
    [[nodiscard]] bool AtEnd() const { return at == bytes.size(); }

private:
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
    std::string place;
};

// Decompresses into `out`, growing it as the data really comes (never past
// `size`), so that a size that lies costs nothing until the data backs it.
void Decompress(const std::string& compression, std::span<const std::uint8_t> in, std::uint64_t size,
                std::vector<std::uint8_t>& out, const Cursor& where) {
    out.clear();
    if (compression.empty()) {
        // An uncompressed chunk must hold exactly the size it states.
        if (in.size() != size) {
            where.Fail("the chunk holds " + std::to_string(in.size()) + " bytes of records but says " +
                       std::to_string(size));
        }
        out.assign(in.begin(), in.end());
        return;
    }
    // Grows to twice what has been produced, but to at least 64 KiB and at most size, plus room
    // for one byte. For example, with size 100000 the buffer becomes 65536, then 100000, then
    // 100001. That extra byte lets output past size arrive and be caught by the checks below.
    const auto grow = [&](std::size_t produced) {
        const std::size_t next = static_cast<std::size_t>(
            std::min<std::uint64_t>(size, std::max<std::uint64_t>(produced * 2, std::uint64_t{1} << 16)));
        out.resize(std::max(next, produced + 1));
    };
    std::size_t produced = 0;
    if (compression == "zstd") {
        std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
        if (!stream) {
            throw std::bad_alloc();
        }
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        // Starting at 1 makes the loop run at least once. Afterwards it holds zstd's return, which
        // is 0 only once a frame has fully finished.
        std::size_t last = 1;
        while (input.pos < input.size || last != 0) {
            if (produced == out.size()) {
                grow(produced);
            }
            ZSTD_outBuffer output{out.data(), out.size(), produced};
            const std::size_t consumed = input.pos;
            last = ZSTD_decompressStream(stream.get(), &output, &input);
            if (ZSTD_isError(last) != 0) {
                where.Fail(std::string("the chunk's zstd data is damaged: ") + ZSTD_getErrorName(last));
            }
            // With no input consumed, no output produced, the frame unfinished and room still
            // left, the data has run out mid-frame. When the buffer is full instead, the loop
            // grows it and tries again.
            if (output.pos == produced && input.pos == consumed && last != 0 && output.pos < output.size) {
                where.Fail("the chunk's zstd data ends early");
            }
            produced = output.pos;
            if (produced > size) {
                where.Fail("the chunk decompresses to more than the " + std::to_string(size) + " bytes it says");
            }
        }
    } else if (compression == "lz4") {
        LZ4F_dctx* raw = nullptr;
        if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION)) != 0) {
            throw std::bad_alloc();
        }
        std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> context(
            raw, LZ4F_freeDecompressionContext);
        std::size_t consumed = 0;
        // lz4's return is a hint that reaches 0 when the frame is complete. Starting at 1 enters
        // the loop.
        std::size_t hint = 1;
        while (hint != 0) {
            if (produced == out.size()) {
                grow(produced);
            }
            std::size_t outSize = out.size() - produced;
            std::size_t inSize = in.size() - consumed;
            hint = LZ4F_decompress(context.get(), out.data() + produced, &outSize, in.data() + consumed, &inSize,
                                   nullptr);
            if (LZ4F_isError(hint) != 0) {
                where.Fail(std::string("the chunk's lz4 data is damaged: ") + LZ4F_getErrorName(hint));
            }
            // On return, outSize and inSize hold what this call produced and consumed. The test
            // mirrors the zstd one above.
            if (outSize == 0 && inSize == 0 && hint != 0 && produced < out.size()) {
                where.Fail("the chunk's lz4 data ends early");
            }
            produced += outSize;
            consumed += inSize;
            if (produced > size) {
                where.Fail("the chunk decompresses to more than the " + std::to_string(size) + " bytes it says");
            }
        }
        if (consumed != in.size()) {
            where.Fail("the chunk holds bytes after its lz4 data");
        }
    } else {
        where.Fail("the chunk's compression '" + compression + "' is not supported (zstd, lz4 or none)");
    }
    // Output that stops short of the stated size fails here, even when the compressed data itself
    // was well formed.
    if (produced != size) {
        where.Fail("the chunk decompresses to " + std::to_string(produced) + " bytes but says " +
                   std::to_string(size));
    }
    // Trims the spare byte that grow may have added.
    out.resize(produced);
}

}  // namespace

struct McapReader::Impl {
    std::string name;
    McapLimits limits;
    // Used in place of file when the reader was built over bytes in memory. Those bytes must
    // outlive the reader.
    std::span<const std::uint8_t> memory;
    std::ifstream file;
    // The file or buffer length. Every offset check is made against it.
    std::uint64_t size = 0;
    // The file offset of the next top-level record.
    std::uint64_t position = 0;
    // The offset just past the header record, where Rewind restarts.
    std::uint64_t dataStart = 0;
    std::string profile;
    std::map<std::uint16_t, McapSchema> schemas;
    std::map<std::uint16_t, McapChannel> channels;
    // A reused buffer holding the last loaded record. Message data read outside chunks points into
    // it.
    std::vector<std::uint8_t> record;
    // The decompressed records of the open chunk. It is empty when no chunk is open.
    std::vector<std::uint8_t> chunk;
    std::size_t chunkAt = 0;
    std::uint64_t chunkOffset = 0;
    bool ended = false;

    [[noreturn]] void Fail(const std::string& what) const { throw FormatError(name + ": " + what); }

    // Does no bounds check of its own. Callers check at plus the length against size first, as
    // Start and ReadRecord do.
    void ReadAt(std::uint64_t at, std::span<std::uint8_t> into) {
        if (into.empty()) {
            return;  // an empty record: its buffer may have no storage at all
        }
        if (!file.is_open()) {
            std::memcpy(into.data(), memory.data() + at, into.size());
            return;
        }
        // Clearing first resets any eof or fail state left by an earlier read, so the seek can
        // succeed.
        file.clear();
        file.seekg(static_cast<std::streamoff>(at));
        file.read(reinterpret_cast<char*>(into.data()), static_cast<std::streamsize>(into.size()));
        if (!file) {
            throw std::runtime_error(name + ": cannot read " + std::to_string(into.size()) + " bytes at byte " +
                                     std::to_string(at));
        }
    }

    void Start() {
        // The magic, then the header record.
        if (size < kMagic.size() + 9) {
            // Fewer than the 8 magic bytes plus one 9-byte record head cannot be MCAP.
            Fail("not an MCAP file (" + std::to_string(size) + " bytes)");
        }
        std::array<std::uint8_t, 8> magic{};
        ReadAt(0, magic);
        if (magic != kMagic) {
            Fail("not an MCAP file (it does not start with MCAP's magic bytes)");
        }
        position = kMagic.size();
        std::uint8_t opcode = 0;
        std::uint64_t length = 0;
        ReadRecord(opcode, length);
        if (opcode != kHeader) {
            Fail("the first record is not the header (opcode " + std::to_string(opcode) + ")");
        }
        Cursor header(record, name + ": header");
        // Only the profile is kept. The library string is read just to check it fits in the
        // record.
        profile = header.String("the profile");
        (void)header.String("the library");
        dataStart = position;
    }

    // The record at `position` whole into `record`, checked against the file.
    void ReadRecord(std::uint8_t& opcode, std::uint64_t& length) {
        const std::uint64_t at = position;
        // Both tests subtract from size rather than add to at, so huge lengths cannot wrap around.
        if (size - at < 9) {
            Fail("the file ends at byte " + std::to_string(size) + " inside a record's opcode and length "
                 "(cut short?)");
        }
        std::array<std::uint8_t, 9> head{};
        ReadAt(at, head);
        opcode = head[0];
        std::memcpy(&length, head.data() + 1, 8);
        if (length > size - at - 9) {
            Fail("the record at byte " + std::to_string(at) + " (opcode " + std::to_string(opcode) + ") says it is " +
                 std::to_string(length) + " bytes long, but the file ends " + std::to_string(size - at - 9) +
                 " bytes later (cut short?)");
        }
        // Only these records are loaded and held to MaxRecordBytes. Any other record is skipped by
        // moving position, without being read. When a record is skipped, record keeps its earlier
        // contents.
        const bool needed = opcode == kHeader || opcode == kSchema || opcode == kChannel || opcode == kMessage ||
                            opcode == kChunk || opcode == kDataEnd || opcode == kFooter;
        if (needed) {
            if (length > limits.MaxRecordBytes) {
                Fail("the record at byte " + std::to_string(at) + " is " + std::to_string(length) +
                     " bytes long, more than the " + std::to_string(limits.MaxRecordBytes) + " allowed");
            }
            record.resize(static_cast<std::size_t>(length));
            ReadAt(at + 9, record);
        }
        position = at + 9 + length;
    }

    // Reads every field before any check, so a truncated schema fails on the truncation first. A
    // repeated id is accepted when its name and data match the first one, which stays in place.
    // This is also what lets a rewound pass re-read the same schemas.
    void AddSchema(Cursor& fields) {
        McapSchema schema;
        schema.Id = fields.Get<std::uint16_t>("the schema id");
        schema.Name = fields.String("the schema name");
        schema.Encoding = fields.String("the schema encoding");
        const auto data = fields.Take(fields.Get<std::uint32_t>("the schema data"), "the schema data");
        schema.Data.assign(data.begin(), data.end());
        if (schema.Id == 0) {
            fields.Fail("a schema has the id 0, which means none");
        }
        const auto known = schemas.find(schema.Id);
        if (known != schemas.end()) {
            if (known->second.Name != schema.Name || known->second.Data != schema.Data) {
                fields.Fail("schema " + std::to_string(schema.Id) + " is defined twice, differently");
            }
            return;
        }
        schemas.emplace(schema.Id, std::move(schema));
    }

    // Schema id 0 means "no schema" and is accepted. Any other schema id must already be known. A
    // repeated channel is accepted when its topic and schema id match, and the first definition is
    // kept.
    void AddChannel(Cursor& fields) {
        McapChannel channel;
        channel.Id = fields.Get<std::uint16_t>("the channel id");
        channel.SchemaId = fields.Get<std::uint16_t>("the channel's schema id");
        channel.Topic = fields.String("the topic");
        channel.MessageEncoding = fields.String("the message encoding");
        channel.Metadata = fields.StringMap("the channel metadata");
        if (channel.SchemaId != 0 && !schemas.contains(channel.SchemaId)) {
            fields.Fail("channel " + std::to_string(channel.Id) + " (" + channel.Topic + ") names schema " +
                        std::to_string(channel.SchemaId) + ", which no schema record before it defines");
        }
        const auto known = channels.find(channel.Id);
        if (known != channels.end()) {
            if (known->second.Topic != channel.Topic || known->second.SchemaId != channel.SchemaId) {
                fields.Fail("channel " + std::to_string(channel.Id) + " is defined twice, differently");
            }
            return;
        }
        channels.emplace(channel.Id, std::move(channel));
    }

    void ReadMessage(Cursor& fields, McapMessage& message) {
        message.ChannelId = fields.Get<std::uint16_t>("the message's channel id");
        message.Sequence = fields.Get<std::uint32_t>("the message's sequence");
        message.LogTime = fields.Get<std::uint64_t>("the message's log time");
        message.PublishTime = fields.Get<std::uint64_t>("the message's publish time");
        // The payload is a view into record or chunk, so it stays valid only until the next Next
        // or Rewind.
        message.Data = fields.Rest();
        if (!channels.contains(message.ChannelId)) {
            fields.Fail("a message on channel " + std::to_string(message.ChannelId) +
                        ", which no channel record before it defines");
        }
    }

    // Loads a chunk record that ReadRecord has just put in record. The checks run before any
    // decompression: first against MaxChunkBytes, then against the ratio limit.
    void OpenChunk(std::uint64_t at) {
        Cursor fields(record, name + ": chunk at byte " + std::to_string(at));
        (void)fields.Get<std::uint64_t>("the chunk's start time");
        (void)fields.Get<std::uint64_t>("the chunk's end time");
        const auto uncompressed = fields.Get<std::uint64_t>("the chunk's uncompressed size");
        const auto crc = fields.Get<std::uint32_t>("the chunk's CRC");
        const std::string compression = fields.String("the chunk's compression");
        const auto length = fields.Get<std::uint64_t>("the chunk's records");
        const auto data = fields.Take(length, "the chunk's records");
        if (uncompressed > limits.MaxChunkBytes) {
            fields.Fail("the chunk says it holds " + std::to_string(uncompressed) + " bytes, more than the " +
                        std::to_string(limits.MaxChunkBytes) + " allowed");
        }
        // For example, 10 bytes claiming 1,000,000 gives 1000000 / 65536 = 15, which is more than
        // 10, so it is refused. Uncompressed chunks skip this test because Decompress demands an
        // exact size match for them.
        if (!compression.empty() && uncompressed / kMaxCompressionRatio > data.size()) {
            fields.Fail("the chunk says " + std::to_string(data.size()) + " bytes decompress to " +
                        std::to_string(uncompressed) + ", a ratio no compressor reaches");
        }
        Decompress(compression, data, uncompressed, chunk, fields);
        // A CRC of 0 means none was stored, so the check is skipped.
        if (crc != 0 && Crc32(0, chunk) != crc) {
            fields.Fail("the chunk's records do not match its CRC (damaged)");
        }
        chunkAt = 0;
        chunkOffset = at;
    }

    // The next message from the open chunk, if any is left in it.
    bool NextInChunk(McapMessage& message) {
        // Each call resumes at chunkAt. A message returns at once, and schemas and channels are
        // absorbed along the way.
        while (chunkAt < chunk.size()) {
            const std::string place = name + ": chunk at byte " + std::to_string(chunkOffset) + ", record at byte " +
                                      std::to_string(chunkAt) + " of its records";
            if (chunk.size() - chunkAt < 9) {
                throw FormatError(place + ": the chunk ends inside a record's opcode and length");
            }
            const std::uint8_t opcode = chunk[chunkAt];
            std::uint64_t length = 0;
            std::memcpy(&length, chunk.data() + chunkAt + 1, 8);
            // The length is compared against what remains after the 9-byte head, so the
            // subtraction cannot wrap.
            if (length > chunk.size() - chunkAt - 9) {
                throw FormatError(place + ": the record says it is " + std::to_string(length) +
                                  " bytes long, more than the chunk holds");
            }
            Cursor fields(std::span<const std::uint8_t>(chunk).subspan(chunkAt + 9, static_cast<std::size_t>(length)),
                          place);
            // chunkAt advances before dispatch, so the next call starts at the following record.
            chunkAt += 9 + static_cast<std::size_t>(length);
            switch (opcode) {
                case kSchema:
                    AddSchema(fields);
                    break;
                case kChannel:
                    AddChannel(fields);
                    break;
                case kMessage:
                    ReadMessage(fields, message);
                    return true;
                default:
                    fields.Fail("a chunk holds a record of opcode " + std::to_string(opcode) +
                                ", which only schemas, channels and messages may be");
            }
        }
        // Once the chunk is used up it is cleared, which tells Next to read the next top-level
        // record.
        chunk.clear();
        chunkAt = 0;
        return false;
    }

    // Drains any open chunk first, then reads top-level records until a message is found. After a
    // data end or footer, ended stays set, so later calls return false until Rewind.
    bool Next(McapMessage& message) {
        while (!ended) {
            if (NextInChunk(message)) {
                return true;
            }
            // Reaching the end of the file before a data end or footer record means the file was
            // cut short.
            if (position == size) {
                Fail("the file ends at byte " + std::to_string(size) + " without its data end record (cut short?)");
            }
            const std::uint64_t at = position;
            std::uint8_t opcode = 0;
            std::uint64_t length = 0;
            ReadRecord(opcode, length);
            Cursor fields(record, name + ": record at byte " + std::to_string(at));
            switch (opcode) {
                case kSchema:
                    AddSchema(fields);
                    break;
                case kChannel:
                    AddChannel(fields);
                    break;
                case kMessage:
                    ReadMessage(fields, message);
                    return true;
                case kChunk:
                    OpenChunk(at);
                    break;
                case kDataEnd:
                case kFooter:
                    ended = true;
                    break;
                case kHeader:
                    // Fail never returns, so this case does not fall through into default.
                    fields.Fail("a second header record");
                default:
                    break;  // indexes, attachments, metadata and records of later versions: not needed here
            }
        }
        return false;
    }
};

// The file must be a regular file so that file_size gives its true length, against which every
// record is checked.
McapReader::McapReader(const std::string& fileName, McapLimits limits) : impl(std::make_unique<Impl>()) {
    impl->name = fileName;
    impl->limits = limits;
    std::error_code error;
    if (!std::filesystem::is_regular_file(fileName, error)) {
        throw std::runtime_error(fileName + ": not a regular file" + (error ? " (" + error.message() + ")" : ""));
    }
    impl->size = std::filesystem::file_size(fileName, error);
    impl->file.open(fileName, std::ios::binary);
    if (error || !impl->file) {
        throw std::runtime_error(fileName + ": cannot be read");
    }
    impl->Start();
}

// Reads from the given bytes in place, without copying them.
McapReader::McapReader(std::span<const std::uint8_t> bytes, const std::string& name, McapLimits limits)
    : impl(std::make_unique<Impl>()) {
    impl->name = name;
    impl->limits = limits;
    impl->memory = bytes;
    impl->size = bytes.size();
    impl->Start();
}

McapReader::~McapReader() = default;

const std::string& McapReader::Profile() const noexcept { return impl->profile; }

bool McapReader::Next(McapMessage& message) { return impl->Next(message); }

const std::map<std::uint16_t, McapSchema>& McapReader::Schemas() const noexcept { return impl->schemas; }

const std::map<std::uint16_t, McapChannel>& McapReader::Channels() const noexcept { return impl->channels; }

// Restarts at the first record after the header. Known schemas and channels are kept, and
// re-reading their identical records passes the duplicate checks.
void McapReader::Rewind() {
    impl->position = impl->dataStart;
    impl->chunk.clear();
    impl->chunkAt = 0;
    impl->ended = false;
}

}  // namespace Orvo::Formats
