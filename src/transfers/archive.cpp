/*
 * Packs a folder into a ZIP and unpacks a ZIP into a new folder, using libzip. Packing lists and
 * sorts the items, adds them to the archive, and has everything written when the archive is
 * closed. Unpacking first checks the sizes, names and types of all entries and throws at the first
 * breach; only then are files written, into a temporary folder beside the destination. One rename
 * at the end gives the result its final name, so a failed extraction does not leave a half-filled
 * destination.
 */
#include "elmavor/transfers/archive.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <unordered_set>
#include <vector>

#include "elmavor/core/errors.h"
#include "elmavor/core/files.h"
#include "elmavor/core/paths.h"
#include "elmavor/core/uuid.h"
#include "elmavor/transfers/names.h"
#include "folder_tools.h"
#include "zip_files.h"

namespace elmavor::transfers {
namespace fs = std::filesystem;

namespace detail {

ZipArchive open_archive(const fs::path& path, int flags) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = file_source(path, &error);
    zip_t* archive = source ? zip_open_from_source(source, flags, &error) : nullptr;
    if (archive == nullptr) {
        // libzip takes over the source only when the open succeeds, so after a failure it is still
        // ours to free.
        if (source) zip_source_free(source);
        // Copied into a string first, because zip_error_fini frees the text that the error holds.
        const std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw InvalidValue(message);
    }
    zip_error_fini(&error);
    return ZipArchive(archive);
}

}  // namespace detail

namespace {

constexpr const char* LIMIT =
    "ZIP exceeds extraction limit (10,000 entries / 10 GiB). ZIP retained.";
constexpr const char* UNSAFE = "Unsafe ZIP path or link; ZIP retained.";
constexpr const char* DUPLICATE = "Duplicate ZIP paths; ZIP retained.";
constexpr std::size_t CHUNK = 1048576;

// Reads bytes least significant first, as ZIP stores numbers: 0x34 0x12 gives 0x1234. The wider
// readers join two halves the same way.
std::uint32_t le16(const unsigned char* p) {
    return p[0] | (p[1] << 8);
}
std::uint32_t le32(const unsigned char* p) {
    return le16(p) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}
std::uint64_t le64(const unsigned char* p) {
    return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// The stored names of the central directory, byte for byte. The ZIP library turns a NUL in
// a name into a blank, which would hide it from the name rules. Absent when the directory
// cannot be found the simple way (the library has opened the archive, so that means a
// layout this reader does not follow, and the archive is refused).
std::optional<std::vector<std::string>> stored_names(const fs::path& path, std::uint64_t count) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(in.tellg());
    // The end record takes 22 bytes and may be followed by a comment of up to 65,535, so it must
    // start within this tail.
    const std::uint64_t tail_size = std::min<std::uint64_t>(size, 22 + 65535);
    std::vector<unsigned char> tail(tail_size);
    in.seekg(static_cast<std::streamoff>(size - tail_size));
    if (!in.read(reinterpret_cast<char*>(tail.data()), static_cast<std::streamsize>(tail_size))) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> end_record;
    // Searches backwards from the last place where a whole record fits. For a tail of 100 bytes, i
    // starts at 79 and the first position tried is 78; a tail under 22 bytes skips the loop.
    for (std::uint64_t i = tail_size >= 22 ? tail_size - 22 + 1 : 0; i-- > 0;) {
        // The comment length must fit in the tail too, which weeds out chance matches of the
        // signature.
        if (le32(&tail[i]) == 0x06054b50 && i + 22 + le16(&tail[i + 20]) <= tail_size) {
            end_record = i;
            break;
        }
    }
    if (!end_record) return std::nullopt;
    const unsigned char* record = &tail[*end_record];
    std::uint64_t offset = le32(record + 16);
    // All ones in the 32-bit offset or the 16-bit count mean that the real value is in the ZIP64
    // end record. A 20-byte locator directly before the end record holds that record's position at
    // byte 8, and the record holds the directory's offset at byte 48.
    if (offset == 0xFFFFFFFF || le16(record + 10) == 0xFFFF) {  // ZIP64
        if (*end_record < 20 || le32(record - 20) != 0x07064b50) return std::nullopt;
        unsigned char big[56];
        in.seekg(static_cast<std::streamoff>(le64(record - 20 + 8)));
        if (!in.read(reinterpret_cast<char*>(big), sizeof big) || le32(big) != 0x06064b50) {
            return std::nullopt;
        }
        offset = le64(big + 48);
    }
    std::vector<std::string> names;
    in.seekg(static_cast<std::streamoff>(offset));
    // `count` comes from the library, and names are collected in directory order, so position n
    // here matches the library's entry n.
    for (std::uint64_t n = 0; n < count; ++n) {
        unsigned char header[46];
        if (!in.read(reinterpret_cast<char*>(header), sizeof header) ||
            le32(header) != 0x02014b50) {
            return std::nullopt;
        }
        // The fixed header holds the lengths of name, extra field and comment at bytes 28, 30 and
        // 32. The name is read and the other two are skipped to reach the next header.
        std::string name(le16(header + 28), '\0');
        if (!in.read(name.data(), static_cast<std::streamsize>(name.size()))) return std::nullopt;
        in.seekg(le16(header + 30) + le16(header + 32), std::ios::cur);
        names.push_back(std::move(name));
    }
    return names;
}

// An entry that passed inspection. `parts` holds the checked path components without separators,
// and `size` is the declared unpacked size that extract holds the data to.
struct Entry {
    zip_uint64_t index;
    std::vector<std::string> parts;
    bool directory;
    zip_uint64_t size;
};

// Every rule, for every entry, before anything is written.
std::vector<Entry> inspect(zip_t* archive, const fs::path& path) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    // The negative case is tested first, since the cast would turn -1 into a huge number.
    if (count < 0 || static_cast<std::uint64_t>(count) > MAX_ARCHIVE_ENTRIES) {
        throw InvalidValue(LIMIT);
    }
    std::vector<zip_stat_t> stats(static_cast<std::size_t>(count));
    std::uint64_t total = 0;
    for (zip_uint64_t i = 0; i < stats.size(); ++i) {
        zip_stat_init(&stats[i]);
        if (zip_stat_index(archive, i, 0, &stats[i]) != 0)
            throw InvalidValue(zip_strerror(archive));
        // Compared before adding: ZIP64 sizes can make the sum wrap around to a small one.
        if (stats[i].size > MAX_ARCHIVE_BYTES - total) throw InvalidValue(LIMIT);
        // The check above keeps `total` at or below MAX_ARCHIVE_BYTES, so the subtraction in it
        // cannot wrap below zero.
        total += stats[i].size;
    }

