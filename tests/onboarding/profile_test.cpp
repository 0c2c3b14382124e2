#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <functional>

#include "elmavor/core/errors.h"
#include "elmavor/onboarding/profile.h"
#include "elmavor/onboarding/profile_zip.h"
#include "elmavor/onboarding/trust.h"
#include "failures.h"
#include "temp_dir.h"
#include "tls_server.h"
#include "zip_builder.h"

namespace elmavor::onboarding {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using profile_zip::decode;
using profile_zip::encode;
using profile_zip::MAX_PROFILE;
using testing::build_zip;
using testing::failure_message;
using testing::ZipEntry;

const std::string ONE_ENTRY = "ZIP must contain one Elmavor-Connect.elmavor profile";

// A bare document padded with blanks to exactly `size` bytes.
std::string padded(const std::string& text, std::size_t size) {
    std::string out = text;
    out.insert(out.size() - 1, size - text.size(), ' ');
    return out;
}

class Profiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certificate = new std::string(testing::make_certificate().pem); }
    static void TearDownTestSuite() { delete certificate; }

    ordered_json document() const {
        return {{"format", "elmavor-profile-v1"},
                {"server", "HTTPS://10.0.0.5:24444/admin"},
                {"certificate_pem", *certificate}};
    }
    fs::path file(const std::string& content) {
        const fs::path path = dir / "profile.elmavor";
        testing::write_text(path, content);
        return path;
    }

    static std::string* certificate;
    testing::TempDir dir;
};
std::string* Profiles::certificate = nullptr;

TEST_F(Profiles, EncodeWritesOneDeflatedEntryThatDecodesBack) {
    ordered_json doc = document();
    doc["username"] = "jos\u00e9.m\u00fcller";
    const std::string archive = encode(doc);
    EXPECT_TRUE(archive.starts_with("PK"));
    EXPECT_EQ(decode(archive), json(doc));

    zip_error_t error;
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    ASSERT_NE(zip, nullptr);
    zip_stat_t stat;
    ASSERT_EQ(zip_stat_index(zip, 0, 0, &stat), 0);
    EXPECT_STREQ(stat.name, "Elmavor-Connect.elmavor");
    EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
    std::string text(stat.size, '\0');
    zip_file_t* entry = zip_fopen_index(zip, 0, 0);
    zip_fread(entry, text.data(), text.size());
    zip_fclose(entry);
    zip_discard(zip);
    // Two-space indent, members in the document's order, the name as UTF-8 text.
    EXPECT_TRUE(text.starts_with("{\n  \"format\": \"elmavor-profile-v1\",\n  \"server\""));
    EXPECT_NE(text.find("\"username\": \"jos\u00e9.m\u00fcller\""), std::string::npos);
}

TEST_F(Profiles, EncodeRefusesKeysAndOversizedDocuments) {
    ordered_json with_key = document();
    with_key["note"] = "-----BEGIN PRIVATE KEY-----";
    EXPECT_EQ(failure_message<InvalidValue>([&] { encode(with_key); }), "Invalid public profile");
    ordered_json big = document();
    big["pad"] = std::string(MAX_PROFILE, 'x');
    EXPECT_EQ(failure_message<InvalidValue>([&] { encode(big); }), "Invalid public profile");
}

TEST_F(Profiles, DecodeBareForms) {
    const std::string text = json(document()).dump();
    EXPECT_EQ(decode(text), json(document()));
    EXPECT_EQ(decode("\xEF\xBB\xBF" + text), json(document()));
    EXPECT_EQ(decode(padded(text, MAX_PROFILE)), json(document()));
    EXPECT_EQ(failure_message<InvalidValue>([&] { decode(padded(text, MAX_PROFILE + 1)); }),
              "Profile is too large");
    EXPECT_EQ(failure_message<InvalidValue>(
                  [&] { decode(R"({"certificate_pem": "-----BEGIN PRIVATE KEY-----"})"); }),
              "Private keys are not connection profiles");
    EXPECT_EQ(failure_message<InvalidValue>([&] { decode(R"({"note": "PRIVATE\u0020KEY"})"); }),
              "Private keys are not connection profiles");
    EXPECT_NE(failure_message<InvalidValue>([&] { decode("{not json"); }), "(no failure)");
    EXPECT_NE(failure_message<InvalidValue>([&] { decode("{\"a\": \"\xff\"}"); }),
              "(no failure)");  // not UTF-8
}

TEST_F(Profiles, DeepNestingIsRefusedWithinTheStackOfAWindowsThread) {
    // 32000 levels fit in a profile file. Working through them by recursion needs several
    // MiB of stack, and the import runs on a UI thread, which Windows gives 1 MiB.
    struct Run {
        std::string raw;
        std::string outcome;
    } run{std::string(32000, '[') + std::string(32000, ']'), ""};
    const auto body = [](void* data) -> void* {
        auto* r = static_cast<Run*>(data);
        r->outcome = failure_message<InvalidValue>([&] { decode(r->raw); });
        return nullptr;
    };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 1048576);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, body, &run), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(run.outcome, "Profile is nested too deeply");

    // Nesting a profile could really use still reads.
    const std::string nested = R"({"format": "elmavor-profile-v1", "x": [[[{"y": [1]}]]]})";
    EXPECT_EQ(decode(nested)["x"][0][0][0]["y"][0], 1);
}

