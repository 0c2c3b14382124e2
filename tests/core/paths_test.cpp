/*
 * Checks where the application keeps its data, where its assets are found, and that UTF-8 names
 * survive conversion to a path and back. Environment variables steer the home folder into a
 * temporary one.
 */
#include <gtest/gtest.h>

#include "elmavor/core/paths.h"
#include "temp_dir.h"

namespace elmavor {
namespace {

namespace fs = std::filesystem;

TEST(AppHome, InsideAppDataAndCreatedWithParents) {
    testing::TempDir dir;
    testing::ScopedEnv appdata("APPDATA", (dir / "Roaming" / "deep").string());
    EXPECT_EQ(app_home(), dir / "Roaming" / "deep" / "Elmavor");
    EXPECT_TRUE(fs::is_directory(dir / "Roaming" / "deep" / "Elmavor"));
}

TEST(AppHome, FallsBackToTheHomeFolder) {
    testing::TempDir dir;
    // An empty APPDATA counts as not set, so HOME is used.
    testing::ScopedEnv appdata("APPDATA", "");
    testing::ScopedEnv home("HOME", dir.path().string());
    EXPECT_EQ(app_home(), dir / "Elmavor");
}

TEST(ResourceDir, HoldsTheAssets) {
    EXPECT_TRUE(fs::is_directory(resource_dir() / "assets"));
}

TEST(Utf8Path, RoundTripsNonAsciiNames) {
    const std::string name = "Zoë – 日本.txt";
    EXPECT_EQ(utf8(utf8_path(name)), name);
}

}  // namespace
}  // namespace elmavor
