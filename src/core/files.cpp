#include "elmavor/core/files.h"

#include <string>
#include <string_view>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace elmavor {
namespace {

// `mode` is ASCII ("rb", "wb"); Windows takes it, like the name, in UTF-16.
FilePtr open_file(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
    const std::string_view ascii(mode);
    const std::wstring wide(ascii.begin(), ascii.end());
    return FilePtr(_wfopen(path.c_str(), wide.c_str()));
#else
    return FilePtr(std::fopen(path.c_str(), mode));
#endif
}

}  // namespace

FilePtr open_for_reading(const std::filesystem::path& path) {
    return open_file(path, "rb");
}

FilePtr open_for_writing(const std::filesystem::path& path) {
    return open_file(path, "wb");
}

FilePtr create_exclusive(const std::filesystem::path& path) {
#ifdef _WIN32
    // The "x" mode is C11: the msvcrt.dll that MinGW links by default does not know it, so
    // the exclusive creation is asked for with _O_EXCL, which every Windows C runtime knows.
    int fd = -1;
    if (_wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYNO,
                  _S_IREAD | _S_IWRITE) != 0) {
        return nullptr;
    }
    FilePtr file(_fdopen(fd, "wb"));
    if (!file) _close(fd);
    return file;
#else
    return open_file(path, "wbx");
#endif
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::uintmax_t limit) {
    const FilePtr file = open_for_reading(path);
    if (!file) return std::nullopt;
    std::string out;
    char buffer[65536];
    std::size_t n = 0;
    do {
        n = std::fread(buffer, 1, sizeof buffer, file.get());
        out.append(buffer, n);
        if (out.size() > limit) return std::nullopt;
    } while (n == sizeof buffer);
    if (std::ferror(file.get())) return std::nullopt;
    return out;
}

bool flush_to_disk(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
#ifdef _WIN32
    return _commit(_fileno(file)) == 0;
#else
    return fsync(fileno(file)) == 0;
#endif
}

bool flush_to_disk(const std::filesystem::path& path) {
    const FilePtr file = open_file(path, "r+b");  // Windows flushes only what it may write
    return file && flush_to_disk(file.get());
}

}  // namespace elmavor
