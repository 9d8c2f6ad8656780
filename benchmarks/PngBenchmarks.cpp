// What a lossless PNG of a 640x480 frame costs, for the export's choice of
// encoder and settings: the tool's Png.cpp through ISA-L's igzip (levels 0
// to 3, three filters), libpng (zlib levels 0 to 3, each filter, three zlib
// strategies) and libdeflate (levels 0 to 6, three filters), and libspng
// (levels 0 to 3, each filter). The frames are 30 of the virtual sensor
// (TwoPeople, Sensor realism: depth with its holes and noise) with both
// people in view; each iteration writes one depth, image or label frame
// (the user node's, mostly zeros) to a file, as the export does. Counters:
// frames/s of one core, and bytes per frame.
// Run (optimised build):
//   build/benchmarks/orvo_openni_png_benchmarks
#include <XnOpenNI.h>
#include <benchmark/benchmark.h>
#include <png.h>
#include <spng.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ModuleRegistry.hpp"
#include "Png.hpp"

namespace {

using Orvo::OpenNI::Testing::ModuleRegistry;
using Orvo::OpenNI::Testing::VirtualSensorModule;
namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;

void Check(XnStatus status) {
    if (status != XN_STATUS_OK) {
        throw std::runtime_error(xnGetStatusString(status));
    }
}

struct Frames {
    std::vector<std::vector<std::uint16_t>> depth;
    std::vector<std::vector<std::uint8_t>> image;
    /// The user node's labels of every user: mostly zeros.
    std::vector<std::vector<std::uint16_t>> labels;
};

/// 30 frames from 8 s into the scene, both people in view.
const Frames& SensorFrames() {
    static const Frames frames = [] {
        ModuleRegistry registry{{VirtualSensorModule()}};
        XnContext* context = nullptr;
        Check(xnInit(&context));
        XnNodeHandle depth = nullptr;
        XnNodeHandle image = nullptr;
        XnNodeHandle users = nullptr;
        Check(xnCreateDepthGenerator(context, &depth, nullptr, nullptr));
        Check(xnCreateImageGenerator(context, &image, nullptr, nullptr));
        Check(xnCreateUserGenerator(context, &users, nullptr, nullptr));
        Check(xnSetStringProperty(depth, "Pacing", "FreeRunning"));
        Check(xnSetStringProperty(depth, "Scenario", "TwoPeople"));
        Check(xnStartGeneratingAll(context));
        Frames made;
        for (int i = 0; i < 270; ++i) {
            Check(xnWaitAndUpdateAll(context));
            if (i >= 240) {
                const XnDepthPixel* d = xnGetDepthMap(depth);
                made.depth.emplace_back(d, d + kWidth * kHeight);
                const XnUInt8* rgb = xnGetImageMap(image);
                made.image.emplace_back(rgb, rgb + kWidth * kHeight * 3);
                XnSceneMetaData* scene = xnAllocateSceneMetaData();
                Check(xnGetUserPixels(users, 0, scene));
                made.labels.emplace_back(scene->pData, scene->pData + kWidth * kHeight);
                xnFreeSceneMetaData(scene);
            }
        }
        xnProductionNodeRelease(users);
        xnProductionNodeRelease(image);
        xnProductionNodeRelease(depth);
        xnStopGeneratingAll(context);
        xnContextRelease(context);
        return made;
    }();
    return frames;
}

Orvo::Tool::PngSettings Libpng(const benchmark::State& state) {
    return {Orvo::Tool::PngSettings::Encoder::Libpng, static_cast<int>(state.range(0)),
            static_cast<int>(state.range(1)), static_cast<int>(state.range(2))};
}

/// ISA-L's or libdeflate's encoder at the state's level and filter.
Orvo::Tool::PngSettings OwnChunks(Orvo::Tool::PngSettings::Encoder encoder, const benchmark::State& state) {
    return {encoder, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0};
}

fs::path Target() {
    return fs::temp_directory_path() / ("orvo-png-benchmark-" + std::to_string(getpid()) + ".png");
}

/// Writes frame after frame with `write(path, frames, i)` and counts frames
/// per second and bytes per file.
template <typename Write>
void Measure(benchmark::State& state, Write write) {
    const Frames& frames = SensorFrames();
    const fs::path path = Target();
    std::uintmax_t bytes = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        write(path, frames, i++ % frames.depth.size());
        bytes += fs::file_size(path);
    }
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
    fs::remove(path);
}

/// The same file through libspng.
void SpngWrite(const fs::path& path, const void* pixels, std::size_t size, std::uint8_t depth, std::uint8_t colour,
               const benchmark::State& state) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    spng_ctx* context = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_png_file(context, file);
    spng_set_option(context, SPNG_IMG_COMPRESSION_LEVEL, static_cast<int>(state.range(0)));
    spng_set_option(context, SPNG_FILTER_CHOICE, static_cast<int>(state.range(1)));
    spng_ihdr header{};
    header.width = kWidth;
    header.height = kHeight;
    header.bit_depth = depth;
    header.color_type = colour;
    spng_set_ihdr(context, &header);
    const int error = spng_encode_image(context, pixels, size, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    spng_ctx_free(context);
    std::fclose(file);
    if (error != 0) {
        throw std::runtime_error(spng_strerror(error));
    }
}

