#pragma once
// A count of detached threads while they run, so that the end of a process can wait until
// none is left inside a library it is about to tear down.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace elmavor {

class ThreadCount {
public:
    void started();
    void ended();
    // Waits until the count is back at zero, at most `limit`; whether it is.
    bool wait_for_none(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long running_ = 0;
};

}  // namespace elmavor
