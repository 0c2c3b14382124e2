/*
 * Turns a folder on disk into part files plus a JSON index, and turns such an index back into a
 * folder. On the way out, folder_plan lists and checks the whole tree, then send_direct_folder
 * sends the files and builds the index from what each send returned. On the way in,
 * save_direct_folder fetches the index first, lets validate_folder_index judge it, and uses its
 * paths and sizes without checking them again, so that order must hold. Both directions refuse a
 * name that safe_name would change. The Flusher's worker thread shares its queue and flags with
 * the saving thread under one mutex.
 */
#include "elmavor/transfers/direct_folder.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "elmavor/core/atomic_file.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/files.h"
#include "elmavor/core/json_text.h"
#include "elmavor/core/paths.h"
#include "elmavor/core/sha256.h"
#include "elmavor/core/utf8.h"
#include "elmavor/core/uuid.h"
#include "elmavor/transfers/constants.h"
#include "elmavor/transfers/names.h"
#include "folder_tools.h"

namespace elmavor::transfers {
namespace fs = std::filesystem;
namespace {

constexpr const char* INDEX_TOO_LARGE = "Folder index exceeds 4 MiB";

// Empty parts are kept, so "a//b" gives "a", "", "b" and "a/" gives "a", "". validate_folder_index
// relies on this to refuse doubled and trailing slashes.
std::vector<std::string> split_parts(std::string_view path) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        parts.emplace_back(
            path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

// A symbolic link, or a kind of item the standard library has no name for: junctions
// and other reparse points on Windows show up so.
bool is_link(const fs::file_status& status) {
    // A type listed here is only not a link, which does not make it acceptable: folder_plan turns
    // down a fifo or a socket further on as an unsupported item.
    switch (status.type()) {
        case fs::file_type::regular:
        case fs::file_type::directory:
        case fs::file_type::not_found:
        case fs::file_type::block:
        case fs::file_type::character:
        case fs::file_type::fifo:
        case fs::file_type::socket:
        case fs::file_type::unknown:
        case fs::file_type::none:
            return false;
        default:
            return true;  // symlink, or an implementation's own kind such as a junction
    }
}

// True only for something strictly below `root`; the root itself gives false. Comparing whole
// components rather than text keeps "/a/bc" from counting as inside "/a/b".
bool inside(const fs::path& item, const fs::path& root) {
    auto a = item.begin();
    for (auto b = root.begin(); b != root.end(); ++b, ++a) {
        if (b->empty()) continue;  // a trailing separator
        if (a == item.end() || *a != *b) return false;
    }
    return a != item.end();
}

struct Walked {
    fs::path full;
    std::vector<std::string> parts;
    std::vector<std::string> keys;  // what the order compares, part by part
};

// Both length limits are inclusive and hyphens count towards the length. With 32 to 36 and hyphens
// allowed, a UUID passes both as 32 bare digits and as 36 characters with its four hyphens.
// Capitals fail.
bool lower_hex(const std::string& text, std::size_t min, std::size_t max, bool hyphens) {
    if (text.size() < min || text.size() > max) return false;
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (hyphens && c == '-');
    });
}

// The unsigned case comes first because a value above the signed range would turn negative if read
// as int64 and could not be compared properly with the limit.
bool file_size_value(const nlohmann::json& size) {
    if (size.is_number_unsigned()) {
        return size.get<std::uint64_t>() <= static_cast<std::uint64_t>(MAX_FOLDER_FILE);
    }
    if (!size.is_number_integer()) return false;  // booleans and fractions are not
    const auto n = size.get<std::int64_t>();
    return n >= 0 && n <= MAX_FOLDER_FILE;
}

std::string read_index(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InvalidValue("The folder index was not received");
    std::string out;
    char buffer[65536];
    // At exactly MAX_INDEX bytes one more read is made, which tells a file of just that size from
    // a longer one. The text therefore never grows beyond MAX_INDEX plus one buffer, however large
    // the fetched file is.
    while (in && out.size() <= MAX_INDEX) {
        in.read(buffer, sizeof buffer);
        // The last, short read sets the stream's fail state but still delivers bytes, so gcount
        // decides how much to keep, not the state.
        out.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return out;  // more than MAX_INDEX bytes fails validation with its own message
}

// Puts fetched files on disk on a thread of its own while the next ones travel, so that a
// folder of many small files does not wait for the disk once per file, and still takes its
// name only when every file in it is on disk.
class Flusher {
public:
    Flusher() : thread_([this] { run(); }) {}
    ~Flusher() {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock, so the worker cannot test its condition, miss the change and
            // then sleep through the notification.
            stopping_ = true;  // what is left goes with the temporary folder
        }
        changed_.notify_all();
        // A flush already under way is waited for, so no file is still in use by the worker when
        // this returns.
        thread_.join();
    }
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    void add(fs::path file) {
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(std::move(file));
        }
        changed_.notify_all();
    }

