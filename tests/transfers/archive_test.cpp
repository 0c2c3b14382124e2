/*
 * Runs zip_folder and unpack_folder on real folders and on ZIP bytes built or patched by hand.
 * `archive` puts such bytes into the test's temporary folder; `refusal` unpacks them into that
 * same folder and compares listings from before and after, so a refused archive is checked for its
 * message and for leaving nothing behind. Where extracted content matters, the whole listing from
 * `tree` is compared, so an extra entry fails too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "elmavor/core/errors.h"
#include "elmavor/core/paths.h"
#include "elmavor/transfers/archive.h"
#include "failures.h"
#include "temp_dir.h"
#include "zip_builder.h"

namespace elmavor::transfers {
namespace {

namespace fs = std::filesystem;
using testing::build_zip;
using testing::read_text;
using testing::write_text;
using testing::ZipEntry;

const std::string UNSAFE = "Unsafe ZIP path or link; ZIP retained.";
const std::string DUPLICATE = "Duplicate ZIP paths; ZIP retained.";
const std::string LIMIT = "ZIP exceeds extraction limit (10,000 entries / 10 GiB). ZIP retained.";

// Every path below `root` with "/" for folders and the content for files.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = utf8(entry.path().lexically_relative(root));
        // Links are asked about first: is_directory follows them, so a link to a folder would be
        // listed as a folder.
        if (entry.is_symlink()) {
            out[relative] = "(link)";
        } else if (entry.is_directory()) {
            out[relative + "/"] = "";
        } else {
            out[relative] = read_text(entry.path());
        }
    }
    return out;
}

class Archives : public ::testing::Test {
protected:
    fs::path archive(const std::string& bytes, const std::string& name = "report.zip") {
        const fs::path path = dir / name;
        write_text(path, bytes);
        return path;
    }
    std::string refusal(const std::string& bytes) {
        const fs::path path = archive(bytes);
        // Taken after the archive is written, so the comparison also proves that the archive is
        // still there with the same bytes.
        const auto before = tree(dir.path());
        const std::string message =
            testing::failure_message<InvalidValue>([&] { unpack_folder(path, dir.path()); });
        EXPECT_EQ(tree(dir.path()), before) << "something was left behind";
        return message;
    }

    testing::TempDir dir;
};

TEST_F(Archives, FolderRoundTripWithoutLinks) {
    testing::TempDir source_dir;
    const fs::path docs = source_dir / "Docs";
    fs::create_directories(docs / "sub" / "deeper");
    fs::create_directories(docs / "empty");
    write_text(docs / "a.txt", "alpha");
    // The length is passed because the first byte is NUL, where the literal would otherwise end.
    write_text(docs / "sub" / "b.bin", std::string("\0\1\2", 3));
    write_text(docs / utf8_path("sub/Grüße.txt"), "hallo");
    // Neither link may reach the archive. `loop` points at the parent of the zipped folder, so
    // following it would never come to an end.
    fs::create_symlink(docs / "a.txt", docs / "link.txt");
    fs::create_directory_symlink(source_dir.path(), docs / "loop");

    const fs::path zip = dir / "Docs.zip";
    // zip_folder must replace a file already at the target, and the trailing slash on the source
    // must not cost the entries their "Docs/" prefix.
    write_text(zip, "an older file");
    zip_folder(docs.string() + "/", zip);
    const fs::path out = unpack_folder(zip, dir.path());
    EXPECT_EQ(out, dir / "Docs - extracted");
    EXPECT_EQ(tree(out), (std::map<std::string, std::string>{
                             {"Docs/", ""},
                             {"Docs/a.txt", "alpha"},
                             {"Docs/empty/", ""},
                             {"Docs/sub/", ""},
                             {"Docs/sub/b.bin", std::string("\0\1\2", 3)},
                             {"Docs/sub/deeper/", ""},
                             {"Docs/sub/Grüße.txt", "hallo"},
                         }));
    EXPECT_TRUE(fs::exists(zip));  // the archive stays
    // A second unpacking gets a free name of its own.
    EXPECT_EQ(unpack_folder(zip, dir.path()), dir / "Docs - extracted (1)");
}

TEST_F(Archives, RefusesUnsafeEntriesBeforeWritingAnything) {
    // Both names are 11 bytes, so the swap keeps the archive's recorded lengths valid and only the
    // NUL is wrong.
    const std::string bad_name = testing::patch(build_zip({{"okXname.txt", "x"}}), "okXname.txt",
                                                std::string("ok\0name.txt", 11));
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    // The good entry ahead of the bad one in the first case would show up if it were written and
    // left. Modes 0120777 and 0010644 carry the Unix types for a symbolic link and a FIFO. For the
    // duplicates, "ß" case-folds to "ss", so both names become "strasse.txt", and without its "."
    // part "a/./b.txt" is "a/b.txt".
    const Case cases[] = {
        {"parent step", build_zip({{"fine.txt", "x"}, {"../evil.txt", "x"}}), UNSAFE},
        {"inner parent step", build_zip({{"a/../../evil.txt", "x"}}), UNSAFE},
        {"absolute", build_zip({{"/etc/evil", "x"}}), UNSAFE},
        {"backslash", build_zip({{"a\\..\\evil.txt", "x"}}), UNSAFE},
        {"NUL in the stored name", bad_name, UNSAFE},
        {"reserved device", build_zip({{"docs/con.txt", "x"}}), UNSAFE},
        {"colon", build_zip({{"docs/a:b", "x"}}), UNSAFE},
        {"trailing period", build_zip({{"docs/name.", "x"}}), UNSAFE},
        {"only dots", build_zip({{"./", "", true}}), UNSAFE},
        {"symbolic link",
         build_zip({{.name = "link", .data = "/etc/passwd", .unix_mode = 0120777}}), UNSAFE},
        {"fifo", build_zip({{.name = "pipe", .data = "", .unix_mode = 0010644}}), UNSAFE},
        {"case duplicate", build_zip({{"Docs/A.txt", "1"}, {"docs/a.txt", "2"}}), DUPLICATE},
        {"folding duplicate", build_zip({{"Stra\u00dfe.txt", "1"}, {"STRASSE.txt", "2"}}),
         DUPLICATE},
        {"dot duplicate", build_zip({{"a/b.txt", "1"}, {"a/./b.txt", "2"}}), DUPLICATE},
        {"not a zip", "PK\x03\x04 nothing", ""},
    };
    for (const Case& c : cases) {
        const std::string message = refusal(c.bytes);
        // An empty expected message leaves the wording open; only the refusal counts.
        if (c.message.empty()) {
            EXPECT_NE(message, "(no failure)") << c.what;
        } else {
            EXPECT_EQ(message, c.message) << c.what;
        }
    }
}

// A "." part is dropped when a real name remains, and mode 0, which names no file type, is
// accepted like a regular file.
TEST_F(Archives, PlainModesAndDotPartsPass) {
    const fs::path path =
        archive(build_zip({{.name = "a/./b.txt", .data = "b", .unix_mode = 0100644},
                           {.name = "a/c/", .data = "", .directory = true, .unix_mode = 040755},
                           {.name = "d.txt", .data = "d", .unix_mode = 0}}));
    const fs::path out = unpack_folder(path, dir.path());
    EXPECT_EQ(tree(out), (std::map<std::string, std::string>{
                             {"a/", ""}, {"a/b.txt", "b"}, {"a/c/", ""}, {"d.txt", "d"}}));
}

TEST_F(Archives, ExtractionLimits) {
    std::vector<ZipEntry> many;
    // Indexes 0 to 10000 make 10001 entries, one over the limit; pop_back then leaves exactly
    // 10,000, which must unpack.
    for (int i = 0; i < 10001; ++i)
        many.push_back({"f" + std::to_string(i), ""});
    EXPECT_EQ(refusal(build_zip(many)), LIMIT);
    many.pop_back();
    EXPECT_EQ(unpack_folder(archive(build_zip(many), "many.zip"), dir.path()),
              dir / "many - extracted");
    fs::remove_all(dir / "many - extracted");
    fs::remove(dir / "many.zip");

    // Declared sizes of 10 GiB pass the limit (then fail as the data is not there); one
    // byte more is refused by the limit.
    const std::vector<ZipEntry> three = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
    // 4294967294 + 4294967294 + 2147483652 is 10737418240, exactly 10 GiB. Each size stays below
    // 4294967295, the value that refers to a ZIP64 field.
    const std::string at_limit =
        testing::declare_sizes(build_zip(three), {4294967294u, 4294967294u, 2147483652u});
    const std::string over =
        testing::declare_sizes(build_zip(three), {4294967294u, 4294967294u, 2147483653u});
    EXPECT_EQ(refusal(over), LIMIT);
    // A sum beyond 64 bits is over the limit too, not a small number.
    const std::vector<ZipEntry> two = {{"a", "1"}, {"b", "2"}};
    EXPECT_EQ(refusal(testing::declare_zip64_sizes(two, {1, ~std::uint64_t{0}})), LIMIT);
    EXPECT_EQ(refusal(testing::declare_zip64_sizes(two, {5, ~std::uint64_t{0} - 3})), LIMIT);
    const std::string message = refusal(at_limit);
    EXPECT_NE(message, LIMIT);
    EXPECT_NE(message, "(no failure)");
}

TEST_F(Archives, DamagedEntryLeavesNothing) {
    // Stored data is uncompressed, so the patch can find it. The new text is also 16 bytes long,
    // so sizes still agree and the CRC-32 gives it away.
    const std::string damaged = testing::patch(
        build_zip({{"first.txt", "fine"},
                   {.name = "second.txt", .data = "original content", .stored = true}}),
        "original content", "altered  content");
    EXPECT_NE(refusal(damaged), "(no failure)");
}

TEST_F(Archives, NameTakenFolderGetsANumber) {
    fs::create_directory(dir / "report - extracted");
    const fs::path path = archive(build_zip({{"x.txt", "x"}}));
    EXPECT_EQ(unpack_folder(path, dir.path()), dir / "report - extracted (1)");
    EXPECT_TRUE(fs::is_empty(dir / "report - extracted"));  // nothing merged into it
    // A suffix that is the whole name is no suffix.
    const fs::path dotted = archive(build_zip({{"y.txt", "y"}}), ".hidden");
    EXPECT_EQ(unpack_folder(dotted, dir.path()), dir / ".hidden - extracted");
}

}  // namespace
}  // namespace elmavor::transfers
