#pragma once
// The one way the program runs blocking work off the UI thread: a job runs on a new
// background thread, and its outcome comes back through the event queue, so that only the
// UI thread acts on it. Every thread the program starts goes through here.

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "elmavor/core/event_queue.h"
#include "elmavor/core/stop_signal.h"

namespace elmavor::app {

// A job that failed, as the UI thread is told of it.
struct Failure {
    std::string message;  // the failure's own text, meant for the user
    std::exception_ptr error;

    // Whether the failure is an E (or derived from one).
    template <class E>
    bool is() const {
        try {
            std::rethrow_exception(error);
        } catch (const E&) {
            return true;
        } catch (...) {
            return false;
        }
    }
};

// In place of a failure handler: the failure becomes an "error" event (status line, error
// box, busy flags cleared).
struct ShowError {};

namespace detail {

template <class Job, class Done, class Failed>
Event outcome(Job& job, Done& done, Failed& failed) {
    Failure failure;
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Job&>>) {
            job();
            return events::Callback{[done]() mutable { done(); }};
        } else {
            auto result = job();
            return events::Callback{[done, result]() mutable { done(result); }};
        }
    } catch (const std::exception& caught) {
        failure = {caught.what(), std::current_exception()};
    } catch (...) {
        failure = {"Unexpected failure", std::current_exception()};
    }
    if constexpr (std::is_same_v<Failed, ShowError>) {
        return events::Error{failure.message};
    } else {
        return events::Callback{[failed, failure]() mutable { failed(failure); }};
    }
}

// Counts the threads of run_in_background while they run.
void job_started();
void job_ended();

}  // namespace detail

// Waits until no thread of run_in_background runs, at most `limit`; whether none does. For
// the end of a process that must not leave a job mid-request while it exits.
bool wait_for_background(std::chrono::milliseconds limit);

// Runs `job` on a new background thread. What it returns comes back as a "callback" that
// calls `done(result)` (`done()` for a job without a result) on the UI thread; a failure
// comes back as a "callback" that calls `failed(failure)`, or as an "error" event when
// `failed` is ShowError. The job itself must touch no widget and no UI state.
//
// The returned signal is set once the outcome is on the queue, for the one caller that must
// wait for a job: the end of the process.
template <class Job, class Done, class Failed = ShowError>
std::shared_ptr<const StopSignal> run_in_background(std::shared_ptr<EventQueue> events, Job job,
                                                    Done done, Failed failed = {}) {
    auto finished = std::make_shared<StopSignal>();
    detail::job_started();
    try {
        std::thread([events = std::move(events), job = std::move(job), done = std::move(done),
                     failed = std::move(failed), finished]() mutable {
            {
                // What the job holds goes before the count does.
                auto run = std::move(job);
                auto ok = std::move(done);
                auto failing = std::move(failed);
                std::move(events)->put(detail::outcome(run, ok, failing));
                finished->set();
            }
            detail::job_ended();
        }).detach();
    } catch (...) {
        detail::job_ended();
        throw;
    }
    return finished;
}

// For a job whose outcome nobody waits for: a loop that reports by itself, or a request
// whose failure changes nothing.
inline constexpr auto nothing = [](auto&&...) {};

}  // namespace elmavor::app
