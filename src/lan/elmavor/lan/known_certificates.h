#pragma once
// Certificates of requesters, parsed once: the same few devices ask again and again (every
// part of a folder is two sessions), and parsing a certificate's PEM text costs OpenSSL
// about as much as half a signature.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "elmavor/core/openssl.h"

namespace elmavor::lan {

// A parsed certificate and the device id it gives.
struct ParsedCertificate {
    ssl::X509Ptr certificate;
    std::string id;
};

class KnownCertificates {
public:
    static constexpr std::size_t KEPT = 32;
    // A device's certificate is about 1.1 KiB as PEM; longer texts are parsed, never kept.
    static constexpr std::size_t LONGEST_KEPT = 8192;

    // The parsed form of `pem`, from the cache when the very same text was parsed before;
    // throws like ssl::certificate_from_pem on text that is no certificate (never kept).
    std::shared_ptr<const ParsedCertificate> parse(const std::string& pem);

private:
    struct Entry {
        std::string pem;
        std::shared_ptr<const ParsedCertificate> parsed;
    };
    std::mutex lock_;
    std::list<Entry> entries_;  // most recently used first
};

}  // namespace elmavor::lan
