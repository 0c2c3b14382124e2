/*
 * Publishes one installer as the current release and serves it to clients. Publishing copies the
 * file under a temporary name while hashing it, renames it to its digest, then writes latest.json
 * with version, digest and size. Serving returns that record after checking it again, or streams
 * the installer whose digest the client passes as id. The digest therefore links the record, the
 * file name and the download request, and the files in the update folder are the state the two
 * sides share.
 */
#include "elmavor/updates/updates.h"

#include <cstdio>
#include <fstream>
#include <memory>

#include "elmavor/core/atomic_file.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/files.h"
#include "elmavor/core/json_text.h"
#include "elmavor/core/paths.h"
#include "elmavor/core/sha256.h"
#include "elmavor/core/uuid.h"

namespace elmavor::updates {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t CHUNK = 1048576;
constexpr const char* CHOOSE_INSTALLER = "Choose the Windows Client Setup EXE (maximum 1 GiB)";

// Upper-case digits are refused, so a digest has one spelling. Since serve builds a file name from
// an id that passed here, no separator or period can come in with it.
bool lower_hex_digest(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Returns a reference into `data`, which must outlive its use.
const nlohmann::json& field(const nlohmann::json& data, const char* key) {
    const auto it = data.find(key);
    if (it == data.end())
        throw InvalidValue(std::string("Update information lacks \"") + key + "\"");
    return *it;
}

// A whole number (booleans and fractions are not) within 2..MAX_INSTALLER.
bool installer_size(const nlohmann::json& size) {
    // is_number_integer is true for unsigned values as well, so these are taken first and compared
    // without a conversion to signed.
    if (size.is_number_unsigned()) {
        const auto n = size.get<std::uint64_t>();
        return n >= 2 && n <= static_cast<std::uint64_t>(MAX_INSTALLER);
    }
    if (!size.is_number_integer()) return false;
    const auto n = size.get<std::int64_t>();
    return n >= 2 && n <= MAX_INSTALLER;
}

std::string random_hex() {
    return uuid_hex(uuid4());
}

// Deletes the partial copy when publish fails midway. After the rename the old path names nothing,
// so the removal has no effect.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

fs::path update_folder(const fs::path& home) {
    return home / "updates";
}

}  // namespace

Version version(const nlohmann::json& value) {
    const InvalidValue invalid("Version must be X.Y.Z");
    if (!value.is_string()) throw invalid;
    const auto& text = value.get_ref<const std::string&>();
    Version out{};
    std::size_t i = 0;
    for (std::size_t part = 0; part < 3; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') throw invalid;
            ++i;
        }
        const std::size_t start = i;
        std::uint32_t number = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            number = number * 10 + static_cast<std::uint32_t>(text[i] - '0');
            // The sixth digit fails at once, so number stays far below the range of 32 bits
            // however long the text is.
            if (++i - start > 5) throw invalid;
        }
        // An empty part, as in "1..2", ends here.
        if (i == start) throw invalid;
        out[part] = number;
    }
    if (i != text.size()) throw invalid;
    return out;
}

// A malformed version on either side throws instead of counting as older.
bool newer(const nlohmann::json& candidate, const nlohmann::json& current) {
    return version(candidate) > version(current);
}

const nlohmann::json& metadata(const nlohmann::json& data) {
    if (!data.is_object()) throw InvalidValue("Invalid update information");
    version(field(data, "version"));
    if (!lower_hex_digest(field(data, "sha256"))) throw InvalidValue("Invalid update digest");
    if (!installer_size(field(data, "size"))) throw InvalidValue("Invalid installer size");
    return data;
}

