/*
 * Tests the update path from version text to download: parsing and comparing versions, checking a
 * release record, publishing an installer and serving it again. Publishing stores the installer
 * under its digest and writes a record to latest.json, which the serving tests then read back
 * through a recording request. Most refusals are compared by their exact message, so rewording one
 * in the library means changing it here too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "elmavor/core/errors.h"
#include "elmavor/core/sha256.h"
#include "elmavor/updates/updates.h"
#include "failures.h"
#include "temp_dir.h"

namespace elmavor::updates {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::failure_message;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(Version, TextFormAndOrder) {
    EXPECT_EQ(version("0.9.0"), (Version{0, 9, 0}));
    EXPECT_EQ(version("99999.0.12345"), (Version{99999, 0, 12345}));
    // Leading zeros are accepted and compare by number, so both texts give the same version.
    EXPECT_EQ(version("00.9.0"), version("0.9.0"));
    // Each part takes one to five digits: 99999 passes above, 123456 does not. Signs, spaces and a
    // trailing newline are refused, as is U+FF11, a full-width digit one. Values that are not
    // strings get the same message.
    for (const json& bad : std::vector<json>{"1.2", "1.2.3.4", "123456.0.0", "1.2.3 ", " 1.2.3",
                                             "1..3", "a.b.c", "1.2.-3", "+1.2.3", "1.2.3\n",
                                             "\xef\xbc\x91.2.3", "", 1, nullptr, json::array()}) {
        EXPECT_EQ(failure_message<InvalidValue>([&] { version(bad); }), "Version must be X.Y.Z")
            << bad.dump();
    }
    // Parts are compared as numbers. As text, "0.10.0" would sort before "0.9.0".
    EXPECT_TRUE(newer("0.10.0", "0.9.0"));
    EXPECT_TRUE(newer("1.0.0", "0.99.99"));
    // With one argument the comparison is against a built-in version. The results here pin it to
    // 0.9.0, so these lines have to move along when it changes.
    EXPECT_TRUE(newer("0.9.1"));
    EXPECT_FALSE(newer("0.9.0"));
    EXPECT_FALSE(newer("00.9.0", "0.9.0"));
    EXPECT_FALSE(newer("0.8.99"));
}

TEST(Metadata, ChecksEachKeyInOrder) {
    const std::string digest(64, 'a');
    const json good = {{"version", "1.2.3"}, {"sha256", digest}, {"size", 2}, {"notes", "x"}};
    // The record comes back unchanged, including "notes", a key that is not checked.
    EXPECT_EQ(metadata(good), good);
    json largest = good;
    // The limit itself is still allowed; the cases below refuse one byte more.
    largest["size"] = MAX_INSTALLER;
    EXPECT_EQ(metadata(largest), largest);

    struct Case {
        const char* key;
        json value;
        const char* message;
    };
    // Each case spoils one key of a good record, so the message can be traced to that key. For the
    // size the JSON type counts as well as the value: 2.0 and true are refused although 2 is
    // valid.
    const Case cases[] = {
        {"version", "1.2", "Version must be X.Y.Z"},
        {"version", 123, "Version must be X.Y.Z"},
        {"sha256", std::string(64, 'A'), "Invalid update digest"},
        {"sha256", std::string(63, 'a'), "Invalid update digest"},
        {"sha256", std::string(63, 'a') + "g", "Invalid update digest"},
        {"sha256", 5, "Invalid update digest"},
        {"size", 1, "Invalid installer size"},
        {"size", MAX_INSTALLER + 1, "Invalid installer size"},
        {"size", true, "Invalid installer size"},
        {"size", 2.5, "Invalid installer size"},
        {"size", 2.0, "Invalid installer size"},
        {"size", -5, "Invalid installer size"},
        {"size", "100", "Invalid installer size"},
    };
    for (const Case& c : cases) {
        json record = good;
        record[c.key] = c.value;
        EXPECT_EQ(failure_message<InvalidValue>([&] { metadata(record); }), c.message)
            << record.dump();
    }
    // The first bad key decides.
    EXPECT_EQ(failure_message<InvalidValue>([&] {
                  // All three values are bad, so the message shows which check comes first.
                  metadata({{"version", "x"}, {"sha256", "x"}, {"size", 0}});
              }),
              "Version must be X.Y.Z");
    for (const char* key : {"version", "sha256", "size"}) {
        json record = good;
        record.erase(key);
        // The text for a missing key is not fixed, but it must name the key.
        EXPECT_NE(failure_message<InvalidValue>([&] { metadata(record); }).find(key),
                  std::string::npos)
            << key;
    }
    EXPECT_THROW(metadata(json::array()), InvalidValue);
}

// Published files go to `home` and the installers to be published are made in a separate
// directory, so a listing of the updates directory shows nothing but what publishing left there.
class Publishing : public ::testing::Test {
protected:
    fs::path installer(const std::string& name, const std::string& content) {
        const fs::path path = source / name;
        write_text(path, content);
        return path;
    }
    std::vector<std::string> update_files() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(home.path() / "updates"))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir home;
    TempDir source_dir;
    // Must be declared after source_dir, because members are initialised in the order of
    // declaration.
    fs::path source = source_dir.path();
};

TEST_F(Publishing, PublishesTheSmallestInstallerAndReplacesTheRecord) {
    // Two bytes are the least that passes, and the upper-case extension is accepted too.
    const json first = publish(home.path(), installer("Setup.EXE", "MZ"), "0.10.0");
    const std::string digest = sha256_hex("MZ");
    EXPECT_EQ(first, (json{{"version", "0.10.0"}, {"sha256", digest}, {"size", 2}}));
    EXPECT_EQ(read_text(home / "updates" / (digest + ".exe")), "MZ");
    // The exact text is compared, with its key order and spacing. A plain dump of the json object
    // would sort the keys and leave out the spaces, so it would not match.
    EXPECT_EQ(read_text(home / "updates" / "latest.json"),
              "{\"version\": \"0.10.0\", \"sha256\": \"" + digest + "\", \"size\": 2}");

    const json second = publish(home.path(), installer("client.exe", "MZ second"), "0.11.0");
    const std::string digest2 = sha256_hex("MZ second");
    EXPECT_EQ(json::parse(read_text(home / "updates" / "latest.json")), second);
    // The earlier installer stays; no transient files remain.
    EXPECT_EQ(update_files(),
              (std::vector<std::string>{std::min(digest, digest2) + ".exe",
                                        std::max(digest, digest2) + ".exe", "latest.json"}));
}

TEST_F(Publishing, RefusesWrongFilesAndLeavesNothingBehind) {
    const std::string choose = "Choose the Windows Client Setup EXE (maximum 1 GiB)";
    EXPECT_EQ(failure_message<InvalidValue>(
                  [&] { publish(home.path(), installer("a.exe", "M"), "1.0.0"); }),
              choose);
    EXPECT_EQ(failure_message<InvalidValue>(
                  [&] { publish(home.path(), installer("a.msi", "MZ"), "1.0.0"); }),
              choose);
    EXPECT_EQ(failure_message<InvalidValue>(
                  [&] { publish(home.path(), source / "missing.exe", "1.0.0"); }),
              choose);
    EXPECT_EQ(failure_message<InvalidValue>(
                  [&] { publish(home.path(), installer("a.exe", "MZ"), "1.0"); }),
              "Version must be X.Y.Z");
    {
        const fs::path huge = source / "huge.exe";
        write_text(huge, "MZ");
        // One byte over the limit. The file starts with "MZ" and ends in .exe, so its size is the
        // sole reason for the refusal.
        fs::resize_file(huge, static_cast<std::uintmax_t>(MAX_INSTALLER) + 1);  // sparse
        EXPECT_EQ(failure_message<InvalidValue>([&] { publish(home.path(), huge, "1.0.0"); }),
                  choose);
    }
    EXPECT_EQ(failure_message<InvalidValue>(
                  [&] { publish(home.path(), installer("a.exe", "ZM..."), "1.0.0"); }),
              "Not a Windows executable");
    // Listing a directory that does not exist would throw, so this also shows that the updates
    // directory was created even though every attempt was refused.
    EXPECT_TRUE(update_files().empty());
    EXPECT_THROW(publish(home / "no-such-home", installer("a.exe", "MZ"), "1.0.0"), InvalidValue);
}

// Stands in for a connection and keeps what the server code sends. Status, headers and the end
// mark share one list so that their order can be checked, while `pieces` holds the size of each
// body write.
class RecordingRequest : public Request {
public:
    void reply_json(const json& reply) override { replies.push_back(reply); }
    void send_status(int status) override { log.push_back("status " + std::to_string(status)); }
    void send_header(std::string_view name, std::string_view value) override {
        log.push_back(std::string(name) + ": " + std::string(value));
    }
    void end_headers() override { log.emplace_back("end"); }
    void write_body(std::string_view bytes) override {
        body += bytes;
        pieces.push_back(bytes.size());
    }

    std::vector<json> replies;
    std::vector<std::string> log;
    std::string body;
    std::vector<std::size_t> pieces;
};

TEST_F(Publishing, ServesTheLatestRecord) {
    RecordingRequest none;
    serve(none, "/updates/latest", {}, home.path());
    // Before anything is published the answer is a normal reply, not an error.
    EXPECT_EQ(none.replies, (std::vector<json>{{{"available", false}}}));

    const json record = publish(home.path(), installer("s.exe", "MZ!"), "1.2.3");
    RecordingRequest latest;
    serve(latest, "/updates/latest", {}, home.path());
    json expected = record;
    // The reply is the stored record with this one key added.
    expected["available"] = true;
    EXPECT_EQ(latest.replies, std::vector<json>{expected});

    // The record on disk is checked again when it is served, so a damaged file is refused even
    // though publishing once wrote a good one.
    write_text(home / "updates" / "latest.json", R"({"version": "1.2", "sha256": "", "size": 2})");
    RecordingRequest bad;
    EXPECT_THROW(serve(bad, "/updates/latest", {}, home.path()), InvalidValue);
    write_text(home / "updates" / "latest.json", "{cut");
    EXPECT_THROW(serve(bad, "/updates/latest", {}, home.path()), InvalidValue);
    // Both failures must come before any reply is sent.
    EXPECT_TRUE(bad.replies.empty());
}

TEST_F(Publishing, ServesTheInstallerInPiecesWithItsHeaders) {
    std::string content = "MZ";
    // Two full pieces of 1 MiB and a rest of 5 bytes, which gives the three write sizes expected
    // below.
    content.resize(2 * 1048576 + 5, 'x');
    const json record = publish(home.path(), installer("big.exe", content), "1.0.0");
    const std::string id = record["sha256"];

    RecordingRequest download;
    // The id is given twice, and the first value is the one used.
    serve(download, "/updates/download", {{"id", {id, "ignored"}}}, home.path());
    EXPECT_EQ(download.log,
              (std::vector<std::string>{"status 200", "Content-Type: application/octet-stream",
                                        "Content-Length: " + std::to_string(content.size()),
                                        "X-SHA256: " + id, "end"}));
    EXPECT_EQ(download.body, content);
    EXPECT_EQ(download.pieces, (std::vector<std::size_t>{1048576, 1048576, 5}));

    std::string upper = id;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An id is 64 lower-case hexadecimal digits. "../" followed by 61 digits also has 64
    // characters, so a check of the length alone would let it through.
    for (const Query& query : std::vector<Query>{{},
                                                 {{"id", {}}},
                                                 {{"id", {upper}}},
                                                 {{"id", {id.substr(1)}}},
                                                 {{"id", {"../" + id.substr(3)}}},
                                                 {{"file", {id}}}}) {
        RecordingRequest refused;
        EXPECT_EQ(failure_message<InvalidValue>(
                      [&] { serve(refused, "/updates/download", query, home.path()); }),
                  "Invalid update ID");
        // Nothing may have been sent by then: after a status line the error could no longer be
        // reported as one.
        EXPECT_TRUE(refused.log.empty());
    }
    RecordingRequest unknown;
    // This id is well formed but belongs to no installer, so the failure comes from looking up the
    // file.
    EXPECT_THROW(serve(unknown, "/updates/download", {{"id", {std::string(64, '0')}}}, home.path()),
                 InvalidValue);
    EXPECT_TRUE(unknown.log.empty());
}

}  // namespace
}  // namespace elmavor::updates