    const auto raw = stored_names(path, stats.size());
    if (!raw) throw InvalidValue(UNSAFE);
    std::vector<Entry> entries;
    std::unordered_set<std::string> keys;
    for (zip_uint64_t i = 0; i < stats.size(); ++i) {
        const std::string name = stats[i].name;
        // The NUL is looked for in the stored bytes, because the library's copy no longer shows
        // it. A backslash is a separator on Windows and could split one checked part into several.
        if ((*raw)[i].find('\0') != std::string::npos || name.find('\\') != std::string::npos ||
            name.starts_with('/')) {
            throw InvalidValue(UNSAFE);
        }
        Entry entry{i, {}, name.ends_with('/'), stats[i].size};
        std::string key;
        // Splits at slashes: "a//b/./c/" gives the parts a, b, c and the key "a/b/c". Empty and
        // "." parts are dropped, and a missing slash makes the rest of the name the last part.
        for (std::size_t start = 0; start <= name.size();) {
            const auto slash = std::min(name.find('/', start), name.size());
            const std::string part = name.substr(start, slash - start);
            start = slash + 1;
            if (part.empty() || part == ".") continue;
            // A name that safe_name would alter is refused, not renamed, and ".." would climb out
            // of the target folder.
            if (part == ".." || safe_name(part) != part) throw InvalidValue(UNSAFE);
            key += (key.empty() ? "" : "/") + part;
            entry.parts.push_back(part);
        }
        // A name such as "./" leaves no parts and would mean the extraction folder itself.
        if (entry.parts.empty()) throw InvalidValue(UNSAFE);

        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, i, 0, &system, &attributes) != 0) {
            throw InvalidValue(zip_strerror(archive));
        }
        // The upper 16 bits hold the Unix mode, whose top bits give the file type. No type, a
        // directory and a regular file pass; a mode of 0120777, a symbolic link, leaves 0120000
        // and is refused.
        const std::uint32_t type = (attributes >> 16) & 0170000;
        if (type != 0 && type != 0040000 && type != 0100000) throw InvalidValue(UNSAFE);

        // The key has no trailing slash or skipped parts, so "a" and "a/", or "a/b" and "a//b",
        // count as duplicates, as do names that fold_case makes equal.
        if (!keys.insert(fold_case(key)).second) throw InvalidValue(DUPLICATE);
        entries.push_back(std::move(entry));
    }
    return entries;
}

void extract(zip_t* archive, const Entry& entry, const fs::path& target) {
    ZipEntry file(zip_fopen_index(archive, entry.index, 0));
    if (!file) throw InvalidValue(zip_strerror(archive));
    FilePtr out = create_exclusive(target);
    if (!out) throw InvalidValue("Cannot create " + utf8(target.filename()));
    std::vector<char> buffer(CHUNK);
    std::uint64_t written = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0) throw InvalidValue(zip_file_strerror(file.get()));
        if (n == 0) break;
        written += static_cast<std::uint64_t>(n);
        // Tested before writing, so the limits checked on declared sizes also bound what reaches
        // the disk. An entry declaring 100 bytes that yields 150 fails with none of that block
        // written.
        if (written > entry.size) throw InvalidValue("ZIP entry is larger than it declares");
        if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out.get()) !=
            static_cast<std::size_t>(n)) {
            throw InvalidValue("Cannot write " + utf8(target.filename()));
        }
    }
    if (written != entry.size) throw InvalidValue("ZIP entry is shorter than it declares");
    // Closing flushes the last buffered bytes, so a full disk may show up only here.
    if (std::fclose(out.release()) != 0)
        throw InvalidValue("Cannot write " + utf8(target.filename()));
}

}  // namespace

