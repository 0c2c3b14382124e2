// elmavor-testserver: a real Elmavor server for tests and for trying online mode on one
// machine, with its administration on the same command line.

#include <csignal>
#include <iostream>
#include <thread>

#include "elmavor/core/atomic_file.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/files.h"
#include "elmavor/core/paths.h"
#include "elmavor/onboarding/accounts.h"
#include "elmavor/onboarding/addresses.h"
#include "elmavor/onboarding/profile_zip.h"
#include "elmavor/onboarding/trust.h"
#include "elmavor/testserver/home.h"
#include "elmavor/testserver/server.h"
#include "elmavor/testserver/store.h"
#include "elmavor/updates/updates.h"
#include "validation.h"

#ifndef _WIN32
#include <pthread.h>
#include <sys/resource.h>
#endif

namespace {

using namespace elmavor;
using namespace elmavor::testserver;

constexpr const char* USAGE = R"(Usage: elmavor-testserver COMMAND HOME ...

  init HOME [--name HOST]...     create a server home with a self-signed certificate for
                                 localhost, 127.0.0.1, ::1 and each HOST
  serve HOME [--listen ADDRESS] [--port PORT] [--port-file FILE] [--no-registration]
             [--verbose] [--request-log FILE] [--idle-timeout SECONDS]
             [--connections-per-address COUNT] [--audio-outage FILE]
                                 serve (127.0.0.1:24444 by default; port 0 picks a free
                                 one). Prints "ready https://ADDRESS:PORT" once it accepts
                                 connections, and writes the port to FILE when given.
                                 --request-log appends "METHOD PATH STATUS" per request.
                                 A client silent for the idle time-out (10 s) is cut off;
                                 one address may hold 128 connections at once.
                                 While the --audio-outage FILE exists, the audio relay
                                 answers 503.
  fingerprint HOME               print the certificate's SHA-256 fingerprint
  user add HOME NAME [--first NAME] [--last NAME] [--email ADDRESS] [--mobile NUMBER]
           [--admin] [--pending] create an approved (or pending) account; the password is
                                 the first line of standard input
  user approve|disable|delete HOME NAME
  user signout HOME NAME         end every session of the account (its tokens stop working)
  user password HOME NAME        set the password from standard input
  user list HOME
  group add HOME NAME            create a group and print its id
  group member HOME GROUP USER   add a member; "group remove HOME GROUP USER" removes one
  group list HOME
  profile HOME FILE --server ADDRESS [--public ADDRESS] [--lan ADDRESS] [--username NAME]
                                 write a connection profile (ZIP) with this server's
                                 certificate and addresses; users import FILE to pin it
  publish HOME INSTALLER VERSION publish a client installer (an .exe) as release VERSION
)";

// The command line split into positional words and options, both in the order given. Lookups scan
// the options from the front, so value returns the first of a repeated option, while values
// returns them all, as the repeatable --name of init needs.
struct Arguments {
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> options;  // "--name" -> value ("" for flags)

    bool flag(const std::string& name) const {
        for (const auto& [key, value] : options) {
            if (key == name) return true;
        }
        return false;
    }
    // An option given with an empty value returns that empty string, not the fallback.
    std::string value(const std::string& name, const std::string& fallback = "") const {
        for (const auto& [key, value] : options) {
            if (key == name) return value;
        }
        return fallback;
    }
    std::vector<std::string> values(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& [key, value] : options) {
            if (key == name) out.push_back(value);
        }
        return out;
    }
};

// Marks a mistake in the command line itself. main answers it with the usage text and exit code 2,
// where other errors get only their message and code 1.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Words and options may be mixed freely. For example, "user add H bob --admin --email b@x" gives
// the words user, add, H, bob and the options --admin with an empty value and --email with b@x.
// Option names are not checked against a list here.
Arguments parse(int argc, char** argv) {
    // Options that stand alone. A new flag must be added here, or parse would take the following
    // word as its value.
    static const std::vector<std::string> flags = {"--admin", "--pending", "--no-registration",
                                                   "--verbose"};
    Arguments out;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (!word.starts_with("--")) {
            out.words.push_back(word);
        } else if (std::find(flags.begin(), flags.end(), word) != flags.end()) {
            out.options.emplace_back(word, "");
        } else if (i + 1 < argc) {
            // The next argument is taken as the value whatever it looks like, even if it starts
            // with "--"; advancing i keeps it from being parsed again.
            out.options.emplace_back(word, argv[++i]);
        } else {
            throw UsageError(word + " needs a value");
        }
    }
    return out;
}

// Positional access with the range check in one place, so a command that is short of arguments
// ends in a UsageError. The returned reference points into arguments and lives only as long as it
// does.
const std::string& word(const Arguments& arguments, std::size_t index) {
    if (index >= arguments.words.size()) throw UsageError("missing arguments");
    return arguments.words[index];
}

