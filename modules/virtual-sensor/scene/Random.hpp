// Deterministic numbers: the same on every platform, for a seed.
#pragma once

#include <cstdint>

namespace Orvo::VirtualSensor {

/// splitmix64's finaliser: tiny, and good enough to look random.
constexpr std::uint64_t Mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/// Uniform in [-1, 1) from 64 random bits.
constexpr double Signed(std::uint64_t bits) {
    return static_cast<double>(bits >> 11) / static_cast<double>(1ull << 52) - 1.0;
}

/// A sequence of numbers from a seed (splitmix64).
class Random {
public:
    explicit Random(std::uint64_t seed) : state(seed) {}
    std::uint64_t Next() { return Mix(state += 0x9E3779B97F4A7C15ull); }
    /// Uniform in [-amplitude, amplitude).
    double Jitter(double amplitude) { return amplitude * Signed(Next()); }

private:
    std::uint64_t state;
};

/// A number in [-1, 1) for one item (a pixel, a joint) under `key` (a seed
/// and a frame), the same whenever asked.
constexpr double Hash(std::uint64_t key, std::uint64_t item) {
    return Signed(Mix(key ^ (item * 0x9E3779B97F4A7C15ull)));
}

}  // namespace Orvo::VirtualSensor
