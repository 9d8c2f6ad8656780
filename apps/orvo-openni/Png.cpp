#include "Png.hpp"

#include <png.h>

#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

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
    const bool encoded = Encode(file, failure, width, height, depth, colour, rows, rowBytes, settings);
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
