/*
 * Passes audio and video between the sides of a call in memory, with one mutex per relay guarding
 * its maps. Audio is queued: post() numbers and stores a block and notifies the call's condition
 * variable, on which take() waits until it has blocks to return, wake() is called or its time is
 * up. Video keeps just the newest frame of each sender, and its methods never wait for one.
 */
#include "relay.h"

#include <vector>

namespace elmavor::testserver {
namespace {

// About a second of audio; a receiver further behind skips ahead instead of lagging.
constexpr std::size_t KEPT_BLOCKS = 10;
// With more than 5 blocks pending, only the newest 3 are delivered: 4 to 9 pending becomes 7 to 9.
// CATCH_UP_BLOCKS must not exceed LAG_BLOCKS + 1, or the erase in take() would start before the
// first element.
constexpr std::size_t LAG_BLOCKS = 5;
constexpr std::ptrdiff_t CATCH_UP_BLOCKS = 3;

}  // namespace

// The caller must hold `mutex_`, since this may insert into `signals_`.
std::shared_ptr<std::condition_variable> AudioRelay::signal(const std::string& call) {
    auto& found = signals_[call];
    if (!found) found = std::make_shared<std::condition_variable>();
    return found;
}

void AudioRelay::post(const std::string& call, const std::string& sender,
                      std::int64_t client_sequence, std::string audio) {
    std::shared_ptr<std::condition_variable> changed;
    {
        std::lock_guard lock(mutex_);
        auto& direction = calls_[call][sender];
        if (direction.last_client_sequence == client_sequence) return;
        direction.last_client_sequence = client_sequence;
        // An empty post still records its client sequence but uses up no block number.
        if (audio.empty()) return;
        direction.blocks.push_back({direction.next++, std::move(audio)});
        // Numbers go on while old blocks leave: after 12 posts, blocks 2 to 11 remain.
        while (direction.blocks.size() > KEPT_BLOCKS)
            direction.blocks.pop_front();
        changed = signal(call);
    }
    // Notified after unlocking, so a woken receiver does not run straight into the held mutex. The
    // local pointer keeps the signal alive even if forget() runs in between.
    changed->notify_all();
}

AudioRelay::Batch AudioRelay::take(const std::string& call, const std::string& sender,
                                   std::int64_t after, std::size_t limit,
                                   std::chrono::milliseconds hold) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + hold;
    const std::shared_ptr<std::condition_variable> changed = signal(call);
    // Looked up afresh after every wait: `forget` may drop the call meanwhile.
    const auto direction = [&]() -> const Direction* {
        const auto found = calls_.find(call);
        if (found == calls_.end()) return nullptr;
        const auto side = found->second.find(sender);
        return side == found->second.end() ? nullptr : &side->second;
    };
    const auto wakes = [&] {
        const auto found = wakes_.find(call);
        return found == wakes_.end() ? std::uint64_t{0} : found->second;
    };
    // Comparing a counter instead of clearing a flag lets several waiting receivers each notice
    // the same wake().
    const std::uint64_t woken = wakes();
    // A receiver ahead of every post numbered so far asks after a restart that lost the
    // relay's audio and numbering: like a first request, it starts at the newest audio.
    const std::int64_t newest = direction() ? direction()->next - 1 : -1;  // -1: none yet
    // With blocks 0 to 3 posted, `newest` is 3, so an `after` of -1 or 9 becomes 3 and the first
    // block delivered is 4.
    if (after < 0 || after > newest) after = newest;
    for (;;) {
        // Rebuilt on each pass, because the wait releases the mutex and the blocks pointed to may
        // be gone afterwards.
        std::vector<const Block*> newer;
        if (const Direction* from = direction()) {
            for (const auto& block : from->blocks) {
                // A block larger than `limit` could never be delivered and would hold up all those
                // behind it, so it is passed over.
                if (block.sequence > after && block.audio.size() <= limit) newer.push_back(&block);
            }
        }
        // A receiver that fell behind skips ahead rather than playing old audio late.
        if (newer.size() > LAG_BLOCKS) newer.erase(newer.begin(), newer.end() - CATCH_UP_BLOCKS);
        Batch batch{{}, after};
        for (const Block* block : newer) {
            // The rest waits for the next call: with a limit of 1000 and three blocks of 400
            // bytes, two are returned and `sequence` names the second.
            if (batch.audio.size() + block->audio.size() > limit) break;
            batch.audio += block->audio;
            batch.sequence = block->sequence;
        }
        if (!batch.audio.empty() || wakes() != woken) return batch;
        // The deadline was fixed before the loop, so repeated wakeups do not extend the hold. On a
        // timeout the batch is empty and repeats the position `after`.
        if (changed->wait_until(lock, deadline) == std::cv_status::timeout) return batch;
    }
}

void AudioRelay::wake(const std::string& call) {
    std::shared_ptr<std::condition_variable> changed;
    {
        std::lock_guard lock(mutex_);
        // Changed under the mutex, so it cannot slip in between a receiver's check and its wait.
        ++wakes_[call];
        changed = signal(call);
    }
    changed->notify_all();
}

void AudioRelay::forget(const std::string& call) {
    std::shared_ptr<std::condition_variable> changed;
    {
        std::lock_guard lock(mutex_);
        calls_.erase(call);
        wakes_.erase(call);
        const auto found = signals_.find(call);
        if (found != signals_.end()) {
            // Taken out before the entry is erased, so that those waiting on it can still be
            // notified.
            changed = found->second;
            signals_.erase(found);
        }
    }
    if (changed) changed->notify_all();
}

std::int64_t VideoRelay::post(const std::string& call, std::int64_t epoch,
                              const std::string& sender, std::string frame) {
    std::lock_guard lock(mutex_);
    auto& latest = calls_[call][sender];
    // A different epoch starts numbering afresh: the first frame gets 0, which is newer than an
    // `after` of -1.
    if (latest.epoch != epoch) latest = Frame{epoch, -1, {}};
    latest.sequence += 1;
    latest.data = std::move(frame);
    return latest.sequence;
}

std::optional<std::pair<std::string, std::int64_t>> VideoRelay::latest(const std::string& call,
                                                                       std::int64_t epoch,
                                                                       const std::string& sender,
                                                                       std::int64_t after) {
    std::lock_guard lock(mutex_);
    const auto found = calls_.find(call);
    if (found == calls_.end()) return std::nullopt;
    const auto frame = found->second.find(sender);
    if (frame == found->second.end() || frame->second.epoch != epoch ||
        frame->second.sequence <= after) {
        return std::nullopt;
    }
    // The frame is copied and stays stored, so it can be fetched again; frames replaced between
    // two requests are never seen.
    return std::make_pair(frame->second.data, frame->second.sequence);
}

void VideoRelay::forget(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.erase(call);
}

}  // namespace elmavor::testserver
