#pragma once
// The device identity: an RSA-2048 key and a self-signed certificate in the LAN folder.
// The device id, the SHA-256 of the certificate's DER bytes, is the device's only name.

#include <filesystem>
#include <string>
#include <string_view>

#include "elmavor/core/openssl.h"

namespace elmavor::lan {

struct Identity {
    ssl::X509Ptr certificate;
    ssl::PKeyPtr key;
};

// Loads "device.crt" and "device.key" from `home`, or creates both when neither exists
// (key first, then the certificate; the key readable by its owner only). Exactly one
// present fails with an InvalidValue and touches nothing; a creation that fails to write
// leaves neither file behind.
Identity identity(const std::filesystem::path& home);

// 64 lowercase hex digits: the SHA-256 of the certificate's DER encoding.
std::string device_id(X509* certificate);

// A device id as people read it aloud to compare: groups of four digits split by blanks
// ("1a2b 3c4d …"); a last group may be shorter.
std::string fingerprint_groups(std::string_view id);

}  // namespace elmavor::lan
