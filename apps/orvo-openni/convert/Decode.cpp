/*
 * Reads whole picture files and decodes them with libspng or a JPEG reader: 16-bit grayscale PNGs
 * into depth values, and 8-bit PNGs or JPEGs into packed RGB. OpenPng sets size limits on a new
 * decoder and reads the header before any pixels are allocated; DecodePng then sizes the output
 * from the decoder and fills it. Read and format failures become std::runtime_error whose text
 * starts with the file's name.
 */
#include "Decode.hpp"

#include <spng.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "Png.hpp"

namespace Orvo::Tool {

namespace {

// Larger than any depth camera's frames; bounds what a hostile header makes us allocate.
constexpr std::uint32_t kMaxSide = 16384;

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

using Spng = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

Spng OpenPng(std::span<const std::uint8_t> file, const std::string& name, spng_ihdr& header) {
    Spng context(spng_ctx_new(0), spng_ctx_free);
    if (!context) {
        throw std::bad_alloc();
    }
    // Each side is capped at kMaxSide, so a header can ask for at most 16384 × 16384 pixels.
    spng_set_image_limits(context.get(), kMaxSide, kMaxSide);
    // 1U << 26 is 64 MiB, the largest chunk size and chunk cache the decoder accepts.
    spng_set_chunk_limits(context.get(), 1U << 26, 1U << 26);
    int error = spng_set_png_buffer(context.get(), file.data(), file.size());
    if (error == 0) {
        error = spng_get_ihdr(context.get(), &header);
    }
    if (error != 0) {
        throw std::runtime_error(name + ": not a PNG this tool reads (" + spng_strerror(error) + ")");
    }
    return context;
}

void DecodePng(spng_ctx* context, int format, std::vector<std::uint8_t>& out, const std::string& name) {
    std::size_t size = 0;
    // The buffer is sized from the header for the requested format, so the decode fills it
    // exactly.
    int error = spng_decoded_image_size(context, format, &size);
    if (error == 0) {
        out.resize(size);
        error = spng_decode_image(context, out.data(), out.size(), format, 0);
    }
    if (error != 0) {
        throw std::runtime_error(name + ": the PNG is damaged (" + spng_strerror(error) + ")");
    }
}

bool IsPng(std::span<const std::uint8_t> file) {
    return file.size() >= kPngSignature.size() && std::equal(kPngSignature.begin(), kPngSignature.end(), file.begin());
}

}  // namespace

std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        throw std::runtime_error(path.string() + ": " + error.message());
    }
    // 1 << 30 bytes is 1 GiB; the check comes before the vector is allocated.
    if (size > (std::uintmax_t{1} << 30)) {
        throw std::runtime_error(path.string() + ": larger than 1 GiB, too large for a picture");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file that shrank after its size was taken gives a short read and fails here.
    if (!in || in.gcount() != static_cast<std::streamsize>(bytes.size())) {
        throw std::runtime_error(path.string() + ": cannot be read");
    }
    return bytes;
}

Gray16 DecodeGray16Png(std::span<const std::uint8_t> file, const std::string& name) {
    if (!IsPng(file)) {
        throw std::runtime_error(name + ": not a PNG file");
    }
    spng_ihdr header{};
    Spng context = OpenPng(file, name, header);
    // Only 16-bit grayscale is accepted, as millimetres; an 8-bit or colour PNG is refused rather
    // than scaled.
    if (header.bit_depth != 16 || header.color_type != SPNG_COLOR_TYPE_GRAYSCALE) {
        throw std::runtime_error(name + ": not a 16-bit grayscale PNG (bit depth " +
                                 std::to_string(header.bit_depth) + ", colour type " +
                                 std::to_string(header.color_type) + "); depth is read as 16-bit millimetres");
    }
    std::vector<std::uint8_t> raw;
    DecodePng(context.get(), SPNG_FMT_RAW, raw, name);
    Gray16 out{header.width, header.height, std::vector<std::uint16_t>(raw.size() / 2)};
    // PNG holds 16-bit samples most significant byte first.
    for (std::size_t i = 0; i < out.Values.size(); ++i) {
        // Bytes 0x01 then 0x02 give 258.
        out.Values[i] = static_cast<std::uint16_t>((raw[2 * i] << 8) | raw[2 * i + 1]);
    }
    return out;
}

Rgb8 DecodeRgb(std::span<const std::uint8_t> file, const std::string& name) {
    Rgb8 out;
    if (IsPng(file)) {
        spng_ihdr header{};
        Spng context = OpenPng(file, name, header);
        if (header.bit_depth > 8) {
            throw std::runtime_error(name + ": a 16-bit PNG, not an 8-bit colour image");
        }
        std::vector<std::uint8_t> rgba;
        // Any colour type is decoded to RGBA8, then each pixel's alpha byte is dropped: a 2 × 1
        // image gives 8 bytes in and 6 out.
        DecodePng(context.get(), SPNG_FMT_RGBA8, rgba, name);
        out.Width = header.width;
        out.Height = header.height;
        out.Pixels.resize(rgba.size() / 4 * 3);
        for (std::size_t i = 0, o = 0; i + 3 < rgba.size(); i += 4, o += 3) {
            out.Pixels[o] = rgba[i];
            out.Pixels[o + 1] = rgba[i + 1];
            out.Pixels[o + 2] = rgba[i + 2];
        }
        return out;
    }
    // The three bytes a JPEG file starts with.
    if (file.size() >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF) {
        try {
            out.Pixels = RgbFromJpeg(file, kMaxSide, out.Width, out.Height);
        } catch (const std::runtime_error& e) {
            // The decoder's message gets the file's name in front, as the other errors here do.
            throw std::runtime_error(name + ": " + e.what());
        }
        return out;
    }
    throw std::runtime_error(name + ": neither a PNG nor a JPEG");
}

}  // namespace Orvo::Tool
