/*
 * Makes X.509 certificates with fresh P-256 keys and converts certificates and keys to and from
 * PEM. issue() fills in the certificate field by field and signs it last, with the key of the
 * issuer's credentials or, when no issuer is given, with its own new key. The extensions go
 * through add_extension(), which has OpenSSL build them from short text values.
 */
#include "elmavor/testserver/pki.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "elmavor/core/errors.h"

namespace elmavor::testserver {
namespace {

using ssl::BigNumPtr;
using ssl::bio_text;
using ssl::check;
using ssl::IntegerPtr;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, ssl::Deleter<X509_EXTENSION_free>>;

// The context supplies the keys behind computed values such as "hash", so the certificate's public
// key must be set before this is called. X509_add_ext() stores a copy, which is why the local
// extension is still freed here.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    check(extension && X509_add_ext(certificate, extension.get(), -1) == 1,
          "Cannot add a certificate extension");
}

}  // namespace

std::string Credentials::certificate_pem() const {
    return ssl::certificate_pem(certificate.get());
}

std::string Credentials::key_pem() const {
    ssl::BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                               nullptr) == 1,
          "Cannot encode the key");
    return bio_text(bio.get());
}

Credentials issue(const CertificateRequest& request) {
    Credentials out;
    out.key.reset(EVP_EC_gen("P-256"));
    check(out.key != nullptr, "Cannot generate a key");
    out.certificate.reset(X509_new());
    X509* certificate = out.certificate.get();
    check(certificate && X509_set_version(certificate, X509_VERSION_3) == 1,
          "Cannot create the certificate");

    unsigned char random[16];
    check(RAND_bytes(random, sizeof random) == 1, "The random generator failed");
    // Clearing the top bit keeps the serial positive, and setting the lowest bit of this first
    // byte keeps it nonzero and 16 bytes long: 0x80 becomes 0x00, then 0x01.
    random[0] &= 0x7f;
    random[0] |= 0x01;
    BigNumPtr serial(BN_bin2bn(random, sizeof random, nullptr));
    IntegerPtr number(serial ? BN_to_ASN1_INTEGER(serial.get(), nullptr) : nullptr);
    check(number && X509_set_serialNumber(certificate, number.get()) == 1, "Cannot set the serial");

    X509_NAME* name = X509_get_subject_name(certificate);
    check(X509_NAME_add_entry_by_txt(
              name, "CN", MBSTRING_UTF8,
              reinterpret_cast<const unsigned char*>(request.common_name.c_str()), -1, -1, 0) == 1,
          "Cannot set the name");
    X509* issuer = request.issuer ? request.issuer->certificate.get() : certificate;
    EVP_PKEY* signer = request.issuer ? request.issuer->key.get() : out.key.get();
    // The subject name must be set by now, since a self-signed certificate copies its issuer name
    // from it.
    check(X509_set_issuer_name(certificate, X509_get_subject_name(issuer)) == 1,
          "Cannot set the issuer");
    // The start lies an hour back, so a client whose clock is slightly slow still accepts the
    // certificate; the end counts from now, not from that start.
    check(
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(certificate), request.days, 0, nullptr) != nullptr,
        "Cannot set the validity");
    check(X509_set_pubkey(certificate, out.key.get()) == 1, "Cannot set the key");

    add_extension(certificate, issuer, NID_basic_constraints,
                  request.authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_extension(certificate, issuer, NID_key_usage,
                  request.authority ? "critical,keyCertSign,cRLSign"
                                    : "critical,digitalSignature,keyEncipherment");
    add_extension(certificate, issuer, NID_subject_key_identifier, "hash");
    // "keyid" copies the issuer's subject key identifier, so the issuer needs that extension, as
    // certificates made here have.
    if (request.issuer) add_extension(certificate, issuer, NID_authority_key_identifier, "keyid");
    if (!request.authority) add_extension(certificate, issuer, NID_ext_key_usage, "serverAuth");
    std::string names;
    for (const auto& dns : request.dns_names)
        names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    for (const auto& ip : request.ip_addresses)
        names += (names.empty() ? "IP:" : ",IP:") + ip;
    if (!names.empty()) add_extension(certificate, issuer, NID_subject_alt_name, names);

    // The signature covers everything set above; a later change would make it invalid.
    check(X509_sign(certificate, signer, EVP_sha256()) > 0, "Cannot sign the certificate");
    return out;
}

Credentials load_credentials(const std::string& certificate_pem, const std::string& key_pem) {
    Credentials out;
    out.certificate = ssl::certificate_from_pem(certificate_pem);
    ssl::BioPtr bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    // The callback replaces OpenSSL's default one, which would prompt on the terminal.
    out.key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, ssl::no_passphrase, nullptr)
                      : nullptr);
    if (!out.key) throw InvalidValue(ssl::last_error("No private key found"));
    return out;
}

}  // namespace elmavor::testserver
