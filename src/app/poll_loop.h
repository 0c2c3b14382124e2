#pragma once
// The online session's background side: the poll loop of one session and its timing.

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "elmavor/core/event_queue.h"
#include "elmavor/core/stop_signal.h"

namespace elmavor::server_client {
class Connection;
}

namespace elmavor::app {

using Connection = server_client::Connection;

// A reply of 200 or more messages means more may follow at once.
constexpr std::size_t POLL_PAGE = 200;

// How often the poll loop asks and reports. Tests shorten the waits and move the clock.
struct SessionTimes {
    std::chrono::milliseconds poll{2000};   // between requests once caught up
    std::chrono::milliseconds retry{5000};  // after a failed request
    double report_seconds = 60;             // between device reports
    // Seconds since the epoch for the report interval; the wall clock when empty.
    std::function<double()> clock;
};

// What the loop hands back besides "poll", "scope-reset" and the "status" of a failed
// request ("Disconnected: {message} • retrying"): each becomes a "callback".
struct PollHooks {
    // The server answered 401: the session-expiry action for this loop's connection.
    std::function<void()> expired;
};

// The loop of one online session, on its own thread until `stop` is set or the server
// answers 401. It reads nothing of the App; all it learns goes to `events`.
void poll(std::shared_ptr<Connection> conn, std::shared_ptr<StopSignal> stop,
          std::shared_ptr<EventQueue> events, SessionTimes times, PollHooks hooks);

// Online message ids are whole numbers; a record without one cannot be stored or counted.
bool stored_record(const nlohmann::json& record);

// The reply of "/login" or "/me"; refused with an InvalidValue unless it names the user.
nlohmann::json identity_reply(nlohmann::json reply);

}  // namespace elmavor::app