// Reads one line, so the password does not appear among the process arguments. An empty line is
// returned as an empty password; only the end of input with nothing read is an error here.
std::string password_from_input() {
    std::string line;
    if (!std::getline(std::cin, line)) throw InvalidValue("Give the password on standard input");
    // Input with Windows line ends leaves a carriage return that would otherwise become part of
    // the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// A whole number of at least `least` given for `name`, else `fallback`.
long number(const Arguments& arguments, const std::string& name, long fallback, long least) {
    const std::string text = arguments.value(name);
    if (text.empty()) return fallback;
    std::size_t used = 0;
    long value = 0;
    try {
        value = std::stol(text, &used);
    } catch (const std::exception&) {
        // stol throws when there are no digits or the value does not fit a long. Since text is not
        // empty here, zero used characters never equals its size, so the check below refuses both
        // cases.
        used = 0;
    }
    // stol stops at the first character that is not a digit, so "5s" uses 1 of 2 characters and is
    // refused. With least 1, "0" is refused too.
    if (used != text.size() || value < least) {
        throw UsageError(name + " needs a whole number of at least " + std::to_string(least));
    }
    return value;
}

// Order matters: options first, then the descriptor limit and signal mask, then the server, whose
// port is announced before run blocks until the server stops.
int serve(const std::filesystem::path& home, const Arguments& arguments) {
    ServeOptions options;
    options.listen = arguments.value("--listen", options.listen);
    options.port = static_cast<int>(number(arguments, "--port", options.port, 0));
    options.idle_timeout = std::chrono::seconds(number(arguments, "--idle-timeout", 10, 1));
    options.connections_per_address =
        static_cast<std::size_t>(number(arguments, "--connections-per-address",
                                        static_cast<long>(options.connections_per_address), 1));
    options.registration = !arguments.flag("--no-registration");
    options.verbose = arguments.flag("--verbose");
    options.request_log = utf8_path(arguments.value("--request-log"));
    options.audio_outage = utf8_path(arguments.value("--audio-outage"));

#ifndef _WIN32
    // Each connection takes a descriptor: allow as many as the system lets this user have.
    rlimit files{};
    // Raises the soft limit to the hard one, which needs no special rights. If either call fails,
    // the server goes on with the limit it has.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // Every thread started from here on leaves these signals to the waiter below.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    // A new thread inherits the signal mask of its creator, so the block must come before the
    // server is constructed and before the waiter starts. A thread started earlier could take
    // SIGTERM with its default action and end the process without stop.
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
#endif
    TestServer server(home, options);
    const std::string host =
        options.listen.find(':') != std::string::npos ? "[" + options.listen + "]" : options.listen;
    // The port is asked from the server, not from the options, because the requested port may be
    // 0. The file is written before the ready line, so whoever sees that line can already read the
    // port.
    if (const auto file = arguments.value("--port-file"); !file.empty()) {
        atomic_write(utf8_path(file), std::to_string(server.port()));
    }
    // endl flushes, so a program reading this output through a pipe gets the ready line at once;
    // run does not return until the server stops.
    std::cout << "fingerprint SHA256: " << home_fingerprint(home) << "\n"
              << "ready https://" << host << ":" << server.port() << std::endl;
#ifndef _WIN32
    // sigwait takes the blocked signal as an ordinary return value, so stop runs in normal thread
    // context and not in a signal handler, where few calls are allowed. The signal set is copied,
    // while the server is shared by reference with the thread that runs it.
    std::thread([&server, stopping] {
        int received = 0;
        sigwait(&stopping, &received);
        server.stop();
    }).detach();
#endif
    server.run();
    return 0;
}

// Words 0 to 2 are the command, the action and the home, so the account name is word 3. Listing is
// handled first because it takes no name.
int user_command(const std::filesystem::path& home, const std::string& action,
                 const Arguments& arguments) {
    Store store(home);
    if (action == "list") {
        for (const auto& user : store.accounts()) {
            // One account per line with tab-separated fields: name, status, role, display. Scripts
            // may depend on this order.
            std::cout << user["name"].get<std::string>() << "\t"
                      << user["status"].get<std::string>() << "\t"
                      << user["role"].get<std::string>() << "\t"
                      << user["display"].get<std::string>() << "\n";
        }
        return 0;
    }
    const std::string& name = word(arguments, 3);
    if (action == "add") {
        // Options that were not given arrive as empty strings, so every key is present in the
        // request.
        nlohmann::json fields = {{"username", name},
                                 {"first_name", arguments.value("--first")},
                                 {"last_name", arguments.value("--last")},
                                 {"email", arguments.value("--email")},
                                 {"mobile", arguments.value("--mobile")}};
        NewAccount account = account_request(fields, false);
        // Role and status are set after account_request, so the command line decides them whatever
        // the request produced.
        account.role = arguments.flag("--admin") ? "admin" : "user";
        account.status = arguments.flag("--pending") ? "pending" : "approved";
        // The password is read only after account_request has accepted the fields, so bad details
        // fail before any input is awaited.
        store.create_account(account, password_from_input());
        std::cout << account.name << "\n";
    } else if (action == "approve") {
        store.set_status(name, "approved");
    } else if (action == "disable") {
        store.set_status(name, "disabled");
    } else if (action == "delete") {
        store.set_status(name, "deleted");
    } else if (action == "signout") {
        store.end_sessions(name);
    } else if (action == "password") {
        store.set_password(name, password_from_input());
    } else {
        throw UsageError("unknown user command " + action);
    }
    return 0;
}

// Word 3 is the new name for add and the group for member and remove, which take the user as word
// 4.
int group_command(const std::filesystem::path& home, const std::string& action,
                  const Arguments& arguments) {
    Store store(home);
    if (action == "list") {
        for (const auto& group : store.groups()) {
            std::cout << group["id"].get<std::string>() << "\t" << group["name"].get<std::string>()
                      << "\t" << group["members"].get<std::string>() << "\n";
        }
    } else if (action == "add") {
        // Prints what create_group returns, the id by which a script can name the group later.
        std::cout << store.create_group(word(arguments, 3)) << "\n";
    } else if (action == "member") {
        store.add_member(word(arguments, 3), word(arguments, 4));
    } else if (action == "remove") {
        store.remove_member(word(arguments, 3), word(arguments, 4));
    } else {
        throw UsageError("unknown group command " + action);
    }
    return 0;
}

// Writes the connection profile of this server: its certificate under the addresses the
// administrator gives, each already in the form the client checks, so that a profile the
// program would refuse is never handed out.
int export_profile(const std::filesystem::path& home, const Arguments& arguments) {
    const auto file = utf8_path(word(arguments, 2));
    const std::string server = arguments.value("--server");
    if (server.empty()) throw UsageError("profile needs --server ADDRESS");
    // The read is bounded by MAX_PEM. The same text goes into the profile and into the printed
    // fingerprint, so the two cannot differ even if the file changes meanwhile.
    const auto pem = read_file(certificate_file(home), onboarding::MAX_PEM);
    if (!pem) throw InvalidValue("No server certificate in " + utf8(home));
    // ordered_json keeps the keys in the order they are added here; plain json would sort them by
    // name.
    nlohmann::ordered_json profile{{"format", "elmavor-profile-v1"},
                                   {"server", onboarding::canonical_url(server)}};
    // An optional entry is left out entirely when its option is absent or empty, so a reader of
    // the profile finds no empty address or name.
    if (const auto address = arguments.value("--public"); !address.empty())
        profile["public_server"] = onboarding::public_url(address);
    if (const auto address = arguments.value("--lan"); !address.empty())
        profile["lan_server"] = onboarding::canonical_url(address);
    profile["certificate_pem"] = *pem;
    if (const auto name = arguments.value("--username"); !name.empty())
        profile["username"] = accounts::username(name);
    // Reached only once every address and the name have been converted; an exception from one of
    // them leaves no new file behind.
    atomic_write(file, profile_zip::encode(profile));
    std::cout << "SHA256: " << onboarding::fingerprint(*pem) << "\n";
    return 0;
}

// Picks the command by word 0 and returns the exit code. Failures travel as exceptions to main, so
// each path that returns gives 0.
int run(const Arguments& arguments) {
    const std::string& command = word(arguments, 0);
    if (command == "help") {
        std::cout << USAGE;
        return 0;
    }
    // These two commands have their action before the home, as in "user add HOME NAME", so they
    // are handled before word 1 is read as the home below.
    if (command == "user" || command == "group") {
        const std::string& action = word(arguments, 1);
        const auto home = utf8_path(word(arguments, 2));
        return command == "user" ? user_command(home, action, arguments)
                                 : group_command(home, action, arguments);
    }
    const auto home = utf8_path(word(arguments, 1));
    if (command == "init") {
        init_home(home, arguments.values("--name"));
        std::cout << "SHA256: " << home_fingerprint(home) << "\n";
        return 0;
    }
    if (command == "serve") return serve(home, arguments);
    if (command == "fingerprint") {
        std::cout << "SHA256: " << home_fingerprint(home) << "\n";
        return 0;
    }
    if (command == "profile") return export_profile(home, arguments);
    if (command == "publish") {
        Store store(home);  // the home must be a server home
        const auto record =
            updates::publish(home, utf8_path(word(arguments, 2)), word(arguments, 3));
        std::cout << record.dump() << "\n";
        return 0;
    }
    throw UsageError("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
    // Writing to a connection the peer has closed raises SIGPIPE, which by default ends the
    // process. Ignored, the write fails with an error instead, and one client hanging up cannot
    // stop the server.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    try {
        // Parsing happens inside the try block, so an option without its value is reported like
        // any other usage mistake.
        return run(parse(argc, argv));
    } catch (const UsageError& error) {
        std::cerr << "elmavor-testserver: " << error.what() << "\n\n" << USAGE;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "elmavor-testserver: " << error.what() << "\n";
        return 1;
    }
}
