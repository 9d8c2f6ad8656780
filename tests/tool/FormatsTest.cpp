// The MCAP container and the ROS 2 messages in CDR, on their own: what is
// written reads back, and what is damaged or hostile is refused by name.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "Cdr.hpp"
#include "Mcap.hpp"
#include "RosMessages.hpp"

namespace {

using namespace Orvo::Formats;
using Bytes = std::vector<std::uint8_t>;

// Copies each character into a byte, so the MCAP text built in an ostringstream can be given to
// McapReader as bytes.
Bytes ToBytes(const std::string& text) { return {text.begin(), text.end()}; }

// Member by member: GCC 12 warns falsely (-Wmaybe-uninitialized) of aggregates holding strings.
RosImage MakeImage(RosTime stamp, const std::string& frame, std::uint32_t height, std::uint32_t width,
                   const std::string& encoding, std::uint32_t step, std::span<const std::uint8_t> pixels) {
    RosImage image;
    image.Header.Stamp = stamp;
    image.Header.FrameId = frame;
    image.Height = height;
    image.Width = width;
    image.Encoding = encoding;
    image.Step = step;
    image.Data = pixels;
    return image;
}

// Runs the call and returns the message of the FormatError it throws, or an empty string when it
// returns normally, which the tests read as not refused. Other exception types are not caught
// here, so they fail the test that made the call.
std::string ErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const FormatError& e) {
        return e.what();
    }
    return "";
}

// --- CDR --------------------------------------------------------------------

TEST(Cdr, AlignsEachValueToItsSizeFromTheBody) {
    CdrWriter out;
    out.U8(1);
    out.U32(2);      // 3 bytes of padding before
    out.F64(0.5);    // body at 8: no padding
    out.U8(3);
    out.F64(0.25);   // body at 17: 7 bytes of padding
    out.String("ab");
    // The first four bytes are the encapsulation header, and alignment counts from the body after
    // it. The u32 sits at body offset 4 (buffer offset 8), and the second F64 moves from body 17
    // to 24. The string is a u32 length of 3, then 'a', 'b' and the NUL.
    const Bytes expected = {0, 1, 0, 0,                    // little-endian CDR
                            1, 0, 0, 0, 2, 0, 0, 0,        // u8, pad, u32
                            0, 0, 0, 0, 0, 0, 0xE0, 0x3F,  // 0.5
                            3, 0, 0, 0, 0, 0, 0, 0,        // u8, pad
                            0, 0, 0, 0, 0, 0, 0xD0, 0x3F,  // 0.25
                            3, 0, 0, 0, 'a', 'b', 0};      // length with the NUL
    // Take returns everything written, header included, so the whole layout is compared at once.
    EXPECT_EQ(out.Take(), expected);
}

TEST(Cdr, ImageAndCameraInfoReadBackAsWritten) {
    // 4 columns by 3 rows at 2 bytes per 16UC1 sample make 24 bytes, and step 8 is 4 samples of 2
    // bytes.
    std::vector<std::uint8_t> pixels(4 * 3 * 2);
    // Counting 0 to 23 makes every byte distinct, so a shifted, dropped or reordered byte fails
    // the pixel comparison below.
    std::iota(pixels.begin(), pixels.end(), 0);
    const RosImage image = MakeImage({12, 345}, "camera_depth_optical_frame", 3, 4, "16UC1", 8, pixels);
    const Bytes message = Serialize(image);
    const RosImage read = ReadImage(message);
    EXPECT_EQ(read.Header.Stamp.Sec, 12);
    EXPECT_EQ(read.Header.Stamp.Nanosec, 345U);
    EXPECT_EQ(read.Header.FrameId, "camera_depth_optical_frame");
    EXPECT_EQ(read.Encoding, "16UC1");
    EXPECT_EQ(read.Width, 4U);
    EXPECT_EQ(read.Height, 3U);
    EXPECT_EQ(read.Step, 8U);
    EXPECT_EQ(Bytes(read.Data.begin(), read.Data.end()), pixels);

    RosHeader header;
    header.Stamp = {1, 2};
    header.FrameId = "x";
    // Only width, height and the distortion model are checked against fixed values; D, K, R and P
    // are compared with whatever Pinhole itself put in them.
    const RosCameraInfo info = RosCameraInfo::Pinhole(header, 640, 480, 570.3, 570.3, 319.5, 239.5);
    const RosCameraInfo back = ReadCameraInfo(Serialize(info));
    EXPECT_EQ(back.Width, 640U);
    EXPECT_EQ(back.Height, 480U);
    EXPECT_EQ(back.DistortionModel, "plumb_bob");
    EXPECT_EQ(back.D, info.D);
    EXPECT_EQ(back.K, info.K);
    EXPECT_EQ(back.R, info.R);
    EXPECT_EQ(back.P, info.P);

    RosCompressedImage jpeg;
    jpeg.Header.FrameId = "camera_color_optical_frame";
    jpeg.Format = "jpeg";
    jpeg.Data = pixels;
    const Bytes jpegMessage = Serialize(jpeg);  // what is read views it
    const RosCompressedImage jpegBack = ReadCompressedImage(jpegMessage);
    EXPECT_EQ(jpegBack.Format, "jpeg");
    EXPECT_EQ(Bytes(jpegBack.Data.begin(), jpegBack.Data.end()), pixels);
}

