// The tool's PNG writer (apps/orvo-openni/Png.cpp) with each of its encoders:
// every file read back by libpng gives exactly the samples written, whatever
// their content: runs of zeros, smooth ramps, noise that does not compress.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Png.hpp"

namespace Orvo::Tool {
namespace {

namespace fs = std::filesystem;

/// A picture as the writer takes it: 16-bit gray samples or RGB bytes.
struct Picture {
    const char* name;
    std::uint32_t width, height;
    bool gray16;
    std::vector<std::uint16_t> gray;
    std::vector<std::uint8_t> rgb;
};

Picture Gray(const char* name, std::uint32_t width, std::uint32_t height, std::uint16_t (*sample)(std::size_t)) {
    Picture picture{name, width, height, true, {}, {}};
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
        picture.gray.push_back(sample(i));
    }
    return picture;
}

Picture Rgb(const char* name, std::uint32_t width, std::uint32_t height, std::uint8_t (*sample)(std::size_t)) {
    Picture picture{name, width, height, false, {}, {}};
    for (std::size_t i = 0; i < std::size_t{width} * height * 3; ++i) {
        picture.rgb.push_back(sample(i));
    }
    return picture;
}

/// The same noise on every run: a hash of the index (splitmix64's finish).
std::uint32_t Noise(std::size_t i) {
    std::uint64_t z = i + 0x9e3779b97f4a7c15U;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9U;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebU;
    return static_cast<std::uint32_t>(z ^ (z >> 31));
}

/// Labels (zeros with a block of one user), depth ramps and noise, the full
/// 16-bit range, sizes of one pixel and odd widths; noise that does not
/// compress at all is stored, larger than its input.
const std::vector<Picture>& Pictures() {
    static const std::vector<Picture> pictures = {
        Gray("labels", 640, 480, [](std::size_t i) { return std::uint16_t(i % 640 > 200 && i / 640 > 100 ? 1 : 0); }),
        Gray("depth ramp", 640, 480, [](std::size_t i) { return std::uint16_t(500 + i % 640 * 7 + i / 640); }),
        Gray("16-bit noise", 640, 480, [](std::size_t i) { return std::uint16_t(Noise(i)); }),
        Gray("one pixel of 65535", 1, 1, [](std::size_t) { return std::uint16_t{65535}; }),
        Gray("odd width", 641, 3, [](std::size_t i) { return std::uint16_t(i * 257); }),
        Rgb("zeros", 640, 480, [](std::size_t) { return std::uint8_t{0}; }),
        Rgb("byte noise", 640, 480, [](std::size_t i) { return std::uint8_t(Noise(i)); }),
        Rgb("one pixel", 1, 1, [](std::size_t i) { return std::uint8_t(250 + i); }),
        Rgb("odd width", 3, 5, [](std::size_t i) { return std::uint8_t(i * 17); }),
    };
    return pictures;
}

/// The samples of a PNG as libpng reads them, 16-bit ones in the machine's
/// order; empty when it is not a PNG of that size and kind.
std::vector<std::uint8_t> ReadBack(const fs::path& path, const Picture& picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        return {};
    }
    image.format = picture.gray16 ? PNG_FORMAT_LINEAR_Y : PNG_FORMAT_RGB;
    std::vector<std::uint8_t> samples(PNG_IMAGE_SIZE(image));
    if (image.width != picture.width || image.height != picture.height ||
        png_image_finish_read(&image, nullptr, samples.data(), 0, nullptr) == 0) {
        png_image_free(&image);
        return {};
    }
    return samples;
}

