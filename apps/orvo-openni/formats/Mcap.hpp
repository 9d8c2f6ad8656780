// MCAP files: a writer of chunked, compressed, indexed files, and a checked
// reader of files from elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "FormatError.hpp"

namespace Orvo::Formats {

enum class McapCompression { None, Zstd, Lz4 };

/// "zstd", "lz4" or "" (none), as chunk records name them.
const char* CompressionName(McapCompression compression);

struct McapSchema {
    std::uint16_t Id = 0;
    std::string Name;      ///< "sensor_msgs/msg/Image"
    std::string Encoding;  ///< "ros2msg"
    std::vector<std::uint8_t> Data;
};

struct McapChannel {
    std::uint16_t Id = 0;
    std::uint16_t SchemaId = 0;
    std::string Topic;
    std::string MessageEncoding;  ///< "cdr"
    std::map<std::string, std::string> Metadata;
};

struct McapMessage {
    std::uint16_t ChannelId = 0;
    std::uint32_t Sequence = 0;
    std::uint64_t LogTime = 0;      ///< nanoseconds
    std::uint64_t PublishTime = 0;  ///< nanoseconds
    /// The message's bytes, valid until the reader's next call.
    std::span<const std::uint8_t> Data;
};

struct McapWriterOptions {
    std::string Profile = "ros2";
    std::string Library = "orvo-openni";
    McapCompression Compression = McapCompression::Zstd;
    /// A chunk is closed once its records reach this many bytes.
    std::size_t ChunkSize = std::size_t{4} << 20;
    /// zstd's level (lz4 has one speed here).
    int ZstdLevel = 1;
};

/// Writes an MCAP file to a stream: header, schemas and channels, messages in
/// compressed chunks each followed by its message indexes, then the summary
/// (schemas, channels, statistics, chunk indexes) with its offsets, and the
/// footer with the summary's CRC, so that readers can seek by time. Every
/// write that fails throws std::runtime_error; Finish() completes the file.
class McapWriter {
public:
    McapWriter(std::ostream& out, McapWriterOptions options = {});
    ~McapWriter();
    McapWriter(const McapWriter&) = delete;
    McapWriter& operator=(const McapWriter&) = delete;

    /// A schema for the channels; ids count from 1.
    std::uint16_t AddSchema(const std::string& name, const std::string& encoding, std::string_view text);
    /// A channel of a schema added before; ids count from 0.
    std::uint16_t AddChannel(std::uint16_t schemaId, const std::string& topic, const std::string& messageEncoding,
                             const std::map<std::string, std::string>& metadata = {});
    /// A message on a channel, numbered by the channel's own sequence.
    void Write(std::uint16_t channelId, std::uint64_t logTime, std::uint64_t publishTime,
               std::span<const std::uint8_t> data);
    /// Writes the last chunk, the summary and the footer, and flushes.
    void Finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

/// What a reader accepts. The defaults bound what one chunk or message may
/// make the reader hold in memory.
struct McapLimits {
    std::uint64_t MaxChunkBytes = std::uint64_t{512} << 20;
    std::uint64_t MaxRecordBytes = std::uint64_t{512} << 20;
};

/// Reads an MCAP file from elsewhere, from start to end, record by record:
/// every length, size and count is checked against the file and the limits
/// before use, chunks are decompressed with their declared size as a bound
/// and their CRC checked, and anything wrong throws FormatError naming the
/// file, the place and what is wrong. The summary is not needed (a file
/// whose writer never finished it still reads up to its data end).
class McapReader {
public:
    /// Opens the file and reads its header. Throws FormatError for a file that
    /// is not MCAP, std::runtime_error when it cannot be read.
    explicit McapReader(const std::string& fileName, McapLimits limits = {});
    /// The same over bytes in memory (the fuzz harness); `name` names them in errors.
    McapReader(std::span<const std::uint8_t> bytes, const std::string& name, McapLimits limits = {});
    ~McapReader();
    McapReader(const McapReader&) = delete;
    McapReader& operator=(const McapReader&) = delete;

    [[nodiscard]] const std::string& Profile() const noexcept;
    /// The next message in file order; false at the data end. Schemas and
    /// channels met on the way are in Schemas() and Channels(); a message's
    /// channel is always known there.
    bool Next(McapMessage& message);
    [[nodiscard]] const std::map<std::uint16_t, McapSchema>& Schemas() const noexcept;
    [[nodiscard]] const std::map<std::uint16_t, McapChannel>& Channels() const noexcept;
    /// Starts again from the first record.
    void Rewind();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace Orvo::Formats
