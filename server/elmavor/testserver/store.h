#pragma once
// Everything the test server keeps, on top of its SQLite file: accounts and sessions,
// groups, messages and file offers, calls, and the history views. Each operation is one
// transaction; refusals carry the HTTP status and the text the client shows.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "elmavor/testserver/database.h"

namespace elmavor::testserver {

// A request the server turns down: the reply's status and its "error" text.
class Refusal : public std::runtime_error {
public:
    Refusal(int status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

struct Account {
    std::string name;
    std::string status;  // "pending", "approved", "disabled" or "deleted"
    std::string first_name;
    std::string last_name;
    std::string role;  // "user" or "admin"

    // The name other users see.
    std::string display() const;
};

struct NewAccount {
    std::string name;
    std::string first_name;
    std::string last_name;
    std::string email;
    std::string mobile;
    std::string role = "user";
    std::string status = "approved";
};

struct StoredFile {
    std::string id;
    std::uint64_t size = 0;
    std::string sha;
    std::filesystem::path path;
    // A small file's bytes, kept in the database; otherwise the file at `path` holds them.
    std::optional<std::string> content;
};

// What the media relay needs to know of a call.
struct CallView {
    std::string id;
    std::string state;
    std::string caller;
    std::string callee;
    std::string video_mode;
    std::int64_t video_epoch = 0;

    const std::string& other(const std::string& user) const {
        return user == caller ? callee : caller;
    }
};

class Store {
public:
    using Clock = std::function<double()>;

    // Opens the database of the server home.
    explicit Store(const std::filesystem::path& home, Clock clock = nullptr);

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path files_folder() const { return home_ / "files"; }

    // Accounts. Passwords are kept only as salted PBKDF2 digests, tokens only as SHA-256.
    void create_account(const NewAccount& account, const std::string& password);
    void set_status(const std::string& name, const std::string& status);
    void set_password(const std::string& name, const std::string& password);
    nlohmann::json accounts();
    // {"token", "username", "display_name", "role"}; 401 for a wrong name or password, 403
    // for an account that is not approved.
    nlohmann::json sign_in(const std::string& username, const std::string& password, bool remember);
    std::optional<Account> account_for(const std::string& token);
    void sign_out(const std::string& token);
    // Ends every session of the account, as an administrator revoking its tokens would.
    void end_sessions(const std::string& name);
    void record_device(const std::string& user, const nlohmann::json& report,
                       const std::string& remote);

    // Groups; every change of a member's groups changes that member's scope revision.
    std::string create_group(const std::string& name);
    void add_member(const std::string& group, const std::string& user);
    void remove_member(const std::string& group, const std::string& user);
    nlohmann::json groups();

    // Messages and files.
    nlohmann::json poll(const Account& user, std::int64_t after);
    // The same as the reply's text.
    std::string poll_reply(const Account& user, std::int64_t after);
    nlohmann::json post_message(const Account& user, const nlohmann::json& request);
    // The recipient an upload to `to` goes to; refuses anything but an approved user.
    void check_file_recipient(const Account& user, const std::string& to);
    // Offers an upload stored under `file_id`: as the file of that name in files_folder(),
    // or, given `content`, in the database with the offer.
    nlohmann::json add_file(const Account& user, const std::string& to, const std::string& name,
                            const std::string& file_id, std::uint64_t size, const std::string& sha,
                            const std::string* content = nullptr);
    StoredFile file_for_download(const Account& user, const std::string& id);
    nlohmann::json decide(const Account& user, const nlohmann::json& request);
    nlohmann::json history(const Account& user, std::string_view kind, std::int64_t before,
                           int limit, const std::string& peer);

    // Calls.
    nlohmann::json call_state(const Account& user, bool video_capable);
    nlohmann::json invite(const Account& user, const nlohmann::json& request);
    nlohmann::json control(const Account& user, const nlohmann::json& request);
    nlohmann::json video_control(const Account& user, const nlohmann::json& request);
    // The call, when `user` takes part in it; 404 otherwise.
    CallView call_for(const Account& user, const std::string& id);
    // Told whenever a call ends (`ended`) or its video negotiation moves on. Runs with the
    // database lock held: it must not call back into the store.
    void on_call_change(std::function<void(const std::string& id, bool ended)> listener);

private:
    double now() const { return clock_ ? clock_() : wall_seconds(); }
    static double wall_seconds();
    std::optional<Account> account(const std::string& name);
    // The call as the writer sees it, under the lock: the state a change is decided on.
    CallView call_view(const Account& user, const std::string& id);
    // The same through `row`, a kept statement of some connection.
    CallView call_view(Statement& row, const Account& user, const std::string& id);
    // The calls `rows` (the open calls, read on some connection) shows are to end, and why.
    std::vector<std::pair<std::string, std::string>> calls_to_end(Statement& rows, double now);
    void sweep_calls(double now);
    void end_call(const std::string& id, const std::string& reason, double now);
    // The call as the clients see it: under the lock, or through a kept statement of a
    // reader's connection.
    nlohmann::json call_record(const std::string& id, double now);
    nlohmann::json call_record(Statement& row, const std::string& id, double now);
    void changed(const std::string& id, bool ended);
    bool video_ready(const std::string& a, const std::string& b, double now);

    std::filesystem::path home_;
    Clock clock_;
    Database db_;
    // When this store opened: who was in a call before a restart counts as present from here
    // until it next asks for the call state.
    double opened_ = 0;
    std::mutex presence_mutex_;
    std::map<std::string, double> polls_;        // user -> last poll: who is online
    std::map<std::string, double> state_polls_;  // user -> last call state request
    std::map<std::string, double> video_polls_;  // user -> last one naming the video channel
    std::function<void(const std::string&, bool)> listener_;

    // A user's part of the poll's user list, as text around its "groups" and "online".
    struct RosterEntry {
        std::string name;
        std::string first_name;
        std::string last_name;
        std::string head;  // up to "groups"
        std::string tail;  // up to "online"
    };
    // The entry of the user, made again when the names changed. Roster lock held.
    std::shared_ptr<const RosterEntry> roster_entry(const std::string& name,
                                                    const std::string& first,
                                                    const std::string& last);
    std::mutex roster_mutex_;
    std::unordered_map<std::string, std::shared_ptr<const RosterEntry>> roster_;
};

// Code points of UTF-8 text.
std::size_t characters(std::string_view text);

}  // namespace elmavor::testserver
