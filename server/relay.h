#pragma once
// The media relays of the test server, in memory: per call and direction the recent audio
// blocks with increasing sequence numbers, and the latest video frame of each side.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace elmavor::testserver {

class AudioRelay {
public:
    // While `outage` (when given) exists, the relay is out of service.
    explicit AudioRelay(std::filesystem::path outage = {}) : outage_(std::move(outage)) {}

    // Whether requests are to be answered 503 now.
    bool out_of_service() const {
        std::error_code error;
        return !outage_.empty() && std::filesystem::exists(outage_, error);
    }

    struct Batch {
        std::string audio;      // whole blocks, oldest first
        std::int64_t sequence;  // of the last block given, or the position asked for
    };

    // Stores a block from `sender`. A repeated client sequence (a retried post) is dropped.
    void post(const std::string& call, const std::string& sender, std::int64_t client_sequence,
              std::string audio);
    // What `sender` posted after `after`, at most `limit` bytes of whole blocks. When there is
    // nothing new, waits up to `hold` for it (or for `wake`). A first request (after < 0)
    // starts at the newest audio instead of replaying the past, and so does one after a
    // position not numbered yet (a receiver from before a restart).
    Batch take(const std::string& call, const std::string& sender, std::int64_t after,
               std::size_t limit, std::chrono::milliseconds hold);
    // Ends every wait on the call now.
    void wake(const std::string& call);
    // Drops everything kept for the call, once it has ended.
    void forget(const std::string& call);

private:
    struct Block {
        std::int64_t sequence;
        std::string audio;
    };
    struct Direction {
        std::deque<Block> blocks;
        std::int64_t next = 0;
        std::optional<std::int64_t> last_client_sequence;
    };
    // Each call's own signal, so that a post wakes only the receivers of its call. Shared:
    // a receiver keeps it while `forget` drops the call.
    std::shared_ptr<std::condition_variable> signal(const std::string& call);

    std::filesystem::path outage_;
    std::mutex mutex_;
    std::map<std::string, std::map<std::string, Direction>> calls_;
    std::map<std::string, std::uint64_t> wakes_;
    std::map<std::string, std::shared_ptr<std::condition_variable>> signals_;
};

class VideoRelay {
public:
    // Keeps the frame as `sender`'s latest for the call and epoch; returns its sequence.
    std::int64_t post(const std::string& call, std::int64_t epoch, const std::string& sender,
                      std::string frame);
    // `sender`'s latest frame of that epoch when it is newer than `after`.
    std::optional<std::pair<std::string, std::int64_t>> latest(const std::string& call,
                                                               std::int64_t epoch,
                                                               const std::string& sender,
                                                               std::int64_t after);
    void forget(const std::string& call);

private:
    struct Frame {
        std::int64_t epoch = -1;
        std::int64_t sequence = -1;
        std::string data;
    };
    std::mutex mutex_;
    std::map<std::string, std::map<std::string, Frame>> calls_;
};

}  // namespace elmavor::testserver
