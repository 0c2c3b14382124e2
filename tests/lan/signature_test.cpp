/*
 * Checks sign() and verify() from both directions: what sign() produces, and which signatures
 * verify() must turn down. Signatures come from sign() or from sign_with_salt(), which can pick a
 * shorter salt, and a separate check made straight through OpenSSL gives a second opinion, so a
 * mistake shared by sign() and verify() would still show. Two devices are created once and shared
 * by the whole suite, so tests must leave their keys unchanged.
 */
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include "elmavor/lan/signature.h"
#include "lan_support.h"

namespace elmavor::lan {
namespace {

using testing::Device;
using testing::sign_with_salt;

// Checks a signature with an exact PSS salt length, independently of verify().
bool verifies_with_salt(EVP_PKEY* key, const std::string& data, const std::string& signature,
                        int salt) {
    ssl::MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* context = nullptr;
    // The context handed back belongs to md, so it is not freed here. PSS padding has to be chosen
    // before the salt length, which OpenSSL refuses to set under other paddings.
    EVP_DigestVerifyInit(md.get(), &context, EVP_sha256(), nullptr, key);
    EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_pss_saltlen(context, salt);
    return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
}

class SignatureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        device = new Device;
        other = new Device;
    }
    static void TearDownTestSuite() {
        delete device;
        delete other;
    }
    static Device* device;
    static Device* other;
    const std::string data = R"({"action":"message","nonce":"abc"})";
};
Device* SignatureTest::device = nullptr;
Device* SignatureTest::other = nullptr;

TEST_F(SignatureTest, SignsWithTheLargestSaltFor2048BitKeys) {
    // A 2048-bit modulus gives 256 bytes; less 32 for the SHA-256 digest and 2 fixed bytes, that
    // leaves 222 for the salt.
    EXPECT_EQ(max_salt(2048), 222);
    EVP_PKEY* key = device->identity.key.get();
    const std::string signature = sign(key, data);
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_TRUE(verifies_with_salt(key, data, signature, 222));
    EXPECT_TRUE(verify(key, data, signature));
    EXPECT_NE(sign(key, data), signature);  // PSS is randomised
}

TEST_F(SignatureTest, VerifyAcceptsOnlyTheLargestSaltAndTheRightKeyAndData) {
    EVP_PKEY* key = device->identity.key.get();
    // 221 is just one byte short of the maximum, so a verifier that merely set a lower limit such
    // as 32 would fail here.
    for (int salt : {0, 20, 32, 221}) {
        EXPECT_FALSE(verify(key, data, sign_with_salt(key, data, salt))) << salt;
    }
    const std::string good = sign_with_salt(key, data);
    EXPECT_TRUE(verify(key, data, good));
    EXPECT_FALSE(verify(other->identity.key.get(), data, good));
    EXPECT_FALSE(verify(key, data + " ", good));
    // These three must return false instead of failing some other way: 255 bytes instead of 256,
    // no signature at all, and no key.
    EXPECT_FALSE(verify(key, data, good.substr(1)));
    EXPECT_FALSE(verify(key, data, ""));
    EXPECT_FALSE(verify(nullptr, data, good));
}

TEST_F(SignatureTest, SignatureWithALeadingZeroIsRefusedWithoutIt) {
    // About one signature in 256 starts with a zero byte; without it the number is the same.
    EVP_PKEY* key = device->identity.key.get();
    std::string signature;
    // The fresh salt makes each signature differ, so retrying works. At about 1 in 256 per try,
    // 4096 tries all miss roughly once in nine million runs.
    for (int attempt = 0; attempt < 4096 && (signature.empty() || signature[0] != '\0');
         ++attempt) {
        signature = sign(key, data);
    }
    ASSERT_EQ(signature[0], '\0');
    EXPECT_TRUE(verify(key, data, signature));
    EXPECT_TRUE(verifies_with_salt(key, data, signature.substr(1), 222));  // OpenSSL's leniency
    EXPECT_FALSE(verify(key, data, signature.substr(1)));
}

TEST_F(SignatureTest, VerifyRefusesKeysOtherThanRsa) {
    ssl::PKeyPtr ec(EVP_EC_gen("P-256"));
    ASSERT_TRUE(ec);
    ssl::MdCtxPtr md(EVP_MD_CTX_new());
    std::size_t size = 0;
    EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, ec.get());
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // With no output buffer this call only reports an upper bound for the size.
    EVP_DigestSign(md.get(), nullptr, &size, bytes, data.size());
    std::string signature(size, '\0');
    EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, bytes,
                   data.size());
    // A DER-encoded ECDSA signature varies in length, so the unused tail is cut; otherwise the
    // refusal could come from stray bytes and not from the key type.
    signature.resize(size);
    EXPECT_FALSE(verify(ec.get(), data, signature));
}

}  // namespace
}  // namespace elmavor::lan