// The steps run so that a failure before the final write leaves latest.json as it was: check the
// input, copy and hash, check the content, rename, then write the record.
nlohmann::json publish(const fs::path& home, const fs::path& installer,
                       const std::string& release) {
    version(release);

    std::string extension = utf8(installer.extension());
    for (char& c : extension)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::error_code error;
    const auto declared =
        fs::is_regular_file(installer, error) ? fs::file_size(installer, error) : std::uintmax_t{0};
    if (extension != ".exe" || error || declared < 2 ||
        declared > static_cast<std::uintmax_t>(MAX_INSTALLER)) {
        throw InvalidValue(CHOOSE_INSTALLER);
    }

    const fs::path folder = update_folder(home);
    // Creates one level, so `home` must exist already. A folder that is already there is no error.
    fs::create_directory(folder, error);
    if (error) throw InvalidValue("Cannot create the update folder " + utf8(folder));

    // Declared before both streams, so it is destroyed after them and the files are closed when
    // the removal runs, as Windows usually requires. It lies in the update folder so that the
    // later rename stays within one directory.
    RemoveOnExit part{folder / (random_hex() + ".part")};
    std::ifstream in(installer, std::ios::binary);
    FilePtr out = create_exclusive(part.path);
    if (!in || !out) throw InvalidValue("Cannot copy " + utf8(installer.filename()));

    Sha256 digest;
    std::string head;
    std::int64_t size = 0;
    std::vector<char> buffer(CHUNK);
    while (in) {
        // The last read usually comes up short and sets the stream's fail state, yet gcount still
        // tells how many bytes arrived. They are handled before the loop condition ends the copy.
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        if (head.size() < 2) head.append(buffer.data(), std::min<std::size_t>(n, 2 - head.size()));
        size += static_cast<std::int64_t>(n);
        if (size > MAX_INSTALLER) throw InvalidValue(CHOOSE_INSTALLER);  // grew meanwhile
        digest.update(buffer.data(), n);
        if (std::fwrite(buffer.data(), 1, n, out.get()) != n) {
            throw InvalidValue("Cannot copy " + utf8(installer.filename()));
        }
    }
    if (in.bad()) throw InvalidValue("Cannot read " + utf8(installer.filename()));
    // Flushing needs the file still open, and the close must come before the rename. release()
    // hands the pointer over so that FilePtr does not close it a second time; a failure of either
    // step rejects the copy.
    const bool flushed = flush_to_disk(out.get());
    if (std::fclose(out.release()) != 0 || !flushed) {
        throw InvalidValue("Cannot copy " + utf8(installer.filename()));
    }
    // Windows executables begin with these two bytes, so a file that merely has the right
    // extension stops here, before it gets its final name.
    if (head != "MZ") throw InvalidValue("Not a Windows executable");

    nlohmann::ordered_json record;
    record["version"] = release;
    record["sha256"] = digest.hex_digest();
    record["size"] = size;

    // The installer takes its final name before the record mentions it, so a client that reads the
    // new record can already fetch the file. Installers with other digests stay in place, and
    // their ids keep working.
    fs::rename(part.path, folder / (record["sha256"].get<std::string>() + ".exe"), error);
    if (error) throw InvalidValue("Cannot store the installer in " + utf8(folder));
    // A random temporary name, so that two publications never write one file together.
    atomic_write(folder / "latest.json", spaced_json(record, true), random_hex() + ".json");
    return nlohmann::json(record);
}

void serve(Request& api, std::string_view path, const Query& query, const fs::path& home) {
    const fs::path folder = update_folder(home);
    if (path == "/updates/latest") {
        const fs::path latest = folder / "latest.json";
        std::error_code error;
        if (!fs::exists(latest, error)) {
            api.reply_json({{"available", false}});
            return;
        }
        const auto text = read_file(latest);
        if (!text) throw InvalidValue("Cannot read the update record");
        // Parsing without exceptions yields a discarded value for broken text, which then fails
        // with the same message as a record that is not an object.
        nlohmann::json record = nlohmann::json::parse(*text, nullptr, false);
        if (record.is_discarded()) throw InvalidValue("Invalid update information");
        metadata(record);
        // Added to the reply alone; the stored record does not carry this key.
        record["available"] = true;
        api.reply_json(record);
        return;
    }

    const auto ids = query.find("id");
    // When the key is repeated, the first value counts.
    const std::string id = ids == query.end() || ids->second.empty() ? "" : ids->second.front();
    if (!lower_hex_digest(id)) throw InvalidValue("Invalid update ID");
    const fs::path file = folder / (id + ".exe");
    std::ifstream in(file, std::ios::binary);
    std::error_code error;
    const auto size = fs::file_size(file, error);
    // Checked before the status goes out, while the server can still answer with an error.
    if (!in || error) throw InvalidValue("Update not found");

    api.send_status(200);
    api.send_header("Content-Type", "application/octet-stream");
    api.send_header("Content-Length", std::to_string(size));
    api.send_header("X-SHA256", id);
    api.end_headers();
    std::vector<char> buffer(CHUNK);
    // Sends exactly the size announced in Content-Length, even if the file has grown since. For
    // 2.5 MiB the reads ask for 1048576, 1048576 and 524288 bytes.
    for (std::uintmax_t left = size; left > 0;) {
        const auto want = static_cast<std::streamsize>(std::min<std::uintmax_t>(left, CHUNK));
        in.read(buffer.data(), want);
        const auto n = static_cast<std::size_t>(in.gcount());
        // The headers are already out, so a file that turns out shorter can no longer become an
        // error reply; raising ends the body early.
        if (n == 0) throw Failure("The installer ended early");
        api.write_body({buffer.data(), n});
        left -= n;
    }
}

}  // namespace elmavor::updates
