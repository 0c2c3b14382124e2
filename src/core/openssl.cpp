/*
 * Turns OpenSSL failures into exceptions and converts X.509 certificates between PEM, DER and
 * OpenSSL's own object. Failure messages come from last_error, which also empties the calling
 * thread's error queue, so that an old entry is not reported for a later failure. Unreadable PEM
 * raises InvalidValue; the other failures raise Failure.
 */
#include "elmavor/core/openssl.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "elmavor/core/errors.h"

namespace elmavor::ssl {

std::string last_error(const std::string& fallback) {
    unsigned long code = 0;
    unsigned long newest = 0;
    // ERR_get_error removes the oldest entry first, so the last code read is the newest.
    while ((code = ERR_get_error()) != 0)
        newest = code;
    if (newest == 0) return fallback;
    char text[256];
    ERR_error_string_n(newest, text, sizeof text);
    return text;
}

void check(bool ok, const char* what) {
    if (!ok) throw Failure(last_error(what));
}

// Replaces OpenSSL's default callback, which would ask for a passphrase on the terminal.
int no_passphrase(char*, int, int, void*) {
    return 0;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // `data` points into memory the BIO still owns, so the text is copied before returning.
    const long size = BIO_get_mem_data(bio, &data);
    return {data, static_cast<std::size_t>(size)};
}

X509Ptr certificate_from_pem(const std::string& pem) {
    // The BIO reads `pem` in place without copying it.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr)
                            : nullptr);
    if (!certificate) throw InvalidValue(last_error("No certificate found"));
    return certificate;
}

std::string certificate_pem(X509* certificate) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
        throw Failure(last_error("Cannot encode the certificate"));
    }
    return bio_text(bio.get());
}

std::string certificate_der(X509* certificate) {
    // A null pointer makes i2d_X509 allocate the buffer, which must be freed here.
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    if (size <= 0) throw Failure(last_error("Cannot encode the certificate"));
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return out;
}

}  // namespace elmavor::ssl
