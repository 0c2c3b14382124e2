#pragma once
// Signatures of the session protocol: RSA-PSS with SHA-256, MGF1 with SHA-256 and the
// largest salt the key allows (222 bytes for RSA-2048).

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace elmavor::lan {

// The raw signature over `data`; fails with a Failure when the key cannot sign.
std::string sign(EVP_PKEY* key, std::string_view data);

// Whether `signature` is a valid signature over `data` by `key`. Only RSA keys and only
// the largest salt length are accepted, and only at exactly the key's size. Never fails.
bool verify(EVP_PKEY* key, std::string_view data, std::string_view signature) noexcept;

// The largest PSS salt for an RSA key of `bits` bits with SHA-256.
int max_salt(int bits);

}  // namespace elmavor::lan
