#pragma once
// One progress figure for a whole batch of transfers: the bytes moved across every part of
// every item against the bytes of them all, so that a folder of a thousand files fills one
// bar instead of restarting it a thousand times. Reports are few: at most one per whole
// percent, plus one per interval while bytes move, whatever the number of parts. Used from
// one thread, the worker that runs the batch; `report` runs there too.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace elmavor::transfers {

// progress(done, total) of the single transfer under way (total is at least 1).
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

class BatchProgress {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `items` holds the bytes each item is known to move when the batch starts (a folder's
    // files may be told later through grow). Reports (0, total) at once; `report` then gets
    // (done, total) with total at least 1 and done never going back.
    BatchProgress(Progress report, std::vector<std::uint64_t> items,
                  std::chrono::milliseconds interval = std::chrono::milliseconds(250),
                  Clock clock = std::chrono::steady_clock::now);
    BatchProgress(const BatchProgress&) = delete;
    BatchProgress& operator=(const BatchProgress&) = delete;

    // Starts item `index`. The item before it counts as done in full, whether it succeeded
    // or failed, so the figure keeps moving towards the end.
    void start_item(std::size_t index);
    // The current item moves `bytes` more than it was known to (a folder's plan or index).
    void grow(std::uint64_t bytes);
    // The progress callback of the next part of the current item, a part of `bytes` bytes:
    // its own (done, total) moves the batch figure across those bytes. The part before it
    // counts as done. A part that does not fit the item's bytes makes the item larger.
    Progress part(std::uint64_t bytes);
    // Every item counts as done; reports (total, total) unless that was the last report.
    void finish();

    std::uint64_t done() const { return done_; }
    std::uint64_t total() const { return total_; }

private:
    void close_part();
    void move_to(std::uint64_t done, bool force = false);

    Progress report_;
    std::vector<std::uint64_t> items_;
    std::chrono::milliseconds interval_;
    Clock clock_;
    std::uint64_t total_ = 0;
    std::size_t item_ = 0;
    bool item_started_ = false;
    std::uint64_t item_base_ = 0;  // bytes done before the current item
    std::uint64_t item_used_ = 0;  // bytes of the current item's finished parts
    std::uint64_t part_bytes_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t reported_done_ = 0;
    std::uint64_t reported_total_ = 0;
    int reported_percent_ = -1;
    std::chrono::steady_clock::time_point reported_at_{};
};

}  // namespace elmavor::transfers
