#pragma once
// The road by which background threads hand results to the UI thread: an unbounded,
// thread-safe FIFO of (kind, value) pairs. Any thread puts; only the UI thread takes.

#include <any>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace elmavor {

struct Event {
    std::string kind;
    std::any value;
};

class EventQueue {
public:
    void put(std::string kind, std::any value = {});
    // Takes the oldest pair without waiting; absent when the queue is empty.
    std::optional<Event> take();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<Event> events_;
};

}  // namespace elmavor
