/*
 * Keeps events in arrival order behind one mutex, so that several threads can add and remove them,
 * and gives each kind of event a fixed text name. Taking from an empty queue returns at once with
 * nothing instead of waiting, so a consumer has to ask again.
 */
#include "elmavor/core/event_queue.h"

namespace elmavor {
namespace {

// std::visit needs an overload for each alternative of Event; one that no overload accepts stops
// the build.
struct KindName {
    std::string_view operator()(const events::Callback&) const { return "callback"; }
    std::string_view operator()(const events::Poll&) const { return "poll"; }
    std::string_view operator()(const events::ScopeReset&) const { return "scope-reset"; }
    std::string_view operator()(const events::LanMessage&) const { return "lan-message"; }
    std::string_view operator()(const events::LanDelivery&) const { return "lan-delivery"; }
    std::string_view operator()(const events::Status&) const { return "status"; }
    std::string_view operator()(const events::Progress&) const { return "progress"; }
    std::string_view operator()(const events::Error&) const { return "error"; }
};

}  // namespace

std::string_view kind_name(const Event& event) {
    return std::visit(KindName{}, event);
}

void EventQueue::put(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

std::optional<Event> EventQueue::take() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    // Moved out before pop_front, which destroys the element.
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
}

// Only a snapshot: another thread may change the count once the lock is released.
std::size_t EventQueue::size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

}  // namespace elmavor
