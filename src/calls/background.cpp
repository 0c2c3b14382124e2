#include "elmavor/calls/background.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace elmavor::calls {
namespace {

// Never destroyed, so that a thread ending during the process's exit still finds it.
struct Count {
    std::mutex mutex;
    std::condition_variable changed;
    long running = 0;
};

Count& count() {
    static auto* shared = new Count;
    return *shared;
}

}  // namespace

void run_in_background(std::function<void()> job) {
    Count& threads = count();
    {
        std::lock_guard lock(threads.mutex);
        ++threads.running;
    }
    try {
        std::thread([job = std::move(job), &threads]() mutable {
            {
                const auto run = std::move(job);  // and what it holds goes before the count
                run();
            }
            std::lock_guard lock(threads.mutex);
            --threads.running;
            threads.changed.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard lock(threads.mutex);
        --threads.running;
        throw;
    }
}

bool wait_for_background(std::chrono::milliseconds limit) {
    Count& threads = count();
    std::unique_lock lock(threads.mutex);
    return threads.changed.wait_for(lock, limit, [&] { return threads.running == 0; });
}

}  // namespace elmavor::calls
