/*
 * Counts running threads so that another can wait, up to a limit, until none is left; started()
 * must precede its ended().
 */
#include "elmavor/core/thread_count.h"

namespace elmavor {

void ThreadCount::started() {
    std::lock_guard lock(mutex_);
    ++running_;
}

void ThreadCount::ended() {
    std::lock_guard lock(mutex_);
    --running_;
    changed_.notify_all();
}

bool ThreadCount::wait_for_none(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return running_ == 0; });
}

}  // namespace elmavor
