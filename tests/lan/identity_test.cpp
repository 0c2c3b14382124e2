#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include "elmavor/core/errors.h"
#include "elmavor/core/sha256.h"
#include "elmavor/lan/identity.h"
#include "stdin_feed.h"
#include "temp_dir.h"

namespace elmavor::lan {
namespace {

namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
protected:
    elmavor::testing::TempDir dir;
};

TEST_F(IdentityTest, CreatedOnceThenLoadedUnchanged) {
    const Identity first = identity(dir.path());
    ASSERT_TRUE(fs::exists(dir / "device.crt"));
    ASSERT_TRUE(fs::exists(dir / "device.key"));
    const std::string cert_text = elmavor::testing::read_text(dir / "device.crt");
    const std::string key_text = elmavor::testing::read_text(dir / "device.key");
    EXPECT_TRUE(key_text.starts_with("-----BEGIN PRIVATE KEY-----\n"));  // PKCS#8, unencrypted
    EXPECT_TRUE(cert_text.starts_with("-----BEGIN CERTIFICATE-----\n"));

    const Identity second = identity(dir.path());
    EXPECT_EQ(device_id(first.certificate.get()), device_id(second.certificate.get()));
    EXPECT_EQ(EVP_PKEY_eq(first.key.get(), second.key.get()), 1);
    EXPECT_EQ(elmavor::testing::read_text(dir / "device.crt"), cert_text);
    EXPECT_EQ(elmavor::testing::read_text(dir / "device.key"), key_text);
}

TEST_F(IdentityTest, CertificateFields) {
    const Identity id = identity(dir.path());
    X509* cert = id.certificate.get();
    EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
    EXPECT_EQ(X509_get_ext_count(cert), 0);

    // RSA-2048, e = 65537, matching the private key
    EVP_PKEY* public_key = X509_get0_pubkey(cert);
    EXPECT_EQ(EVP_PKEY_get_base_id(public_key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(public_key), 2048);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(public_key, "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    EXPECT_EQ(X509_check_private_key(cert, id.key.get()), 1);

    // subject = issuer = CN "Elmavor LAN device", and nothing else
    X509_NAME* subject = X509_get_subject_name(cert);
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0);
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Elmavor LAN device");

    // positive serial of at most 159 bits
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    EXPECT_FALSE(BN_is_negative(serial));
    EXPECT_FALSE(BN_is_zero(serial));
    EXPECT_LE(BN_num_bits(serial), 159);
    BN_free(serial);

    // validity: now - 5 min .. now + 3650 days, both from the same moment
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notBefore(cert)), 1);
    EXPECT_EQ(days, 0);
    EXPECT_NEAR(seconds, -300, 5);
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)),
              1);
    EXPECT_EQ(days * 86400 + seconds, 3650 * 86400 + 300);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_verify(cert, public_key), 1);
}

TEST_F(IdentityTest, KeyIsReadableByItsOwnerOnly) {
    identity(dir.path());
    struct stat info {};
    ASSERT_EQ(::stat((dir / "device.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST_F(IdentityTest, DeviceIdIsTheDigestOfTheDer) {
    const Identity id = identity(dir.path());
    const std::string text = device_id(id.certificate.get());
    EXPECT_EQ(text, sha256_hex(ssl::certificate_der(id.certificate.get())));
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(IdentityTest, OneFileAloneFailsAndIsLeftUntouched) {
    for (const char* present : {"device.key", "device.crt"}) {
        elmavor::testing::TempDir half;
        elmavor::testing::write_text(half / present, "keep me");
        try {
            identity(half.path());
            FAIL() << present;
        } catch (const InvalidValue& error) {
            EXPECT_STREQ(error.what(),
                         "Incomplete LAN device identity; restore both device.crt and device.key");
        }
        EXPECT_EQ(elmavor::testing::read_text(half / present), "keep me");
        EXPECT_EQ(std::distance(fs::directory_iterator(half.path()), fs::directory_iterator()), 1);
    }
}

TEST_F(IdentityTest, FailedCreationLeavesNoHalfIdentity) {
    // A dangling link cannot be written through; the link itself is not ours to remove.
    for (const char* blocked : {"device.key", "device.crt"}) {
        elmavor::testing::TempDir home;
        fs::create_symlink(home / "missing" / "target", home / blocked);
        EXPECT_THROW(identity(home.path()), InvalidValue) << blocked;
        EXPECT_TRUE(fs::is_symlink(home / blocked));
        EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 1)
            << blocked;

        // Once the fault is gone, the next start makes a fresh identity.
        fs::remove(home / blocked);
        EXPECT_NO_THROW(identity(home.path())) << blocked;
    }
}

TEST_F(IdentityTest, UnreadablePemFails) {
    elmavor::testing::write_text(dir / "device.crt", "not pem");
    elmavor::testing::write_text(dir / "device.key", "not pem");
    EXPECT_THROW(identity(dir.path()), InvalidValue);
    EXPECT_EQ(elmavor::testing::read_text(dir / "device.crt"), "not pem");
}

TEST_F(IdentityTest, EncryptedKeyFailsWithoutAskingForAPassphrase) {
    // The program has no one to ask: OpenSSL's default would prompt on the terminal, or
    // read standard input when there is none.
    const Identity made = identity(dir.path());
    ssl::BioPtr bio(BIO_new(BIO_s_mem()));
    char passphrase[] = "secret";
    ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), made.key.get(), EVP_aes_256_cbc(),
                                            passphrase, 6, nullptr, nullptr),
              1);
    elmavor::testing::write_text(dir / "device.key", ssl::bio_text(bio.get()));

    elmavor::testing::StdinFeed input("secret\n");
    EXPECT_THROW(identity(dir.path()), InvalidValue);
    EXPECT_TRUE(input.untouched());
}

}  // namespace
}  // namespace elmavor::lan
