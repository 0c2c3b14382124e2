#pragma once
// The test server's home folder: its certificate and key, its database, the uploaded
// files and the published client releases.

#include <filesystem>
#include <string>
#include <vector>

namespace elmavor::testserver {

inline std::filesystem::path certificate_file(const std::filesystem::path& home) {
    return home / "server.crt";
}
inline std::filesystem::path key_file(const std::filesystem::path& home) {
    return home / "server.key";
}

// Creates the home (and missing parents), a self-signed certificate for localhost,
// 127.0.0.1, ::1 and `names` (host names or IP addresses), its key (readable by the owner
// only) and the database. Fails when the home already has a certificate.
void init_home(const std::filesystem::path& home, const std::vector<std::string>& names);

// The fingerprint of the home's certificate: lowercase hex SHA-256 of its DER bytes.
std::string home_fingerprint(const std::filesystem::path& home);

}  // namespace elmavor::testserver
