#pragma once
// The road by which background threads hand results to the UI thread: an unbounded,
// thread-safe FIFO of events. Any thread puts; only the UI thread takes. Each kind of event
// is a type of its own with its payload, so a reader and the compiler can follow a value
// from the thread that puts it to the handler that takes it.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace elmavor {

namespace server_client {
class Connection;  // carried by the poll loop's events to name their session; never used here
}

namespace events {

// An action to run on the UI thread: a background job's result, a tray menu item, ...
struct Callback {
    std::function<void()> run;
};
// One reply of a poll loop, whether it may notify, and the connection of the loop that
// fetched it, so replies of an ended session can be told apart.
struct Poll {
    nlohmann::json reply;
    bool notify = false;
    std::shared_ptr<server_client::Connection> conn;
};
// What the user may see changed on the server of the loop of `conn`.
struct ScopeReset {
    std::shared_ptr<server_client::Connection> conn;
};
// A LAN message record newly stored: received, or an own one just queued.
struct LanMessage {
    nlohmann::json record;
};
// An own LAN message record whose deliveries are all done.
struct LanDelivery {
    nlohmann::json record;
};
// A text for the status line.
struct Status {
    std::string text;
};
// The state of a transfer, as a whole percent.
struct Progress {
    int percent = 0;
};
// A failed background job's message, for the status line and an error box.
struct Error {
    std::string text;
};

}  // namespace events

using Event = std::variant<events::Callback, events::Poll, events::ScopeReset, events::LanMessage,
                           events::LanDelivery, events::Status, events::Progress, events::Error>;

// The kind's name as diagnostics write it: "callback", "poll", "scope-reset", "lan-message",
// "lan-delivery", "status", "progress" or "error".
std::string_view kind_name(const Event& event);

class EventQueue {
public:
    void put(Event event);
    // Takes the oldest event without waiting; absent when the queue is empty.
    std::optional<Event> take();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<Event> events_;
};

}  // namespace elmavor