std::vector<std::uint8_t> Samples(const Picture& picture) {
    if (!picture.gray16) {
        return picture.rgb;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(picture.gray.data());
    return {bytes, bytes + picture.gray.size() * 2};
}

void Write(const fs::path& path, const Picture& picture, const PngSettings& settings) {
    if (picture.gray16) {
        WriteGray16Png(path, picture.width, picture.height, picture.gray, settings);
    } else {
        WriteRgbPng(path, picture.width, picture.height, picture.rgb, settings);
    }
}

fs::path TestFile(const std::string& name) {
    return fs::temp_directory_path() / ("orvo-png-test-" + std::to_string(getpid()) + "-" + name + ".png");
}

struct Encoding {
    const char* name;
    PngSettings settings;
};

class PngTest : public ::testing::TestWithParam<Encoding> {};

TEST_P(PngTest, EveryPictureReadsBackExactly) {
    const fs::path path = TestFile(GetParam().name);
    for (const Picture& picture : Pictures()) {
        SCOPED_TRACE(picture.name);
        Write(path, picture, GetParam().settings);
        EXPECT_EQ(ReadBack(path, picture), Samples(picture));
    }
    fs::remove(path);
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, PngTest,
    ::testing::Values(Encoding{"default", {}}, Encoding{"isal0", {PngSettings::Encoder::Isal, 0, PNG_FILTER_NONE, 0}},
                      Encoding{"isal3", {PngSettings::Encoder::Isal, 3, PNG_FILTER_NONE, 0}},
                      Encoding{"isal1_up", {PngSettings::Encoder::Isal, 1, PNG_FILTER_UP, 0}},
                      Encoding{"isal1_sub", {PngSettings::Encoder::Isal, 1, PNG_FILTER_SUB, 0}},
                      Encoding{"libdeflate1", {PngSettings::Encoder::Libdeflate, 1, PNG_FILTER_NONE, 0}},
                      Encoding{"libpng1", {PngSettings::Encoder::Libpng, 1, PNG_FILTER_NONE, 0}}),
    [](const ::testing::TestParamInfo<Encoding>& info) { return std::string(info.param.name); });

TEST(PngFile, AnExistingLongerFileIsReplacedWhole) {
    const Picture& picture = Pictures().front();
    const fs::path fresh = TestFile("fresh");
    const fs::path existing = TestFile("existing");
    Write(fresh, picture, {});
    std::ofstream(existing, std::ios::binary) << std::string(4 << 20, 'x');
    Write(existing, picture, {});
    EXPECT_EQ(fs::file_size(existing), fs::file_size(fresh));
    EXPECT_EQ(ReadBack(existing, picture), Samples(picture));
    fs::remove(fresh);
    fs::remove(existing);
}

TEST(PngFile, FailuresNameTheFile) {
    const Picture& picture = Pictures().front();
    const fs::path path = TestFile("level");
    const auto message = [&](const fs::path& target, const PngSettings& settings) {
        try {
            Write(target, picture, settings);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    const std::string noLevel = message(path, {PngSettings::Encoder::Isal, 4, PNG_FILTER_NONE, 0});
    EXPECT_NE(noLevel.find(path.string()), std::string::npos) << noLevel;
    EXPECT_NE(noLevel.find("level 4"), std::string::npos) << noLevel;
    const fs::path nowhere = TestFile("missing-folder") / "000001.png";
    const std::string noFolder = message(nowhere, {});
    EXPECT_NE(noFolder.find(nowhere.string()), std::string::npos) << noFolder;
    fs::remove(path);
}

TEST(JpegMemory, ReadsBackWhatWasEncodedAndRefusesTheRest) {
    std::vector<std::uint8_t> rgb(16 * 8 * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        rgb[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 200 : i % 3 == 1 ? 100 : 10);
    }
    const std::vector<std::uint8_t> jpeg = RgbJpeg(16, 8, rgb, 95);
    std::uint32_t width = 0, height = 0;
    const std::vector<std::uint8_t> back = RgbFromJpeg(jpeg, 16384, width, height);
    EXPECT_EQ(width, 16U);
    EXPECT_EQ(height, 8U);
    ASSERT_EQ(back.size(), rgb.size());
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        EXPECT_NEAR(back[i], rgb[i], 4) << i;
    }
    EXPECT_THROW((void)RgbFromJpeg(jpeg, 8, width, height), std::runtime_error) << "larger than the sides allowed";
    const std::vector<std::uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 3));
    const std::vector<std::uint8_t> garbage(100, 0x42);
    EXPECT_THROW((void)RgbFromJpeg(garbage, 16384, width, height), std::runtime_error);
    // A JPEG cut short decodes with libjpeg's warning and grey rows, or is refused: never read past its end.
    try {
        (void)RgbFromJpeg(cut, 16384, width, height);
    } catch (const std::runtime_error&) {
    }
}

}  // namespace
}  // namespace Orvo::Tool
