// Frame views and the point cloud beside the same framework calls by hand, on
// the virtual sensor's 640x480 depth node, and the machine's memory bandwidth,
// which bounds the cloud. Run: build/benchmarks/orvo_openni_benchmarks --benchmark_filter='Frame|Cloud|Convert640|Memory'
#include <XnOpenNI.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ModuleRegistry.hpp"
#include "Orvo/OpenNI.hpp"

namespace {

/// Every allocation of the program, so that a benchmark can say how many its
/// loop made.
std::atomic<std::size_t> allocations{0};

}  // namespace

// The replacements below pair malloc with free; GCC's check cannot see that
// once it inlines them into code that uses new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

namespace {

using namespace Orvo::OpenNI;

/// Two started contexts on the virtual sensor (depth registered to image):
/// one through the library, one through the C functions by hand.
struct FrameRig {
    Testing::ModuleRegistry registry{{Testing::VirtualSensorModule()}};
    std::string config =
        registry.WriteConfig("frames.xml", std::string("<Node type=\"Image\"/>") + Testing::kFreeRunningDepthNode)
            .string();
    std::shared_ptr<Context> context = Context::Create(config);
    DepthGenerator depth = DepthGenerator::Find(context);
    ImageGenerator image = ImageGenerator::Find(context);
    XnContext* rawContext = nullptr;
    XnNodeHandle raw = nullptr;

    FrameRig() {
        depth.SetViewPoint(&image);
        Context::Check(context->Start());
        for (int frame = 0; frame < 60; ++frame) {  // people in the room
            context->WaitAndUpdateAll();
        }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-warning"
        Context::Check(static_cast<Status>(xnInitFromXmlFile(config.c_str(), &rawContext, nullptr)));
        Context::Check(static_cast<Status>(xnFindExistingNodeByType(rawContext, XN_NODE_TYPE_DEPTH, &raw)));
        XnNodeHandle rawImage = nullptr;
        Context::Check(static_cast<Status>(xnFindExistingNodeByType(rawContext, XN_NODE_TYPE_IMAGE, &rawImage)));
#pragma GCC diagnostic pop
        Context::Check(static_cast<Status>(xnSetViewPoint(raw, rawImage)));
        Context::Check(static_cast<Status>(xnStartGeneratingAll(rawContext)));
        for (int frame = 0; frame < 60; ++frame) {
            Context::Check(static_cast<Status>(xnWaitAndUpdateAll(rawContext)));
        }
    }
    ~FrameRig() {
        xnStopGeneratingAll(rawContext);
        xnContextRelease(rawContext);
    }
};

FrameRig& TheFrameRig() {
    static FrameRig rig;
    return rig;
}

void DepthFrameByHand(benchmark::State& state) {
    XnNodeHandle node = TheFrameRig().raw;
    XnDepthMetaData* record = xnAllocateDepthMetaData();
    for (auto _ : state) {
        xnGetDepthMetaData(node, record);
        benchmark::DoNotOptimize(record->pData);
        benchmark::DoNotOptimize(record->pMap->pOutput->nFrameID);
    }
    xnFreeDepthMetaData(record);
}
BENCHMARK(DepthFrameByHand);

void DepthFrameView(benchmark::State& state) {
    const DepthGenerator& depth = TheFrameRig().depth;
    std::size_t allocated = 0;
    for (auto _ : state) {
        const std::size_t before = allocations.load(std::memory_order_relaxed);
        const DepthFrame frame = depth.Frame();
        allocated += allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(frame.Pixels().data());
        benchmark::DoNotOptimize(frame.FrameId());
    }
    state.counters["allocs_per_view"] =
        benchmark::Counter(static_cast<double>(allocated), benchmark::Counter::kAvgIterations);
}
BENCHMARK(DepthFrameView);

/// The library's metadata read of the same node, for what the view adds to it.
void DepthMetaDataOfTheSameNode(benchmark::State& state) {
    const DepthGenerator& depth = TheFrameRig().depth;
    for (auto _ : state) {
        benchmark::DoNotOptimize(depth.MetaData());
    }
}
BENCHMARK(DepthMetaDataOfTheSameNode);

void ImageFrameView(benchmark::State& state) {
    const ImageGenerator& image = TheFrameRig().image;
    for (auto _ : state) {
        const ImageFrame frame = image.Frame();
        benchmark::DoNotOptimize(frame.Rgb().Pixels().data());
    }
}
BENCHMARK(ImageFrameView);

/// The framework's conversion of every pixel of the current 640x480 frame.
void Convert640x480ByHand(benchmark::State& state) {
    FrameRig& rig = TheFrameRig();
    const DepthFrame frame = rig.depth.Frame();
    std::vector<XnPoint3D> projective;
    for (std::uint32_t y = 0; y < frame.Height(); ++y) {
        for (std::uint32_t x = 0; x < frame.Width(); ++x) {
            projective.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>(frame.at(x, y))});
        }
    }
    std::vector<XnPoint3D> realWorld(projective.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(xnConvertProjectiveToRealWorld(rig.raw, static_cast<XnUInt32>(projective.size()),
                                                                projective.data(), realWorld.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(projective.size()));
    state.counters["ns_per_point"] = benchmark::Counter(static_cast<double>(projective.size()),
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}
BENCHMARK(Convert640x480ByHand)->Unit(benchmark::kMicrosecond);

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
    // Counted around the computation alone: the benchmark's own bookkeeping allocates too.
    std::size_t allocated = 0;
    for (auto _ : state) {
        const std::size_t before = allocations.load(std::memory_order_relaxed);
        if (colours) {
            cloud.Compute(frame, image);
        } else {
            cloud.Compute(frame);
        }
        allocated += allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(cloud.Points().data());
        benchmark::ClobberMemory();
    }
    const auto points = static_cast<std::int64_t>(cloud.Points().size());
    state.SetItemsProcessed(state.iterations() * points);
    state.counters["ns_per_point"] = benchmark::Counter(static_cast<double>(points),
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(allocated), benchmark::Counter::kAvgIterations);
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
