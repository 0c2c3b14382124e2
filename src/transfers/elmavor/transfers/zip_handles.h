#pragma once
// Owners for libzip handles. Users link libzip themselves; this header only names the
// deleters.

#include <zip.h>

#include <memory>

namespace elmavor::transfers {

struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipEntryClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct ZipSourceFree {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// An open archive, discarded unless released after a successful zip_close.
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;
// One entry opened for reading.
using ZipEntry = std::unique_ptr<zip_file_t, ZipEntryClose>;
// A data source not (yet) handed over to an archive.
using ZipSource = std::unique_ptr<zip_source_t, ZipSourceFree>;

}  // namespace elmavor::transfers
