#include "elmavor/core/event_queue.h"

namespace elmavor {

void EventQueue::put(std::string kind, std::any value) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(kind), std::move(value)});
}

std::optional<Event> EventQueue::take() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
}

std::size_t EventQueue::size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

}  // namespace elmavor
