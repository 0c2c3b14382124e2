/*
 * Checks that atomic_write either replaces a file completely or throws InvalidValue and leaves the
 * old content alone. Each test works in its own temporary folder and provokes failures by putting
 * folders where a file has to go.
 */
#include <gtest/gtest.h>

#include "elmavor/core/atomic_file.h"
#include "elmavor/core/errors.h"
#include "temp_dir.h"

namespace elmavor {
namespace {

namespace fs = std::filesystem;

TEST(AtomicWrite, CreatesAndReplacesLeavingNoTemporary) {
    testing::TempDir dir;
    atomic_write(dir / "settings.json", "first");
    EXPECT_EQ(testing::read_text(dir / "settings.json"), "first");
    atomic_write(dir / "settings.json", "second");
    EXPECT_EQ(testing::read_text(dir / "settings.json"), "second");
    // The default temporary is the target's name with its extension swapped, so settings.json
    // would leave settings.tmp behind.
    EXPECT_FALSE(fs::exists(dir / "settings.tmp"));
}

TEST(AtomicWrite, FailureLeavesTheTargetAsItWas) {
    testing::TempDir dir;
    // A folder in the target's place cannot be renamed over.
    fs::create_directory(dir / "target");
    testing::write_text(dir / "target" / "inside", "kept");
    EXPECT_THROW(atomic_write(dir / "target", "new"), InvalidValue);
    EXPECT_EQ(testing::read_text(dir / "target" / "inside"), "kept");
    EXPECT_FALSE(fs::exists(dir / "target.tmp"));

    // A missing parent folder is an error; it is not created.
    EXPECT_THROW(atomic_write(dir / "no-such-folder" / "file", "x"), InvalidValue);
}

TEST(AtomicWrite, TemporaryTakesTheExtensionsPlace) {
    testing::TempDir dir;
    testing::write_text(dir / "session.dpapi", "old");
    fs::create_directory(dir / "session.tmp");  // blocks exactly that temporary name
    EXPECT_THROW(atomic_write(dir / "session.dpapi", "new"), InvalidValue);
    EXPECT_EQ(testing::read_text(dir / "session.dpapi"), "old");
    // The third argument names the temporary, so the folder still standing at session.tmp no
    // longer blocks the write.
    atomic_write(dir / "session.dpapi", "new", "elsewhere.json");
    EXPECT_EQ(testing::read_text(dir / "session.dpapi"), "new");
}

}  // namespace
}  // namespace elmavor