    // Waits until every file handed in is on disk; false when one could not be flushed.
    bool finish() {
        std::unique_lock lock(mutex_);
        // An empty queue is not enough: the file being flushed has already left it, and busy_
        // stands for that one. A failure ends the wait at once, since the folder can no longer be
        // completed.
        changed_.wait(lock, [this] { return (waiting_.empty() && !busy_) || failed_; });
        return !failed_;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !waiting_.empty() || stopping_; });
            if (stopping_) return;
            const fs::path file = std::move(waiting_.front());
            waiting_.pop_front();
            busy_ = true;
            // The disk is waited for without the lock, so add() can queue the next file meanwhile.
            lock.unlock();
            const bool flushed = flush_to_disk(file);
            lock.lock();
            busy_ = false;
            // A failure sticks; later successful flushes do not clear it.
            failed_ = failed_ || !flushed;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<fs::path> waiting_;
    bool busy_ = false;
    bool failed_ = false;
    bool stopping_ = false;
    // Declared last so that the mutex, the condition and the flags exist before the thread starts
    // to use them.
    std::thread thread_;
};

}  // namespace

std::vector<PlanItem> folder_plan(const fs::path& folder) {
    const fs::path source = detail::folder_root(folder);
    std::error_code error;
    // Looks at the item itself rather than at its target, so a link to a folder is caught here
    // instead of passing as a folder.
    const auto status = fs::symlink_status(source, error);
    if (is_link(status)) throw InvalidValue("Linked folders are not supported");
    if (!fs::is_directory(status)) throw InvalidValue("Not a folder: " + utf8(source));
    const fs::path resolved = fs::canonical(source, error);
    if (error) throw InvalidValue("Cannot read " + utf8(source));

    std::vector<Walked> items;
    // The iterator does not follow directory links by default: a linked folder is listed but not
    // entered, and the second pass below refuses it.
    for (fs::recursive_directory_iterator it(source, error), end; !error && it != end;
         it.increment(error)) {
        if (items.size() >= FOLDER_WALK_LIMIT)
            throw InvalidValue("Maximum 10,000 items per folder");
        Walked item{it->path(), {}, {}};
        for (const auto& part : it->path().lexically_relative(source)) {
            item.parts.push_back(utf8(part));
#ifdef _WIN32
            item.keys.push_back(fold_case(item.parts.back()));
#else
            item.keys.push_back(item.parts.back());
#endif
        }
        items.push_back(std::move(item));
    }
    // A walk that broke off also ends the loop, so without this check a partly read folder would
    // be sent as if it were whole.
    if (error) throw InvalidValue("Cannot read " + utf8(source) + ": " + error.message());
    // Comparing part by part puts a folder directly before its contents. As plain text "a.txt"
    // would fall between "a" and "a/b", because "." sorts before "/"; as parts, {"a", "b"} comes
    // before {"a.txt"}.
    std::sort(items.begin(), items.end(),
              [](const Walked& a, const Walked& b) { return a.keys < b.keys; });

    std::vector<PlanItem> plan;
    for (const Walked& item : items) {
        const auto item_status = fs::symlink_status(item.full, error);
        // Resolving the full path also exposes an item whose real location lies outside the folder
        // although its own type is not a link.
        const fs::path location = fs::canonical(item.full, error);
        if (is_link(item_status) || error || !inside(location, resolved)) {
            throw InvalidValue("Linked files/folders are not supported: " + utf8(item.full));
        }
        std::string relative;
        bool safe = true;
        for (const std::string& part : item.parts) {
            relative += (relative.empty() ? "" : "/") + part;
            // safe_name serves as a test, not as a repair: a changed name would no longer match
            // the file on disk. The loop goes on after a bad part so that the message shows the
            // full path.
            safe = safe && safe_name(part) == part;
        }
        if (!safe) throw InvalidValue("Unsupported Windows path: " + relative);
        if (fs::is_directory(item_status)) {
            plan.push_back({relative, "dir"});
        } else if (fs::is_regular_file(item_status)) {
            plan.push_back({relative, "file"});
        } else {
            throw InvalidValue("Unsupported item: " + relative);
        }
        if (plan.size() > MAX_FOLDER_ITEMS) throw InvalidValue("Maximum 10,000 items per folder");
    }
    // The folder's own name goes into the index, where validate_folder_index applies the same
    // test, so a name the receiver would refuse fails before anything is sent.
    const std::string name = utf8(source.filename());
    if (safe_name(name) != name) throw InvalidValue("Unsupported folder name");
    return plan;
}