TEST(Cdr, EveryCutOfAMessageIsRefusedNotOverRead) {
    std::vector<std::uint8_t> pixels(16, 7);
    const Bytes image = Serialize(MakeImage({1, 2}, "frame", 2, 4, "16UC1", 8, pixels));
    RosHeader header;
    header.FrameId = "frame";
    const Bytes info = Serialize(RosCameraInfo::Pinhole(header, 4, 2, 1, 1, 2, 1));
    // Every length from 0 to one byte short of the whole message must be refused, so the cut lands
    // in each field and in each run of padding.
    for (std::size_t size = 0; size < image.size(); ++size) {
        // A copy of exactly `size` bytes, so that AddressSanitizer sees any read past it.
        const Bytes cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_NE(ErrorOf([&] { (void)ReadImage(cut); }), "") << size;
    }
    for (std::size_t size = 0; size < info.size(); ++size) {
        const Bytes cut(info.begin(), info.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_NE(ErrorOf([&] { (void)ReadCameraInfo(cut); }), "") << size;
    }
}

TEST(Cdr, HostileFieldsAreRefusedByName) {
    std::vector<std::uint8_t> pixels(16, 7);
    const Bytes image = Serialize(MakeImage({1, 2}, "frame", 2, 4, "16UC1", 8, pixels));
    // Returns a copy with four bytes at a whole-message offset, header included, replaced by value
    // in the host's byte order, which matches little-endian CDR on a little-endian machine.
    const auto at = [&](const Bytes& message, std::size_t offset, std::uint32_t value) {
        Bytes changed = message;
        std::memcpy(changed.data() + offset, &value, 4);
        return changed;
    };
    // Body offsets: stamp 0-7, frame_id length 8 ("frame": 6 bytes to 18), pad to 20,
    // height 20, width 24, encoding length 28 ("16UC1": 6 bytes to 38), is_bigendian 38, step 40, data 44.
    struct Case {
        const char* name;
        Bytes message;
        const char* expected;
    };
    // Offsets add 4 for the encapsulation header. 4 + 17 is the NUL after "frame", whose length is
    // at 8 and characters at 12 to 16. A height of 3 asks for 3 rows of step 8, 24 bytes, from 16.
    // A step of 0x80000000 over 2 rows asks for 2^32 bytes.
    const std::vector<Case> cases = {
        {"big-endian encapsulation", [&] { Bytes b = image; b[1] = 0; return b; }(), "big-endian"},
        {"another encapsulation", [&] { Bytes b = image; b[0] = 1; return b; }(), "not plain CDR"},
        {"frame id longer than the message", at(image, 4 + 8, 0x7FFFFFFF), "header.frame_id"},
        {"frame id without its NUL", [&] { Bytes b = image; b[4 + 17] = 'x'; return b; }(), "NUL"},
        {"nanoseconds of more than a second", at(image, 4 + 4, 1'000'000'000), "nanosec"},
        {"data count beyond the message", at(image, 4 + 44, 0xFFFFFFFF), "data counts"},
        {"rows beyond the data", at(image, 4 + 20, 3), "fewer than its 3 rows"},
        {"step beyond the data", at(image, 4 + 40, 0x80000000), "rows of"},
    };
    for (const Case& c : cases) {
        // A case that is not refused gives an empty message, which holds none of the expected
        // words, so it fails too.
        const std::string error = ErrorOf([&] { (void)ReadImage(c.message); });
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
    }
}

// --- MCAP -------------------------------------------------------------------

struct Written {
    // Channel id as AddChannel returned it, log time in nanoseconds, and the payload.
    std::uint16_t channel;
    std::uint64_t time;
    Bytes data;
};

// Messages on two channels, `count` of them, of growing sizes.
std::vector<Written> SomeMessages(int count) {
    std::vector<Written> messages;
    for (int i = 0; i < count; ++i) {
        // Message i holds 100 + 37·i bytes, so of 40 messages the last has 1543, more than the
        // default 1000-byte chunk.
        Bytes data(static_cast<std::size_t>(100 + i * 37));
        for (std::size_t k = 0; k < data.size(); ++k) {
            // The bytes depend on both k and i, so data read back under another message's slot
            // does not match.
            data[k] = static_cast<std::uint8_t>((k * 7 + static_cast<std::size_t>(i)) % 251);
        }
        // Even messages go to channel 0 and odd ones to 1, the two ids WriteMcap's channels
        // receive. Log times start at one second and step by 33,333,000 ns.
        messages.push_back({static_cast<std::uint16_t>(i % 2), 1'000'000'000ULL + static_cast<std::uint64_t>(i) * 33'333'000,
                            std::move(data)});
    }
    return messages;
}

// Schemas and channels are added before any Write, as each Write names a channel and each channel
// a schema. Finish comes before out.str(), since the tests read the footer and summary at the end
// of the file.
std::string WriteMcap(const std::vector<Written>& messages, McapCompression compression,
                      std::size_t chunkSize = 1000) {
    std::ostringstream out;
    McapWriterOptions options;
    options.Compression = compression;
    options.ChunkSize = chunkSize;
    McapWriter writer(out, options);
    const std::uint16_t image = writer.AddSchema(std::string(kImageType.Name), "ros2msg", kImageType.Definition);
    const std::uint16_t info =
        writer.AddSchema(std::string(kCameraInfoType.Name), "ros2msg", kCameraInfoType.Definition);
    // The first channel added is expected to get id 0 and the second id 1, which SomeMessages'
    // channel numbers rely on.
    EXPECT_EQ(writer.AddChannel(image, "/camera/depth/image_raw", "cdr"), 0);
    EXPECT_EQ(writer.AddChannel(info, "/camera/depth/camera_info", "cdr", {{"k", "v"}}), 1);
    for (const Written& m : messages) {
        // Publish time is log time plus one, so ReadAll can tell the two fields apart.
        writer.Write(m.channel, m.time, m.time + 1, m.data);
    }
    writer.Finish();
    return out.str();
}

// Calls Next until it returns false. It copies each message's data into a vector of its own and
// checks each publish time against its log time.
std::vector<Written> ReadAll(McapReader& reader) {
    std::vector<Written> read;
    McapMessage message;
    while (reader.Next(message)) {
        read.push_back({message.ChannelId, message.LogTime, Bytes(message.Data.begin(), message.Data.end())});
        EXPECT_EQ(message.PublishTime, message.LogTime + 1);
    }
    return read;
}

// Reads eight bytes in the host's byte order, matching MCAP's little-endian fields on a
// little-endian machine. Nothing checks bounds, so at + 8 must not pass the end.
std::uint64_t U64At(const std::string& file, std::size_t at) {
    std::uint64_t value = 0;
    std::memcpy(&value, file.data() + at, 8);
    return value;
}

TEST(Mcap, EveryCompressionReadsBackMessageForMessage) {
    const auto messages = SomeMessages(40);
    for (const McapCompression compression : {McapCompression::None, McapCompression::Zstd, McapCompression::Lz4}) {
        SCOPED_TRACE(CompressionName(compression));
        const std::string file = WriteMcap(messages, compression);
        const Bytes bytes = ToBytes(file);
        // The tests below expect every error to start with the name given here.
        McapReader reader(bytes, "test.mcap");
        EXPECT_EQ(reader.Profile(), "ros2");
        const auto read = ReadAll(reader);
        ASSERT_EQ(read.size(), messages.size());
        for (std::size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(read[i].channel, messages[i].channel);
            EXPECT_EQ(read[i].time, messages[i].time);
            EXPECT_EQ(read[i].data, messages[i].data);
        }
        ASSERT_EQ(reader.Channels().size(), 2U);
        EXPECT_EQ(reader.Channels().at(1).Topic, "/camera/depth/camera_info");
        EXPECT_EQ(reader.Channels().at(1).Metadata.at("k"), "v");
        // The image schema, added first, has id 1, while the first channel has id 0.
        EXPECT_EQ(reader.Schemas().at(1).Name, "sensor_msgs/msg/Image");

        // The footer leads to the summary, whose offsets name its groups: the
        // chunk indexes, one per chunk written (several, at 1000 bytes a chunk).
        const std::size_t footer = file.size() - 8 - 29;
        ASSERT_EQ(file[footer], 0x02);
        const std::uint64_t summary = U64At(file, footer + 9);
        const std::uint64_t offsets = U64At(file, footer + 17);
        ASSERT_LT(summary, offsets);
        EXPECT_EQ(file[summary], 0x03) << "the summary starts with the schemas";
        std::size_t chunkIndexes = 0;
        // Each record is a 1-byte opcode, an 8-byte length and that many bytes, so the walk steps
        // by 9 plus the length. Opcode 0x08 is a chunk index.
        for (std::size_t at = summary; at < offsets; at += 9 + U64At(file, at + 1)) {
            chunkIndexes += file[at] == 0x08 ? 1 : 0;
        }
        // The 40 messages carry 32,860 bytes of payload against chunks of 1000 bytes.
        EXPECT_GT(chunkIndexes, 5U);
        reader.Rewind();
        EXPECT_EQ(ReadAll(reader).size(), messages.size());
    }
}

TEST(Mcap, EveryCutOfAFileIsRefusedNamingIt) {
    for (const McapCompression compression : {McapCompression::None, McapCompression::Zstd, McapCompression::Lz4}) {
        const std::string file = WriteMcap(SomeMessages(6), compression, 400);
        // Cut before the data end record: everything after it is the summary, which reading does not need.
        const std::size_t dataEnd = U64At(file, file.size() - 8 - 29 + 9) - 13;
        // Every length up to 64 is tried, then the step grows by one for each further 64 bytes,
        // which keeps the number of cuts small.
        for (std::size_t size = 0; size < dataEnd; size += 1 + size / 64) {
            const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
            const std::string error = ErrorOf([&] {
                McapReader reader(cut, "cut.mcap");
                (void)ReadAll(reader);
            });
            // rfind at 0 checks that the message starts with the file's name. A cut that reads
            // without error gives an empty message and fails here.
            EXPECT_EQ(error.rfind("cut.mcap: ", 0), 0U) << size << ": " << error;
        }
    }
}

TEST(Mcap, DamagedAndHostileFilesAreRefusedByName) {
    // Chunks of 1 MiB keep all four messages in one chunk, so the offsets below land in its
    // fields.
    const std::string plain = WriteMcap(SomeMessages(4), McapCompression::None, 1 << 20);
    const std::string zstd = WriteMcap(SomeMessages(4), McapCompression::Zstd, 1 << 20);
    // Layout: magic 8, header record, two schemas, two channels, then the chunk.
    const auto chunkAt = [](const std::string& file) {
        std::size_t at = 8;
        while (file[at] != 0x06) {
            at += 9 + U64At(file, at + 1);
        }
        return at;
    };
    // Takes the file by value and returns the changed copy, so each case starts from an untouched
    // file.
    const auto set64 = [](std::string file, std::size_t at, std::uint64_t value) {
        std::memcpy(file.data() + at, &value, 8);
        return file;
    };
    const std::size_t plainChunk = chunkAt(plain);
    const std::size_t zstdChunk = chunkAt(zstd);
    struct Case {
        const char* name;
        std::string file;
        const char* expected;
    };
    // After the 9-byte record head, a chunk holds the uncompressed size at 16, its CRC at 24, and
    // the compression name's length at 28 with its characters from 32. With the empty name of the
    // plain chunk, the records length is at 32 and the records start at 40. The header case
    // declares a header record (opcode 0x01) of length zero, and offset 40 + 30 falls inside the
    // first message record.
    const std::vector<Case> cases = {
        {"not MCAP", "\x89PNG\r\n\x1a\n0123456789abcdef", "not an MCAP file"},
        {"a header record of no bytes", std::string("\x89MCAP0\r\n\x01", 9) + std::string(11, '\0') + "\x17\x89",
         "only 0 are left in the record"},
        {"record longer than the file", set64(plain, plainChunk + 1, 1ULL << 40), "cut short"},
        {"a byte of the records changed", [&] { std::string f = plain; f[plainChunk + 9 + 40 + 30] ^= 1; return f; }(),
         "CRC"},
        {"uncompressed size that lies", set64(zstd, zstdChunk + 9 + 16, U64At(zstd, zstdChunk + 9 + 16) + 1),
         "decompresses to"},
        {"impossible compression ratio", set64(zstd, zstdChunk + 9 + 16, 1ULL << 32), "allowed"},
        {"ratio no compressor reaches", set64(zstd, zstdChunk + 9 + 16, 200ULL << 20), "ratio"},
        {"unknown compression", [&] { std::string f = zstd; f[zstdChunk + 9 + 28 + 4] = 'x'; return f; }(),
         "'xstd' is not supported"},
        {"records length beyond the chunk", set64(plain, plainChunk + 9 + 32, 1ULL << 40), "chunk's records"},
        {"message on an unknown channel",
         [&] {
             std::string f = plain;
             std::memset(f.data() + plainChunk + 9 + 24, 0, 4);  // no CRC to check
             // The chunk's first record is a message, and its channel id starts nine bytes in,
             // after the opcode and length.
             f[plainChunk + 9 + 40 + 9] = 9;
             return f;
         }(),
         "channel 9"},
    };
    for (const Case& c : cases) {
        const Bytes bytes = ToBytes(c.file);
        const std::string error = ErrorOf([&] {
            McapReader reader(bytes, "bad.mcap");
            (void)ReadAll(reader);
        });
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
        // Besides the expected words, every refusal must start with the name the reader was given.
        EXPECT_EQ(error.rfind("bad.mcap: ", 0), 0U) << c.name << ": " << error;
    }
}

}  // namespace
