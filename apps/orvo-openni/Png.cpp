#include "Png.hpp"

#include <libdeflate.h>
#include <png.h>

#include <array>
#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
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

/// The whole file in memory: the rows filtered (each after its filter byte,
/// 16-bit samples most significant byte first), one zlib stream by
/// libdeflate in one IDAT chunk. The buffers stay per thread, so that frame
/// after frame nothing is allocated.
const std::vector<std::uint8_t>& EncodeWithLibdeflate(std::uint32_t width, std::uint32_t height, int depth, int colour,
                                                      const std::uint8_t* rows, std::size_t rowBytes,
                                                      const PngSettings& settings) {
    thread_local std::vector<std::uint8_t> filtered;
    thread_local std::vector<std::uint8_t> file;
    thread_local std::vector<std::uint8_t> previous;
    thread_local int compressorLevel = -1;
    thread_local std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
        nullptr, libdeflate_free_compressor);
    if (compressorLevel != settings.Level) {
        compressor.reset(libdeflate_alloc_compressor(settings.Level));
        compressorLevel = compressor ? settings.Level : -1;
        if (!compressor) {
            throw std::runtime_error("libdeflate has no compression level " + std::to_string(settings.Level));
        }
    }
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
            for (std::size_t i = 0; i < rowBytes; i += 2) {
                out[i] = row[i + 1];
                out[i + 1] = row[i];
            }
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
    const std::size_t start = file.size();
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered.size());
    file.resize(start + bound);
    const std::size_t compressed =
        libdeflate_zlib_compress(compressor.get(), filtered.data(), filtered.size(), file.data() + start, bound);
    if (compressed == 0) {
        throw std::runtime_error("libdeflate could not compress the picture");
    }
    file.resize(start + compressed);
    EndChunk(file, chunk);
    EndChunk(file, BeginChunk(file, "IEND"));
    return file;
}

void Write(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, int depth, int colour,
           const std::uint8_t* rows, std::size_t rowBytes, std::size_t given, const PngSettings& settings) {
    if (width == 0 || height == 0 || given != rowBytes * height) {
        throw std::runtime_error("cannot write " + path.string() + ": " + std::to_string(given) +
                                 " bytes for a picture of " + std::to_string(width) + " x " + std::to_string(height));
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    Failure failure;
    bool encoded = false;
    if (settings.With == PngSettings::Encoder::Libpng) {
        encoded = Encode(file, failure, width, height, depth, colour, rows, rowBytes, settings);
    } else {
        try {
            const std::vector<std::uint8_t>& bytes =
                EncodeWithLibdeflate(width, height, depth, colour, rows, rowBytes, settings);
            encoded = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
            std::snprintf(failure.message, sizeof failure.message, "%s", std::strerror(errno));
        } catch (const std::exception& e) {
            std::snprintf(failure.message, sizeof failure.message, "%s", e.what());
        }
    }
    errno = 0;
    const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
    const int reason = errno;
    const bool closed = std::fclose(file) == 0;
    if (!encoded) {
        throw std::runtime_error("cannot write " + path.string() + ": " + failure.message);
    }
    if (!flushed || !closed) {
        throw std::runtime_error("cannot write " + path.string() + ": " +
                                 std::strerror(reason != 0  ? reason
                                               : errno != 0 ? errno
                                                            : EIO));
    }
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

}  // namespace Orvo::Tool
