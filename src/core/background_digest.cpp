/*
 * Hashes a stream's blocks in order on a worker thread and recycles their buffers. feed() queues a
 * block under the mutex, run() hashes it, and finish() joins the worker before touching digest_
 * itself, so the two threads never update it together.
 */
#include "elmavor/core/background_digest.h"

namespace elmavor {

BackgroundDigest::~BackgroundDigest() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::vector<char> BackgroundDigest::feed(std::vector<char> block) {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    changed_.wait(lock, [this] { return pending_.size() < QUEUE; });
    pending_.push_back(std::move(block));
    changed_.notify_all();
    if (spare_.empty()) {
        std::vector<char> fresh;
        fresh.reserve(BLOCK);
        return fresh;
    }
    std::vector<char> reused = std::move(spare_.back());
    spare_.pop_back();
    return reused;
}

std::string BackgroundDigest::finish(const std::vector<char>& last) {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    digest_.update(last.data(), last.size());
    return digest_.hex_digest();
}

void BackgroundDigest::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !pending_.empty() || done_; });
        // Being done is not enough to stop: with three blocks queued when finish() is called, all
        // three are hashed first.
        if (pending_.empty()) return;
        std::vector<char> block = std::move(pending_.front());
        // Hashing runs unlocked so feed() can keep queueing. The emptied front entry stays queued
        // meanwhile and still counts towards QUEUE.
        lock.unlock();
        digest_.update(block.data(), block.size());
        block.clear();
        lock.lock();
        pending_.pop_front();
        spare_.push_back(std::move(block));
        changed_.notify_all();
    }
}

}  // namespace elmavor
