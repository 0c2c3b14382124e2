/*
 * Checks SHA-256 over memory, over separate pieces and over files. Known digests anchor
 * sha256_hex, which then serves as the reference for the other two.
 */
#include <gtest/gtest.h>

#include "elmavor/core/errors.h"
#include "elmavor/core/sha256.h"
#include "temp_dir.h"

namespace elmavor {
namespace {

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, PiecesGiveTheSameDigestAsTheWhole) {
    Sha256 digest;
    digest.update("a");
    // An empty piece must leave the digest unchanged.
    digest.update("");
    digest.update("bc");
    EXPECT_EQ(digest.hex_digest(), sha256_hex("abc"));
}

TEST(Sha256File, MatchesTheInMemoryDigestAcrossPieceBoundaries) {
    testing::TempDir dir;
    // The sizes cover an empty file, a single byte, exactly 1 MiB, one byte more, and 2.5 MiB (5
    // << 19).
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20,
                             (std::size_t{1} << 20) + 1, std::size_t{5} << 19}) {
        std::string content(size, '\0');
        // i * 7 alone repeats every 256 bytes; adding i / 4096 makes neighbouring 4 KiB blocks
        // differ, so mixing them up would change the digest.
        for (std::size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>(i * 7 + i / 4096);
        testing::write_text(dir / "f", content);
        EXPECT_EQ(sha256_file(dir / "f"), sha256_hex(content)) << size;
    }
}

TEST(Sha256File, MissingFileIsAnInvalidValue) {
    testing::TempDir dir;
    EXPECT_THROW(sha256_file(dir / "missing"), InvalidValue);
}

}  // namespace
}  // namespace elmavor
