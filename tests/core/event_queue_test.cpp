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
        putters.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
                queue.put("status", t * each + i);
        });
    }
    for (auto& p : putters)
        p.join();
    ASSERT_EQ(queue.size(), static_cast<std::size_t>(threads * each));

    std::vector<int> last(threads, -1);
    while (auto event = queue.take()) {
        EXPECT_EQ(event->kind, "status");
        const int value = std::any_cast<int>(event->value);
        EXPECT_GT(value % each, last[value / each]);  // each thread's puts stay in order
        last[value / each] = value % each;
    }
    EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace elmavor
