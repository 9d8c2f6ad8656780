// The library beside the same framework calls made by hand: rows of one
// table, each timed by Google Benchmark and counted in instructions under
// callgrind (tools/bench.sh runs both and prints the table).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Orvo::OpenNI::Benchmarks {

/// One way (the library's or the C one) of doing a row's operation: timed in
/// a benchmark loop, or run a fixed number of times for the instruction count.
struct Way {
    void (*timed)(benchmark::State& state) = nullptr;
    void (*counted)(std::int64_t iterations) = nullptr;
};

struct Row {
    /// A short name for benchmark filters: the benchmarks are Table/<id>/library and Table/<id>/C.
    std::string id;
    /// What the table says.
    std::string name;
    /// API calls in one iteration (24 for the rows that read every joint):
    /// the table gives the cost of one.
    std::int64_t callsPerIteration = 1;
    /// Iterations under callgrind: enough that the loop's own cost is exact.
    std::int64_t countedIterations = 10000;
    /// Iterations of each timed run; 0 lets Google Benchmark choose. Rows
    /// that move the sensor on fix it, so that both ways see the same frames.
    std::int64_t timedIterations = 0;
    Way library;
    Way byHand;
};

/// Makes a Way of `Body`, a captureless lambda taking what `Make` returns
/// (the rig, built once, before the loop starts); the body is inlined into
/// both loops.
template <auto Make, typename Body>
Way WayOf(Body /*body*/) {
    return {[](benchmark::State& state) {
                auto& rig = Make();
                Body body;
                for (auto _ : state) {
                    body(rig);
                }
            },
            [](std::int64_t iterations) {
                auto& rig = Make();
                Body body;
                for (std::int64_t i = 0; i < iterations; ++i) {
                    body(rig);
                }
            }};
}

/// Every row, in the table's order.
std::vector<Row>& Rows();

/// Adds a row; returns true so that a namespace-scope constant can call it.
bool Add(Row row);

}  // namespace Orvo::OpenNI::Benchmarks
