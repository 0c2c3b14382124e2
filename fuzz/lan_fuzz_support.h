#pragma once
// Shared pieces of the LAN fuzz targets: a byte stream over the fuzzer's input, and one
// engine per process in a temporary home (never started, so it opens no socket).

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "elmavor/core/event_queue.h"
#include "elmavor/lan/engine.h"
#include "elmavor/lan/framing.h"

namespace elmavor::fuzzing {

class BytesStream : public lan::ByteStream {
public:
    explicit BytesStream(std::string input) : input_(std::move(input)) {}
    std::size_t read_some(void* data, std::size_t size) override {
        const std::size_t n = std::min(size, input_.size() - position_);
        std::copy_n(input_.data() + position_, n, static_cast<char*>(data));
        position_ += n;
        return n;
    }
    void write_all(const void* data, std::size_t size) override {
        output.append(static_cast<const char*>(data), size);
    }
    std::string output;

private:
    std::string input_;
    std::size_t position_ = 0;
};

// A folder removed again when the process exits (kept on the heap, so that it outlives
// the static destructors that run before the exit handler).
inline const std::filesystem::path& scratch_folder() {
    static const std::filesystem::path* folder = [] {
        std::string name =
            (std::filesystem::temp_directory_path() / "elmavor-fuzz-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) std::abort();
        auto* made = new std::filesystem::path(name);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch_folder(), ignored);
        });
        return made;
    }();
    return *folder;
}

struct FuzzEngine {
    EventQueue events;
    std::shared_ptr<lan::Engine> engine;
};

inline FuzzEngine& fuzz_engine() {
    static FuzzEngine* made = [] {
        auto* out = new FuzzEngine;
        out->engine =
            std::make_shared<lan::Engine>(scratch_folder() / "engine", out->events, "fuzz", 0, 0);
        out->engine->active = true;
        return out;
    }();
    return *made;
}

}  // namespace elmavor::fuzzing
