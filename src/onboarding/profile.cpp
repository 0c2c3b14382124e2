/*
 * Loads a connection profile from disk and hands back its JSON with the addresses rewritten in
 * place. The data passes the size checks, profile_zip::decode, the format test, the address rules
 * and last the certificate check. The first failure throws, so a caller gets no half-normalised
 * document.
 */
#include "elmavor/onboarding/profile.h"

#include "elmavor/core/errors.h"
#include "elmavor/core/files.h"
#include "elmavor/core/paths.h"
#include "elmavor/onboarding/addresses.h"
#include "elmavor/onboarding/profile_zip.h"
#include "elmavor/onboarding/trust.h"

namespace elmavor::onboarding {
namespace {

// A present, non-empty optional address is rewritten by its rule; null and "" stay.
template <class Rule>
void normalise_optional(nlohmann::json& profile, const char* key, Rule rule) {
    const auto it = profile.find(key);
    if (it == profile.end() || it->is_null()) return;
    if (it->is_string() && it->get_ref<const std::string&>().empty()) return;
    if (!it->is_string()) throw InvalidValue("Enter https://SERVER-IP:24444");
    *it = rule(it->get<std::string>());
}

}  // namespace

nlohmann::json read_profile(const std::filesystem::path& path) {
    const InvalidValue too_large("Profile is too large");
    const InvalidValue unreadable("Cannot read " + utf8(path.filename()));
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) throw unreadable;
    // Tested ahead of the read so that an oversized file gets its own message; exactly 65536 bytes
    // still passes.
    if (size > profile_zip::MAX_PROFILE) throw too_large;
    const auto bytes = read_file(path, profile_zip::MAX_PROFILE);
    if (!bytes) {
        // Either it grew while being read or it could not be opened or read.
        const bool grew = std::filesystem::file_size(path, error) > profile_zip::MAX_PROFILE;
        // A failed file_size returns the largest uintmax_t, which makes grew true, so error has to
        // be tested as well.
        throw !error && grew ? too_large : unreadable;
    }

    nlohmann::json profile = profile_zip::decode(*bytes);
    const auto format = profile.is_object() ? profile.find("format") : profile.end();
    // The order matters: for an array or a plain value, is_object ends the test before format is
    // dereferenced.
    if (!profile.is_object() || format == profile.end() || *format != "elmavor-profile-v1") {
        throw InvalidValue("This is not an Elmavor profile");
    }

    const auto server = profile.find("server");
    if (server == profile.end() || !server->is_string()) {
        throw InvalidValue("The profile names no server address");
    }
    *server = canonical_url(server->get<std::string>());
    // public_server takes the stricter rule, so a localhost address there fails the whole profile,
    // while lan_server goes through canonical_url without that test.
    normalise_optional(profile, "public_server",
                       [](const std::string& v) { return public_url(v); });
    normalise_optional(profile, "lan_server",
                       [](const std::string& v) { return canonical_url(v); });

    const auto certificate = profile.find("certificate_pem");
    if (certificate == profile.end() || !certificate->is_string()) {
        throw InvalidValue("The profile holds no server certificate");
    }
    // Called for its exceptions alone: the hash is dropped and the PEM text stays in the document
    // unchanged.
    fingerprint(certificate->get<std::string>());
    return profile;
}

}  // namespace elmavor::onboarding
