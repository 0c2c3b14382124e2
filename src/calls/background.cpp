#include "elmavor/calls/background.h"

#include <thread>

#include "elmavor/core/thread_count.h"

namespace elmavor::calls {
namespace {

// Never destroyed, so that a thread ending during the process's exit still finds it.
ThreadCount& count() {
    static auto* shared = new ThreadCount;
    return *shared;
}

}  // namespace

void run_in_background(std::function<void()> job) {
    ThreadCount& threads = count();
    threads.started();
    try {
        std::thread([job = std::move(job), &threads]() mutable {
            {
                const auto run = std::move(job);  // and what it holds goes before the count
                run();
            }
            threads.ended();
        }).detach();
    } catch (...) {
        threads.ended();
        throw;
    }
}

bool wait_for_background(std::chrono::milliseconds limit) {
    return count().wait_for_none(limit);
}

}  // namespace elmavor::calls
