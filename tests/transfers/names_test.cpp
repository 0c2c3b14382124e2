#include <gtest/gtest.h>

#include "elmavor/core/paths.h"
#include "elmavor/transfers/constants.h"
#include "elmavor/transfers/names.h"
#include "temp_dir.h"

namespace elmavor::transfers {
namespace {

using nlohmann::json;

TEST(SafeName, Examples) {
    struct Case {
        std::string value;
        std::string safe;
    };
    const Case cases[] = {
        {"..\\..\\Windows\\System32\\..\\win.ini", "win.ini"},
        {"C:\\Users\\me\\win.ini", "win.ini"},
        {"a/b/c.txt", "c.txt"},
        {"/etc/passwd", "passwd"},
        {"dir/", "download"},
        {"what?.txt", "what_.txt"},
        {"tab\there", "tab_here"},
        {"<a>:b\"c|d*e", "_a__b_c_d_e"},
        {std::string("nul\0byte", 8), "nul_byte"},
        {"line\nbreak\x1f", "line_break_"},
        {"name. . ", "name"},
        {"...", "download"},
        {"", "download"},
        {" ", "download"},
        {".", "download"},
        {"..", "download"},
        {"con.txt", "_con.txt"},
        {"CON", "_CON"},
        {"lpt9", "_lpt9"},
        {"aux.tar.gz", "_aux.tar.gz"},
        {"Nul.", "_Nul"},
        {"com1", "_com1"},
        {"COM\u00b9.log", "_COM\u00b9.log"},
        {"COM10.txt", "COM10.txt"},
        {"console.txt", "console.txt"},
        {"com0", "com0"},
        {"lpt", "lpt"},
        {".profile", ".profile"},
        {"Grüße €.txt", "Grüße €.txt"},
        {"trailing\u3000", "trailing\u3000"},  // only ASCII spaces are stripped
        {"\xff\xfe.txt", "\xEF\xBF\xBD\xEF\xBF\xBD.txt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(safe_name(c.value), c.safe) << c.value;
}

TEST(SafeName, CutsTo180CharactersLast) {
    EXPECT_EQ(safe_name(std::string(300, 'a')), std::string(180, 'a'));
    // The cut counts characters, not bytes.
    std::string umlauts;
    for (int i = 0; i < 200; ++i)
        umlauts += "ü";
    std::string expected;
    for (int i = 0; i < 180; ++i)
        expected += "ü";
    EXPECT_EQ(safe_name(umlauts), expected);
    // A period as the 180th character stays: the cut comes after the trailing-dot rule.
    const std::string dotted = std::string(179, 'b') + "." + "tail";
    EXPECT_EQ(safe_name(dotted), std::string(179, 'b') + ".");
    // The device prefix counts towards the limit.
    EXPECT_EQ(safe_name("con." + std::string(200, 'x')).size(), 180u);
}

TEST(UniquePath, NumbersBeforeTheSuffix) {
    testing::TempDir dir;
    const auto touch = [&](const char* name) { testing::write_text(dir / name, ""); };
    EXPECT_EQ(unique_path(dir.path(), "report.pdf"), dir / "report.pdf");
    touch("report.pdf");
    EXPECT_EQ(unique_path(dir.path(), "report.pdf"), dir / "report (1).pdf");
    touch("report (1).pdf");
    EXPECT_EQ(unique_path(dir.path(), "report.pdf"), dir / "report (2).pdf");

    touch("archive.tar.gz");
    EXPECT_EQ(unique_path(dir.path(), "archive.tar.gz"), dir / "archive.tar (1).gz");
    touch(".profile");
    EXPECT_EQ(unique_path(dir.path(), ".profile"), dir / ".profile (1)");
    std::filesystem::create_directory(dir / "README");
    EXPECT_EQ(unique_path(dir.path(), "README"), dir / "README (1)");
    // A dangling link still takes the name.
    std::filesystem::create_symlink(dir / "nowhere", dir / "link");
    EXPECT_EQ(unique_path(dir.path(), "link"), dir / "link (1)");
    // The name is made safe first.
    EXPECT_EQ(unique_path(dir.path(), "../../x/report.pdf"), dir / "report (2).pdf");
    EXPECT_EQ(unique_path(dir.path(), "Grüße"), dir / utf8_path("Grüße"));
}

TEST(UniquePath, NameTheFileSystemCannotLookUpEndsTheSearch) {
    // 180 characters of four bytes each pass safe_name but exceed the 255-byte name limit of
    // common file systems, so every candidate fails to be looked up. The first one comes
    // back, and creating it reports the problem.
    testing::TempDir dir;
    std::string wide;
    for (int i = 0; i < 180; ++i)
        wide += "\xF0\x9F\x98\x80";  // U+1F600
    ASSERT_EQ(safe_name(wide), wide);
    EXPECT_EQ(unique_path(dir.path(), wide), dir / utf8_path(wide));
}

TEST(Offers, FolderOffersAndLabels) {
    const std::string folder = "Photos" + std::string(FOLDER_SUFFIX);
    EXPECT_TRUE(folder_offer({{"filename", folder}}));
    EXPECT_EQ(offer_label({{"filename", folder}}), "Folder: Photos");
    EXPECT_FALSE(folder_offer({{"filename", "Photos.zip"}}));
    EXPECT_EQ(offer_label({{"filename", "Photos.zip"}}), "Photos.zip");
    EXPECT_FALSE(folder_offer(json::object()));
    EXPECT_EQ(offer_label(json::object()), "");
    EXPECT_FALSE(folder_offer({{"filename", nullptr}}));
    EXPECT_EQ(offer_label({{"filename", 5}}), "");
    EXPECT_FALSE(folder_offer({{"filename", folder + ".zip"}}));
}

}  // namespace
}  // namespace elmavor::transfers
