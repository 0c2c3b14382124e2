#pragma once
// The client of the Elmavor server's HTTPS JSON API, pinned to one certificate. Every call
// opens its own connection, unless the caller hands it one from `open` to share (keep-alive)
// with the calls before and after it on the same thread; `open` also hands out raw
// connections with the same TLS settings to the audio relay and the video frames.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "elmavor/core/server_address.h"
#include "elmavor/server_client/https.h"

namespace elmavor::server_client {

// The largest file a stream moves, inclusive, and the piece it moves at a time.
constexpr std::uint64_t MAX_FILE = 2147483648ULL;
constexpr std::size_t CHUNK = 1048576;

constexpr auto DEFAULT_TIMEOUT = std::chrono::seconds(20);
constexpr auto CALLS_TIMEOUT = std::chrono::seconds(4);
constexpr auto STREAM_TIMEOUT = std::chrono::seconds(120);
// How long a shared connection may sit idle and still be used again: well within the
// server's own limit for a silent connection (10 s by default).
constexpr auto SHARED_IDLE = std::chrono::seconds(4);

constexpr const char* CERTIFICATE_MESSAGE =
    "Server certificate verification failed. Import the Internet connection profile from this "
    "Elmavor server; do not disable TLS verification.";

// progress(done, total): total is never below 1.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

class Connection {
public:
    // `url` must pass the connection form of the address rule (parse_server_address); `cert` is the
    // pinned PEM file, read once here. Fails with an InvalidValue when the address is refused or
    // the file cannot be read or holds no certificate.
    Connection(std::string_view url, const std::filesystem::path& cert);

    const std::string& host() const { return address_.host; }
    int port() const { return address_.port; }

    // The bearer token (empty before sign-in) and the time limit of every call. Both may be
    // read from any thread.
    std::string token() const;
    void set_token(std::string token);
    std::chrono::milliseconds timeout() const;
    void set_timeout(std::chrono::milliseconds timeout);

    // A new HTTPS connection to the server, not yet connected, with the current time limit.
    std::unique_ptr<HttpsConnection> open() const;

    // One JSON call: GET without `payload`, POST with it, its keys sent in the payload's own
    // order. Returns the parsed reply of a 2xx status; 401 fails with AuthenticationError,
    // any other status with InvalidValue, each carrying the reply's "error" or "Request
    // failed". Certificate, time-out and refusal failures are translated into messages a
    // user can act on.
    nlohmann::json api(std::string_view path,
                       const std::optional<nlohmann::ordered_json>& payload = std::nullopt) const;
    // The same call on `link`, a connection of open() shared with other calls.
    nlohmann::json api(HttpsConnection& link, std::string_view path,
                       const std::optional<nlohmann::ordered_json>& payload = std::nullopt) const;

    // Checks that the address is an Elmavor server taking registrations; the "/health" reply.
    nlohmann::json check_service() const;

    // The device report of this PC (without "local_ip"), from the application home.
    nlohmann::ordered_json device_info() const;

    // Sends the file to the user `target` as `name` (its own name when absent) in 1 MiB
    // chunks, reporting progress after each. Returns the server's reply with "size" added.
    nlohmann::json upload(const std::filesystem::path& path, const std::string& target,
                          const Progress& progress,
                          const std::optional<std::string>& name = std::nullopt) const;
    nlohmann::json upload(HttpsConnection& link, const std::filesystem::path& path,
                          const std::string& target, const Progress& progress,
                          const std::optional<std::string>& name = std::nullopt) const;

    // Fetches file `id` from `endpoint` into `destination`, verifying size and SHA-256
    // before it replaces anything there. No temporary file remains on any path.
    void download(const std::string& id, const std::filesystem::path& destination,
                  const Progress& progress, std::string_view endpoint = "/download") const;
    void download(HttpsConnection& link, const std::string& id,
                  const std::filesystem::path& destination, const Progress& progress,
                  std::string_view endpoint = "/download") const;

private:
    ServerAddress address_;
    std::shared_ptr<const std::string> pinned_;
    mutable std::mutex mutex_;
    std::string token_;
    std::chrono::milliseconds timeout_ = DEFAULT_TIMEOUT;
};

}  // namespace elmavor::server_client
