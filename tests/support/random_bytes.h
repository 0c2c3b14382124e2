#pragma once
// File contents that no compression or pattern shortcut helps with, the same on every run.

#include <cstddef>
#include <random>
#include <string>

namespace elmavor::testing {

inline std::string random_bytes(std::size_t size) {
    std::mt19937 random(42);
    std::string out(size, '\0');
    for (auto& c : out)
        c = static_cast<char>(random());
    return out;
}

}  // namespace elmavor::testing
