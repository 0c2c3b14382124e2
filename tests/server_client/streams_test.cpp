/*
 * Tests file uploads and downloads against a scripted TLS server, over connections of their own
 * and over a shared one. A test plants files in the temporary folder, scripts the server, runs the
 * transfer with a recording progress callback, and then compares the recorded request, the
 * progress calls, the destination and any temporaries left behind. A download first collects its
 * data in a .part file and replaces the destination after the SHA-256 digest has matched, so after
 * a failure the old file must be intact and no .part file may remain.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "elmavor/core/errors.h"
#include "elmavor/core/sha256.h"
#include "elmavor/server_client/connection.h"
#include "elmavor/server_client/errors.h"
#include "random_bytes.h"
#include "scripted_server.h"
#include "temp_dir.h"
#include "tls_fixture.h"

namespace elmavor::server_client {
namespace {

using elmavor::testing::json_reply;
using elmavor::testing::random_bytes;
using elmavor::testing::raw_reply;
using elmavor::testing::read_text;
using elmavor::testing::RecordedRequest;
using elmavor::testing::ScriptedPeer;
using elmavor::testing::ScriptedServer;
using elmavor::testing::write_text;
using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The length follows from the body, but the digest is taken as given, so a test can announce one
// that does not match.
std::string file_reply(std::string_view body, const std::string& digest) {
    return raw_reply(200, {{"Content-Length", std::to_string(body.size())}, {"X-SHA256", digest}},
                     body);
}

class StreamsTest : public testing::PinnedServerTest {
protected:
    // Filled by the progress callback without a lock and not cleared between transfers. The test
    // that downloads on two threads passes an empty callback instead.
    Calls calls;
    Progress progress = [this](std::uint64_t done, std::uint64_t total) {
        calls.emplace_back(done, total);
    };

    // Serves one request on a connection; the script then returns and the server closes the
    // connection. A reply shorter than its announced length thus reaches the client as a broken
    // transfer, not as an endless wait.
    void answer(std::string reply) {
        script([reply](ScriptedPeer& peer) {
            if (peer.read_request()) peer.write(reply);
        });
    }
    Connection connection() const { return Connection(server->url(), pinned); }
    // Download temporaries left in the folder.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            const auto name = entry.path().filename().string();
            if (name.ends_with(".part")) names.push_back(name);
        }
        return names;
    }
};

TEST_F(StreamsTest, UploadSendsTheFileInChunksWithProgress) {
    const std::string content = random_bytes(2621440);  // 2.5 MiB
    const auto file = folder / "report ü.txt";
    write_text(file, content);
    answer(json_reply(200, R"({"file_id":"f1","sha":")" + sha256_hex(content) + "\"}"));

    auto conn = connection();
    conn.set_token("tok");
    const auto reply = conn.upload(file, "bob", progress);
    EXPECT_EQ(reply["file_id"], "f1");
    // The scripted reply has no size, so upload() adds the number of bytes itself.
    EXPECT_EQ(reply["size"], 2621440);
    // 2621440 is two chunks of 1048576 and a last one of 524288, which makes three calls, each
    // with the running total after its chunk.
    EXPECT_EQ(calls, (Calls{{1048576, 2621440}, {2097152, 2621440}, {2621440, 2621440}}));

    const auto request = server->requests().at(0);
    EXPECT_EQ(request.method, "POST");
    // The query uses form encoding: the space becomes a plus sign, and the letter ü becomes its
    // two UTF-8 bytes, C3 and BC, in percent form.
    EXPECT_EQ(request.target, "/upload?to=bob&name=report+%C3%BC.txt");
    EXPECT_EQ(request.header_names(),
              (std::vector<std::string>{"Host", "Authorization", "Content-Length"}));
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");
    EXPECT_EQ(request.body, content);
}

TEST_F(StreamsTest, EmptyUploadUnderAnotherNameMakesNoProgressCall) {
    const auto file = folder / "empty.bin";
    write_text(file, "");
    answer(json_reply(200, R"({"file_id":"f2","sha":"x"})"));
    // The fourth argument replaces the file's own name in the query. Nothing is read from an empty
    // file, so there is no chunk to report, yet a length of 0 must still be announced.
    EXPECT_EQ(connection().upload(file, "bob", progress, ".elmavor-part-1")["size"], 0);
    EXPECT_TRUE(calls.empty());
    const auto request = server->requests().at(0);
    EXPECT_EQ(request.target, "/upload?to=bob&name=.elmavor-part-1");
    EXPECT_EQ(request.header("Content-Length"), "0");
}

TEST_F(StreamsTest, SizeLimitIsCheckedBeforeAnyTrafficAndTwoGibibytesPass) {
    script([](ScriptedPeer& peer) {
        // Only the announcement matters here; refuse the body instead of taking 2 GiB.
        if (peer.read_request(false)) peer.write(json_reply(413, R"({"error":"Enough"})"));
    });
    const auto sparse = [&](std::uintmax_t size) {
        const auto path = folder / ("sparse-" + std::to_string(size));
        // resize_file needs an existing file. Growing it writes no data, so on a file system with
        // holes the 2 GiB take up hardly any disk space.
        std::ofstream(path).close();
        std::filesystem::resize_file(path, size);
        return path;
    };
    try {
        // One byte more than 2^31. The size is checked first, so the server must not see even a
        // connection.
        connection().upload(sparse(2147483649ULL), "bob", progress);
        FAIL() << "uploaded";
    } catch (const InvalidValue& error) {
        EXPECT_STREQ(error.what(), "Maximum file size is 2 GiB");
    }
    EXPECT_EQ(server->connections(), 0);

    // Exactly 2^31 bytes are allowed. The server refuses after the headers and closes while the
    // client may still be writing, so the failure can come from the reply or from the broken
    // connection; any Failure will do as long as it is not the size message.
    try {
        connection().upload(sparse(2147483648ULL), "bob", progress);
        FAIL() << "the scripted server accepted it";
    } catch (const Failure& error) {
        EXPECT_STRNE(error.what(), "Maximum file size is 2 GiB");
    }
    // The first upload never connected, so request 0 belongs to the second.
    EXPECT_EQ(server->requests().at(0).header("Content-Length"), "2147483648");
}

TEST_F(StreamsTest, UploadRefusalsShowTheServersErrorAndNeverMeanSignedOut) {
    const auto file = folder / "a.txt";
    write_text(file, "abc");
    struct Case {
        int status;
        const char* body;
        const char* message;  // null: the JSON parser's message
    };
    // A 401 shows the server's text but stays an ordinary refusal, unlike in api(). A 200 whose
    // body is no JSON fails too, since the reply has to be parsed before it can be returned.
    const Case cases[] = {
        {401, R"({"error":"Session expired"})", "Session expired"},
        {500, "{}", "Upload failed"},
        {200, "not json", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        answer(json_reply(c.status, c.body));
        try {
            connection().upload(file, "bob", progress);
            ADD_FAILURE() << "uploaded";
        } catch (const AuthenticationError&) {
            // This handler stands first, so it would catch the sign-in type even if that were also
            // a kind of InvalidValue.
            ADD_FAILURE() << "an upload refusal is no sign-in failure";
        } catch (const InvalidValue& error) {
            if (c.message) {
                EXPECT_STREQ(error.what(), c.message);
            } else {
                EXPECT_NE(std::string(error.what()).find("parse error"), std::string::npos);
            }
        }
    }
}

TEST_F(StreamsTest, DownloadVerifiesAndReplacesTheDestination) {
    const std::string content = random_bytes(2621440);
    answer(file_reply(content, sha256_hex(content)));
    const auto destination = folder / "saved.bin";
    // The old content is there to be replaced, so the check below also covers overwriting an
    // existing file.
    write_text(destination, "old");

    connection().download("f 1", destination, progress);
    EXPECT_EQ(read_text(destination), content);
    EXPECT_EQ(calls, (Calls{{1048576, 2621440}, {2097152, 2621440}, {2621440, 2621440}}));
    EXPECT_TRUE(leftovers().empty());
    const auto request = server->requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/download?id=f+1");
    EXPECT_EQ(request.header_names(), (std::vector<std::string>{"Host", "Authorization"}));
}

TEST_F(StreamsTest, EmptyDownloadSucceedsWithoutProgressAtTheGivenEndpoint) {
    answer(file_reply("", sha256_hex("")));
    const auto destination = folder / "setup.exe";
    // The id has the form of a digest but does not belong to the empty body. The download still
    // succeeds, so the check goes by the X-SHA256 header and not by the id.
    const std::string digest(64, 'a');
    connection().download(digest, destination, progress, "/updates/download");
    EXPECT_TRUE(std::filesystem::exists(destination));
    EXPECT_EQ(std::filesystem::file_size(destination), 0u);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(server->requests().at(0).target, "/updates/download?id=" + digest);
}

TEST_F(StreamsTest, BadDownloadsLeaveNothingBehind) {
    const std::string body = "0123456789";
    const std::string digest = sha256_hex(body);
    // The same digest in capitals: the comparison is by exact text, so this spelling must be
    // refused.
    std::string upper = digest;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::string reply;
        const char* message;
    };
    const char* integrity = "Integrity check failed; retry download";
    // The altered body has the right length and differs in its last digit, so only the digest can
    // reveal it. The dropped one announces ten bytes and sends five before the connection closes.
    // For the 404 the server's own error text is not shown; a fixed message takes its place.
    const Case cases[] = {
        {"no digest", raw_reply(200, {{"Content-Length", "10"}}, body), integrity},
        {"upper-case digest", file_reply(body, upper), integrity},
        {"altered body", file_reply("0123456780", digest), integrity},
        {"dropped midway",
         raw_reply(200, {{"Content-Length", "10"}, {"X-SHA256", digest}}, body.substr(0, 5)),
         integrity},
        {"not accepted", json_reply(404, R"({"error":"No such file"})"),
         "Download unavailable; accept file first"},
    };
    const auto destination = folder / "saved.bin";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew in each round, so every case shows for itself that a failed download leaves
        // the earlier file as it was.
        write_text(destination, "old");
        answer(c.reply);
        try {
            connection().download("f1", destination, progress);
            ADD_FAILURE() << "downloaded";
        } catch (const InvalidValue& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_EQ(read_text(destination), "old");
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(StreamsTest, TwoDownloadsIntoOneFolderUseTheirOwnTemporaries) {
    const std::string body = random_bytes(4096);
    const std::string half = body.substr(0, 2048);
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool go = false;
    script([&](ScriptedPeer& peer) {
        if (!peer.read_request()) return;
        // Announces all 4096 bytes but sends half, which keeps both downloads unfinished while the
        // test looks at the folder.
        peer.write(
            raw_reply(200, {{"Content-Length", "4096"}, {"X-SHA256", sha256_hex(body)}}, half));
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [&] { return go; });
        lock.unlock();
        peer.write(body.substr(2048));
    });
    const auto conn = connection();
    std::thread first([&] { conn.download("a", folder / "a.bin", {}); });
    std::thread second([&] { conn.download("b", folder / "b.bin", {}); });
    {
        std::unique_lock lock(mutex);
        // Two waiting scripts mean that both halves were sent, not that the clients have created
        // their files yet. Hence the polling below, which tries up to 200 times with 10 ms
        // between, about two seconds.
        changed.wait(lock, [&] { return waiting == 2; });
    }
    std::vector<std::string> temporaries;
    for (int i = 0; i < 200 && temporaries.size() < 2; ++i) {
        temporaries = leftovers();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    changed.notify_all();
    first.join();
    second.join();

    // Checked only after both joins. A failing ASSERT leaves the function at once, and destroying
    // a std::thread that is still joinable would end the whole process.
    ASSERT_EQ(temporaries.size(), 2u);
    EXPECT_NE(temporaries[0], temporaries[1]);
    for (const auto& name : temporaries) {
        EXPECT_TRUE(name.starts_with(".elmavor-")) << name;
        // 9 characters of prefix, 32 that tell the downloads apart and 5 of suffix: 46 in all.
        EXPECT_EQ(name.size(), std::string(".elmavor-").size() + 32 + std::string(".part").size());
    }
    EXPECT_EQ(read_text(folder / "a.bin"), body);
    EXPECT_EQ(read_text(folder / "b.bin"), body);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(StreamsTest, StreamsReportTheTlsLayersOwnCertificateFailure) {
    const auto other = testing::self_signed();
    // The script is empty because the client should give up during the handshake.
    server = std::make_unique<ScriptedServer>(testing::identity_of(other), [](ScriptedPeer&) {});
    const auto destination = folder / "x.bin";
    try {
        connection().download("f1", destination, progress);
        FAIL() << "downloaded";
    } catch (const CertificateError& error) {
        // api() replaces the TLS layer's text by CERTIFICATE_MESSAGE; a download keeps the
        // original text, in which the word "certificate" must occur.
        EXPECT_STRNE(error.what(), CERTIFICATE_MESSAGE);
        EXPECT_NE(std::string(error.what()).find("certificate"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
// Calls handed one connection from open() share it: one TLS set-up for an upload, a JSON
// call and a download in turn. A connection the server closed after a reply, one left
// after a failed exchange, and one idle past its limit are replaced by a new one, and the
// call still succeeds.
TEST_F(StreamsTest, CallsOnASharedConnectionReuseItAndReplaceItWhenItIsGone) {
    const std::string content = random_bytes(300000);
    const auto file = folder / "part.bin";
    write_text(file, content);
    // Serves every request on a connection in turn; "close" in the target ends it after the
    // reply, "missing" is refused.
    script([&](ScriptedPeer& peer) {
        while (auto request = peer.read_request()) {
            if (request->target.starts_with("/upload")) {
                // The refused id has to be tested before the general download branch, whose prefix
                // it also matches.
                peer.write(json_reply(200, R"({"file_id":"f1","sha":"s"})"));
            } else if (request->target.starts_with("/download?id=missing")) {
                peer.write(json_reply(404, R"({"error":"No such file"})"));
            } else if (request->target.starts_with("/download")) {
                peer.write(file_reply(content, sha256_hex(content)));
            } else {
                peer.write(json_reply(200, R"({"ok":true})"));
            }
            if (request->target.find("close") != std::string::npos) return;
        }
    });
    auto conn = connection();
    const auto link = conn.open();
    const auto saved = folder / "saved.bin";

    EXPECT_EQ(conn.upload(*link, file, "bob", progress)["file_id"], "f1");
    EXPECT_EQ(conn.api(*link, "/file-decision", nlohmann::ordered_json{{"id", "f1"}}),
              (nlohmann::json{{"ok", true}}));
    conn.download(*link, "f1", saved, progress);
    EXPECT_EQ(read_text(saved), content);
    EXPECT_EQ(server->connections(), 1);

    conn.api(*link, "/close");  // the server ends the connection after this reply
    conn.download(*link, "f1", saved, progress);
    EXPECT_EQ(server->connections(), 2);

    // The refusal arrives over the second connection. The link does not reuse it after the
    // failure, so the next download makes the count three.
    EXPECT_THROW(conn.download(*link, "missing", saved, progress), InvalidValue);
    conn.download(*link, "f1", saved, progress);
    EXPECT_EQ(server->connections(), 3);

    // The call to /a follows at once and stays within the 50 ms, so it reuses the third
    // connection. The pause of 150 ms then exceeds the limit, and /b opens the fourth.
    link->set_max_idle(std::chrono::milliseconds(50));
    conn.api(*link, "/a");
    EXPECT_EQ(server->connections(), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    conn.api(*link, "/b");
    EXPECT_EQ(server->connections(), 4);
    EXPECT_EQ(read_text(saved), content);
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace elmavor::server_client
