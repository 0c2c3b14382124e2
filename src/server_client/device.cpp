/*
 * Builds the report that identifies this computer to the server. device_report joins a stored
 * random id with the facts from platform::system_info, written as readable text. The id is kept in
 * a file under home, so it stays the same from one run to the next.
 */
#include "elmavor/server_client/device.h"

#include <cstdio>

#include "elmavor/core/atomic_file.h"
#include "elmavor/core/files.h"
#include "elmavor/core/uuid.h"
#include "elmavor/platform/system_info.h"

namespace elmavor::server_client {
namespace {

constexpr std::string_view MIDDLE_DOT = "\xC2\xB7";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Blanks and middle dots at both ends removed.
std::string strip_dots(std::string_view text) {
    for (;;) {
        if (!text.empty() && is_blank(text.front())) {
            text.remove_prefix(1);
        } else if (text.starts_with(MIDDLE_DOT)) {
            text.remove_prefix(MIDDLE_DOT.size());
        } else if (!text.empty() && is_blank(text.back())) {
            text.remove_suffix(1);
        } else if (text.ends_with(MIDDLE_DOT)) {
            text.remove_suffix(MIDDLE_DOT.size());
        } else {
            return std::string(text);
        }
    }
}

// A missing, blank or unparsable file leads to a new id, which replaces the old content. Blanks
// around the stored id are ignored.
std::string device_id(const std::filesystem::path& home) {
    const auto file = home / "device-id.txt";
    if (const auto text = read_file(file)) {
        const auto first = text->find_first_not_of(" \t\r\n");
        const auto last = text->find_last_not_of(" \t\r\n");
        if (first != std::string::npos) {
            if (auto id = parse_uuid(std::string_view(*text).substr(first, last - first + 1))) {
                return *id;
            }
        }
    }
    std::error_code ignored;
    // An error here is not reported; the write below is tried anyway.
    std::filesystem::create_directories(home, ignored);
    std::string id = uuid4();
    atomic_write(file, id);
    return id;
}

}  // namespace

std::string cpu_description(std::string_view processor, unsigned logical_processors) {
    std::string text(processor);
    text += " \xC2\xB7 ";
    text += std::to_string(logical_processors);
    text += " logical CPUs";
    // With an empty processor name and 8 CPUs the text starts with a blank, a dot and a blank;
    // stripping leaves "8 logical CPUs".
    return strip_dots(text);
}

std::string memory_description(std::optional<std::uint64_t> bytes) {
    if (!bytes) return {};
    char text[64];
    // The divisor is 2 to the power of 30: 17179869184 bytes give "16.0 GiB".
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(*bytes) / 1073741824.0);
    return text;
}

nlohmann::ordered_json device_report(const std::filesystem::path& home) {
    const std::string id = device_id(home);
    const auto system = platform::system_info();
    nlohmann::ordered_json report;
    report["device_id"] = id;
    report["hostname"] = system.hostname;
    report["os"] = system.os;
    report["architecture"] = system.architecture;
    report["cpu"] = cpu_description(system.processor, system.logical_processors);
    report["ram"] = memory_description(system.total_memory);
    report["app_version"] = ELMAVOR_VERSION;
    return report;
}

}  // namespace elmavor::server_client
