// The point cloud's throughput on the virtual sensor's 640x480 depth node
// (with and without colours), and the machine's memory bandwidth, which bounds
// it. The views and the cloud beside the framework's calls by hand are rows of
// the table (TableRows.cpp). Run:
//   build/benchmarks/orvo_openni_benchmarks --benchmark_filter='Cloud|Memory'
// The view's check that its Context is open, beside the raw pointer:
//   build/benchmarks/orvo_openni_benchmarks --benchmark_filter=ViewRead
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ModuleRegistry.hpp"
#include "Orvo/OpenNI.hpp"

namespace {

using namespace Orvo::OpenNI;

/// A started context on the virtual sensor, depth registered to image.
struct FrameRig {
    Testing::ModuleRegistry registry{{Testing::VirtualSensorModule()}};
    std::string config =
        registry.WriteConfig("frames.xml", std::string("<Node type=\"Image\"/>") + Testing::kFreeRunningDepthNode)
            .string();
    std::shared_ptr<Context> context = Context::Create(config);
    DepthGenerator depth = DepthGenerator::Find(context);
    ImageGenerator image = ImageGenerator::Find(context);
    FrameRig() {
        depth.SetViewPoint(&image);
        Context::Check(context->Start());
        for (int frame = 0; frame < 60; ++frame) {  // people in the room
            context->WaitAndUpdateAll();
        }
    }
};

FrameRig& TheFrameRig() {
    static FrameRig rig;
    return rig;
}

void Cloud640x480(benchmark::State& state, bool colours) {
    FrameRig& rig = TheFrameRig();
    const DepthFrame frame = rig.depth.Frame();
    const ImageFrame image = rig.image.Frame();
    PointCloud cloud;
    // The first frame makes the rays and the point storage.
    if (colours) {
        cloud.Compute(frame, image);
    } else {
        cloud.Compute(frame);
    }
    for (auto _ : state) {
        if (colours) {
            cloud.Compute(frame, image);
        } else {
            cloud.Compute(frame);
        }
        benchmark::DoNotOptimize(cloud.Points().data());
        benchmark::ClobberMemory();
    }
    const auto points = static_cast<std::int64_t>(cloud.Points().size());
    state.SetItemsProcessed(state.iterations() * points);
    state.counters["ns_per_point"] = benchmark::Counter(
        static_cast<double>(points), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // Bytes the loop itself moves: 2 read and 12 written per point (3 more of
    // each with colours).
    state.SetBytesProcessed(state.iterations() * points * (colours ? 20 : 14));
}
BENCHMARK_CAPTURE(Cloud640x480, Points, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Cloud640x480, WithColours, true)->Unit(benchmark::kMicrosecond);

/// Reading a 640x480 depth frame's pixels through its view, whose Pixels()
/// and Row() check in every build that the Context is still open (an acquire
/// load and a compare), beside the same reads through the raw pointer taken
/// once. By rows: one check per row, 480 a frame; Pixels: one call, the check
/// alone.
void ViewRead(benchmark::State& state, bool throughView, bool byRows) {
    FrameRig& rig = TheFrameRig();
    const DepthFrame frame = rig.depth.Frame();
    const std::uint16_t* raw = frame.Pixels().data();
    const std::uint32_t width = frame.Width();
    const std::uint32_t height = frame.Height();
    for (auto _ : state) {
        if (!byRows) {
            const std::uint16_t* pixels = throughView ? frame.Pixels().data() : raw;
            benchmark::DoNotOptimize(pixels);
            continue;
        }
        std::uint64_t sum = 0;
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint16_t* row = throughView ? frame.Row(y).data() : raw + std::size_t{y} * width;
            for (std::uint32_t x = 0; x < width; ++x) {
                sum += row[x];
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    if (byRows) {
        state.SetItemsProcessed(state.iterations() * std::int64_t{width} * height);
    }
}
BENCHMARK_CAPTURE(ViewRead, PixelsCallView, true, false);
BENCHMARK_CAPTURE(ViewRead, PixelsCallRaw, false, false);
BENCHMARK_CAPTURE(ViewRead, SumByRowsView, true, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ViewRead, SumByRowsRaw, false, true)->Unit(benchmark::kMicrosecond);

/// The machine's memory bandwidth: a copy of 1 GiB, far larger than any
/// cache, counted as the bytes read plus the bytes written.
void MemoryBandwidth(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0)) << 20U;
    std::vector<char> from(size, 1);
    std::vector<char> to(size, 2);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * size));
}
BENCHMARK(MemoryBandwidth)->Arg(1024)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