nlohmann::json send_direct_folder(const fs::path& folder, const SendFile& send,
                                  const FolderBytes& folder_bytes) {
    const fs::path source = detail::folder_root(folder);
    // The plan is complete before the first send, so a link or an unsupported name deep in the
    // tree stops the transfer with nothing sent.
    const std::vector<PlanItem> plan = folder_plan(source);
    const auto full_path = [&](const PlanItem& item) {
        fs::path full = source;
        for (const std::string& part : split_parts(item.path))
            full /= utf8_path(part);
        return full;
    };
    if (folder_bytes) {
        std::uint64_t bytes = 0;
        for (const PlanItem& item : plan) {
            if (item.kind != "file") continue;
            std::error_code unreadable;  // the send of that file reports it
            const auto size = fs::file_size(full_path(item), unreadable);
            if (!unreadable) bytes += size;
        }
        folder_bytes(bytes);
    }

    // The ordered JSON type keeps the keys in the order they are added; the plain one would sort
    // them by name.
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const PlanItem& item : plan) {
        nlohmann::ordered_json entry;
        entry["path"] = item.path;
        entry["kind"] = item.kind;
        if (item.kind == "file") {
            const fs::path full = full_path(item);
            // Each part gets a fresh random name, so files of the same name in different
            // subfolders do not collide and the offer name does not show the local one.
            const nlohmann::json sent = send(full, std::string(PART_PREFIX) + uuid_hex(uuid4()));
            // The reference points into `sent`, so it is good only within this round; the
            // assignments below copy the values into the entry.
            const auto field = [&](const char* key) -> const nlohmann::json& {
                const auto it = sent.is_object() ? sent.find(key) : sent.end();
                if (it == sent.end())
                    throw InvalidValue("The file offer gave no " + std::string(key));
                return *it;
            };
            entry["file_id"] = field("file_id");
            entry["sha"] = field("sha");
            entry["size"] = field("size");
        }
        entries.push_back(std::move(entry));
    }

    const std::string name = utf8(source.filename());
    nlohmann::ordered_json index;
    index["elmavor_folder"] = 1;
    index["name"] = name;
    index["entries"] = std::move(entries);
    const std::string text = spaced_json(index, false);
    // Checked only now because the length depends on the fields each send returned.
    if (text.size() > MAX_INDEX) throw InvalidValue(INDEX_TOO_LARGE);

    detail::RemoveTree temporary(fs::temp_directory_path() /
                                 ("elmavor-folder-" + uuid_hex(uuid4())));
    std::error_code error;
    // create_directory also returns false, without an error, when the folder already exists, so an
    // existing one is refused rather than shared.
    if (!fs::create_directory(temporary.path, error)) {
        throw InvalidValue("Cannot create a temporary folder");
    }
    const fs::path file = temporary.path / "index.json";
    atomic_write(file, text);
    // Only the offer name is cut; the index keeps the full folder name, and the receiver takes it
    // from there. The file must last until send returns.
    return send(file, first_code_points(name, INDEX_NAME_LIMIT) + std::string(FOLDER_SUFFIX));
}

