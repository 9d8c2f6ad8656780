// The benchmark program: Google Benchmark's options, or --instructions[=REGEX]
// to run each table row (those whose id REGEX finds) a fixed number of times
// under callgrind, one dump per way. tools/bench.sh runs both modes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Table.hpp"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
// Without valgrind's headers the counting mode runs uncounted.
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_DUMP_STATS_AT(label) (void)(label)
#define RUNNING_ON_VALGRIND 0
#endif

namespace Orvo::OpenNI::Benchmarks {

std::vector<Row>& Rows() {
    static std::vector<Row> rows;
    return rows;
}

bool Add(Row row) {
    Rows().push_back(std::move(row));
    return true;
}

}  // namespace Orvo::OpenNI::Benchmarks

namespace {

using namespace Orvo::OpenNI::Benchmarks;

/// The loop the rows run in, with nothing in it: its cost is taken off theirs.
void EmptyLoop(std::int64_t iterations) {
    for (std::int64_t i = 0; i < iterations; ++i) {
        benchmark::ClobberMemory();
    }
}

/// Runs `counted` with callgrind's instrumentation on (run valgrind with
/// --instr-atstart=no), then dumps what it cost under `label`. One
/// iteration first, uncounted: first calls make records, rays and the like.
void Count(const std::string& label, void (*counted)(std::int64_t), std::int64_t iterations) {
    counted(1);
    CALLGRIND_START_INSTRUMENTATION;
    counted(iterations);
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT(label.c_str());
}

/// Prints one line per counted row (id, calls per iteration, iterations,
/// name; tab-separated) for tools/bench.sh to join with the dumps.
int CountInstructions(const std::string& pattern) {
    if (RUNNING_ON_VALGRIND == 0) {
        std::fprintf(stderr, "--instructions counts only under valgrind --tool=callgrind --instr-atstart=no\n");
    }
    const std::regex wanted(pattern);
    constexpr std::int64_t kLoopIterations = 100000;
    Count("loop", EmptyLoop, kLoopIterations);
    std::printf("loop\t1\t%lld\tthe empty loop\n", static_cast<long long>(kLoopIterations));
    for (const Row& row : Rows()) {
        if (!std::regex_search(row.id, wanted)) {
            continue;
        }
        Count(row.id + "/library", row.library.counted, row.countedIterations);
        Count(row.id + "/C", row.byHand.counted, row.countedIterations);
        std::printf("%s\t%lld\t%lld\t%s\n", row.id.c_str(), static_cast<long long>(row.callsPerIteration),
                    static_cast<long long>(row.countedIterations), row.name.c_str());
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr std::string_view kCount = "--instructions";
    if (argc > 1 && std::string_view(argv[1]).starts_with(kCount)) {
        const std::string_view option(argv[1]);
        return CountInstructions(option.size() > kCount.size() + 1 ? std::string(option.substr(kCount.size() + 1))
                                                                   : std::string());
    }
    for (const Row& row : Rows()) {
        for (auto* benchmark :
             {benchmark::RegisterBenchmark(("Table/" + row.id + "/library").c_str(), row.library.timed),
              benchmark::RegisterBenchmark(("Table/" + row.id + "/C").c_str(), row.byHand.timed)}) {
            if (row.timedIterations > 0) {
                benchmark->Iterations(row.timedIterations);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
