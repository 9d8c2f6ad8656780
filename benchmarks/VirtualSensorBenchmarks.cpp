// How fast the virtual sensor makes frames: free-running at 640x480 with
// depth, image, user and scene nodes, for each realism and a few presets.
// The counter x_real_time is frames per second of wall time over the 30 the sensor
// stands for. Run (optimised build):
//   build/benchmarks/orvo_virtual_sensor_benchmarks
#include <XnOpenNI.h>
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "ModuleRegistry.hpp"

namespace {

using Orvo::OpenNI::Testing::ModuleRegistry;
using Orvo::OpenNI::Testing::VirtualSensorModule;

void Check(XnStatus status) {
    if (status != XN_STATUS_OK) {
        throw std::runtime_error(xnGetStatusString(status));
    }
}

void FourNodes(benchmark::State& state, const char* scenario, const char* realism) {
    ModuleRegistry registry{{VirtualSensorModule()}};
    XnContext* context = nullptr;
    Check(xnInit(&context));
    XnNodeHandle depth = nullptr;
    XnNodeHandle image = nullptr;
    XnNodeHandle user = nullptr;
    XnNodeHandle scene = nullptr;
    Check(xnCreateDepthGenerator(context, &depth, nullptr, nullptr));
    Check(xnCreateImageGenerator(context, &image, nullptr, nullptr));
    Check(xnCreateUserGenerator(context, &user, nullptr, nullptr));
    Check(xnCreateSceneAnalyzer(context, &scene, nullptr, nullptr));
    Check(xnSetStringProperty(depth, "Pacing", "FreeRunning"));
    Check(xnSetStringProperty(depth, "Scenario", scenario));
    Check(xnSetStringProperty(depth, "Realism", realism));
    Check(xnStartGeneratingAll(context));
    for (auto _ : state) {
        Check(xnWaitAndUpdateAll(context));
        benchmark::DoNotOptimize(xnGetLabelMap(scene));
    }
    state.counters["x_real_time"] = benchmark::Counter(state.iterations() / 30.0, benchmark::Counter::kIsRate);
    for (XnNodeHandle node : {scene, user, image, depth}) {
        xnProductionNodeRelease(node);
    }
    xnStopGeneratingAll(context);
    xnContextRelease(context);
}

// A whole loop of each: 720 frames of the 24-second presets, 960 of the crowd's 32 seconds.
BENCHMARK_CAPTURE(FourNodes, TwoPeopleIdeal, "TwoPeople", "Ideal")->Iterations(720)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FourNodes, TwoPeopleSensor, "TwoPeople", "Sensor")->Iterations(720)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FourNodes, CrowdSensor, "Crowd", "Sensor")->Iterations(960)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
