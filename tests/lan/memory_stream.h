#pragma once
// An in-memory byte stream: reads come from a prepared input, writes are collected, and
// every read can be limited to a few bytes to exercise partial receives.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "elmavor/lan/framing.h"

namespace elmavor::testing {

class MemoryStream : public lan::ByteStream {
public:
    explicit MemoryStream(std::string input = {}, std::size_t max_read = SIZE_MAX)
        : input_(std::move(input)), max_read_(max_read) {}

    std::size_t read_some(void* data, std::size_t size) override {
        const std::size_t n = std::min({size, max_read_, input_.size() - position_});
        std::memcpy(data, input_.data() + position_, n);
        position_ += n;
        return n;
    }
    void write_all(const void* data, std::size_t size) override {
        output.append(static_cast<const char*>(data), size);
        ++writes;
    }

    std::size_t consumed() const { return position_; }

    std::string output;
    int writes = 0;

private:
    std::string input_;
    std::size_t max_read_;
    std::size_t position_ = 0;
};

inline std::string frame(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + body;
}

}  // namespace elmavor::testing
