#include "Png.hpp"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
#include <cstdio>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Orvo::Tool {

namespace {

/// Where libpng's error handler leaves its message before it jumps back.
struct Failure {
    std::jmp_buf jump{};
    char message[256] = {};
};

[[noreturn]] void OnPngError(png_structp png, png_const_charp message) {
    auto* failure = static_cast<Failure*>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s", message);
    std::longjmp(failure->jump, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

/// Encodes into `file`; false with `failure.message` set when libpng fails.
/// Nothing here has a destructor: libpng leaves by longjmp.
bool Encode(std::FILE* file, Failure& failure, std::uint32_t width, std::uint32_t height, int depth, int colour,
            const std::uint8_t* rows, std::size_t rowBytes, const PngSettings& settings) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, OnPngError, OnPngWarning);
    if (png == nullptr) {
        std::snprintf(failure.message, sizeof failure.message, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(failure.jump) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_compression_level(png, settings.Level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, settings.Filters);
    png_set_compression_strategy(png, settings.Strategy);
    png_set_IHDR(png, info, width, height, depth, colour, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    if (depth == 16 && std::endian::native == std::endian::little) {
        png_set_swap(png);  // PNG holds 16-bit samples most significant byte first
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        png_write_row(png, rows + std::size_t{y} * rowBytes);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

/// Appends `count` bytes; resize and copy, as GCC 12 at -O3 warns falsely
/// (-Wstringop-overflow) about vector::insert of a range here.
void Append(std::vector<std::uint8_t>& out, const void* bytes, std::size_t count) {
    const std::size_t at = out.size();
    out.resize(at + count);
    std::memcpy(out.data() + at, bytes, count);
}

void PutBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
    const std::array<std::uint8_t, 4> bytes = {static_cast<std::uint8_t>(value >> 24),
                                               static_cast<std::uint8_t>(value >> 16),
                                               static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    Append(out, bytes.data(), bytes.size());
}

/// Ends the chunk that BeginChunk began at `start`: its length before it, its CRC after.
void EndChunk(std::vector<std::uint8_t>& out, std::size_t start) {
    const auto length = static_cast<std::uint32_t>(out.size() - start - 8);
    for (std::size_t i = 0; i < 4; ++i) {
        out[start + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    }
    PutBigEndian(out, libdeflate_crc32(0, out.data() + start + 4, out.size() - start - 4));
}

std::size_t BeginChunk(std::vector<std::uint8_t>& out, const char* type) {
    const std::size_t start = out.size();
    PutBigEndian(out, 0);
    Append(out, type, 4);
    return start;
}

/// This thread's compressor at `level`, made again when the level changes.
libdeflate_compressor* Compressor(int level) {
    thread_local int compressorLevel = -1;
    thread_local std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
        nullptr, libdeflate_free_compressor);
    if (compressorLevel != level) {
        compressor.reset(libdeflate_alloc_compressor(level));
        compressorLevel = compressor ? level : -1;
        if (!compressor) {
            throw std::runtime_error("libdeflate has no compression level " + std::to_string(level));
        }
    }
    return compressor.get();
}

/// This thread's buffer for a compressed stream, at least `size` bytes. It
/// never shrinks, so that frame after frame it is neither allocated nor
/// zeroed again.
std::span<std::uint8_t> CompressionBuffer(std::size_t size) {
    thread_local std::vector<std::uint8_t> buffer;
    if (buffer.size() < size) {
        buffer.resize(size);
    }
    return buffer;
}

/// `bytes` as one zlib stream by libdeflate at `level`, in this thread's buffer.
std::span<const std::uint8_t> LibdeflateZlib(std::span<const std::uint8_t> bytes, int level) {
    libdeflate_compressor* compressor = Compressor(level);
    const std::span<std::uint8_t> out = CompressionBuffer(libdeflate_zlib_compress_bound(compressor, bytes.size()));
    const std::size_t size = libdeflate_zlib_compress(compressor, bytes.data(), bytes.size(), out.data(), out.size());
    if (size == 0) {
        throw std::runtime_error("libdeflate could not compress " + std::to_string(bytes.size()) + " bytes");
    }
    return out.first(size);
}

/// `bytes` as one zlib stream by ISA-L's igzip at `level` (0 to 3) in one
/// call, in this thread's buffer. Its working memory stays per thread too.
std::span<const std::uint8_t> IsalZlib(std::span<const std::uint8_t> bytes, int level) {
    if (level < ISAL_DEF_MIN_LEVEL || level > ISAL_DEF_MAX_LEVEL) {
        throw std::runtime_error("ISA-L has no compression level " + std::to_string(level));
    }
    thread_local std::vector<std::uint8_t> levelBuffer(ISAL_DEF_LVL3_DEFAULT);
    // What does not compress is stored: the input, 5 bytes for each stored
    // block of up to 65535 bytes, the zlib header and checksum; and some slack.
    const std::size_t bound = bytes.size() + 5 * (bytes.size() / 65535 + 1) + 64;
    if (bound > std::numeric_limits<std::uint32_t>::max()) {
        throw std::runtime_error("ISA-L cannot compress " + std::to_string(bytes.size()) + " bytes in one call");
    }
    const std::span<std::uint8_t> out = CompressionBuffer(bound);
    isal_zstream stream{};
    isal_deflate_stateless_init(&stream);
    stream.level = static_cast<std::uint32_t>(level);
    stream.level_buf = level == 0 ? nullptr : levelBuffer.data();
    stream.level_buf_size = level == 0 ? 0 : static_cast<std::uint32_t>(levelBuffer.size());
    stream.gzip_flag = IGZIP_ZLIB;
    stream.end_of_stream = 1;
    stream.flush = NO_FLUSH;
    // ISA-L's input pointer is not const, though it only reads it.
    stream.next_in = const_cast<std::uint8_t*>(bytes.data());
    stream.avail_in = static_cast<std::uint32_t>(bytes.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<std::uint32_t>(bound);
    const int status = isal_deflate_stateless(&stream);
    if (status != COMP_OK || stream.avail_in != 0) {
        throw std::runtime_error("ISA-L could not compress " + std::to_string(bytes.size()) + " bytes (error " +
                                 std::to_string(status) + ")");
    }
    return out.first(stream.total_out);
}

/// Appends `bytes` to `out` as one zlib stream, by the encoder and level of `settings`.
void AppendZlib(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes, const PngSettings& settings) {
    const std::span<const std::uint8_t> compressed = settings.With == PngSettings::Encoder::Isal
                                                         ? IsalZlib(bytes, settings.Level)
                                                         : LibdeflateZlib(bytes, settings.Level);
    Append(out, compressed.data(), compressed.size());
}

/// Copies `count` 16-bit samples, each most significant byte first. Through
/// a block on the stack, which cannot overlap either side, so that the
/// compiler swaps many samples at once instead of byte after byte.
void BigEndianSamples(const std::uint8_t* from, std::uint8_t* to, std::size_t count) {
    std::array<std::uint16_t, 256> block{};
    for (std::size_t done = 0; done < count; done += block.size()) {
        const std::size_t bytes = std::min(block.size(), count - done) * 2;
        std::memcpy(block.data(), from + done * 2, bytes);
        for (std::uint16_t& sample : block) {
            sample = static_cast<std::uint16_t>(sample << 8 | sample >> 8);
        }
        std::memcpy(to + done * 2, block.data(), bytes);
    }
}

/// The whole file in memory: the rows filtered (each after its filter byte,
/// 16-bit samples most significant byte first), one zlib stream by
/// libdeflate or ISA-L in one IDAT chunk. The buffers stay per thread, so that frame
/// after frame nothing is allocated.
const std::vector<std::uint8_t>& EncodeOwnChunks(std::uint32_t width, std::uint32_t height, int depth, int colour,
                                                 const std::uint8_t* rows, std::size_t rowBytes,
                                                 const PngSettings& settings) {
    thread_local std::vector<std::uint8_t> filtered;
    thread_local std::vector<std::uint8_t> file;
    thread_local std::vector<std::uint8_t> previous;
    const std::size_t bytesPerPixel = static_cast<std::size_t>(depth / 8) * (colour == PNG_COLOR_TYPE_RGB ? 3 : 1);
    const std::uint8_t filter = settings.Filters == PNG_FILTER_SUB ? 1 : settings.Filters == PNG_FILTER_UP ? 2 : 0;
    filtered.resize((rowBytes + 1) * height);
    previous.assign(rowBytes, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = rows + std::size_t{y} * rowBytes;
        std::uint8_t* out = filtered.data() + std::size_t{y} * (rowBytes + 1);
        *out++ = filter;
        std::uint8_t* sample = out;
        if (depth == 16 && std::endian::native == std::endian::little) {
            BigEndianSamples(row, out, rowBytes / 2);
        } else {
            std::memcpy(out, row, rowBytes);
        }
        if (filter == 1) {
            for (std::size_t i = rowBytes; i-- > bytesPerPixel;) {
                sample[i] = static_cast<std::uint8_t>(sample[i] - sample[i - bytesPerPixel]);
            }
        } else if (filter == 2) {
            // The row above as it was before filtering, kept aside.
            for (std::size_t i = 0; i < rowBytes; ++i) {
                const std::uint8_t value = sample[i];
                sample[i] = static_cast<std::uint8_t>(value - previous[i]);
                previous[i] = value;
            }
        }
    }
    file.clear();
    static constexpr std::array<std::uint8_t, 8> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Append(file, signature.data(), signature.size());
    std::size_t chunk = BeginChunk(file, "IHDR");
    PutBigEndian(file, width);
    PutBigEndian(file, height);
    // Bit depth, colour type, then compression, filter method and interlace all 0.
    const std::array<std::uint8_t, 5> rest = {static_cast<std::uint8_t>(depth), static_cast<std::uint8_t>(colour), 0, 0,
                                              0};
    Append(file, rest.data(), rest.size());
    EndChunk(file, chunk);
    chunk = BeginChunk(file, "IDAT");
    AppendZlib(file, filtered, settings);
    EndChunk(file, chunk);
    EndChunk(file, BeginChunk(file, "IEND"));
    return file;
}

/// Opens `path` to write it from the start, made if missing. Truncating (as
/// fopen's "wb" does) even an empty file makes ext4 write it out to the
/// disk when it is closed (its auto_da_alloc, for programs that rewrite a
/// file in place): a disk write per picture, where the export writes into
/// new empty files and renames them. So only a file with bytes is cut short.
std::FILE* OpenForWriting(const std::filesystem::path& path) {
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    struct stat status {};
    std::FILE* file = nullptr;
    if (descriptor >= 0 && fstat(descriptor, &status) == 0 && (status.st_size == 0 || ftruncate(descriptor, 0) == 0)) {
        file = fdopen(descriptor, "wb");
    }
    if (file == nullptr) {
        const int reason = errno;
        if (descriptor >= 0) {
            close(descriptor);
        }
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(reason));
    }
    return file;
}

/// Checks that `given` bytes make the picture, opens `path`, lets `encode`
/// write into it (it returns what went wrong, empty when nothing did) and
/// closes it; throws std::runtime_error naming the file.
void WriteFile(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, std::size_t given,
               std::size_t expected, const std::function<std::string(std::FILE*)>& encode) {
    if (width == 0 || height == 0 || given != expected) {
        throw std::runtime_error("cannot write " + path.string() + ": " + std::to_string(given) +
                                 " bytes for a picture of " + std::to_string(width) + " x " + std::to_string(height));
    }
    std::FILE* file = OpenForWriting(path);
    std::string failure;
    try {
        failure = encode(file);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    errno = 0;
    const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
    const int reason = errno;
    const bool closed = std::fclose(file) == 0;
    if (!failure.empty()) {
        throw std::runtime_error("cannot write " + path.string() + ": " + failure);
    }
    if (!flushed || !closed) {
        throw std::runtime_error("cannot write " + path.string() + ": " +
                                 std::strerror(reason != 0  ? reason
                                               : errno != 0 ? errno
                                                            : EIO));
    }
}

void Write(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, int depth, int colour,
           const std::uint8_t* rows, std::size_t rowBytes, std::size_t given, const PngSettings& settings) {
    WriteFile(path, width, height, given, rowBytes * height, [&](std::FILE* file) -> std::string {
        if (settings.With == PngSettings::Encoder::Libpng) {
            Failure failure;
            return Encode(file, failure, width, height, depth, colour, rows, rowBytes, settings) ? "" : failure.message;
        }
        const std::vector<std::uint8_t>& bytes =
            EncodeOwnChunks(width, height, depth, colour, rows, rowBytes, settings);
        return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() ? "" : std::strerror(errno);
    });
}

}  // namespace

void WriteGray16Png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                    std::span<const std::uint16_t> values, const PngSettings& settings) {
    Write(path, width, height, 16, PNG_COLOR_TYPE_GRAY, reinterpret_cast<const std::uint8_t*>(values.data()),
          std::size_t{width} * 2, values.size_bytes(), settings);
}

void WriteRgbPng(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                 std::span<const std::uint8_t> rgb, const PngSettings& settings) {
    Write(path, width, height, 8, PNG_COLOR_TYPE_RGB, rgb.data(), std::size_t{width} * 3, rgb.size_bytes(), settings);
}

namespace {

struct JpegFailure {
    jpeg_error_mgr manager{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void OnJpegError(j_common_ptr jpeg) {
    auto* failure = reinterpret_cast<JpegFailure*>(jpeg->err);
    (*jpeg->err->format_message)(jpeg, failure->message);
    std::longjmp(failure->jump, 1);
}

/// Encodes into `file`, or when it is null into a buffer that libjpeg
/// allocates (`*memory`, `*memorySize`; the caller frees it, also on
/// failure); false with the message set when libjpeg fails. Nothing here has
/// a destructor: libjpeg leaves by longjmp.
bool EncodeJpeg(std::FILE* file, unsigned char** memory, unsigned long* memorySize, JpegFailure& failure,
                std::uint32_t width, std::uint32_t height, const std::uint8_t* rgb, int quality) {
    jpeg_compress_struct jpeg{};
    jpeg.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = OnJpegError;
    if (setjmp(failure.jump) != 0) {
        jpeg_destroy_compress(&jpeg);
        return false;
    }
    jpeg_create_compress(&jpeg);
    if (file != nullptr) {
        jpeg_stdio_dest(&jpeg, file);
    } else {
        jpeg_mem_dest(&jpeg, memory, memorySize);
    }
    jpeg.image_width = width;
    jpeg.image_height = height;
    jpeg.input_components = 3;
    jpeg.in_color_space = JCS_RGB;
    jpeg_set_defaults(&jpeg);
    jpeg_set_quality(&jpeg, quality, TRUE);
    jpeg_start_compress(&jpeg, TRUE);
    while (jpeg.next_scanline < jpeg.image_height) {
        // libjpeg's row pointer is not const, though it only reads the row.
        auto* row = const_cast<std::uint8_t*>(rgb + std::size_t{jpeg.next_scanline} * width * 3);
        jpeg_write_scanlines(&jpeg, &row, 1);
    }
    jpeg_finish_compress(&jpeg);
    jpeg_destroy_compress(&jpeg);
    return true;
}

/// Decodes a JPEG of at most `maxSide` pixels a side into `rgb` (sized here);
/// false with the message set when libjpeg fails. Nothing here has a
/// destructor: libjpeg leaves by longjmp.
bool DecodeJpeg(std::span<const std::uint8_t> file, JpegFailure& failure, std::uint32_t maxSide, std::uint32_t& width,
                std::uint32_t& height, std::vector<std::uint8_t>& rgb) {
    jpeg_decompress_struct jpeg{};
    jpeg.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = OnJpegError;
    if (setjmp(failure.jump) != 0) {
        jpeg_destroy_decompress(&jpeg);
        return false;
    }
    jpeg_create_decompress(&jpeg);
    jpeg_mem_src(&jpeg, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&jpeg, TRUE);
    if (jpeg.image_width == 0 || jpeg.image_height == 0 || jpeg.image_width > maxSide ||
        jpeg.image_height > maxSide) {
        std::snprintf(failure.message, sizeof failure.message, "%u x %u pixels, more than %u a side",
                      jpeg.image_width, jpeg.image_height, maxSide);
        jpeg_destroy_decompress(&jpeg);
        return false;
    }
    jpeg.out_color_space = JCS_RGB;
    jpeg_start_decompress(&jpeg);
    width = jpeg.output_width;
    height = jpeg.output_height;
    rgb.resize(std::size_t{width} * height * 3);
    while (jpeg.output_scanline < jpeg.output_height) {
        JSAMPROW row = rgb.data() + std::size_t{jpeg.output_scanline} * width * 3;
        jpeg_read_scanlines(&jpeg, &row, 1);
    }
    jpeg_finish_decompress(&jpeg);
    jpeg_destroy_decompress(&jpeg);
    return true;
}

}  // namespace

void WriteRgbJpeg(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                  std::span<const std::uint8_t> rgb, int quality) {
    WriteFile(path, width, height, rgb.size(), std::size_t{width} * height * 3, [&](std::FILE* file) -> std::string {
        JpegFailure failure;
        return EncodeJpeg(file, nullptr, nullptr, failure, width, height, rgb.data(), quality) ? "" : failure.message;
    });
}

std::vector<std::uint8_t> ZlibCompressed(std::span<const std::uint8_t> bytes, int level) {
    const std::span<const std::uint8_t> compressed = IsalZlib(bytes, level);
    return {compressed.begin(), compressed.end()};
}

std::vector<std::uint8_t> RgbJpeg(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb,
                                  int quality) {
    if (width == 0 || height == 0 || rgb.size() != std::size_t{width} * height * 3) {
        throw std::runtime_error("cannot make a JPEG of " + std::to_string(width) + " x " + std::to_string(height) +
                                 " pixels from " + std::to_string(rgb.size()) + " bytes");
    }
    unsigned char* memory = nullptr;
    unsigned long memorySize = 0;
    JpegFailure failure;
    const bool encoded = EncodeJpeg(nullptr, &memory, &memorySize, failure, width, height, rgb.data(), quality);
    std::vector<std::uint8_t> out;
    if (encoded) {
        out.assign(memory, memory + memorySize);
    }
    std::free(memory);  // NOLINT(cppcoreguidelines-no-malloc): libjpeg allocates it with malloc
    if (!encoded) {
        throw std::runtime_error(std::string("cannot make a JPEG: ") + failure.message);
    }
    return out;
}

std::vector<std::uint8_t> RgbFromJpeg(std::span<const std::uint8_t> jpeg, std::uint32_t maxSide, std::uint32_t& width,
                                      std::uint32_t& height) {
    JpegFailure failure;
    std::vector<std::uint8_t> rgb;
    if (!DecodeJpeg(jpeg, failure, maxSide, width, height, rgb)) {
        throw std::runtime_error(std::string("the JPEG cannot be decoded (") + failure.message + ")");
    }
    return rgb;
}

}  // namespace Orvo::Tool
