#pragma once
// A flag any thread can set once and every loop waits on instead of sleeping, so that
// setting it ends all waits at once.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace elmavor {

class StopSignal {
public:
    void set();
    bool is_set() const;
    // Waits until the flag is set or the time is up; returns whether it is set.
    bool wait(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace elmavor
