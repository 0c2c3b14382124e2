/*
 * Gathers the report from independent sources: gethostname, uname, os-release, /proc/cpuinfo and
 * sysconf. A source that fails leaves its field empty or to a fallback, and the others still run.
 * uname must come before the distribution name, which is appended to its text, as in "Linux 6.1.0
 * (Debian GNU/Linux 12 (bookworm))".
 */
#include "elmavor/platform/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string_view>
#include <thread>

namespace elmavor::platform {
namespace {

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The value of the first "key: value" line of /proc/cpuinfo for any of the keys.
std::string cpuinfo_value(std::initializer_list<std::string_view> keys) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trimmed(std::string_view(line).substr(0, colon));
        for (const auto wanted : keys) {
            // The order of lines in the file decides, not the order of the keys. The match is
            // exact, so a "model" line with a bare number is not taken for "model name".
            if (key == wanted) return trimmed(std::string_view(line).substr(colon + 1));
        }
    }
    return {};
}

// PRETTY_NAME of os-release, unquoted ("Debian GNU/Linux 12 (bookworm)").
std::string distribution() {
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
            // 12 is the length of "PRETTY_NAME=".
            std::string value = trimmed(std::string_view(line).substr(12));
            // The size test keeps a lone quote from matching itself as both ends.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            // Even an empty value ends the search; the second file is read when the first is
            // absent or lacks the line.
            return value;
        }
    }
    return {};
}

}  // namespace

SystemInfo system_info() {
    SystemInfo info;
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0) info.hostname = host;

    utsname names{};
    if (uname(&names) == 0) {
        info.os = std::string(names.sysname) + " " + names.release;
        info.architecture = names.machine;
        if (info.hostname.empty()) info.hostname = names.nodename;
    }
    if (const std::string name = distribution(); !name.empty()) {
        info.os = info.os.empty() ? name : info.os + " (" + name + ")";
    }

    info.processor = cpuinfo_value({"model name", "Model", "Hardware", "cpu model"});
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // hardware_concurrency() may itself return 0, which then means unknown.
    info.logical_processors =
        online > 0 ? static_cast<unsigned>(online) : std::thread::hardware_concurrency();

    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
        // Widened before multiplying, since long may have 32 bits: 4194304 pages of 4096 bytes
        // make 17179869184.
        info.total_memory =
            static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    }
    return info;
}

}  // namespace elmavor::platform
