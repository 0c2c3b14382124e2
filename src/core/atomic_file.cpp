/*
 * Replaces a file's content through a sibling temporary; the short overload only chooses that
 * file's name. The steps run as write, flush, close, rename, and a failure in one of them leaves
 * through `fail`, which throws.
 */
#include "elmavor/core/atomic_file.h"

#include <cstdio>

#include "elmavor/core/errors.h"
#include "elmavor/core/files.h"
#include "elmavor/core/paths.h"

namespace elmavor {

void atomic_write(const std::filesystem::path& target, std::string_view content) {
    atomic_write(target, content,
                 std::filesystem::path(target.filename()).replace_extension(".tmp"));
}

void atomic_write(const std::filesystem::path& target, std::string_view content,
                  const std::filesystem::path& temporary_name) {
    const auto temporary = target.parent_path() / temporary_name;
    const auto fail = [&] {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw InvalidValue("Cannot write " + utf8(target.filename()));
    };

    FilePtr file = open_for_writing(temporary);
    if (!file) fail();
    const bool written =
        std::fwrite(content.data(), 1, content.size(), file.get()) == content.size();
    const bool flushed = written && flush_to_disk(file.get());
    // The close comes first in the condition so that it runs even after a failed write: Windows
    // does not normally remove or rename an open file.
    if (std::fclose(file.release()) != 0 || !flushed) fail();

    std::error_code error;
    std::filesystem::rename(temporary, target, error);
    if (error) fail();
}

}  // namespace elmavor
