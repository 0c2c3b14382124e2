#pragma once
// Shared pieces of the LAN fuzz targets: the in-memory byte stream for the fuzzer's input,
// and one engine per process in a temporary home (never started, so it opens no socket).

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "elmavor/core/event_queue.h"
#include "elmavor/lan/engine.h"
#include "elmavor/lan/framing.h"
#include "memory_stream.h"

namespace elmavor::fuzzing {

using testing::MemoryStream;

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
    std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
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
