#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

namespace elmavor::onboarding {

// Reads and checks a connection profile: "format" must be "elmavor-profile-v1"; "server"
// becomes its canonical address, a non-empty "public_server" its public one and a
// non-empty "lan_server" its canonical one; "certificate_pem" must yield a fingerprint.
// Returns the normalised document; the messages of the address and trust rules pass on.
nlohmann::json read_profile(const std::filesystem::path& path);

}  // namespace elmavor::onboarding
