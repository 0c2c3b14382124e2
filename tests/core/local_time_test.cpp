#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "elmavor/core/local_time.h"

namespace elmavor {
namespace {

TEST(LocalTime, DayMonthYearTimeWithEnglishMonths) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::setlocale(LC_ALL, "");
    EXPECT_EQ(format_local_time(0), "01 Jan 1970 00:00:00");
    EXPECT_EQ(format_local_time(1772892309.75), "07 Mar 2026 14:05:09");
    EXPECT_EQ(format_local_time(1798761599), "31 Dec 2026 23:59:59");

    // Out-of-range times from a reply are pinned to what the system can show.
    EXPECT_EQ(format_local_time(-1e300), "01 Jan 1970 00:00:00");
    EXPECT_EQ(format_local_time(std::nan("")), "01 Jan 1970 00:00:00");
    EXPECT_EQ(format_local_time(1e300), "01 Jan 3000 00:00:00");

    ::setenv("TZ", "Europe/Berlin", 1);  // falls back to UTC where the zone is missing
    ::tzset();
    const std::string berlin = format_local_time(1772892309);
    EXPECT_TRUE(berlin == "07 Mar 2026 15:05:09" || berlin == "07 Mar 2026 14:05:09") << berlin;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

}  // namespace
}  // namespace elmavor
