// Writes the seeds of the MCAP reader harness into the folder given: small
// files of depth, image and camera info messages as the export writes them,
// with each compression, and copies of them cut short and with a byte of
// every record's opcode, length and first fields changed, so that the fuzzer
// starts at the checks' edges.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Mcap.hpp"
#include "RosMessages.hpp"

namespace {

using namespace Orvo::Formats;

std::string SmallFile(McapCompression compression) {
    std::ostringstream out;
    McapWriterOptions options;
    options.Compression = compression;
    options.ChunkSize = 600;
    McapWriter writer(out, options);
    const auto image = writer.AddSchema(std::string(kImageType.Name), "ros2msg", kImageType.Definition);
    const auto info = writer.AddSchema(std::string(kCameraInfoType.Name), "ros2msg", kCameraInfoType.Definition);
    const auto jpeg =
        writer.AddSchema(std::string(kCompressedImageType.Name), "ros2msg", kCompressedImageType.Definition);
    const auto depthChannel = writer.AddChannel(image, "/camera/depth/image_raw", "cdr");
    const auto infoChannel = writer.AddChannel(info, "/camera/depth/camera_info", "cdr");
    const auto jpegChannel = writer.AddChannel(jpeg, "/camera/color/image_raw/compressed", "cdr");
    for (std::uint32_t frame = 1; frame <= 3; ++frame) {
        // ULL keeps the product in 64 bits. The timestamps are 33,333,000, 66,666,000 and
        // 99,999,000 ns.
        const std::uint64_t time = frame * 33'333'000ULL;
        // 4 wide by 3 high at 2 bytes a pixel (16UC1) is 24 bytes, every byte set to the frame
        // number. For the same reason the step is 8, which is 4 pixels times 2 bytes.
        std::vector<std::uint8_t> pixels(4 * 3 * 2, static_cast<std::uint8_t>(frame));
        RosImage depth;
        depth.Header.Stamp = RosTime::FromNanoseconds(time);
        depth.Header.FrameId = "camera_depth_optical_frame";
        depth.Height = 3;
        depth.Width = 4;
        depth.Encoding = "16UC1";
        depth.Step = 8;
        depth.Data = pixels;
        RosCompressedImage jpeg;
        jpeg.Header = depth.Header;
        jpeg.Format = "jpeg";
        jpeg.Data = pixels;
        writer.Write(depthChannel, time, time, Serialize(depth));
        writer.Write(infoChannel, time, time, Serialize(RosCameraInfo::Pinhole(depth.Header, 4, 3, 3, 3, 2, 1.5)));
        writer.Write(jpegChannel, time, time, Serialize(jpeg));
    }
    writer.Finish();
    return out.str();
}

// The temporary stream writes the bytes and closes at the end of the statement.
void Save(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

// Returns 2 on a wrong argument count and 1 when writing any seed throws.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path folder = argv[1];
        std::filesystem::create_directories(folder);
        for (const McapCompression compression : {McapCompression::None, McapCompression::Zstd, McapCompression::Lz4}) {
            // None gets the fixed name "none"; the other compressions take their name from
            // CompressionName.
            const std::string name = std::string("small-") + (compression == McapCompression::None ? "none" : CompressionName(compression));
            const std::string whole = SmallFile(compression);
            Save(folder / (name + ".mcap"), whole);
            Save(folder / (name + "-half.mcap"), whole.substr(0, whole.size() / 2));
            // Each top-level record's opcode, length and first eight bytes of fields.
            for (std::size_t at = 8; at + 9 <= whole.size();) {
                // Each MCAP record is one opcode byte followed by an 8-byte length of the fields
                // that come after it. The copy takes that length in host byte order, and MCAP's
                // own order is little-endian.
                std::uint64_t length = 0;
                std::memcpy(&length, whole.data() + at + 1, 8);
                // The 17 bytes from the record's start are its opcode, its length and the first
                // eight bytes of its fields. Near the end of the file, fewer bytes are taken.
                for (std::size_t field = at; field < at + 17 && field < whole.size(); ++field) {
                    std::string damaged = whole;
                    // Flipping the top bit changes exactly one byte. Each damaged copy is named by
                    // that byte's offset, so no two files overwrite each other.
                    damaged[field] = static_cast<char>(damaged[field] ^ 0x80);
                    Save(folder / (name + "-byte-" + std::to_string(field) + ".mcap"), damaged);
                }
                // Since at + 9 <= size, this subtraction cannot wrap. A length that reaches past
                // the end stops the walk before at could overflow.
                if (length > whole.size() - at - 9) {
                    break;
                }
                // The walk starts at 8, just past the leading magic. It ends when fewer than 9
                // bytes remain, for example when only the 8-byte trailing magic is left.
                at += 9 + static_cast<std::size_t>(length);
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
