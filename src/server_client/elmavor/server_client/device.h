#pragma once
// The device report the client sends at sign-in, at registration and every minute online.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace elmavor::server_client {

// "device_id", "hostname", "os", "architecture", "cpu", "ram", "app_version", in this
// order. The device id is read from "device-id.txt" in `home` (any UUID spelling, reported
// in canonical form, the file left as it is) or made and written there when the file is
// missing or holds no UUID; failing to write it fails the report.
nlohmann::ordered_json device_report(const std::filesystem::path& home);

// "{processor} · {count} logical CPUs" without blanks or "·" at either end.
std::string cpu_description(std::string_view processor, unsigned logical_processors);

// Total memory in GiB with one decimal ("15.5 GiB"); empty when unknown.
std::string memory_description(std::optional<std::uint64_t> bytes);

}  // namespace elmavor::server_client
