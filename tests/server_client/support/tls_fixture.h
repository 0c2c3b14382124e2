#pragma once
// Certificates and pinned files for tests that talk to a scripted server.

#include <filesystem>
#include <initializer_list>
#include <string>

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

}  // namespace elmavor::testing
