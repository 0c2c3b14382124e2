#pragma once
// The online session's background side: the poll loop with its timing, and the slot of the kept
// online connection that a probe may clear from its thread.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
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

// The reply of "/login" or "/me"; refused with an InvalidValue unless it names the user.
nlohmann::json identity_reply(nlohmann::json reply);

// The kept online connection. The UI thread sets and reads it; a probe's thread empties it
// when the server rejects the token. Copies share one slot, so a probe still running when
// the App is gone writes into a slot that is alive.
class ConnectionSlot {
public:
    std::shared_ptr<Connection> get() const;
    void set(std::shared_ptr<Connection> connection);
    void reset() { set(nullptr); }
    // Empties the slot only while it still holds `expected`: a newer connection stays.
    void clear_if(const std::shared_ptr<Connection>& expected);

    ConnectionSlot& operator=(std::shared_ptr<Connection> connection) {
        set(std::move(connection));
        return *this;
    }
    explicit operator bool() const { return get() != nullptr; }

private:
    struct Shared {
        mutable std::mutex mutex;
        std::shared_ptr<Connection> value;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace elmavor::app
