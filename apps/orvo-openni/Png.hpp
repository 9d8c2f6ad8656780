// Lossless PNG files of whole frames, fast: the export writes one or more per
// frame, so the encoder and its settings are chosen by measurement
// (docs/performance.md, benchmarks/PngBenchmarks.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace Orvo::Tool {

/// The encoder and how hard it works. ISA-L's igzip at level 1 without
/// filtering was the fastest of the settings measured that still
/// compresses: two to five times as fast as libdeflate at level 1 on the
/// export's frames, for files about a fifth larger (docs/performance.md,
/// benchmarks/PngBenchmarks.cpp).
struct PngSettings {
    enum class Encoder { Isal, Libdeflate, Libpng };
    Encoder With = Encoder::Isal;
    /// ISA-L's 0 to 3, libdeflate's 0 to 12, or zlib's 0 to 9.
    int Level = 1;
    /// The row filter, as libpng's PNG_FILTER_* bits: PNG_FILTER_NONE 0x08,
    /// PNG_FILTER_SUB 0x10, PNG_FILTER_UP 0x20; libpng takes more bits and
    /// chooses among them row by row, ISA-L's and libdeflate's encoders take one of these three.
    int Filters = 0x08;
    /// libpng only: zlib's strategy (Z_DEFAULT_STRATEGY 0, Z_FILTERED 1, Z_HUFFMAN_ONLY 2, Z_RLE 3).
    int Strategy = 0;
};

/// A 16-bit grayscale PNG of `width` x `height` values, row after row: the
/// values exactly as given (no gamma, no scaling), as OpenCV's IMREAD_UNCHANGED
/// and Open3D's read_image read them back. Throws std::runtime_error naming
/// the file when it cannot be written.
void WriteGray16Png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                    std::span<const std::uint16_t> values, const PngSettings& settings = {});
/// An 8-bit RGB PNG of `width` x `height` pixels of three bytes each.
void WriteRgbPng(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                 std::span<const std::uint8_t> rgb, const PngSettings& settings = {});

/// A baseline JPEG of `width` x `height` RGB pixels at `quality` (1 to 100),
/// for `export --image-format jpeg`: lossy, a few times smaller than PNG.
void WriteRgbJpeg(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                  std::span<const std::uint8_t> rgb, int quality = 95);

/// `bytes` as one zlib stream (what a browser's DecompressionStream("deflate")
/// reads), by ISA-L at `level` (0 to 3), the export's encoder.
std::vector<std::uint8_t> ZlibCompressed(std::span<const std::uint8_t> bytes, int level = 1);
/// A baseline JPEG of `width` x `height` RGB pixels in memory.
std::vector<std::uint8_t> RgbJpeg(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb,
                                  int quality);

/// The RGB pixels of a JPEG in memory, its size in `width` and `height`;
/// std::runtime_error with libjpeg's words for a damaged one or one of more
/// than `maxSide` pixels a side.
std::vector<std::uint8_t> RgbFromJpeg(std::span<const std::uint8_t> jpeg, std::uint32_t maxSide, std::uint32_t& width,
                                      std::uint32_t& height);

}  // namespace Orvo::Tool
