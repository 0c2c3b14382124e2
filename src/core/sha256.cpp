/*
 * Computes SHA-256 through OpenSSL's EVP calls. The constructor readies a context, update() feeds
 * it in pieces of any size, and finish() or hex_digest() ends it; sha256_hex() and sha256_file()
 * run that sequence on a local object.
 */
#include "elmavor/core/sha256.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <vector>

#include "elmavor/core/encoding.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/paths.h"

namespace elmavor {

void Sha256::Deleter::operator()(evp_md_ctx_st* ctx) const {
    EVP_MD_CTX_free(ctx);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
        throw Failure("SHA-256 is unavailable");
    }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
    if (size != 0) EVP_DigestUpdate(ctx_.get(), data, size);
}

// Returns the raw digest bytes, not text. Nothing here initialises the context again, so one
// object gives one digest and takes no update() afterwards.
std::string Sha256::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    return {reinterpret_cast<const char*>(digest), length};
}

std::string Sha256::hex_digest() {
    return to_hex(finish());
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.hex_digest();
}

std::string sha256_file(const std::filesystem::path& path) {
    constexpr std::size_t piece = 1 << 20;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InvalidValue("Cannot read " + utf8(path.filename()));
    // Left uninitialised: a small file touches only the pages it fills, where zeroing all
    // of it cost more than hashing a file of a few KiB.
    const std::unique_ptr<char[]> buffer(new char[piece]);
    Sha256 digest;
    while (in) {
        in.read(buffer.get(), static_cast<std::streamsize>(piece));
        // The last read usually comes up short and fails the stream, but gcount() still tells how
        // many bytes arrived, so they are hashed before the loop ends.
        digest.update(buffer.get(), static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end sets failbit too; only badbit marks a real read error.
    if (in.bad()) throw InvalidValue("Cannot read " + utf8(path.filename()));
    return digest.hex_digest();
}

}  // namespace elmavor
