#include "elmavor/core/atomic_file.h"

#include <cstdio>

#include "elmavor/core/errors.h"
#include "elmavor/core/paths.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace elmavor {
namespace {

std::FILE* open_file(const std::filesystem::path& path, bool exclusive) {
#ifdef _WIN32
    return _wfopen(path.c_str(), exclusive ? L"wbx" : L"wb");
#else
    return std::fopen(path.c_str(), exclusive ? "wbx" : "wb");
#endif
}

}  // namespace

bool flush_to_disk(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
#ifdef _WIN32
    return _commit(_fileno(file)) == 0;
#else
    return fsync(fileno(file)) == 0;
#endif
}

std::FILE* create_exclusive(const std::filesystem::path& path) {
    return open_file(path, true);
}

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

    std::FILE* file = open_file(temporary, false);
    if (file == nullptr) fail();
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    const bool flushed = written && flush_to_disk(file);
    if (std::fclose(file) != 0 || !flushed) fail();

    std::error_code error;
    std::filesystem::rename(temporary, target, error);
    if (error) fail();
}

}  // namespace elmavor
