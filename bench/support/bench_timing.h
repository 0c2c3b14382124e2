#pragma once
// Wall-clock timing for the benchmarks.

#include <chrono>

namespace elmavor::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace elmavor::bench
