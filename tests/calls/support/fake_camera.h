/*
 * Stands in for real cameras: a test gives an index a size, and the opener returns a camera that
 * produces pictures of that size. The opener refers back to the FakeCameras object, which must
 * therefore outlive it. Sizes and open counts are guarded by a mutex, because cameras may be
 * opened on another thread than the test's.
 */
#pragma once
// Cameras in memory: each index gives pictures of its own size, counts how often it was
// opened and can be told to fail its reads.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "elmavor/calls/camera.h"

namespace elmavor::testing {

class FakeCameras {
public:
    struct Size {
        int width;
        int height;
    };

    void set(int index, Size size) {
        std::lock_guard lock(mutex_);
        sizes_[index] = size;
    }
    // An index without a size does not open.
    calls::CameraOpener opener() {
        return [this](int index) -> std::unique_ptr<calls::Camera> {
            std::lock_guard lock(mutex_);
            // Counted before the size is looked up, so an attempt that returns null counts as
            // well.
            ++opened_[index];
            const auto found = sizes_.find(index);
            if (found == sizes_.end()) return nullptr;
            // The camera copies its size and the failure flag now; set(), fail_reads() and reset()
            // do not change one that is already open.
            return std::make_unique<Fake>(found->second, reads_fail_);
        };
    }
    int opened(int index) const {
        std::lock_guard lock(mutex_);
        const auto found = opened_.find(index);
        return found == opened_.end() ? 0 : found->second;
    }
    void fail_reads() { reads_fail_ = true; }
    void reset() {
        std::lock_guard lock(mutex_);
        sizes_.clear();
        opened_.clear();
        reads_fail_ = false;
    }

private:
    class Fake : public calls::Camera {
    public:
        Fake(Size size, bool fail) : size_(size), fail_(fail) {}
        bool read(calls::Picture& picture) override {
            if (fail_) return false;
            picture.width = size_.width;
            picture.height = size_.height;
            // Each picture is one flat grey that changes from read to read: 40, 50 and so on up to
            // 130, then 40 again. A size of 0 by 0 gives no bytes, yet the read still succeeds.
            picture.bgr.assign(static_cast<std::size_t>(size_.width) * size_.height * 3,
                               static_cast<char>(40 + 10 * (count_++ % 10)));
            return true;
        }

    private:
        Size size_;
        bool fail_;
        int count_ = 0;
    };

    mutable std::mutex mutex_;
    std::map<int, Size> sizes_;
    std::map<int, int> opened_;
    std::atomic<bool> reads_fail_{false};
};

}  // namespace elmavor::testing
