// The point cloud's throughput on the virtual sensor's 640x480 depth node
// (with and without colours), and the machine's memory bandwidth, which bounds
// it. The views and the cloud beside the framework's calls by hand are rows of
// the table (TableRows.cpp). Run:
//   build/benchmarks/orvo_openni_benchmarks --benchmark_filter='Cloud|Memory'
#include <benchmark/benchmark.h>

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