enum class Encoder { Libpng, Libdeflate, Isal, Spng };
enum class Stream { Depth, Image, Labels };

void Png(benchmark::State& state, Encoder encoder, Stream stream) {
    const Orvo::Tool::PngSettings settings = encoder == Encoder::Libpng ? Libpng(state)
                                             : encoder == Encoder::Isal
                                                 ? OwnChunks(Orvo::Tool::PngSettings::Encoder::Isal, state)
                                                 : OwnChunks(Orvo::Tool::PngSettings::Encoder::Libdeflate, state);
    Measure(state, [&](const fs::path& path, const Frames& frames, std::size_t i) {
        const auto& depth = stream == Stream::Labels ? frames.labels[i] : frames.depth[i];
        const auto& image = frames.image[i];
        if (encoder == Encoder::Spng && stream != Stream::Image) {
            SpngWrite(path, depth.data(), depth.size() * 2, 16, SPNG_COLOR_TYPE_GRAYSCALE, state);
        } else if (encoder == Encoder::Spng) {
            SpngWrite(path, image.data(), image.size(), 8, SPNG_COLOR_TYPE_TRUECOLOR, state);
        } else if (stream != Stream::Image) {
            Orvo::Tool::WriteGray16Png(path, kWidth, kHeight, depth, settings);
        } else {
            Orvo::Tool::WriteRgbPng(path, kWidth, kHeight, image, settings);
        }
    });
}

/// Levels 0 to 3, each with no filter, Sub, Up, Paeth and libpng's adaptive
/// choice of all, with zlib's default strategy; at level 1 also its run-length
/// and Huffman-only strategies.
void Settings(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"level", "filters", "strategy"});
    for (int level = 0; level <= 3; ++level) {
        for (int filters : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_PAETH, PNG_ALL_FILTERS}) {
            benchmark->Args({level, filters, Z_DEFAULT_STRATEGY});
            if (level == 1) {
                benchmark->Args({level, filters, Z_RLE});
                benchmark->Args({level, filters, Z_HUFFMAN_ONLY});
            }
        }
    }
    benchmark->Unit(benchmark::kMillisecond)->MinTime(0.3);
}

/// libspng has no strategy option: its settings without the last.
void SpngSettings(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"level", "filters"});
    for (int level = 0; level <= 3; ++level) {
        for (int filters : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_PAETH, PNG_ALL_FILTERS}) {
            benchmark->Args({level, filters});
        }
    }
    benchmark->Unit(benchmark::kMillisecond)->MinTime(0.3);
}

BENCHMARK_CAPTURE(Png, LibpngDepth, Encoder::Libpng, Stream::Depth)->Apply(Settings);
BENCHMARK_CAPTURE(Png, LibpngImage, Encoder::Libpng, Stream::Image)->Apply(Settings);
/// libdeflate's levels 0 to 4 and 6, with no filter, Sub and Up.
void LibdeflateSettings(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"level", "filters"});
    for (int level : {0, 1, 2, 3, 4, 6}) {
        for (int filters : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP}) {
            benchmark->Args({level, filters});
        }
    }
    benchmark->Unit(benchmark::kMillisecond)->MinTime(0.3);
}

/// ISA-L's levels 0 to 3, with no filter, Sub and Up.
void IsalSettings(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"level", "filters"});
    for (int level = 0; level <= 3; ++level) {
        for (int filters : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP}) {
            benchmark->Args({level, filters});
        }
    }
    benchmark->Unit(benchmark::kMillisecond)->MinTime(0.3);
}

BENCHMARK_CAPTURE(Png, IsalDepth, Encoder::Isal, Stream::Depth)->Apply(IsalSettings);
BENCHMARK_CAPTURE(Png, IsalImage, Encoder::Isal, Stream::Image)->Apply(IsalSettings);
BENCHMARK_CAPTURE(Png, IsalLabels, Encoder::Isal, Stream::Labels)->Apply(IsalSettings);
BENCHMARK_CAPTURE(Png, LibdeflateDepth, Encoder::Libdeflate, Stream::Depth)->Apply(LibdeflateSettings);
BENCHMARK_CAPTURE(Png, LibdeflateImage, Encoder::Libdeflate, Stream::Image)->Apply(LibdeflateSettings);
BENCHMARK_CAPTURE(Png, LibdeflateLabels, Encoder::Libdeflate, Stream::Labels)->Apply(LibdeflateSettings);
BENCHMARK_CAPTURE(Png, SpngDepth, Encoder::Spng, Stream::Depth)->Apply(SpngSettings);
BENCHMARK_CAPTURE(Png, SpngImage, Encoder::Spng, Stream::Image)->Apply(SpngSettings);

}  // namespace
