// Pictures from elsewhere: 16-bit depth PNGs and colour PNG or JPEG images,
// decoded with their sizes checked and bounded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace Orvo::Tool {

struct Gray16 {
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    std::vector<std::uint16_t> Values;
};

struct Rgb8 {
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    std::vector<std::uint8_t> Pixels;
};

/// The bytes of a file of at most 1 GiB; std::runtime_error naming it otherwise.
std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path);

/// A 16-bit grayscale PNG's values as they are. std::runtime_error naming
/// `name` for anything else (another bit depth or colour type, damage).
Gray16 DecodeGray16Png(std::span<const std::uint8_t> file, const std::string& name);

/// An 8-bit colour or grey PNG or a JPEG (told apart by their first bytes),
/// as RGB; std::runtime_error naming `name` otherwise.
Rgb8 DecodeRgb(std::span<const std::uint8_t> file, const std::string& name);

}  // namespace Orvo::Tool
