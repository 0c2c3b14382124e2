#pragma once
// Owning handles for OpenSSL objects (TLS ones included), and the library's error text as a failure
// message.

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace elmavor::ssl {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using BigNumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;

// The newest queued OpenSSL error as text (empty queue: `fallback`); clears the queue.
std::string last_error(const std::string& fallback = "OpenSSL failure");
// Unless `ok`, raises a Failure with the newest queued OpenSSL error, or `what` when none is.
void check(bool ok, const char* what);

// A PEM passphrase callback that has none to give. PEM headers can mark any block as
// encrypted; without a callback OpenSSL would prompt on the terminal (or read standard
// input), so every PEM read of the program passes this one instead.
int no_passphrase(char* buffer, int size, int writing, void* data);

// What a memory BIO holds.
std::string bio_text(BIO* bio);

// PEM text to a certificate and back; DER bytes of a certificate.
X509Ptr certificate_from_pem(const std::string& pem);
std::string certificate_pem(X509* certificate);
std::string certificate_der(X509* certificate);

}  // namespace elmavor::ssl
