#pragma once
// SHA-256 through OpenSSL's EVP interface (which uses the CPU's SHA instructions).

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace elmavor {

// A running digest: feed pieces as they arrive, then take the lowercase hex digest.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The raw 32-byte digest; the object cannot be fed afterwards.
    std::string finish();
    std::string hex_digest();

private:
    struct Deleter {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Deleter> ctx_;
};

std::string sha256_hex(std::string_view bytes);

// The lowercase hex digest of a file, read in 1 MiB pieces. Fails with an InvalidValue
// naming the file when it cannot be read.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace elmavor
