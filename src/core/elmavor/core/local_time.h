#pragma once

#include <string>

namespace elmavor {

// Seconds since the Unix epoch shown as local time, "%d %b %Y %H:%M:%S", with English
// month abbreviations whatever the system's locale ("07 Mar 2026 14:05:09").
std::string format_local_time(double epoch_seconds);

// The current time as seconds since the Unix epoch, with a fraction.
double now_seconds();

}  // namespace elmavor
