/*
 * Checks the helpers that open, create, flush and read files. Opening reports failure as a null
 * pointer and reading as an empty optional, so these tests look for those results and not for
 * exceptions.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "elmavor/core/files.h"
#include "elmavor/core/paths.h"
#include "temp_dir.h"

namespace elmavor {
namespace {

TEST(CreateExclusive, RefusesAnExistingFile) {
    testing::TempDir dir;
    FilePtr first = create_exclusive(dir / "x.part");
    ASSERT_NE(first, nullptr);
    // Closing the file first shows that the second call is refused because the file exists, not
    // because it is still open.
    first.reset();
    EXPECT_EQ(create_exclusive(dir / "x.part"), nullptr);
}

TEST(OpenFile, WritesAndReadsBackAnyNameInBinaryMode) {
    testing::TempDir dir;
    const auto path = dir / utf8_path("Bericht f\xC3\xBCr \xE6\x97\xA5\xE6\x9C\xAC.bin");
    // The length 11 takes in the inner NUL and the terminating one. Text mode could change the
    // \r\n, and C string handling would stop at the first NUL.
    const std::string content("line\r\n\0end", 11);
    for (int round = 0; round < 2; ++round) {  // the second round empties and rewrites
        FilePtr out = open_for_writing(path);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), out.get()), content.size());
        ASSERT_TRUE(flush_to_disk(out.get()));
    }
    EXPECT_EQ(testing::read_text(path), content);

    FilePtr in = open_for_reading(path);
    ASSERT_NE(in, nullptr);
    std::string back(32, '\0');
    // The buffer is larger than the content, so it is cut to the number of bytes fread returned.
    back.resize(std::fread(back.data(), 1, back.size(), in.get()));
    EXPECT_EQ(back, content);
    EXPECT_EQ(open_for_reading(dir / "missing"), nullptr);
    EXPECT_EQ(open_for_writing(dir / "no-such-folder" / "x"), nullptr);
}

TEST(ReadFile, WholeContentUpToTheLimit) {
    testing::TempDir dir;
    const std::string big(65536 * 2 + 7, 'x');  // more than one read's buffer
    testing::write_text(dir / "big", big);
    testing::write_text(dir / "empty", "");
    EXPECT_EQ(read_file(dir / "big"), big);
    EXPECT_EQ(read_file(dir / "big", big.size()), big);
    // A file one byte over the limit gives no result at all, never a shortened one.
    EXPECT_EQ(read_file(dir / "big", big.size() - 1), std::nullopt);
    EXPECT_EQ(read_file(dir / "big", 10), std::nullopt);
    // An empty file fits a limit of 0 and yields an empty string, which differs from the empty
    // optional for a failed read.
    EXPECT_EQ(read_file(dir / "empty", 0), "");
    EXPECT_EQ(read_file(dir / "missing"), std::nullopt);
    EXPECT_EQ(read_file(dir.path()), std::nullopt);  // a folder
}

}  // namespace
}  // namespace elmavor
