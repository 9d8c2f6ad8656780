// Lossless PNG files of whole frames, fast: the export writes one or more per
// frame, so the encoder and its settings are chosen by measurement
// (docs/performance.md, benchmarks/PngBenchmarks.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace Orvo::Tool {

/// How hard zlib works. Level 1 with the Up filter was the fastest of the
/// settings measured that still compresses depth to well under half.
struct PngSettings {
    int Level = 1;
    /// libpng's PNG_FILTER_* bits (PNG_FILTER_UP is 0x20).
    int Filters = 0x20;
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

}  // namespace Orvo::Tool
