#include "background.h"

#include <condition_variable>
#include <mutex>

namespace elmavor::app {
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

namespace detail {

void job_started() {
    std::lock_guard lock(count().mutex);
    ++count().running;
}

void job_ended() {
    Count& jobs = count();
    std::lock_guard lock(jobs.mutex);
    --jobs.running;
    jobs.changed.notify_all();
}

}  // namespace detail

bool wait_for_background(std::chrono::milliseconds limit) {
    Count& jobs = count();
    std::unique_lock lock(jobs.mutex);
    return jobs.changed.wait_for(lock, limit, [&] { return jobs.running == 0; });
}

}  // namespace elmavor::app
