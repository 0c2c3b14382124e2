#pragma once
// What the end-to-end folder tests of both modes send and compare: a folder with nested and
// empty folders, non-ASCII names, a zero-byte file and a file of several chunks, and a
// listing of any folder by relative path, kind, size and SHA-256.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "elmavor/transfers/batch.h"
#include "elmavor/transfers/progress.h"

namespace elmavor::testing {

// Creates `parent`/`name` with the sample content; returns its path.
std::filesystem::path make_sample_folder(const std::filesystem::path& parent,
                                         const std::string& name = "Projekt Größe");

// relative path (UTF-8, "/") -> "dir", or "{size} {sha256}" for a file.
std::map<std::string, std::string> listing(const std::filesystem::path& root);

// The names directly inside `folder`.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// Records a batch's progress reports and checks their promises as they come: total at
// least 1, done within it, done never going back while the total stays, and (unless turned
// off) done ÷ total never going back at all.
struct ProgressLog {
    transfers::Progress callback();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    // Whether done ÷ total is held to never going back (a test that grows the total by hand
    // turns it off).
    bool steady = true;
};

// Checks that the sample folder `sent` arrived as `saved` alone in `inbox`, identical in
// names, sizes and digests, with one progress figure that ended full.
void expect_arrived_identical(const transfers::SavedOffer& saved, const std::filesystem::path& sent,
                              const std::filesystem::path& inbox, const ProgressLog& progress);

}  // namespace elmavor::testing
