#pragma once
// SHA-256 of a stream on a thread of its own, so that hashing overlaps the I/O of the
// thread that feeds it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "elmavor/core/sha256.h"

namespace elmavor {

// The feeding thread hands over full blocks and gets an emptied buffer back. At most
// QUEUE blocks wait, so memory stays small whatever the size. The thread starts with the
// first full block: a stream smaller than one block is hashed in place by finish().
class BackgroundDigest {
public:
    // What the feeding thread hands over at a time: small enough to stay in the
    // processor's cache.
    static constexpr std::size_t BLOCK = 262144;
    // Blocks that may wait: enough to ride out the moments the digest thread waits for a
    // processor (4 MiB), so that the feeding thread never waits for it on a busy machine.
    static constexpr std::size_t QUEUE = 16;

    BackgroundDigest() = default;
    ~BackgroundDigest();
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    // Takes a full block; returns an empty buffer with room for the next one.
    std::vector<char> feed(std::vector<char> block);
    // Hashes the stream's last, partial block and returns the hex digest of all of it.
    std::string finish(const std::vector<char>& last);

private:
    void run();

    Sha256 digest_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>> pending_;  // the front one is being hashed
    std::vector<std::vector<char>> spare_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace elmavor
