#pragma once
// Client releases: this client's version, the release metadata record, and the server
// side that publishes an installer and serves it to clients.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace elmavor::updates {

constexpr std::string_view VERSION = "0.9.0";
constexpr std::int64_t MAX_INSTALLER = 1073741824;  // 1 GiB

using Version = std::array<std::uint32_t, 3>;

// "X.Y.Z", each of 1 to 5 decimal digits, as its three numbers; anything else fails with
// "Version must be X.Y.Z". Arrays compare first number first, so 0.10.0 > 0.9.0.
Version version(const nlohmann::json& value);

// Whether `candidate` is a later version than `current`.
bool newer(const nlohmann::json& candidate, const nlohmann::json& current = std::string(VERSION));

// Checks a release record ("version", "sha256", "size"; other keys allowed) and returns it
// unchanged. Fails with "Version must be X.Y.Z", "Invalid update digest", "Invalid
// installer size", or a failure naming a missing key.
const nlohmann::json& metadata(const nlohmann::json& data);

// Copies `installer` into the update folder under `home` as release `release` and makes
// it the one offered; returns the new record.
nlohmann::json publish(const std::filesystem::path& home, const std::filesystem::path& installer,
                       const std::string& release);

// What `serve` needs of the server's request handling.
class Request {
public:
    virtual ~Request() = default;
    // A complete 200 reply with a JSON body.
    virtual void reply_json(const nlohmann::json& body) = 0;
    virtual void send_status(int status) = 0;
    virtual void send_header(std::string_view name, std::string_view value) = 0;
    virtual void end_headers() = 0;
    virtual void write_body(std::string_view bytes) = 0;
};

// Each query key with its values in order.
using Query = std::map<std::string, std::vector<std::string>>;

// Answers "/updates/latest" and, for any other path, the installer download by "id".
// Failures (a bad record, a bad or unknown id) are raised for the server to report.
void serve(Request& api, std::string_view path, const Query& query,
           const std::filesystem::path& home);

}  // namespace elmavor::updates
