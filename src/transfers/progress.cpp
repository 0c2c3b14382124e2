/*
 * Folds the progress of successive parts of successive items into one running byte count. An item
 * is opened, each of its parts hands out a callback, and closing a part or an item carries the
 * count to its end. The count changes in move_to alone, which keeps it from falling or passing the
 * total and decides whether a report is due.
 */
#include "elmavor/transfers/progress.h"

#include <algorithm>
#include <numeric>

namespace elmavor::transfers {

BatchProgress::BatchProgress(Progress report, std::vector<std::uint64_t> items,
                             std::chrono::milliseconds interval, Clock clock)
    : report_(std::move(report)),
      items_(std::move(items)),
      interval_(interval),
      clock_(std::move(clock)),
      total_(std::accumulate(items_.begin(), items_.end(), std::uint64_t{0})) {
    move_to(0, true);
}

void BatchProgress::start_item(std::size_t index) {
    if (item_started_) {
        close_part();
        move_to(item_base_ + items_[item_]);
    }
    item_started_ = index < items_.size();
    if (!item_started_) return;
    item_ = index;
    // Summed afresh from items_, so bytes that grow added to earlier items are included.
    item_base_ = std::accumulate(items_.begin(), items_.begin() + static_cast<long>(index),
                                 std::uint64_t{0});
    // Items are started in order; one skipped over counts as done.
    move_to(item_base_);
    item_used_ = 0;
    part_bytes_ = 0;
}

void BatchProgress::grow(std::uint64_t bytes) {
    if (!item_started_) return;
    items_[item_] += bytes;
    total_ += bytes;
    move_to(done_, true);
}

Progress BatchProgress::part(std::uint64_t bytes) {
    if (!item_started_) return {};
    close_part();
    // Grows by the shortfall alone: an item of 100 bytes with 80 used and a next part of 50 grows
    // by 30.
    if (item_used_ + bytes > items_[item_]) grow(item_used_ + bytes - items_[item_]);
    part_bytes_ = bytes;
    const std::uint64_t start = item_base_ + item_used_;
    // The callback holds a plain pointer to this object, so it must not be called after the batch
    // is gone.
    return [this, start, bytes](std::uint64_t done, std::uint64_t total) {
        if (total == 0) total = 1;
        done = std::min(done, total);
        // done / total of the part's bytes, without overflow for sizes up to 2^63.
        const auto share = static_cast<std::uint64_t>(static_cast<long double>(bytes) *
                                                      static_cast<long double>(done) /
                                                      static_cast<long double>(total));
        move_to(start + std::min(share, bytes));
    };
}

void BatchProgress::finish() {
    if (item_started_) close_part();
    item_started_ = false;
    if (total_ > 0) {
        move_to(total_, true);
    } else if (reported_done_ == 0) {
        // Also keeps a second finish from reporting again.
        reported_done_ = 1;  // a batch with nothing to move is full once it ends
        if (report_) report_(1, 1);
    }
}

void BatchProgress::close_part() {
    item_used_ += part_bytes_;
    part_bytes_ = 0;
    move_to(item_base_ + item_used_);
}

void BatchProgress::move_to(std::uint64_t done, bool force) {
    done_ = std::min(std::max(done_, done), total_);
    const std::uint64_t total = std::max<std::uint64_t>(total_, 1);
    const int percent =
        static_cast<int>(static_cast<long double>(done_) * 100 / static_cast<long double>(total));
    const auto now = clock_();
    const bool changed = done_ != reported_done_ || total != reported_total_;
    if (!changed && reported_percent_ >= 0) return;
    // Holds back a report within the same whole percent until the interval has passed. With a
    // total of 1000, going from 15 to 19 stays at 1 percent and waits, while 20 reports at once.
    if (!force && percent == reported_percent_ && now - reported_at_ < interval_) return;
    reported_done_ = done_;
    reported_total_ = total;
    reported_percent_ = percent;
    reported_at_ = now;
    if (report_) report_(done_, total);
}

}  // namespace elmavor::transfers
