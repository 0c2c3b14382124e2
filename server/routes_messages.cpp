// The poll, messages, file uploads and downloads, decisions, history and client updates.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <memory>

#include "elmavor/core/background_digest.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/files.h"
#include "elmavor/core/paths.h"
#include "elmavor/core/sha256.h"
#include "elmavor/core/uuid.h"
#include "elmavor/updates/updates.h"
#include "http_support.h"
#include "server_impl.h"
#include "validation.h"

namespace elmavor::testserver {
namespace {

constexpr std::uint64_t MAX_FILE = 2147483648ULL;
constexpr std::size_t CHUNK = 1048576;
// Uploads up to this size are kept in the database instead of a file of their own: making a
// file costs more than taking in 64 KiB.
constexpr std::uint64_t SMALL_FILE = 65536;

// A large upload's bytes start on their way to the disk every WRITE_BEHIND bytes while the
// rest arrives, so that the flush before its acknowledgement finds little left to write.
constexpr std::uint64_t WRITE_BEHIND = 8 * 1048576;

// Starts writing out `length` bytes from `offset` of `file` without waiting for them.
void start_writeback(std::FILE* file, std::uint64_t offset, std::uint64_t length) {
    if (std::fflush(file) != 0) return;  // the write error shows at the final flush
    ::sync_file_range(::fileno(file), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                      SYNC_FILE_RANGE_WRITE);
}

// Puts the entries of `folder` (a file's new name) on disk.
bool flush_folder(const std::filesystem::path& folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return false;
    const bool flushed = ::fsync(descriptor) == 0;
    ::close(descriptor);
    return flushed;
}

// Streams the file at `path` as the reply body, 1 MiB at a time.
void send_file(httplib::Response& response, const std::filesystem::path& path, std::uint64_t size) {
    const std::shared_ptr<std::FILE> file = open_for_reading(path);
    if (!file) throw Failure("Cannot open " + utf8(path));
    if (size == 0) {
        // A provider of no bytes would leave the reply without its length.
        response.set_content("", "application/octet-stream");
        return;
    }
    // One buffer for the whole reply, left uninitialised: filling it is the file's job.
    const std::shared_ptr<char[]> buffer(new char[std::min<std::uint64_t>(size, CHUNK)]);
    response.set_content_provider(
        static_cast<std::size_t>(size), "application/octet-stream",
        [file, buffer, position = std::uint64_t{0}, size](std::size_t offset, std::size_t length,
                                                          httplib::DataSink& sink) mutable {
            if (offset != position) {
#ifdef _WIN32
                if (_fseeki64(file.get(), static_cast<__int64>(offset), SEEK_SET) != 0) {
                    return false;
                }
#else
                if (fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return false;
#endif
            }
            const std::size_t want = std::min<std::uint64_t>({length, CHUNK, size});
            const std::size_t n = std::fread(buffer.get(), 1, want, file.get());
            position = offset + n;
            return n > 0 && sink.write(buffer.get(), n);
        });
}

std::string file_name_param(const httplib::Request& request) {
    const std::string name = request.get_param_value("name");
    const auto size = characters(name);
    if (size == 0 || size > 255 || has_control(name)) {
        throw Refusal(400, "A file name has 1 to 255 characters and no control characters");
    }
    return name;
}

// The request of the updates module, answered through a cpp-httplib reply. The headers are
// gathered first; the body is then streamed by the reply's content provider.
class UpdateReply : public updates::Request {
public:
    explicit UpdateReply(httplib::Response& response) : response_(response) {}

    void reply_json(const nlohmann::json& body) override {
        testserver::reply_json(response_, 200, body);
    }
    void send_status(int status) override { response_.status = status; }
    void send_header(std::string_view name, std::string_view value) override {
        if (name == "Content-Length") {
            length_ = std::stoull(std::string(value));
        } else if (name == "Content-Type") {
            type_ = value;
        } else {
            response_.set_header(std::string(name), std::string(value));
        }
    }
    void end_headers() override { throw HeadersDone(); }
    void write_body(std::string_view) override { throw HeadersDone(); }

    struct HeadersDone {};
    std::uint64_t length() const { return length_; }
    const std::string& type() const { return type_; }

private:
    httplib::Response& response_;
    std::uint64_t length_ = 0;
    std::string type_ = "application/octet-stream";
};

// Writes the body that `serve` produces into the connection, ignoring its headers.
class UpdateBody : public updates::Request {
public:
    explicit UpdateBody(httplib::DataSink& sink) : sink_(sink) {}
    void reply_json(const nlohmann::json&) override {}
    void send_status(int) override {}
    void send_header(std::string_view, std::string_view) override {}
    void end_headers() override {}
    void write_body(std::string_view bytes) override {
        if (!sink_.write(bytes.data(), bytes.size())) throw Failure("The client went away");
    }

private:
    httplib::DataSink& sink_;
};

updates::Query query_of(const httplib::Request& request) {
    updates::Query query;
    for (const auto& [key, value] : request.params)
        query[key].push_back(value);
    return query;
}

}  // namespace

void add_message_routes(TestServer::Impl& server) {
    auto& http = server.http;
    Store& store = server.store;

    http.Get("/poll", [&store](const httplib::Request& request, httplib::Response& response) {
        guarded(response, [&] {
            const Account user = signed_in(store, request);
            response.status = 200;
            response.set_content(store.poll_reply(user, integer_param(request, "after", 0)),
                                 "application/json");
        });
    });

    http.Post("/message", [&store](const httplib::Request& request, httplib::Response& response) {
        guarded(response, [&] {
            const Account user = signed_in(store, request);
            reply_json(response, 200, store.post_message(user, json_body(request)));
        });
    });

    http.Post("/upload", [&store](const httplib::Request& request, httplib::Response& response,
                                  const httplib::ContentReader& reader) {
        guarded(response, [&] {
            const Account user = signed_in(store, request);
            const std::string to = request.get_param_value("to");
            const std::string name = file_name_param(request);
            store.check_file_recipient(user, to);
            if (!request.has_header("Content-Length")) {
                throw Refusal(411, "The upload must say its length");
            }
            const auto size = request.get_header_value<std::uint64_t>("Content-Length");
            if (size > MAX_FILE) throw Refusal(413, "Maximum file size is 2 GiB");

            const std::string id = uuid4();
            std::uint64_t received = 0;
            if (size <= SMALL_FILE) {
                Sha256 digest;
                // Kept in the row that offers it: no file to make, and the commit that
                // acknowledges the upload holds its bytes too.
                std::string content;
                content.reserve(static_cast<std::size_t>(size));
                const bool complete = reader([&](const char* data, std::size_t length) {
                    received += length;
                    if (received > size) return false;
                    digest.update(data, length);
                    content.append(data, length);
                    return true;
                });
                if (!complete || received != size) throw Refusal(400, "The upload ended early");
                reply_json(response, 200,
                           store.add_file(user, to, name, id, size, digest.hex_digest(), &content));
                return;
            }
            const auto part = store.files_folder() / (".upload-" + uuid_hex(id) + ".part");
            FilePtr file = create_exclusive(part);
            if (!file) throw Failure("Cannot store the upload");
            struct Remove {
                const std::filesystem::path& path;
                ~Remove() {
                    std::error_code ignored;
                    std::filesystem::remove(path, ignored);
                }
            } cleanup{part};
            // The body comes in pieces of a few KiB. They are gathered into blocks, each
            // written with one system call and then hashed on a thread of its own while the
            // next one arrives.
            BackgroundDigest hashing;
            std::vector<char> block;
            block.reserve(BackgroundDigest::BLOCK);
            bool written = true;
            std::uint64_t on_disk = 0;  // bytes sent on their way to the disk
            std::uint64_t in_file = 0;
            const auto write_block = [&] {
                written = written &&
                          std::fwrite(block.data(), 1, block.size(), file.get()) == block.size();
                in_file += block.size();
                if (written && in_file - on_disk >= WRITE_BEHIND) {
                    start_writeback(file.get(), on_disk, in_file - on_disk);
                    on_disk = in_file;
                }
            };
            const bool complete = reader([&](const char* data, std::size_t length) {
                received += length;
                if (received > size) return false;
                while (length > 0 && written) {
                    const std::size_t n = std::min(length, BackgroundDigest::BLOCK - block.size());
                    block.insert(block.end(), data, data + n);
                    data += n;
                    length -= n;
                    if (block.size() == BackgroundDigest::BLOCK) {
                        write_block();
                        block = hashing.feed(std::move(block));
                    }
                }
                return written;
            });
            if (!complete || received != size) throw Refusal(400, "The upload ended early");
            write_block();
            // The file and its name are on disk before the commit that acknowledges the
            // upload, so that no power cut leaves an offer whose bytes are gone.
            if (!written || !flush_to_disk(file.get()) || std::fclose(file.release()) != 0)
                throw Failure("Cannot store the upload");
            const std::string sha = hashing.finish(block);
            std::filesystem::rename(part, store.files_folder() / id);
            if (!flush_folder(store.files_folder())) throw Failure("Cannot store the upload");
            reply_json(response, 200, store.add_file(user, to, name, id, size, sha));
        });
    });

    http.Get("/download", [&store](const httplib::Request& request, httplib::Response& response) {
        guarded(response, [&] {
            const Account user = signed_in(store, request);
            const StoredFile file = store.file_for_download(user, request.get_param_value("id"));
            response.set_header("X-SHA256", file.sha);
            if (file.content) {
                response.set_content(*file.content, "application/octet-stream");
            } else {
                send_file(response, file.path, file.size);
            }
        });
    });

    http.Post("/file-decision",
              [&store](const httplib::Request& request, httplib::Response& response) {
                  guarded(response, [&] {
                      const Account user = signed_in(store, request);
                      reply_json(response, 200, store.decide(user, json_body(request)));
                  });
              });

    http.Get(R"(/history/(calls|messages))", [&store](const httplib::Request& request,
                                                      httplib::Response& response) {
        guarded(response, [&] {
            const Account user = signed_in(store, request);
            const auto before =
                integer_param(request, "before", std::numeric_limits<std::int64_t>::max());
            const auto limit = integer_param(request, "limit", 50);
            reply_json(response, 200,
                       store.history(user, request.matches[1].str(), before,
                                     static_cast<int>(std::clamp<std::int64_t>(limit, 0, 1000)),
                                     request.get_param_value("peer")));
        });
    });

    // Releases are offered to anyone who can reach the server, signed in or not.
    const auto updates = [home = server.home](const httplib::Request& request,
                                              httplib::Response& response) {
        guarded(response, [&] {
            const auto query = query_of(request);
            UpdateReply head(response);
            try {
                updates::serve(head, request.path, query, home);
                return;  // a JSON reply
            } catch (const UpdateReply::HeadersDone&) {
            }
            const std::string path = request.path;
            response.set_content_provider(
                static_cast<std::size_t>(head.length()), head.type(),
                [path, query, home](std::size_t, std::size_t, httplib::DataSink& sink) {
                    UpdateBody body(sink);
                    try {
                        updates::serve(body, path, query, home);
                    } catch (const std::exception&) {
                        return false;
                    }
                    return true;
                });
        });
    };
    http.Get("/updates/latest", updates);
    http.Get("/updates/download", updates);
}

}  // namespace elmavor::testserver
