#include "elmavor/lan/signature.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include "elmavor/core/errors.h"
#include "elmavor/core/openssl.h"

namespace elmavor::lan {
namespace {

// PSS for SHA-256 with MGF1-SHA-256 and an exact salt length.
bool pss(EVP_PKEY_CTX* context, int salt) {
    return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha256()) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(context, salt) == 1;
}

}  // namespace

int max_salt(int bits) {
    // emLen = ceil((modBits - 1) / 8); salt = emLen - hLen - 2
    return (bits - 1 + 7) / 8 - 32 - 2;
}

std::string sign(EVP_PKEY* key, std::string_view data) {
    ssl::MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* context = nullptr;  // owned by md
    std::size_t size = 0;
    if (!md || EVP_DigestSignInit(md.get(), &context, EVP_sha256(), nullptr, key) != 1 ||
        !pss(context, max_salt(EVP_PKEY_get_bits(key))) ||
        EVP_DigestSign(md.get(), nullptr, &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
        throw Failure(ssl::last_error("Cannot sign the LAN request"));
    }
    std::string out(size, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
        throw Failure(ssl::last_error("Cannot sign the LAN request"));
    }
    out.resize(size);
    return out;
}

bool verify(EVP_PKEY* key, std::string_view data, std::string_view signature) noexcept {
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
    const int salt = max_salt(EVP_PKEY_get_bits(key));
    if (salt < 0) return false;
    // OpenSSL reads a shorter signature as the same integer with leading zeros; a signature
    // is valid only at exactly the modulus length, so one encoding per signature.
    if (signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key))) return false;
    ssl::MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* context = nullptr;
    const bool ok =
        md && EVP_DigestVerifyInit(md.get(), &context, EVP_sha256(), nullptr, key) == 1 &&
        pss(context, salt) &&
        EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                         data.size()) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace elmavor::lan
