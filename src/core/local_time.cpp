#include "elmavor/core/local_time.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "elmavor/core/local_time_detail.h"

namespace elmavor {

std::string format_local_time(double epoch_seconds) {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Times come from stored records and server replies; anything the system cannot show
    // (no number, before 1970, after the year 2999, where Windows stops) is pinned to the
    // nearest time it can, instead of an out-of-range conversion.
    constexpr double latest = 32503680000.0;  // 3000-01-01 00:00:00 UTC
    const double seconds = std::isnan(epoch_seconds) ? 0.0 : std::clamp(epoch_seconds, 0.0, latest);
    const std::tm t = detail::local_tm(static_cast<std::time_t>(std::floor(seconds)));
    char out[48];
    std::snprintf(out, sizeof out, "%02d %s %04d %02d:%02d:%02d", t.tm_mday, months[t.tm_mon % 12],
                  t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return out;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace elmavor