nlohmann::json validate_folder_index(std::string_view raw) {
    if (raw.size() > MAX_INDEX) throw InvalidValue(INDEX_TOO_LARGE);
    nlohmann::json index;
    try {
        index = nlohmann::json::parse(raw);
    } catch (const nlohmann::json::exception& error) {
        throw InvalidValue(error.what());
    }
    const auto marker = index.is_object() ? index.find("elmavor_folder") : index.end();
    // The integer test is needed besides the comparison, since 1.0 compares equal to 1 in this
    // JSON library.
    if (!index.is_object() || marker == index.end() || !marker->is_number_integer() ||
        *marker != 1) {
        throw InvalidValue("Invalid folder index");
    }
    const auto name = index.find("name");
    if (name == index.end() || !name->is_string() ||
        safe_name(name->get_ref<const std::string&>()) != name->get_ref<const std::string&>()) {
        throw InvalidValue("Invalid folder name");
    }
    const auto entries = index.find("entries");
    if (entries == index.end() || !entries->is_array() || entries->size() > MAX_FOLDER_ITEMS) {
        throw InvalidValue("Invalid folder items");
    }

    std::unordered_map<std::string, bool> recorded;  // folded path -> is a file
    std::unordered_set<std::string> file_ids;
    for (const auto& entry : *entries) {
        if (!entry.is_object()) throw InvalidValue("Invalid folder item");
        const auto path = entry.find("path");
        if (path == entry.end() || !path->is_string()) throw InvalidValue("Invalid relative path");
        const std::string& text = path->get_ref<const std::string&>();
        // A backslash is refused outright because Windows would treat it as a separator that
        // split_parts does not see.
        if (text.empty() || text.starts_with('/') || text.find('\\') != std::string::npos) {
            throw InvalidValue("Invalid relative path");
        }
        const auto kind = entry.find("kind");
        const bool is_file = kind != entry.end() && *kind == "file";
        bool safe = is_file || (kind != entry.end() && *kind == "dir");
        for (const std::string& part : split_parts(text))
            safe = safe && !part.empty() && part != "." && part != ".." && safe_name(part) == part;
        if (!safe) throw InvalidValue("Unsafe folder path");
        // Folding makes "Docs/a" and "docs/A" duplicates, as they would be one file on a system
        // that ignores case. It applies on every platform.
        if (!recorded.emplace(fold_case(text), is_file).second) {
            throw InvalidValue("Duplicate folder path");
        }
        if (!is_file) continue;

        const auto file_id = entry.find("file_id");
        // The insert stands last so that only well-formed references are recorded; it fails when
        // two entries name the same file.
        if (file_id == entry.end() || !file_id->is_string() ||
            !lower_hex(file_id->get_ref<const std::string&>(), 32, 36, true) ||
            !file_ids.insert(file_id->get<std::string>()).second) {
            throw InvalidValue("Invalid file reference");
        }
        const auto sha = entry.find("sha");
        if (sha == entry.end() || !sha->is_string() ||
            !lower_hex(sha->get_ref<const std::string&>(), 64, 64, false)) {
            throw InvalidValue("Invalid file digest");
        }
        const auto size = entry.find("size");
        if (size == entry.end() || !file_size_value(*size)) throw InvalidValue("Invalid file size");
    }

    // Ordered with "/" before every other character, the paths below a file follow right
    // after it, so one look at each file's successor finds every file used as a folder
    // without hashing each leading part sequence of long paths.
    std::vector<const std::pair<const std::string, bool>*> order;
    order.reserve(recorded.size());
    for (const auto& item : recorded)
        order.push_back(&item);
    // Every other byte moves up by one, leaving 0 to "/" alone. A file "a" beside "a.txt" and
    // "a/b" then sorts as "a", "a/b", "a.txt", and the conflict sits between neighbours.
    const auto rank = [](char c) {
        return c == '/' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(c)) + 1;
    };
    std::sort(order.begin(), order.end(), [&](const auto* a, const auto* b) {
        return std::lexicographical_compare(a->first.begin(), a->first.end(), b->first.begin(),
                                            b->first.end(),
                                            [&](char x, char y) { return rank(x) < rank(y); });
    });
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        const std::string& path = order[i]->first;
        const std::string& next = order[i + 1]->first;
        // The length test comes first so that the character after the prefix exists. That
        // character must be "/", so a file "a" next to "ab" is no conflict. Folders are skipped,
        // since having paths below them is normal.
        if (order[i]->second && next.size() > path.size() && next[path.size()] == '/' &&
            next.starts_with(path)) {
            throw InvalidValue("File and folder path conflict");
        }
    }
    return index;
}

