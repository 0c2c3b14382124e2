/*
 * Keeps the last sign-in as one protected JSON file and reads it back. save_session calls the
 * Protector with decrypt false and load_session with decrypt true, so a file has to be loaded with
 * the counterpart of whatever saved it. Nothing is cached here; each call goes to the file.
 */
#include "elmavor/onboarding/session.h"

#include <nlohmann/json.hpp>

#include "elmavor/core/atomic_file.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/files.h"
#include "elmavor/core/json_text.h"
#include "elmavor/core/paths.h"
#include "elmavor/platform/data_protection.h"

namespace elmavor::onboarding {
namespace {

constexpr std::uintmax_t SESSION_LIMIT = 1048576;
constexpr const char* DAMAGED = "The remembered session cannot be read";

// One missing or non-text key makes the whole record unusable; empty text passes.
std::string text_key(const nlohmann::json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) throw InvalidValue(DAMAGED);
    return it->get<std::string>();
}

}  // namespace

std::string protect(std::string_view raw, bool decrypt) {
    const auto result = platform::protect_for_user(raw, decrypt, L"Elmavor session");
    // Tested before ok, so a system without DPAPI gives InvalidValue while a call that went wrong
    // gives Failure.
    if (!result.available) throw InvalidValue("Remember me requires Windows DPAPI");
    if (!result.ok) throw Failure(result.error);
    return result.bytes;
}

std::filesystem::path session_path() {
    return app_home() / "session.dpapi";
}

void save_session(const RememberedSession& record, const Protector& protector) {
    nlohmann::ordered_json json;
    json["server"] = record.server;
    json["username"] = record.username;
    json["token"] = record.token;
    json["fingerprint"] = record.fingerprint;
    // Protection comes before the write, so when it throws the earlier session file is still in
    // place.
    const std::string protected_bytes = protector(spaced_json(json, true), false);
    atomic_write(session_path(), protected_bytes);
}

std::optional<RememberedSession> load_session(const Protector& protector) {
    const auto path = session_path();
    std::error_code error;
    // Only a definite absence means no session. When exists itself fails, error is set and the
    // read below decides.
    if (!std::filesystem::exists(path, error) && !error) return std::nullopt;
    const auto bytes = read_file(path, SESSION_LIMIT);
    if (!bytes) throw InvalidValue(DAMAGED);
    // With exceptions turned off, broken JSON comes back as a discarded value, which is_object
    // rejects too.
    const auto record = nlohmann::json::parse(protector(*bytes, true), nullptr, false);
    if (!record.is_object()) throw InvalidValue(DAMAGED);
    return RememberedSession{text_key(record, "server"), text_key(record, "username"),
                             text_key(record, "token"), text_key(record, "fingerprint")};
}

void forget_session() {
    std::error_code error;
    // For a missing file remove returns false and leaves error clear.
    std::filesystem::remove(session_path(), error);
    if (error) throw InvalidValue("Cannot delete " + utf8(session_path()));
}

}  // namespace elmavor::onboarding
