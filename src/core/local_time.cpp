#include "elmavor/core/local_time.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "elmavor/core/local_time_detail.h"

namespace elmavor {

std::string format_local_time(double epoch_seconds) {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::tm t = detail::local_tm(static_cast<std::time_t>(std::floor(epoch_seconds)));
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
