#pragma once
// Thread-safe conversion to local broken-down time on every platform.

#include <ctime>

namespace elmavor::detail {

inline std::tm local_tm(std::time_t when) {
    std::tm out{};
#ifdef _WIN32
    localtime_s(&out, &when);
#else
    localtime_r(&when, &out);
#endif
    return out;
}

}  // namespace elmavor::detail