void zip_folder(const fs::path& folder, const fs::path& destination) {
    const fs::path source = detail::folder_root(folder);
    const std::string top = utf8(source.filename());
    // Every item below the folder, links left out and not followed.
    std::vector<fs::directory_entry> items;
    std::error_code error;
    for (fs::recursive_directory_iterator it(source, error), end; !error && it != end;
         it.increment(error)) {
        // symlink_status looks at the link itself, so links, and special files such as sockets,
        // match neither type.
        const auto type = it->symlink_status(error).type();
        if (type == fs::file_type::regular || type == fs::file_type::directory)
            items.push_back(*it);
    }
    if (error) throw InvalidValue("Cannot read " + utf8(source) + ": " + error.message());
    // Gives the same entry order however the file system lists the folder, with a directory ahead
    // of its contents.
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.path() < b.path(); });

    ZipArchive archive = detail::open_archive(destination, ZIP_CREATE | ZIP_TRUNCATE);
    const auto fail = [&] { throw InvalidValue(zip_strerror(archive.get())); };
    // The folder's own entry comes first, so an empty folder still gives an archive with something
    // in it. For a folder "photos", the file a/b.txt is stored as "photos/a/b.txt".
    if (zip_dir_add(archive.get(), (top + "/").c_str(), ZIP_FL_ENC_UTF_8) < 0) fail();
    for (const auto& item : items) {
        const std::string name =
            top + "/" + detail::generic_utf8(item.path().lexically_relative(source));
        if (item.is_directory(error)) {
            // The trailing slash marks a directory; inspect relies on the same mark when
            // unpacking.
            if (zip_dir_add(archive.get(), (name + "/").c_str(), ZIP_FL_ENC_UTF_8) < 0) fail();
            continue;
        }
        zip_error_t source_error;
        zip_error_init(&source_error);
        zip_source_t* data = detail::file_source(item.path(), &source_error);
        zip_error_fini(&source_error);
        if (data == nullptr) throw InvalidValue("Cannot read " + utf8(item.path()));
        const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), data, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // A successful zip_file_add hands the source to the archive; after a failed one it
            // must be freed here.
            zip_source_free(data);
            fail();
        }
        const auto i = static_cast<zip_uint64_t>(index);
        const auto modified = fs::last_write_time(item.path(), error);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
            fs::file_time_type::clock::to_sys(modified).time_since_epoch());
        // A modification time that cannot be read is left out and does not fail the archive.
        if (zip_set_file_compression(archive.get(), i, ZIP_CM_DEFLATE, 0) != 0 ||
            (!error &&
             zip_file_set_mtime(archive.get(), i, static_cast<time_t>(seconds.count()), 0) != 0)) {
            fail();
        }
    }
    // The files' contents are read and compressed here, so they must still be readable at this
    // point. libzip frees the archive only on success, which is why the handle is released after
    // this call and not before.
    if (zip_close(archive.get()) != 0) fail();
    archive.release();  // closed and written
}

fs::path unpack_folder(const fs::path& archive_path, const fs::path& directory) {
    ZipArchive archive = detail::open_archive(archive_path, ZIP_RDONLY);
    const std::vector<Entry> entries = inspect(archive.get(), archive_path);

    const auto [stem, suffix] = split_suffix(utf8(archive_path.filename()));
    // A stem of "photos" gives "photos - extracted" as the wanted name.
    const fs::path destination = unique_path(directory, stem + " - extracted");

    detail::RemoveTree temporary{directory / (".elmavor-unpack-" + uuid_hex(uuid4()))};
    std::error_code error;
    // The files go one level below the temporary folder, so the rename can move `content` away
    // while `temporary` keeps a path of its own.
    const fs::path content = temporary.path / "content";
    if (!fs::create_directory(temporary.path, error) || !fs::create_directory(content, error)) {
        throw InvalidValue("Cannot create a folder in " + utf8(directory));
    }
    for (const Entry& entry : entries) {
        fs::path target = content;
        for (const std::string& part : entry.parts)
            target /= utf8_path(part);
        // Archives may list a file before its folder or omit the folder altogether, so parents are
        // made as needed; a folder that already exists is no error.
        fs::create_directories(entry.directory ? target : target.parent_path(), error);
        if (error) throw InvalidValue("Cannot create " + utf8(target.lexically_relative(content)));
        if (!entry.directory) extract(archive.get(), entry, target);
    }
    // Source and destination share the same parent directory tree, so this is normally a plain
    // move with no copying of file contents.
    fs::rename(content, destination, error);
    if (error) throw InvalidValue("Cannot create " + utf8(destination) + ": " + error.message());
    return destination;
}

}  // namespace elmavor::transfers
