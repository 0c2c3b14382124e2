/*
 * Exercises certificate pinning end to end: reading a PEM certificate, computing its fingerprint,
 * fetching it from a running TLS server, and storing it in a file named after the server address.
 * A single self-signed certificate is shared by the suite, while each test gets a fresh temporary
 * folder that APPDATA points to. The pinning functions therefore write below that folder, and the
 * tests check both what the calls return and which files are left there. The network tests run
 * against a loopback server that presents the shared certificate or stays silent.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "elmavor/core/errors.h"
#include "elmavor/core/openssl.h"
#include "elmavor/core/sha256.h"
#include "elmavor/onboarding/settings.h"
#include "elmavor/onboarding/trust.h"
#include "failures.h"
#include "temp_dir.h"
#include "tls_server.h"

namespace elmavor::onboarding {
namespace {

namespace fs = std::filesystem;
using testing::failure_message;
using testing::read_text;
using testing::write_text;

// The tests look at files below `home`, so they rely on the pinning functions finding their folder
// through APPDATA.
class Trust : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. Tests share this certificate and must not
    // change it; one that needs a different certificate makes its own.
    static void SetUpTestSuite() {
        server_identity = new testing::TestCertificate(testing::make_certificate());
    }
    static void TearDownTestSuite() { delete server_identity; }

    // Lists what is in the trust folder, temporaries included. A missing folder counts as empty,
    // because iterating over it would throw. The order of entries is unspecified, so compare the
    // list itself only when at most one file is expected.
    std::vector<fs::path> trust_files() {
        std::vector<fs::path> out;
        if (!fs::exists(home / "trust")) return out;
        for (const auto& entry : fs::directory_iterator(home / "trust"))
            out.push_back(entry.path());
        return out;
    }
    const std::string& pem() const { return server_identity->pem; }
    // The expected fingerprint: SHA-256 over the DER bytes, which do not depend on how the PEM
    // text is wrapped or padded.
    std::string der_digest() const {
        return sha256_hex(ssl::certificate_der(server_identity->certificate.get()));
    }

    // Owned by the suite: set before the first test runs and deleted after the last.
    static testing::TestCertificate* server_identity;
    // The order of these members matters: `env` and `home` are both built from `appdata`, so it
    // has to come first. Destruction runs in reverse, which ends the override before the folder
    // goes.
    testing::TempDir appdata;
    testing::ScopedEnv env{"APPDATA", appdata.path().string()};
    fs::path home = appdata / "Elmavor";
};
testing::TestCertificate* Trust::server_identity = nullptr;

// White space after the certificate and CRLF line ends leave the fingerprint unchanged; anything
// else around it is refused.
TEST_F(Trust, FingerprintOfExactlyOneCertificate) {
    EXPECT_EQ(fingerprint(pem()), der_digest());
    EXPECT_EQ(fingerprint(pem() + "\n\n  \t"), der_digest());
    // Rewrites each line end as CRLF, as a text editor might.
    std::string crlf;
    for (char c : pem())
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(fingerprint(crlf), der_digest());

    // Text before the block, a second certificate, a trailing letter, a key instead of a
    // certificate, nothing at all, blocks without a usable certificate, and a block whose END line
    // has lost its last characters.
    const std::string other = testing::make_certificate("other").pem;
    for (const std::string& bad :
         {" " + pem(), pem() + other, pem() + "x", server_identity->key_pem, std::string(),
          std::string("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"),
          std::string("-----BEGIN CERTIFICATE-----\nTm90IGEgY2VydGlmaWNhdGU=\n"
                      "-----END CERTIFICATE-----\n"),
          pem().substr(0, pem().size() - 10)}) {
        EXPECT_THROW(fingerprint(bad), InvalidValue) << bad;
    }
}

// A bare address gains the https scheme and port 24444, and a path or an upper-case scheme is
// dropped, so these spellings share one file. Another port is another server and gets another
// file.
TEST_F(Trust, TrustFileNamedByTheCanonicalAddress) {
    const fs::path expected = home / "trust" / (sha256_hex("https://10.0.0.5:24444") + ".crt");
    EXPECT_EQ(trust_path("10.0.0.5"), expected);
    EXPECT_EQ(trust_path("HTTPS://10.0.0.5:24444/admin"), expected);
    EXPECT_NE(trust_path("10.0.0.5:8443"), expected);
    EXPECT_EQ(failure_message([] { trust_path("http://10.0.0.5"); }),
              "Enter https://SERVER-IP:24444");
}

TEST_F(Trust, PinsAndRepinsInOneFile) {
    const fs::path path = remember_certificate("10.0.0.5", pem());
    EXPECT_EQ(path, trust_path("10.0.0.5"));
    EXPECT_EQ(read_text(path), pem());
    // A different spelling of the same address must reach the same file, not add a second one.
    EXPECT_EQ(remember_certificate("https://10.0.0.5:24444/", pem()), path);
    EXPECT_EQ(trust_files(), std::vector<fs::path>{path});
    EXPECT_EQ(read_text(path), pem());

    // Pinning a different certificate replaces the earlier one without complaint; asking the user
    // first is not this function's job.
    const std::string replacement = testing::make_certificate("new").pem;
    remember_certificate("10.0.0.5", replacement);
    EXPECT_EQ(read_text(path), replacement);
    EXPECT_EQ(trust_files(), std::vector<fs::path>{path});

    // The same certificate under a second address gets its own file.
    remember_certificate("server.example", pem());
    EXPECT_EQ(trust_files().size(), 2u);
}

TEST_F(Trust, RefusedPinsWriteNothing) {
    const fs::path path = remember_certificate("10.0.0.5", pem());
    // Exactly MAX_PEM bytes, filled up with newlines that the parser tolerates. This length is
    // accepted, and the same text with one more newline is refused below, which fixes the limit to
    // the byte.
    const std::string padded_to = [&] {
        std::string text = pem();
        text.resize(MAX_PEM, '\n');
        return text;
    }();
    EXPECT_NO_THROW(remember_certificate("exact.example", padded_to));
    // Removed again so that the count at the end sees just the first pin.
    fs::remove(trust_path("exact.example"));

    struct Case {
        std::string text;
        const char* message;  // null: the TLS library's own
    };
    // A private key is refused even next to a good certificate, and so is text outside ASCII,
    // although it stands before the block.
    const Case cases[] = {
        {pem() + server_identity->key_pem, "Invalid public certificate"},
        {"PRIVATE KEY", "Invalid public certificate"},
        {padded_to + "\n", "Invalid public certificate"},
        {"# Server \u00e9\n" + pem(), "Invalid public certificate"},
        {"no certificate here", nullptr},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", nullptr},
        {"", nullptr},
    };
    // Each text is tried twice: against an address that has a pin, which must survive, and against
    // a new address, which must not get a file.
    for (const Case& c : cases) {
        const std::string message =
            failure_message([&] { remember_certificate("10.0.0.5", c.text); });
        if (c.message != nullptr) {
            EXPECT_EQ(message, c.message) << c.text;
        } else {
            // The wording belongs to the TLS library and may vary, so the test asks just for some
            // failure.
            EXPECT_NE(message, "(no failure)") << c.text;
        }
        EXPECT_EQ(read_text(path), pem()) << "earlier pin must stay";
        EXPECT_THROW(remember_certificate("new.example", c.text), InvalidValue);
        EXPECT_FALSE(fs::exists(trust_path("new.example")));
    }
    EXPECT_EQ(trust_files(), std::vector<fs::path>{path});  // no temporaries either
    // The address is checked too: a good certificate does not help a plain http address.
    EXPECT_EQ(failure_message([&] { remember_certificate("http://x", pem()); }),
              "Enter https://SERVER-IP:24444");
}

TEST_F(Trust, FetchesThePresentedCertificateWithServerNameOnlyForNames) {
    testing::TlsServer server(*server_identity);
    const std::string port = std::to_string(server.port());
    // The IPv6 address needs its brackets, or its colons could not be told from the one before the
    // port.
    for (const std::string& url :
         {"127.0.0.1:" + port, "https://localhost:" + port, "[::1]:" + port}) {
        const std::string fetched = fetch_identity(url);
        EXPECT_EQ(fetched, pem()) << url;
        EXPECT_EQ(fingerprint(fetched), der_digest());
        // PEM wraps its base64 text at 64 characters; longer lines would mean that the text was
        // not written in that form.
        std::istringstream lines(fetched);
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), 64u);
    }
    // Literal IP addresses send no server name. The list also shows one handshake for each fetch,
    // in the order of the calls.
    EXPECT_EQ(server.server_names(), (std::vector<std::string>{"", "localhost", ""}));
    EXPECT_TRUE(trust_files().empty());  // fetching pins nothing
}

TEST_F(Trust, FetchFailsOnRefusalAndOnSilence) {
    // A port nobody listens on: bound but not listening, so that no other program can take it
    // while the test holds it.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind picks a free one; getsockname then tells which, in network byte
    // order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    const int closed_port = ntohs(address.sin_port);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(fetch_identity("127.0.0.1:" + std::to_string(closed_port)), ConnectionError);
    // A refusal is reported at once, not retried until the 10 s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Held until the fetch is over, since the port is free for others once this closes.
    close(probe);

    // This server accepts the connection but never answers the handshake, so the one-second limit
    // has to end the wait, and with a different error than a refusal.
    testing::TlsServer silent(*server_identity, true);
    start = std::chrono::steady_clock::now();
    EXPECT_THROW(
        fetch_identity("127.0.0.1:" + std::to_string(silent.port()), std::chrono::seconds(1)),
        TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_THROW(fetch_identity("http://127.0.0.1"), InvalidValue);
}

// An older setting names a certificate file by path. Migration copies its content into the trust
// file for the given address and leaves the setting as it was.
TEST_F(Trust, MigratesTheOlderCertificateSetting) {
    const fs::path old_file = appdata / "server.pem";
    write_text(old_file, pem());
    save_settings({{"certificate", old_file.string()}, {"server", "https://10.0.0.5:24444"}});

    EXPECT_TRUE(migrate_certificate("10.0.0.5"));
    EXPECT_EQ(read_text(trust_path("10.0.0.5")), pem());
    EXPECT_EQ(settings()["certificate"], old_file.string());

    // An existing pin is never replaced.
    write_text(old_file, testing::make_certificate("changed").pem);
    EXPECT_FALSE(migrate_certificate("10.0.0.5"));
    EXPECT_EQ(read_text(trust_path("10.0.0.5")), pem());

    // Failures are silent.
    EXPECT_FALSE(migrate_certificate("http://bad"));
    // In turn: a file that also holds a private key, a path that does not exist, and a setting
    // that is a number instead of a string. Each gives false without throwing, and none leaves a
    // pin.
    write_text(old_file, pem() + server_identity->key_pem);
    EXPECT_FALSE(migrate_certificate("other.example"));
    save_settings({{"certificate", (appdata / "missing.pem").string()}});
    EXPECT_FALSE(migrate_certificate("other.example"));
    save_settings({{"certificate", 5}});
    EXPECT_FALSE(migrate_certificate("other.example"));
    EXPECT_FALSE(fs::exists(trust_path("other.example")));
}

}  // namespace
}  // namespace elmavor::onboarding
