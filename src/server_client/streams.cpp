// The file streams of Connection: uploads and verified downloads, 1 MiB at a time.

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "elmavor/core/encoding.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/files.h"
#include "elmavor/core/paths.h"
#include "elmavor/core/sha256.h"
#include "elmavor/core/uuid.h"
#include "elmavor/server_client/connection.h"
#include "json_reply.h"

namespace elmavor::server_client {
namespace {

constexpr const char* INTEGRITY = "Integrity check failed; retry download";
// What the receiving thread hands to the digest thread at a time.
constexpr std::size_t HASH_BLOCK = 262144;
// Blocks that may wait for the digest thread: enough to ride out the moments it waits for
// a processor (4 MiB), so that the receiving thread never waits for it on a busy machine.
constexpr std::size_t HASH_QUEUE = 16;

// SHA-256 of a stream on a thread of its own, so that hashing overlaps the network: the
// receiving thread hands over blocks and gets an emptied buffer back. At most HASH_QUEUE
// blocks wait, so memory stays small whatever the size. The thread starts with the first
// full block: a file smaller than one block (a folder's parts, mostly) is hashed in place.
class BackgroundDigest {
public:
    BackgroundDigest() = default;
    ~BackgroundDigest() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    std::vector<char> feed(std::vector<char> block) {
        std::unique_lock lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        changed_.wait(lock, [this] { return pending_.size() < HASH_QUEUE; });
        pending_.push_back(std::move(block));
        changed_.notify_all();
        if (spare_.empty()) {
            std::vector<char> fresh;
            fresh.reserve(HASH_BLOCK);
            return fresh;
        }
        std::vector<char> reused = std::move(spare_.back());
        spare_.pop_back();
        return reused;
    }

    // Hashes the stream's last, partial block and returns the digest of all of it.
    std::string finish(const std::vector<char>& last) {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        digest_.update(last.data(), last.size());
        return digest_.hex_digest();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !pending_.empty() || done_; });
            if (pending_.empty()) return;
            std::vector<char> block = std::move(pending_.front());
            lock.unlock();
            digest_.update(block.data(), block.size());
            block.clear();
            lock.lock();
            pending_.pop_front();
            spare_.push_back(std::move(block));
            changed_.notify_all();
        }
    }

    Sha256 digest_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>> pending_;  // the front one is being hashed
    std::vector<std::vector<char>> spare_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

nlohmann::json Connection::upload(const std::filesystem::path& path, const std::string& target,
                                  const Progress& progress,
                                  const std::optional<std::string>& name) const {
    return upload(*open(), path, target, progress, name);
}

nlohmann::json Connection::upload(HttpsConnection& link, const std::filesystem::path& path,
                                  const std::string& target, const Progress& progress,
                                  const std::optional<std::string>& name) const {
    const std::string shown = utf8(path.filename());
    std::error_code error;
    const std::uint64_t size = std::filesystem::file_size(path, error);
    if (error) throw InvalidValue("Cannot read " + shown);
    if (size > MAX_FILE) throw InvalidValue("Maximum file size is 2 GiB");
    FilePtr file = open_for_reading(path);
    if (!file) throw InvalidValue("Cannot read " + shown);

    link.set_timeout(STREAM_TIMEOUT);

    std::uint64_t read = 0;
    const std::uint64_t total = std::max<std::uint64_t>(1, size);

    Request request;
    request.method = "POST";
    request.target = "/upload?" + form_query({{"to", target}, {"name", name ? *name : shown}});
    request.headers = {{"Authorization", "Bearer " + token()}};
    request.bulk = true;
    request.source_size = size;
    // Read straight into the library's send buffer, never across the end of a 1 MiB chunk,
    // so that progress still comes once per chunk.
    request.source = [&](char* buffer, std::size_t capacity) -> std::size_t {
        if (read == size) return 0;
        const std::uint64_t chunk_end = std::min<std::uint64_t>(size, (read / CHUNK + 1) * CHUNK);
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity, chunk_end - read));
        if (std::fread(buffer, 1, want, file.get()) != want) {
            throw InvalidValue("Cannot read " + shown);
        }
        read += want;
        if (read == chunk_end && progress) progress(read, total);
        return want;
    };
    std::string reply;
    request.on_body = [&reply](std::string_view piece) { append_reply(reply, piece); };
    const ReplyHead head = link.send(request);

    nlohmann::json parsed = parse_json(reply);
    if (head.status != 200) throw InvalidValue(error_text(parsed, "Upload failed"));
    if (!parsed.is_object()) throw InvalidValue("Upload failed");
    parsed["size"] = size;
    return parsed;
}

