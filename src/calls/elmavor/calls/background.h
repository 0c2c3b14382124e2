#pragma once
// The background threads of calls (poll loop, media and frame loops, clean-ups, the final end
// request). None holds the process open; all of them are counted, so that a test or a tool
// can wait until none is left before it exits.

#include <chrono>
#include <functional>

namespace elmavor::calls {

// Runs `job` on a new detached thread.
void run_in_background(std::function<void()> job);

// Waits until every thread started by run_in_background has ended; false when `limit`
// passed first.
bool wait_for_background(std::chrono::milliseconds limit);

}  // namespace elmavor::calls
