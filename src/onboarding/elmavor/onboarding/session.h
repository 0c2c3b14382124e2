#pragma once
// The remembered session "session.dpapi": the server, user name, bearer token and pinned
// fingerprint of the last sign-in, protected for the current Windows user. No password is
// ever kept.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace elmavor::onboarding {

struct RememberedSession {
    std::string server;       // canonical address
    std::string username;     // as the server's sign-in reply gave it
    std::string token;        // bearer token
    std::string fingerprint;  // of the pinned certificate at sign-in
};

// DPAPI protection of `raw` for the current user, or with `decrypt` its reversal. Fails with
// "Remember me requires Windows DPAPI" on other systems and with the system's message when
// the call fails (for example data protected for another user).
std::string protect(std::string_view raw, bool decrypt = false);

// How the session file is protected; tests hand in their own.
using Protector = std::function<std::string(std::string_view raw, bool decrypt)>;

std::filesystem::path session_path();

// Writes the record (JSON: "server", "username", "token", "fingerprint" in that order),
// protected, in one atomic replace. Nothing is written when protection fails.
void save_session(const RememberedSession& record, const Protector& protector = protect);

// The remembered session; absent when there is no file. A file that cannot be read,
// unprotected or understood fails, and the caller forgets it.
std::optional<RememberedSession> load_session(const Protector& protector = protect);

// Deletes the file; a missing file is no failure.
void forget_session();

}  // namespace elmavor::onboarding
