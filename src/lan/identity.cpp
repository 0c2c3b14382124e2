/*
 * Gives the device a lasting identity: a key and a self-signed certificate, read back from disk
 * when both files exist and generated when neither does. New material is built completely in
 * memory, then written key first, and a failed write is undone so that the folder does not keep
 * half a pair. The device id is a hash of the certificate alone, so it stays the same for as long
 * as that file does.
 */
#include "elmavor/lan/identity.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <ctime>
#include <fstream>
#include <utility>

#include "elmavor/core/errors.h"
#include "elmavor/core/files.h"
#include "elmavor/core/paths.h"
#include "elmavor/core/sha256.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace elmavor::lan {
namespace {

using ssl::BigNumPtr;
using ssl::bio_text;
using ssl::check;
using ssl::IntegerPtr;

std::string read_or_fail(const std::filesystem::path& path) {
    auto content = read_file(path);
    if (!content) throw InvalidValue("Cannot read " + utf8(path.filename()));
    return std::move(*content);
}

void write_file(const std::filesystem::path& path, const std::string& content, bool secret) {
    const InvalidValue failed("Cannot write " + utf8(path.filename()));
#ifdef _WIN32
    (void)secret;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw failed;
    out << content;
    // Closing flushes what is still buffered, so the stream's state is tested again afterwards.
    out.close();
    if (!out) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        throw failed;
    }
#else
    // The key is created owner-only, so it is never readable by others, not even briefly.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
    if (fd < 0) throw failed;
    std::size_t done = 0;
    // A write may take only part of the data; the loop goes on from there, and a stop on error
    // shows below as done < content.size().
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // The mode given to open counts only for a file it creates; this narrows one that already
    // existed.
    const bool mode_set = !secret || ::fchmod(fd, 0600) == 0;
    // Some file systems report a failed write only on close, so its result counts too.
    const bool closed = ::close(fd) == 0;
    if (done < content.size() || !mode_set || !closed) {
        ::unlink(path.c_str());
        throw failed;
    }
#endif
}

Identity load(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
    Identity out;
    out.certificate = ssl::certificate_from_pem(read_or_fail(cert_path));
    const std::string key_pem = read_or_fail(key_path);
    // The BIO reads key_pem in place without copying it, so the string must outlive the BIO.
    ssl::BioPtr bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    out.key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, ssl::no_passphrase, nullptr)
                      : nullptr);
    if (!out.key) throw InvalidValue(ssl::last_error("No private key found in device.key"));
    return out;
}

// Fills in the fields in turn and signs last, because the signature covers everything set before
// it.
ssl::X509Ptr make_certificate(EVP_PKEY* key) {
    ssl::X509Ptr cert(X509_new());
    check(cert != nullptr, "Cannot create the certificate");
    check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "Cannot set the version");

    // A positive serial of up to 159 bits: 20 random bytes shifted right by one.
    unsigned char random[20];
    BigNumPtr serial(BN_new());
    do {
        check(RAND_bytes(random, sizeof random) == 1, "The random generator failed");
        check(BN_bin2bn(random, sizeof random, serial.get()) != nullptr, "Cannot make the serial");
        // The 20 bytes hold 160 bits; the shift clears the top one, so the DER integer needs no
        // extra leading zero byte and fits in 20 octets. Zero is not positive, so it is drawn
        // again.
        check(BN_rshift1(serial.get(), serial.get()) == 1, "Cannot make the serial");
    } while (BN_is_zero(serial.get()));
    IntegerPtr serial_number(BN_to_ASN1_INTEGER(serial.get(), nullptr));
    check(serial_number && X509_set_serialNumber(cert.get(), serial_number.get()) == 1,
          "Cannot set the serial");

    // This points into the certificate, which keeps ownership: the entry added next changes the
    // certificate directly, and the name must not be freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>("Elmavor LAN device"),
                                     -1, -1, 0) == 1,
          "Cannot set the name");
    // Issuer equals subject, as a self-signed certificate requires.
    check(X509_set_issuer_name(cert.get(), name) == 1, "Cannot set the issuer");

    // Both ends from one reading of the clock.
    std::time_t now = std::time(nullptr);
    // The offsets are days, then seconds: validity starts 300 seconds before now, which tolerates
    // a clock up to five minutes behind, and ends 3650 days after now.
    check(X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -5 * 60, &now) != nullptr,
          "Cannot set the validity");
    check(X509_time_adj_ex(X509_getm_notAfter(cert.get()), 3650, 0, &now) != nullptr,
          "Cannot set the validity");
    check(X509_set_pubkey(cert.get(), key) == 1, "Cannot set the key");
    // X509_sign returns the signature's size on success, not 1, hence the test for more than zero.
    check(X509_sign(cert.get(), key, EVP_sha256()) > 0, "Cannot sign the certificate");
    return cert;
}

}  // namespace

Identity identity(const std::filesystem::path& home) {
    const auto cert_path = home / "device.crt";
    const auto key_path = home / "device.key";
    std::error_code ignored;
    const bool have_cert = std::filesystem::exists(cert_path, ignored);
    const bool have_key = std::filesystem::exists(key_path, ignored);
    if (have_cert && have_key) return load(cert_path, key_path);
    // A lone half cannot be completed: a new key would not match the certificate, and a new
    // certificate would change the device id.
    if (have_cert != have_key) {
        throw InvalidValue(
            "Incomplete LAN device identity; restore both device.crt and device.key");
    }

    Identity out;
    out.key.reset(EVP_RSA_gen(2048));  // public exponent 65537
    check(out.key != nullptr, "Cannot generate the device key");
    out.certificate = make_certificate(out.key.get());

    ssl::BioPtr key_bio(BIO_new(BIO_s_mem()));
    // With no cipher given the PEM is written unencrypted, so load can read it back without a
    // passphrase.
    check(key_bio && PEM_write_bio_PKCS8PrivateKey(key_bio.get(), out.key.get(), nullptr, nullptr,
                                                   0, nullptr, nullptr) == 1,
          "Cannot encode the device key");
    // A failed write removes what it created, and a failed certificate takes the new key
    // with it: the next start then creates both again instead of finding half an identity
    // that no one can restore.
    write_file(key_path, bio_text(key_bio.get()), true);
    try {
        write_file(cert_path, ssl::certificate_pem(out.certificate.get()), false);
    } catch (...) {
        // A failed removal lands in the error code instead of throwing, so the caller gets the
        // exception of the failed write.
        std::filesystem::remove(key_path, ignored);
        throw;
    }
    return out;
}

// Hashing the DER bytes rather than the PEM text keeps line breaks in the file from affecting the
// id.
std::string device_id(X509* certificate) {
    return sha256_hex(ssl::certificate_der(certificate));
}

std::string fingerprint_groups(std::string_view id) {
    std::string out;
    // substr clips at the end, so "1a2b3c" gives "1a2b 3c"; a full 64-digit id gives 16 groups, 79
    // characters with the blanks.
    for (std::size_t at = 0; at < id.size(); at += 4) {
        if (at != 0) out += ' ';
        out += id.substr(at, 4);
    }
    return out;
}

}  // namespace elmavor::lan
