/*
 * Checks that wait() returns false after its full time-out while the signal is unset, and true
 * without waiting it out once set() was called.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "elmavor/core/stop_signal.h"

namespace elmavor {
namespace {

using namespace std::chrono_literals;

TEST(StopSignal, WaitTimesOutWhileUnset) {
    StopSignal stop;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stop.wait(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_FALSE(stop.is_set());
}

TEST(StopSignal, SettingEndsAWaitInAnotherThreadAtOnce) {
    StopSignal stop;
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        stop.set();
    });
    const auto start = std::chrono::steady_clock::now();
    // The time-out is far above the 10 s bound below, so a wait that slept through the signal
    // fails the test.
    EXPECT_TRUE(stop.wait(60s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    setter.join();
    EXPECT_TRUE(stop.is_set());
    EXPECT_TRUE(stop.wait(60s));  // already set: returns at once
    stop.set();                   // setting again is harmless
    EXPECT_TRUE(stop.is_set());
}

}  // namespace
}  // namespace elmavor
