#pragma once
// libzip archives on disk, opened by path on every platform.

#include <zip.h>

#include <filesystem>
#include <string>

#include "elmavor/transfers/zip_handles.h"

namespace elmavor::transfers::detail {

// A source reading `path`, with wide names on Windows so that any file name works.
inline zip_source_t* file_source(const std::filesystem::path& path, zip_error_t* error) {
#ifdef _WIN32
    return zip_source_win32w_create(path.c_str(), 0, -1, error);
#else
    return zip_source_file_create(path.c_str(), 0, -1, error);
#endif
}

// Opens the archive at `path` with `flags`; fails with the ZIP reader's message.
ZipArchive open_archive(const std::filesystem::path& path, int flags);

}  // namespace elmavor::transfers::detail
