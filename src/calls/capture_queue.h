#pragma once
// Microphone blocks waiting to be sent: at most `capacity`, the oldest dropped when a new one
// comes to a full queue, so a slow network drops old audio instead of delaying all of it.
// `put` is called from the audio device's thread and never waits for the taker.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace elmavor::calls {

class CaptureQueue {
public:
    explicit CaptureQueue(std::size_t capacity) : capacity_(capacity) {}

    void put(std::string_view block) {
        {
            std::lock_guard lock(mutex_);
            if (blocks_.size() >= capacity_) blocks_.pop_front();
            blocks_.emplace_back(block);
        }
        ready_.notify_one();
    }

    // The first block, waiting up to `limit` for one (or until wake()), followed by the
    // blocks already queued behind it, `most` blocks in all; empty when none came.
    std::vector<std::string> take(std::chrono::milliseconds limit, std::size_t most) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, limit, [this] { return !blocks_.empty() || woken_; });
        std::vector<std::string> batch;
        while (!blocks_.empty() && batch.size() < most) {
            batch.push_back(std::move(blocks_.front()));
            blocks_.pop_front();
        }
        return batch;
    }

    // Ends a wait in take() now and every later one at once.
    void wake() {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        ready_.notify_all();
    }

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> blocks_;
    bool woken_ = false;
};

}  // namespace elmavor::calls
