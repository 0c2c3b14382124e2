/*
 * Checks the queue that carries events between threads, and the names given to the event kinds.
 * Several threads put numbered events, and after they have all been joined the test thread takes
 * them out and compares their order.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "elmavor/core/event_queue.h"

namespace elmavor {
namespace {

TEST(EventQueue, FirstInFirstOutAcrossThreads) {
    EventQueue queue;
    EXPECT_FALSE(queue.take().has_value());
    constexpr int threads = 4, each = 1000;
    std::vector<std::thread> putters;
    for (int t = 0; t < threads; ++t) {
        // t is captured by copy because the loop changes it while the thread runs. The value t *
        // each + i encodes both numbers: 2005 is event 5 of thread 2.
        putters.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
                queue.put(events::Progress{t * each + i});
        });
    }
    for (auto& p : putters)
        p.join();
    ASSERT_EQ(queue.size(), static_cast<std::size_t>(threads * each));

    // Starting at -1 lets event 0 of a thread pass the greater-than check. Events of different
    // threads may interleave freely.
    std::vector<int> last(threads, -1);
    while (auto event = queue.take()) {
        const auto* progress = std::get_if<events::Progress>(&*event);
        ASSERT_NE(progress, nullptr);
        const int value = progress->percent;
        EXPECT_GT(value % each, last[value / each]);  // each thread's puts stay in order
        last[value / each] = value % each;
    }
    EXPECT_EQ(queue.size(), 0u);
}

TEST(EventQueue, KindsAreNamedAsDiagnosticsWriteThem) {
    const std::pair<Event, const char*> cases[] = {
        {events::Callback{}, "callback"},        {events::Poll{}, "poll"},
        {events::ScopeReset{}, "scope-reset"},   {events::LanMessage{}, "lan-message"},
        {events::LanDelivery{}, "lan-delivery"}, {events::Status{}, "status"},
        {events::Progress{}, "progress"},        {events::Error{}, "error"},
    };
    for (const auto& [event, name] : cases)
        EXPECT_EQ(kind_name(event), name);
}

}  // namespace
}  // namespace elmavor
