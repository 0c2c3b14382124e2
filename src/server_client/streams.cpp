// The file streams of Connection: uploads and verified downloads, 1 MiB at a time.

#include <cstdio>
#include <vector>

#include "elmavor/core/background_digest.h"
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

// One message covers a body cut short, a wrong length, and a missing or different digest.
constexpr const char* INTEGRITY = "Integrity check failed; retry download";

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
    // This size is announced to the server and bounds the reads below. If the file shrinks
    // meanwhile, a read comes up short and the upload fails; bytes appended later are not sent.
    const std::uint64_t size = std::filesystem::file_size(path, error);
    if (error) throw InvalidValue("Cannot read " + shown);
    if (size > MAX_FILE) throw InvalidValue("Maximum file size is 2 GiB");
    FilePtr file = open_for_reading(path);
    if (!file) throw InvalidValue("Cannot read " + shown);

    link.set_timeout(STREAM_TIMEOUT);

    std::uint64_t read = 0;
    // At least 1, so a progress callback may divide by it.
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
        // Returning 0 ends the body. An empty file gets here on the first call, so its progress is
        // not reported at all.
        if (read == size) return 0;
        // For a 5 MiB file with 1.5 MiB read, the chunk ends at 2 MiB; at exactly 2 MiB read, the
        // next end is 3 MiB. The last chunk ends at the file's size.
        const std::uint64_t chunk_end = std::min<std::uint64_t>(size, (read / CHUNK + 1) * CHUNK);
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity, chunk_end - read));
        if (std::fread(buffer, 1, want, file.get()) != want) {
            throw InvalidValue("Cannot read " + shown);
        }
        read += want;
        // Reached at each chunk's end and at the end of the file, so the last call has `read`
        // equal to `total`.
        if (read == chunk_end && progress) progress(read, total);
        return want;
    };
    std::string reply;
    request.on_body = [&reply](std::string_view piece) { append_reply(reply, piece); };
    const ReplyHead head = link.send(request);

    // Parsed before the status is checked, because a failure reply carries its reason as JSON. A
    // failure reply that is not JSON therefore raises the parser's message.
    nlohmann::json parsed = parse_json(reply);
    if (head.status != 200) throw InvalidValue(error_text(parsed, "Upload failed"));
    if (!parsed.is_object()) throw InvalidValue("Upload failed");
    // The size measured here replaces any "size" the server sent.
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
    // A bare file name has an empty parent path, which stands for the current folder. The
    // temporary lies beside the destination so that the final rename stays on one file system.
    if (folder.empty()) folder = ".";
    const auto temporary = folder / (".elmavor-" + uuid_hex(uuid4()) + ".part");

    FilePtr file;
    // The temporary goes on every path out; the destination changes only by the rename.
    struct Cleanup {
        const std::filesystem::path& path;
        FilePtr& file;
        bool created = false;
        ~Cleanup() {
            // Closed before removal, since Windows normally refuses to delete an open file.
            file.reset();
            std::error_code ignored;
            // `created` is set only once this download has made the file. After a successful
            // rename the path no longer exists, so the removal does nothing.
            if (created) std::filesystem::remove(path, ignored);
        }
    } cleanup{temporary, file};

    BackgroundDigest digest;
    std::uint64_t expected = 0;
    std::optional<std::string> expected_digest;
    std::uint64_t count = 0;     // bytes written
    std::uint64_t reported = 0;  // bytes last passed to progress
    std::vector<char> block;
    block.reserve(BackgroundDigest::BLOCK);
    // Tells a connection that broke during the body from one that failed before a usable head
    // arrived.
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
        // Thrown before the file is created, so a refused download leaves nothing on disk.
        if (head.status != 200) throw InvalidValue("Download unavailable; accept file first");
        // A missing length counts as 0, so a body with any bytes in it then fails the final check.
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
            // With 10 bytes of room and a piece of 25, the first 10 fill the block, it is flushed,
            // and the other 15 go on to the next round.
            const std::size_t n = std::min(piece.size(), BackgroundDigest::BLOCK - block.size());
            block.insert(block.end(), piece.data(), piece.data() + n);
            piece.remove_prefix(n);
            if (block.size() == BackgroundDigest::BLOCK) {
                write_block();
                // The block is moved away here, so it has to be written to the file first; feed
                // returns the one to fill next.
                block = digest.feed(std::move(block));
            }
        }
        // One piece can cross several chunk ends: going from 0 to 2.5 MiB reports 1 MiB and 2 MiB,
        // and the rest waits for a later call.
        while (count - reported >= CHUNK)
            report(reported + CHUNK);
    };
    try {
        link.send(request);
    } catch (const ConnectionError&) {
        // The body ended early: a short download, whatever cut it.
        if (receiving) throw InvalidValue(INTEGRITY);
        // No body had started, so the original connection error says more.
        throw;
    }
    // The last, partly filled block is written here but has not been fed to the digest; finish
    // receives it below.
    if (!block.empty()) write_block();
    if (count > reported) report(count);

    // The length and the presence of the header are tested first, so the digest is finished only
    // when there is something to compare it with.
    if (count != expected || !expected_digest || digest.finish(block) != *expected_digest) {
        throw InvalidValue(INTEGRITY);
    }
    // fclose flushes buffered data, so its failure can mean lost bytes and must stop the rename.
    // release() keeps FilePtr from closing the file a second time.
    if (std::fclose(file.release()) != 0) {
        throw InvalidValue("Cannot write into " + utf8(folder));
    }
    std::error_code error;
    // An existing destination is replaced here, only after the content has been verified and
    // closed.
    std::filesystem::rename(temporary, destination, error);
    if (error) throw InvalidValue("Cannot save " + utf8(destination.filename()));
}

}  // namespace elmavor::server_client