void Connection::download(const std::string& id, const std::filesystem::path& destination,
                          const Progress& progress, std::string_view endpoint) const {
    download(*open(), id, destination, progress, endpoint);
}

void Connection::download(HttpsConnection& link, const std::string& id,
                          const std::filesystem::path& destination, const Progress& progress,
                          std::string_view endpoint) const {
    link.set_timeout(STREAM_TIMEOUT);
    auto folder = destination.parent_path();
    if (folder.empty()) folder = ".";
    const auto temporary = folder / (".elmavor-" + uuid_hex(uuid4()) + ".part");

    FilePtr file;
    // The temporary goes on every path out; the destination changes only by the rename.
    struct Cleanup {
        const std::filesystem::path& path;
        FilePtr& file;
        bool created = false;
        ~Cleanup() {
            file.reset();
            std::error_code ignored;
            if (created) std::filesystem::remove(path, ignored);
        }
    } cleanup{temporary, file};

    BackgroundDigest digest;
    std::uint64_t expected = 0;
    std::optional<std::string> expected_digest;
    std::uint64_t count = 0;     // bytes written
    std::uint64_t reported = 0;  // bytes last passed to progress
    std::vector<char> block;
    block.reserve(HASH_BLOCK);
    bool receiving = false;
    const auto report = [&](std::uint64_t done) {
        reported = done;
        if (progress) progress(done, std::max<std::uint64_t>(1, expected));
    };

    Request request;
    request.target = std::string(endpoint) + "?" + form_query({{"id", id}});
    request.headers = {{"Authorization", "Bearer " + token()}};
    request.bulk = true;
    request.on_head = [&](const ReplyHead& head) {
        if (head.status != 200) throw InvalidValue("Download unavailable; accept file first");
        expected = head.content_length.value_or(0);
        expected_digest = head.header("X-SHA256");
        file = create_exclusive(temporary);
        if (!file) throw InvalidValue("Cannot create a temporary file in " + utf8(folder));
        cleanup.created = true;
        receiving = true;
    };
    // The library hands the body over one TLS record at a time (often 8 KiB). Pieces are
    // gathered into blocks small enough to stay in the processor's cache; each full block
    // is written with one system call instead of one per record, then goes to the digest
    // thread. Progress counts whole chunks.
    const auto write_block = [&] {
        if (std::fwrite(block.data(), 1, block.size(), file.get()) != block.size()) {
            throw InvalidValue("Cannot write into " + utf8(folder));
        }
    };
    request.on_body = [&](std::string_view piece) {
        count += piece.size();
        while (!piece.empty()) {
            const std::size_t n = std::min(piece.size(), HASH_BLOCK - block.size());
            block.insert(block.end(), piece.data(), piece.data() + n);
            piece.remove_prefix(n);
            if (block.size() == HASH_BLOCK) {
                write_block();
                block = digest.feed(std::move(block));
            }
        }
        while (count - reported >= CHUNK)
            report(reported + CHUNK);
    };
    try {
        link.send(request);
    } catch (const ConnectionError&) {
        // The body ended early: a short download, whatever cut it.
        if (receiving) throw InvalidValue(INTEGRITY);
        throw;
    }
    if (!block.empty()) write_block();
    if (count > reported) report(count);

    if (count != expected || !expected_digest || digest.finish(block) != *expected_digest) {
        throw InvalidValue(INTEGRITY);
    }
    if (std::fclose(file.release()) != 0) {
        throw InvalidValue("Cannot write into " + utf8(folder));
    }
    std::error_code error;
    std::filesystem::rename(temporary, destination, error);
    if (error) throw InvalidValue("Cannot save " + utf8(destination.filename()));
}

}  // namespace elmavor::server_client
