/*
 * Runs direct folder transfers without a network, with an in-memory map in place of the
 * connection. send_direct_folder stores the files and then the index in that map, and
 * save_direct_folder fetches the index and the parts it lists to rebuild the folder in a second
 * temporary directory. The stored bytes stay within reach, so a test can alter them between
 * sending and receiving and check that a refused transfer leaves the inbox empty. The last test
 * skips the transfer and feeds raw index text to validate_folder_index.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "elmavor/core/errors.h"
#include "elmavor/core/paths.h"
#include "elmavor/core/sha256.h"
#include "elmavor/core/uuid.h"
#include "elmavor/transfers/constants.h"
#include "elmavor/transfers/direct_folder.h"
#include "failures.h"
#include "temp_dir.h"

namespace elmavor::transfers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::failure_message;
using testing::read_text;
using testing::write_text;

// Offers kept in memory: what send stores, fetch hands back.
struct Wire {
    // Copies the bytes at the moment of sending, so what a receiver gets no longer depends on the
    // source folder. The digest and size in the returned offer describe that copy, and `names`
    // keeps the offer names in sending order.
    json send(const fs::path& path, const std::string& name) {
        const std::string id = uuid4();
        const std::string bytes = read_text(path);
        files[id] = bytes;
        names.push_back(name);
        return {{"file_id", id},
                {"sha", sha256_hex(bytes)},
                {"size", bytes.size()},
                {"filename", name}};
    }
    // Counts the call before looking up the record, so an attempt that fails here still shows in
    // `fetches`. An unknown id makes `at` throw. Progress is reported once per file, already full,
    // which for an empty file means 0 of 0.
    void fetch(const json& record, const fs::path& destination, const Progress& progress) {
        ++fetches;
        const std::string& bytes = files.at(record.at("file_id").get<std::string>());
        write_text(destination, bytes);
        progress(bytes.size(), bytes.size());
    }
    // The returned function refers to this object, so the Wire must outlive it.
    SendFile sender() {
        return [this](const fs::path& p, const std::string& n) { return send(p, n); };
    }
    FetchFile fetcher() {
        return [this](const json& r, const fs::path& d, const Progress& p) { fetch(r, d, p); };
    }

    std::map<std::string, std::string> files;
    std::vector<std::string> names;
    int fetches = 0;
};

std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = utf8(entry.path().lexically_relative(root));
        // The trailing slash keeps an empty directory apart from an empty file: "empty/" and
        // "zero" both map to an empty string, but their keys differ in form.
        out[entry.is_directory() ? relative + "/" : relative] =
            entry.is_directory() ? "" : read_text(entry.path());
    }
    return out;
}

class DirectFolder : public ::testing::Test {
protected:
    // Sends `folder` and returns the index offer as the receiver sees it.
    json offer(const fs::path& folder) {
        json index_offer = send_direct_folder(folder, wire.sender());
        index_offer["sender"] = "peer";
        return index_offer;
    }
    fs::path receive(const json& index_offer) {
        return save_direct_folder(index_offer, inbox.path(), wire.fetcher(),
                                  [this](std::uint64_t, std::uint64_t) { ++progress_reports; });
    }

    Wire wire;
    testing::TempDir outbox;
    testing::TempDir inbox;
    int progress_reports = 0;
};

TEST_F(DirectFolder, RoundTripInPlanOrder) {
    const fs::path photos = outbox / "Photos";
    fs::create_directories(photos / "a");
    fs::create_directories(photos / "empty");
    write_text(photos / "a" / "b.jpg", "bee");
    write_text(photos / "a-b.txt", "dash");
    write_text(photos / utf8_path("Grüße.txt"), "hallo");
    write_text(photos / "zero", "");

    EXPECT_EQ(folder_plan(photos).size(), 6u);
    // Comparing whole strings would give another order: "-" (0x2D) sorts before "/" (0x2F), so
    // "a-b.txt" would land ahead of "a/b.jpg".
    std::vector<std::string> order;
    for (const PlanItem& item : folder_plan(photos))
        order.push_back(item.path + ":" + item.kind);
    // Part by part: "a" and its contents come before "a-b.txt".
    EXPECT_EQ(order, (std::vector<std::string>{"Grüße.txt:file", "a:dir", "a/b.jpg:file",
                                               "a-b.txt:file", "empty:dir", "zero:file"}));

    const json index_offer = offer(photos);
    // Four files and the index make five offers; the two directories travel only as index entries.
    // The index goes last because it has to name the file_id that each part was given.
    ASSERT_EQ(wire.names.size(), 5u);
    for (std::size_t i = 0; i + 1 < wire.names.size(); ++i) {
        EXPECT_TRUE(wire.names[i].starts_with(PART_PREFIX)) << wire.names[i];
        EXPECT_EQ(wire.names[i].size(), PART_PREFIX.size() + 32);
    }
    EXPECT_EQ(wire.names.back(), "Photos" + std::string(FOLDER_SUFFIX));
    const std::string index_text = wire.files.at(index_offer["file_id"]);
    // Compared as raw text because the key order, the spacing and the unescaped "ü" and "ß" are
    // part of what is checked; parsing would hide all three.
    EXPECT_TRUE(index_text.starts_with(
        R"({"elmavor_folder": 1, "name": "Photos", "entries": [{"path": "Grüße.txt", "kind": "file", "file_id": ")"))
        << index_text;
    EXPECT_EQ(validate_folder_index(index_text)["entries"].size(), 6u);

    const fs::path saved = receive(index_offer);
    EXPECT_EQ(saved, inbox / "Photos");
    EXPECT_EQ(tree(saved), tree(photos));
    EXPECT_EQ(wire.fetches, 5);
    EXPECT_EQ(progress_reports, 5);
    // The parts are still in the wire, so the same offer can be received again; the taken name
    // then gets a number.
    EXPECT_EQ(receive(index_offer), inbox / "Photos (1)");
    for (const auto& [path, content] : tree(inbox.path()))
        EXPECT_FALSE(path.starts_with(".elmavor-folder-")) << path;
}

TEST_F(DirectFolder, EmptyFolderAndLongName) {
    const fs::path empty = outbox / "Nothing";
    fs::create_directory(empty);
    EXPECT_TRUE(folder_plan(empty).empty());
    EXPECT_EQ(tree(receive(offer(empty))), (std::map<std::string, std::string>{}));
    EXPECT_EQ(wire.names, std::vector<std::string>{"Nothing" + std::string(FOLDER_SUFFIX)});

    // 170 characters lie within the 180 allowed for a folder name but over the 160 kept in an
    // offer's filename. The offer name is therefore cut to 150 "L" and 10 "x", while the index
    // keeps all 170 and decides the name on disk.
    const std::string long_name = std::string(150, 'L') + std::string(20, 'x');
    fs::create_directory(outbox / long_name);
    // With the trailing slash the path's filename() is empty, so the name has to come from the
    // part before it.
    const json index_offer = offer(outbox / (long_name + "/"));
    EXPECT_EQ(wire.names.back(), long_name.substr(0, 160) + std::string(FOLDER_SUFFIX));
    EXPECT_EQ(validate_folder_index(wire.files.at(index_offer["file_id"]))["name"], long_name);
    EXPECT_EQ(receive(index_offer), inbox / long_name);
}

TEST_F(DirectFolder, AlteredOrFailedFilesLeaveNothing) {
    const fs::path docs = outbox / "Docs";
    fs::create_directories(docs / "sub");
    write_text(docs / "one.txt", "one");
    write_text(docs / "sub" / "two.txt", "two");
    const json index_offer = offer(docs);

    // Only the stored part changes; the index matches neither comparison and goes on stating the
    // old digest and size. "TWO" is three bytes long like "two", so only the digest can tell them
    // apart.
    for (auto& [id, bytes] : wire.files) {
        if (bytes == "two") bytes = "TWO";
    }
    EXPECT_EQ(failure_message<InvalidValue>([&] { receive(index_offer); }),
              "Folder file integrity check failed");
    EXPECT_TRUE(fs::is_empty(inbox.path()));

    for (auto& [id, bytes] : wire.files) {
        if (bytes == "TWO") bytes = "twoo";  // right digest length, wrong size
    }
    EXPECT_EQ(failure_message<InvalidValue>([&] { receive(index_offer); }),
              "Folder file integrity check failed");
    EXPECT_TRUE(fs::is_empty(inbox.path()));

    // Lets the index through and fails at the first part, so the receiver has already read the
    // plan when the peer is lost.
    const FetchFile broken = [&](const json& record, const fs::path& destination,
                                 const Progress& progress) {
        if (record["file_id"] != index_offer["file_id"]) throw ConnectionError("Peer went away");
        wire.fetch(record, destination, progress);
    };
    EXPECT_THROW(
        save_direct_folder(index_offer, inbox.path(), broken, [](std::uint64_t, std::uint64_t) {}),
        ConnectionError);
    EXPECT_TRUE(fs::is_empty(inbox.path()));

    // The size stated in the offer is enough for a refusal, although the stored index is still
    // small. `before` is needed because `fetches` already counts the earlier attempts.
    json huge = index_offer;
    huge["size"] = MAX_INDEX + 1;
    const int before = wire.fetches;
    EXPECT_EQ(failure_message<InvalidValue>([&] { receive(huge); }), "Folder index exceeds 4 MiB");
    EXPECT_EQ(wire.fetches, before);  // nothing fetched
    EXPECT_TRUE(fs::is_empty(inbox.path()));
}

TEST_F(DirectFolder, FolderNameTooLongForTheDiskFailsWithoutHanging) {
    // 180 characters pass the name rule, but as 720 bytes of UTF-8 no Linux file system
    // takes them: the receiver must give up with the file system's reason.
    std::string name;
    for (int i = 0; i < 180; ++i)
        name += "\xF0\x9F\x98\x80";  // U+1F600
    // A folder with this name could not be created in the outbox either, so the index is written
    // by hand and placed straight in the wire.
    const std::string id = uuid4();
    wire.files[id] = json{{"elmavor_folder", 1}, {"name", name}, {"entries", json::array()}}.dump();
    const json index_offer = {{"file_id", id}, {"size", wire.files[id].size()}};
    EXPECT_THROW(receive(index_offer), InvalidValue);
    EXPECT_TRUE(fs::is_empty(inbox.path()));
}

TEST_F(DirectFolder, RefusesLinksAndNamesWindowsWouldAlter) {
    const fs::path folder = outbox / "Share";
    fs::create_directories(folder / "deep");
    write_text(folder / "ok.txt", "x");
    // The link's target does not exist, so the check has to look at the link itself rather than at
    // what it points to.
    fs::create_symlink(outbox / "elsewhere", folder / "deep" / "link");
    EXPECT_EQ(failure_message<InvalidValue>([&] { send_direct_folder(folder, wire.sender()); }),
              "Linked files/folders are not supported: " + utf8(folder / "deep" / "link"));
    EXPECT_TRUE(wire.names.empty());
    fs::remove(folder / "deep" / "link");

    fs::create_directory_symlink(folder, outbox / "Alias");
    // The folder behind the alias passes by now, so this refusal is due to the link at the root,
    // which has its own message.
    EXPECT_EQ(failure_message<InvalidValue>([&] { folder_plan(outbox / "Alias"); }),
              "Linked folders are not supported");

    // Linux can store all five names. Windows drops a trailing dot or space, gives the colon a
    // special meaning and reserves CON even with an extension; the last name is one character over
    // the limit of 180.
    for (const std::string& bad :
         {std::string("trailing."), std::string("space "), std::string("a:b"),
          std::string("con.txt"), std::string(181, 'n')}) {
        write_text(folder / "deep" / bad, "");
        EXPECT_EQ(failure_message<InvalidValue>([&] { folder_plan(folder); }),
                  "Unsupported Windows path: deep/" + bad);
        // The name must go before the next one is tried, or the plan could stop at the earlier
        // one.
        fs::remove(folder / "deep" / bad);
    }
    fs::create_directory(outbox / "aux");
    EXPECT_EQ(failure_message<InvalidValue>([&] { folder_plan(outbox / "aux"); }),
              "Unsupported folder name");
}

TEST_F(DirectFolder, ItemLimit) {
    const fs::path big = outbox / "Big";
    fs::create_directory(big);
    for (int i = 0; i < 10000; ++i)
        write_text(big / ("f" + std::to_string(i)), "");
    EXPECT_EQ(folder_plan(big).size(), 10000u);
    const json index_offer = offer(big);
    // The 10,001 offers are the files plus the index. An index that lists 10,000 files must also
    // stay within MAX_INDEX, or validation would refuse it.
    EXPECT_EQ(wire.names.size(), 10001u);
    EXPECT_EQ(validate_folder_index(wire.files.at(index_offer["file_id"]))["entries"].size(),
              10000u);
    write_text(big / "one-more", "");
    EXPECT_EQ(failure_message<InvalidValue>([&] { folder_plan(big); }),
              "Maximum 10,000 items per folder");
}

TEST(ValidateFolderIndex, RulesInOrder) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string sha(64, 'a');
    // `size` is a json value so that a case can pass a boolean, a fraction or a string. Without a
    // file_id each call makes a new one, so ids repeat only where a case passes the same one
    // twice.
    const auto file = [&](const std::string& path, json size = 1, std::string file_id = "") {
        return json{{"path", path},
                    {"kind", "file"},
                    {"file_id", file_id.empty() ? uuid4() : file_id},
                    {"sha", sha},
                    {"size", size}};
    };
    const auto dir = [](const std::string& path) { return json{{"path", path}, {"kind", "dir"}}; };
    // Grows to 20,000 parts in 39,999 characters. Its first five characters, "a/a/a", name an
    // ancestor, which as a file conflicts with the whole path.
    std::string deep = "a";
    for (int i = 1; i < 20000; ++i)
        deep += "/a";
    const auto index = [](json entries) {
        return json{{"elmavor_folder", 1}, {"name", "F"}, {"entries", entries}}.dump();
    };
    struct Case {
        std::string raw;
        std::string message;  // "" passes
    };
    // Some rows sit right on a limit: 2147483648 passes as a file size and 2147483649 does not.
    // Type counts as well as value, so a version of true or "1" and a size of 1.0 are refused.
    // Paths are compared without regard to case, with "ß" equal to "ss", which makes "Straße" and
    // "STRASSE" duplicates.
    const Case cases[] = {
        {index(json::array()), ""},
        {index({dir("a"), file("a/b", 0), file("c", 2147483648LL, id), file("d/e/f")}), ""},
        {R"({"elmavor_folder": 1, "name": "F", "entries": [], "extra": true})", ""},
        {std::string(MAX_INDEX + 1, ' '), "Folder index exceeds 4 MiB"},
        {"[1, 2]", "Invalid folder index"},
        {R"({"elmavor_folder": 2, "name": "F", "entries": []})", "Invalid folder index"},
        {R"({"elmavor_folder": true, "name": "F", "entries": []})", "Invalid folder index"},
        {R"({"elmavor_folder": "1", "name": "F", "entries": []})", "Invalid folder index"},
        {R"({"elmavor_folder": 1, "name": "F.", "entries": []})", "Invalid folder name"},
        {R"({"elmavor_folder": 1, "name": 5, "entries": []})", "Invalid folder name"},
        {R"({"elmavor_folder": 1, "name": "a/b", "entries": []})", "Invalid folder name"},
        {R"({"elmavor_folder": 1, "name": "F", "entries": {}})", "Invalid folder items"},
        {json{{"elmavor_folder", 1}, {"name", "F"}, {"entries", json(std::vector<int>(10001, 0))}}
             .dump(),
         "Invalid folder items"},
        {index({"a"}), "Invalid folder item"},
        {index({{{"path", 5}, {"kind", "dir"}}}), "Invalid relative path"},
        {index({dir("")}), "Invalid relative path"},
        {index({dir("/abs")}), "Invalid relative path"},
        {index({dir("a\\b")}), "Invalid relative path"},
        {index({dir("a//b")}), "Unsafe folder path"},
        {index({dir("./a")}), "Unsafe folder path"},
        {index({dir("a/../b")}), "Unsafe folder path"},
        {index({dir("a/con")}), "Unsafe folder path"},
        {index({dir("a/b:c")}), "Unsafe folder path"},
        {index({dir("a/b.")}), "Unsafe folder path"},
        {index({{{"path", "a"}, {"kind", "link"}}}), "Unsafe folder path"},
        {index({{{"path", "a"}}}), "Unsafe folder path"},
        {index({file("A/x"), file("a/x")}), "Duplicate folder path"},
        {index({dir("Stra\u00dfe"), dir("STRASSE")}), "Duplicate folder path"},
        {index({file("a", 1, id), file("b", 1, id)}), "Invalid file reference"},
        {index({file("a", 1, std::string(31, 'a'))}), "Invalid file reference"},
        {index({file("a", 1, std::string(37, 'a'))}), "Invalid file reference"},
        {index({file("a", 1, std::string(32, 'A'))}), "Invalid file reference"},
        {index({{{"path", "a"}, {"kind", "file"}, {"sha", sha}, {"size", 1}}}),
         "Invalid file reference"},
        {index({json{{"path", "a"},
                     {"kind", "file"},
                     {"file_id", id},
                     {"sha", std::string(64, 'A')},
                     {"size", 1}}}),
         "Invalid file digest"},
        {index({json{{"path", "a"},
                     {"kind", "file"},
                     {"file_id", id},
                     {"sha", std::string(63, 'a')},
                     {"size", 1}}}),
         "Invalid file digest"},
        {index({file("a", true)}), "Invalid file size"},
        {index({file("a", 1.5)}), "Invalid file size"},
        {index({file("a", 1.0)}), "Invalid file size"},
        {index({file("a", -1)}), "Invalid file size"},
        {index({file("a", 2147483649LL)}), "Invalid file size"},
        {index({file("a", "1")}), "Invalid file size"},
        {index({file("a"), dir("a/b")}), "File and folder path conflict"},
        {index({file("a/b/c"), file("A/B")}), "File and folder path conflict"},
        // Paths that sort between a file and the paths below it, and mere name prefixes.
        {index({file("a"), dir("a b"), dir("a-"), dir("a.b"), dir("a/x")}),
         "File and folder path conflict"},
        {index({file("a"), dir("a b/x"), file("ab"), dir("a-/y")}), ""},
        {index({file(deep.substr(0, 5)), dir(deep)}), "File and folder path conflict"},
        {index({dir(deep), file(deep + "/z")}), ""},
        // The first broken rule decides: the bad path comes before the duplicate.
        {index({dir("x"), dir("X"), dir("/y")}), "Duplicate folder path"},
        {index({dir("/y"), dir("x"), dir("X")}), "Invalid relative path"},
    };
    for (const Case& c : cases) {
        const std::string outcome =
            failure_message<InvalidValue>([&] { validate_folder_index(c.raw); });
        // An empty expected message stands for the "(no failure)" that failure_message gives when
        // nothing is thrown. The raw text is cut to 200 characters because one case is longer than
        // MAX_INDEX.
        EXPECT_EQ(outcome, c.message.empty() ? "(no failure)" : c.message) << c.raw.substr(0, 200);
    }
    // Malformed JSON must be refused too, but the wording is left open here.
    EXPECT_NE(failure_message<InvalidValue>([] { validate_folder_index("{not json"); }),
              "(no failure)");
}

}  // namespace
}  // namespace elmavor::transfers
