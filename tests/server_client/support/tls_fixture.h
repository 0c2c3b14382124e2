#pragma once
// Certificates and pinned files for tests that talk to a scripted server.

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "elmavor/testserver/pki.h"
#include "scripted_server.h"
#include "temp_dir.h"

namespace elmavor::testing {

// The identity a server presents: the certificate, then the chain certificates given.
inline ServerIdentity identity_of(
    const testserver::Credentials& leaf,
    std::initializer_list<const testserver::Credentials*> chain = {}) {
    ServerIdentity identity{leaf.certificate_pem(), leaf.key_pem()};
    for (const auto* extra : chain)
        identity.chain_pem += extra->certificate_pem();
    return identity;
}

// A self-signed certificate that names some other host: pinning, not the name, decides.
inline testserver::Credentials self_signed(const std::string& name = "elsewhere.example") {
    testserver::CertificateRequest request;
    request.common_name = name;
    return testserver::issue(request);
}

inline std::filesystem::path pin(const TempDir& folder, const testserver::Credentials& credentials,
                                 const std::string& name = "pinned.crt") {
    const auto path = folder / name;
    write_text(path, credentials.certificate_pem());
    return path;
}

// A folder holding the pinned copy of a self-signed server certificate, and the scripted
// server a test starts with it.
class PinnedServerTest : public ::testing::Test {
protected:
    TempDir folder;
    testserver::Credentials identity = self_signed();
    std::filesystem::path pinned = pin(folder, identity);
    std::unique_ptr<ScriptedServer> server;

    // Starts `server`, presenting the pinned certificate and following `script`.
    void script(ScriptedServer::Script script, bool handshake = true) {
        server =
            std::make_unique<ScriptedServer>(identity_of(identity), std::move(script), handshake);
    }
};

}  // namespace elmavor::testing