fs::path save_direct_folder(const nlohmann::json& message, const fs::path& directory,
                            const FetchFile& fetch, const Progress& progress,
                            const FolderBytes& folder_bytes) {
    const auto declared = message.is_object() ? message.find("size") : message.end();
    // An early refusal that saves the fetch. A missing or non-numeric size passes here, because
    // read_index and the validator limit the real bytes anyway. Comparing as double takes any JSON
    // number without an integer conversion overflowing.
    if (declared != message.end() && declared->is_number() && !declared->is_boolean() &&
        declared->get<double>() > static_cast<double>(MAX_INDEX)) {
        throw InvalidValue(INDEX_TOO_LARGE);
    }

    // Created inside the target directory, so the final move is a rename within one place rather
    // than a copy from elsewhere.
    detail::RemoveTree temporary(directory / (".elmavor-folder-" + uuid_hex(uuid4())));
    std::error_code error;
    if (!fs::create_directory(temporary.path, error)) {
        throw InvalidValue("Cannot create a folder in " + utf8(directory));
    }
    const fs::path index_file = temporary.path / "index.json";
    fetch(message, index_file, progress);
    const nlohmann::json index = validate_folder_index(read_index(index_file));
    if (folder_bytes) {
        std::uint64_t bytes = 0;
        for (const auto& entry : index["entries"]) {
            // The validator has bounded both count and size, so the sum cannot overflow: 10,000
            // files of 2 GiB come to about 2.1e13 bytes.
            if (entry["kind"] == "file") bytes += entry["size"].get<std::uint64_t>();
        }
        folder_bytes(bytes);
    }

    // The files get a subfolder of their own, so that index.json stays behind when the content is
    // moved out.
    const fs::path content = temporary.path / "content";
    if (!fs::create_directory(content, error)) {
        throw InvalidValue("Cannot create a folder in " + utf8(directory));
    }
    Flusher flusher;  // ends before the temporary folder goes
    for (const auto& entry : index["entries"]) {
        fs::path target = content;
        for (const std::string& part : split_parts(entry["path"].get<std::string>()))
            target /= utf8_path(part);
        const bool is_file = entry["kind"] == "file";
        // The index need not list a file's parent folders, so they are made here. A folder that
        // already exists sets no error.
        fs::create_directories(is_file ? target.parent_path() : target, error);
        if (error) throw InvalidValue("Cannot create " + entry["path"].get<std::string>());
        if (!is_file) continue;

        // Starts from the folder's own offer, so the fetch of a part sees its other fields
        // unchanged; only the reference, digest and size are the part's.
        nlohmann::json part = message;
        part["file_id"] = entry["file_id"];
        part["sha"] = entry["sha"];
        part["size"] = entry["size"];
        fetch(part, target, progress);
        const auto size = fs::file_size(target, error);
        // The size is compared before the digest, so a short or overlong file is refused without
        // hashing it.
        if (error || size != entry["size"].get<std::uint64_t>() ||
            sha256_file(target) != entry["sha"].get<std::string>()) {
            throw InvalidValue("Folder file integrity check failed");
        }
        flusher.add(target);
    }
    // Must come before the rename: the folder would otherwise show under its final name while some
    // of its files were not yet on disk.
    if (!flusher.finish()) throw InvalidValue("Cannot write into " + utf8(directory));

    // The free name is looked up only now, after the long fetches, so that names taken in the
    // meantime are seen.
    const fs::path destination = unique_path(directory, index["name"].get<std::string>());
    fs::rename(content, destination, error);
    if (error) throw InvalidValue("Cannot create " + utf8(destination) + ": " + error.message());
    return destination;
}

}  // namespace elmavor::transfers
