#pragma once
// What the system tells about this computer, for the device report sent to the server.

#include <cstdint>
#include <optional>
#include <string>

namespace elmavor::platform {

struct SystemInfo {
    std::string hostname;
    // Windows: "Windows {edition} (version {major.minor.build})"; elsewhere a one-line
    // description of the system and its release.
    std::string os;
    std::string architecture;  // as the system names it ("AMD64", "x86_64", "aarch64")
    std::string processor;     // the processor's marketing name; empty when unknown
    unsigned logical_processors = 0;
    std::optional<std::uint64_t> total_memory;  // bytes; absent when the system cannot tell
};

// Every text is UTF-8. Never fails: what cannot be found stays empty.
SystemInfo system_info();

}  // namespace elmavor::platform
