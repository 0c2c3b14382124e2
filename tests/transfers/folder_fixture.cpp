/*
 * Supplies the folder and the checks that end-to-end transfer tests share. A test builds the tree
 * with make_sample_folder, hands the callback of a ProgressLog to the transfer, then passes the
 * result and the log to expect_arrived_identical, which compares the two folders and reads the
 * recorded reports. At least one report must have come in by then.
 */
#include "folder_fixture.h"

#include <gtest/gtest.h>

#include "elmavor/core/paths.h"
#include "elmavor/core/sha256.h"
#include "random_bytes.h"
#include "temp_dir.h"

namespace elmavor::testing {
namespace fs = std::filesystem;

fs::path make_sample_folder(const fs::path& parent, const std::string& name) {
    const fs::path root = parent / utf8_path(name);
    fs::create_directories(root / utf8_path("Ordner ä/Тест/深い"));
    fs::create_directories(root / "empty" / "also empty");
    fs::create_directories(root / "b");
    write_text(root / "zero.txt", "");
    write_text(root / utf8_path("Ordner ä/Тест/深い/naïve café.txt"), "déjà vu\n");
    write_text(root / utf8_path("Ordner ä/Тест/notes.md"), "# notes\n");
    // 3,158,073 bytes, not a whole number of MiB. This file alone lifts the progress total above
    // the 3 MiB that expect_arrived_identical requires.
    write_text(root / "b" / "big.bin", random_bytes(3 * 1048576 + 12345));
    write_text(root / "top.txt", "top level");
    return root;
}

std::map<std::string, std::string> listing(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = utf8(entry.path().lexically_relative(root));
        out[relative] = entry.is_directory()
                            ? "dir"
                            : std::to_string(entry.file_size()) + " " + sha256_file(entry.path());
    }
    return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    // Directory iteration has no fixed order, so a caller that expects several names must sort
    // them first.
    for (const auto& entry : fs::directory_iterator(folder))
        out.push_back(utf8(entry.path().filename()));
    return out;
}

transfers::Progress ProgressLog::callback() {
    // The function writes to this log, which must stay in place until the transfer ends.
    return [this](std::uint64_t done, std::uint64_t total) {
        EXPECT_GE(total, 1u);
        EXPECT_LE(done, total);
        if (!reports.empty() && reports.back().second == total) {
            EXPECT_GE(done, reports.back().first);
        }
        // The bar's figure never falls back, not even when the total grows.
        if (steady && !reports.empty()) {
            // After 50 of 100, a report of 60 of 200 fails, as 0.5 drops to 0.3; 100 of 200
            // passes.
            const auto [before, of] = reports.back();
            EXPECT_GE(static_cast<long double>(done) / total, static_cast<long double>(before) / of)
                << done << "/" << total << " after " << before << "/" << of;
        }
        reports.emplace_back(done, total);
    };
}

void expect_arrived_identical(const transfers::SavedOffer& saved, const fs::path& sent,
                              const fs::path& inbox, const ProgressLog& progress) {
    ASSERT_TRUE(saved.ok) << saved.message;
    EXPECT_EQ(saved.saved, inbox / sent.filename());
    EXPECT_EQ(listing(saved.saved), listing(sent));
    EXPECT_EQ(names_in(inbox), std::vector<std::string>{utf8(sent.filename())});
    // One bar for the whole folder: full at the end, a few dozen reports for seven files.
    ASSERT_FALSE(progress.reports.empty());
    EXPECT_EQ(progress.reports.back().first, progress.reports.back().second);
    EXPECT_GT(progress.reports.back().second, 3u * 1048576);
    EXPECT_LE(progress.reports.size(), 120u);
}

}  // namespace elmavor::testing
