// The open user tracker measured against the truth (the virtual sensor's
// own user node in the Ideal realism) on a whole loop of each preset, and
// how fast it runs. Counters:
//   mean_error_mm   mean distance of the joints given to the truth's, over the joints the truth sees
//   within_10cm     share of the joints the truth sees that the tracker gives within 10 cm
//   label_iou       mean intersection over union of each user's labels with the truth's
//   new_user_s      mean delay from a user's entering the view to the tracker's finding them (max: new_user_max_s)
//   lost_user_s     mean delay of the tracker's lost-user event after the truth's
//   fps_one_core    frames a second of the tracker's nodes alone on one core (TrackerSpeed): the
//                   updating thread's CPU time, which holds all of the tracker's work, so that a
//                   busy machine does not change the figure
// Run (optimised build): build/benchmarks/orvo_tracker_benchmarks
// The per-joint table: build/benchmarks/orvo_tracker_benchmarks --joints
#include <XnOpenNI.h>
#include <benchmark/benchmark.h>

#include <ctime>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>

#include "Comparison.hpp"

namespace {

using Orvo::Tracker::Testing::Comparison;
using Orvo::Tracker::Testing::JointName;
using Orvo::Tracker::Testing::kTrackerJoints;
using Orvo::Tracker::Testing::Scores;
using Orvo::Tracker::Testing::Clip;

bool printJoints = false;

/// The CPU time of this thread.
double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

/// Frames in a loop of each preset at 30 frames a second.
int LoopFrames(const std::string& scenario) {
    if (scenario == "Crowd" || scenario == "Gestures") {
        return 960;
    }
    if (scenario == "Crossing") {
        return 900;
    }
    if (scenario == "OnePerson") {
        return 840;
    }
    if (scenario == "Sitting") {
        return 750;
    }
    return 720;
}

void PrintJoints(const std::string& name, const Scores& s) {
    std::cout << "\n" << name << ": joint | visible | given | mean error (mm) | within 10 cm\n";
    for (XnSkeletonJoint joint : kTrackerJoints) {
        const Scores::Joint& j = s.joints[static_cast<std::size_t>(joint)];
        std::cout << "  " << std::left << std::setw(15) << JointName(joint) << std::right << std::setw(8) << j.visible
                  << std::setw(8) << j.given << std::setw(10) << std::fixed << std::setprecision(0)
                  << (j.given != 0 ? j.errorSum / static_cast<double>(j.given) : 0.0) << std::setw(10)
                  << std::setprecision(3) << (j.visible != 0 ? static_cast<double>(j.within) / static_cast<double>(j.visible) : 0.0)
                  << "\n";
    }
}

void Accuracy(benchmark::State& state, const char* scenario, const char* realism) {
    Clip setup;
    setup.scenario = scenario;
    setup.realism = realism;
    Scores scores;
    for (auto _ : state) {
        Comparison comparison(setup);
        comparison.Run(LoopFrames(scenario));
        scores = comparison.Score();
    }
    state.counters["mean_error_mm"] = scores.MeanError();
    state.counters["within_10cm"] = scores.ShareWithin10cm();
    state.counters["label_iou"] = scores.MeanIoU();
    state.counters["new_user_s"] = Scores::Mean(scores.newUserDelays);
    state.counters["new_user_max_s"] = Scores::Largest(scores.newUserDelays);
    state.counters["lost_user_s"] = Scores::Mean(scores.lostUserDelays);
    if (printJoints) {
        PrintJoints(std::string(scenario) + " " + realism, scores);
    }
}

/// The tracker's nodes alone: the depth is made first and not timed.
void TrackerSpeed(benchmark::State& state, const char* scenario) {
    Clip setup;
    setup.scenario = scenario;
    setup.realism = "Sensor";
    Comparison comparison(setup);  // its truth side is left alone here
    XnNodeHandle users = comparison.TrackerUsers();
    XnNodeHandle scene = comparison.TrackerScene();
    double seconds = 0.0;
    for (auto _ : state) {
        if (xnWaitAndUpdateData(comparison.Depth()) != XN_STATUS_OK) {
            throw std::runtime_error("depth update");
        }
        const double start = ThreadSeconds();
        xnWaitAndUpdateData(users);
        xnWaitAndUpdateData(scene);
        benchmark::DoNotOptimize(xnGetLabelMap(scene));
        XnUserID ids[16];
        XnUInt16 count = 16;
        xnGetUsers(users, ids, &count);
        for (XnUInt16 i = 0; i < count; ++i) {
            XnSkeletonJointTransformation joint{};
            for (XnSkeletonJoint j : kTrackerJoints) {
                xnGetSkeletonJoint(users, ids[i], j, &joint);
            }
        }
        seconds += ThreadSeconds() - start;
    }
    state.counters["fps_one_core"] = static_cast<double>(state.iterations()) / seconds;
}

#define ORVO_ACCURACY(scenario, realism)                                                          \
    BENCHMARK_CAPTURE(Accuracy, scenario##_##realism, #scenario, #realism)->Iterations(1)->Unit( \
        benchmark::kSecond)

ORVO_ACCURACY(TwoPeople, Ideal);
ORVO_ACCURACY(TwoPeople, Sensor);
ORVO_ACCURACY(OnePerson, Sensor);
ORVO_ACCURACY(Crowd, Sensor);
ORVO_ACCURACY(Crossing, Sensor);
ORVO_ACCURACY(Sitting, Sensor);
ORVO_ACCURACY(Gestures, Sensor);
ORVO_ACCURACY(Faults, Sensor);
BENCHMARK_CAPTURE(TrackerSpeed, TwoPeople, "TwoPeople")->Iterations(720)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TrackerSpeed, Crowd, "Crowd")->Iterations(960)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--joints") == 0) {
            printJoints = true;
            for (int j = i; j + 1 < argc; ++j) {
                argv[j] = argv[j + 1];
            }
            --argc;
            break;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