TEST_F(Profiles, DecodeZipForms) {
    const std::string text = json(document()).dump();
    const std::string name = "Elmavor-Connect.elmavor";
    EXPECT_EQ(decode(build_zip({{name, "\xEF\xBB\xBF" + text}})), json(document()));
    EXPECT_EQ(decode(build_zip({{name, padded(text, MAX_PROFILE)}})), json(document()));

    struct Case {
        const char* what;
        std::string archive;
        std::string message;
    };
    const Case cases[] = {
        {"entry in a folder", build_zip({{"profiles/" + name, text}}), ONE_ENTRY},
        {"second entry", build_zip({{name, text}, {"readme.txt", "hi"}}), ONE_ENTRY},
        {"other name", build_zip({{"elmavor-connect.elmavor", text}}), ONE_ENTRY},
        {"no entry", std::string("PK\x05\x06", 4) + std::string(18, '\0'), ONE_ENTRY},
        {"encrypted", build_zip({{.name = name, .data = text, .encrypted = true}}), ONE_ENTRY},
        {"declares 65537 bytes", build_zip({{name, padded(text, MAX_PROFILE + 1)}}), ONE_ENTRY},
        {"private key inside", build_zip({{name, "PRIVATE KEY"}}),
         "Private keys are not connection profiles"},
        {"not a zip", "PK\x03\x04 this is no archive", "Invalid profile ZIP"},
        {"cut off", build_zip({{name, text}}).substr(0, 60), "Invalid profile ZIP"},
        {"wrong checksum",
         testing::patch(build_zip({{.name = name, .data = text, .stored = true}}),
                        "elmavor-profile-v1", "elmavor-profile-v2"),
         "Invalid profile ZIP"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure_message<InvalidValue>([&] { decode(c.archive); }), c.message) << c.what;
    EXPECT_EQ(failure_message<InvalidValue>([&] { decode("PK" + std::string(MAX_PROFILE, 'x')); }),
              "Profile is too large");
}

TEST_F(Profiles, ReadProfileNormalisesAddresses) {
    ordered_json doc = document();
    doc["public_server"] = "Chat.Example.com";
    doc["lan_server"] = "192.168.1.20:8443/";
    doc["username"] = "Alice";
    const json profile = read_profile(file(encode(doc)));
    EXPECT_EQ(profile["server"], "https://10.0.0.5:24444");
    EXPECT_EQ(profile["public_server"], "https://chat.example.com:24444");
    EXPECT_EQ(profile["lan_server"], "https://192.168.1.20:8443");
    EXPECT_EQ(profile["username"], "Alice");
    EXPECT_EQ(profile["certificate_pem"], *certificate);

    ordered_json empty_optional = document();
    empty_optional["public_server"] = "";
    EXPECT_EQ(read_profile(file(json(empty_optional).dump()))["public_server"], "");
}

TEST_F(Profiles, ReadProfileRefusals) {
    const auto with = [&](const char* key, const json& value) {
        ordered_json doc = document();
        doc[key] = value;
        return json(doc).dump();
    };
    const auto without = [&](const char* key) {
        json doc = document();
        doc.erase(key);
        return doc.dump();
    };
    struct Case {
        std::string content;
        std::string message;  // empty: any failure
    };
    const Case cases[] = {
        {"[1, 2]", "This is not an Elmavor profile"},
        {with("format", "elmavor-profile-v2"), "This is not an Elmavor profile"},
        {without("format"), "This is not an Elmavor profile"},
        {with("public_server", "192.168.1.10"),
         "A private/LAN IP cannot be used from the Internet"},
        {with("public_server", 5), "Enter https://SERVER-IP:24444"},
        {with("lan_server", "http://10.0.0.9"), "Enter https://SERVER-IP:24444"},
        {with("server", "https://10.0.0.5/api"), "Enter https://SERVER-IP:24444"},
        {without("server"), ""},
        {without("certificate_pem"), ""},
        {with("certificate_pem", "not a certificate"), ""},
        {padded(json(document()).dump(), MAX_PROFILE + 1), "Profile is too large"},
    };
    for (const Case& c : cases) {
        const std::string message =
            failure_message<InvalidValue>([&] { read_profile(file(c.content)); });
        if (c.message.empty()) {
            EXPECT_NE(message, "(no failure)") << c.content.substr(0, 80);
        } else {
            EXPECT_EQ(message, c.message) << c.content.substr(0, 80);
        }
    }
    EXPECT_NO_THROW(read_profile(file(padded(json(document()).dump(), MAX_PROFILE))));
    EXPECT_THROW(read_profile(dir / "missing.elmavor"), InvalidValue);
}

TEST_F(Profiles, FileThatCannotBeOpenedIsNotCalledTooLarge) {
    const fs::path path = file(json(document()).dump());
    // The file can be looked at but not opened: no read permission for a user without
    // privileges. Root passes every permission check, so as root the child becomes "nobody";
    // where that is not allowed (a user namespace mapping only root) it has no file
    // descriptor left instead, which the sanitizers' runtime cannot live with.
    const auto read_unopenable = [&] {
        chmod(path.c_str(), 0);
        if (geteuid() == 0) {
            chmod(path.parent_path().c_str(), 0711);
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                const int lowest_free = dup(0);
                close(lowest_free);
                const rlimit none{static_cast<rlim_t>(lowest_free),
                                  static_cast<rlim_t>(lowest_free)};
                setrlimit(RLIMIT_NOFILE, &none);
            }
        }
        // Plain write(2): the standard streams may need what is no longer there.
        const std::string message = failure_message<InvalidValue>([&] { read_profile(path); });
        const ssize_t written = write(2, message.data(), message.size());
        _exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
    };
    EXPECT_EXIT(read_unopenable(), ::testing::ExitedWithCode(0), "Cannot read profile.elmavor");
}

}  // namespace
}  // namespace elmavor::onboarding
