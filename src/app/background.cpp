#include "background.h"

#include "elmavor/core/thread_count.h"

namespace elmavor::app {
namespace {

// Never destroyed, so that a thread ending during the process's exit still finds it.
ThreadCount& count() {
    static auto* shared = new ThreadCount;
    return *shared;
}

}  // namespace

namespace detail {

void job_started() {
    count().started();
}

void job_ended() {
    count().ended();
}

}  // namespace detail

bool wait_for_background(std::chrono::milliseconds limit) {
    return count().wait_for_none(limit);
}

}  // namespace elmavor::app
