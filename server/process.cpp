/*
 * Runs the server program as child processes: one long-lived "serve" process, and a short-lived
 * one for each admin command on the same home directory. The constructor initializes the home,
 * starts the server, learns its port from the "ready" line and then reserves that port, so that
 * restart() can use it again. Both kinds of child come from spawn(), which returns the parent's
 * pipe ends; the caller must close these and reap the process. What the server did is read back
 * from its log files in the home directory.
 */
#include "elmavor/testserver/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <stdexcept>

namespace elmavor::testserver {
namespace {

struct Child {
    pid_t pid;
    int input;   // its standard input, for writing
    int output;  // its standard output
    int errors;  // its standard error
};

// Runs the server program with `arguments`. Its standard error goes to a pipe, or appended
// to `error_file` when one is given (the child's `errors` is then -1).
Child spawn(const std::filesystem::path& program_path, const std::vector<std::string>& arguments,
            const std::filesystem::path& error_file = {}) {
    int in[2], out[2], err[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of the program and out of children started later.
    // A child that inherited the write end of its own input would never see that input end. dup2()
    // clears the flag on the copies made as descriptors 0 to 2.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (error_file.empty()
            ? pipe2(err, O_CLOEXEC) != 0
            : (err[1] = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                               0600)) < 0) {
        throw std::runtime_error("cannot make the server's error output");
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Ends with the test, even when the test dies without cleaning up.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, no signal would ever come; a changed
        // parent id reveals that case.
        if (getppid() != parent) _exit(127);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char*> argv;
        const std::string program = program_path.string();
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv() fails. _exit() skips the exit handlers and stdio buffers
        // copied from the parent, which would otherwise run or be flushed twice.
        _exit(127);
    }
    // The parent must drop the child's ends: while it held a write end itself, reading the child's
    // output would never reach the end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    return {pid, in[1], out[0], err[0]};  // err[0] stays -1 for a file
}

// Takes over `fd`: reads until the other side has closed it, or a read fails, and then closes it.
std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
}

}  // namespace

std::filesystem::path test_server_program() {
    return ELMAVOR_TESTSERVER_PROGRAM;
}

TestServerProcess::TestServerProcess(std::filesystem::path home,
                                     std::vector<std::string> serve_options,
                                     std::filesystem::path program)
    : home_(std::move(home)),
      serve_options_(std::move(serve_options)),
      program_(std::move(program)) {
    // The order matters: serving uses the home that "init" sets up, and reserve_port() needs the
    // port that start() reads from the server's output.
    admin({"init", home_.string()});
    start(0);
    reserve_port();
}

// Once stopped, the server's port is free, and any connection made meanwhile on this machine
// may be given it as its local port; the restarted server could not listen there again. A
// socket bound to the port, never listening, keeps it from them. It shares the port the way
// the server's listener does (SO_REUSEPORT, same user), so the server can always bind it.
void TestServerProcess::reserve_port() {
    if (std::find(serve_options_.begin(), serve_options_.end(), "--listen") !=
        serve_options_.end()) {
        return;  // another address than the loopback one below: never restarted
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) close(fd);
        stop();  // the destructor will not run
        throw std::runtime_error("cannot reserve the test server's port");
    }
    // Stored only on success, so the destructor closes nothing but a descriptor that is really
    // bound.
    reservation_ = fd;
}

void TestServerProcess::start(int port) {
    std::vector<std::string> arguments = {"serve",         home_.string(),
                                          "--port",        std::to_string(port),
                                          "--request-log", (home_ / "requests.log").string()};
    arguments.insert(arguments.end(), serve_options_.begin(), serve_options_.end());
    // With a file for errors there is no error pipe that someone would have to keep draining while
    // the server runs, and the text can still be read after it has ended.
    const Child child = spawn(program_, arguments, error_file());
    close(child.input);
    pid_ = child.pid;

    // Ready once it prints "ready https://127.0.0.1:{port}".
    std::string printed;
    // Generous: a sanitizer build on a machine busy with other tests starts slowly.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (printed.find("ready ") == std::string::npos ||
           printed.find('\n', printed.find("ready ")) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{child.output, POLLIN, 0};
        char buffer[1024];
        ssize_t n = 0;
        // A passed deadline, a failed poll and the end of output (the server exited) are all
        // treated as a failed start.
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0 ||
            (n = read(child.output, buffer, sizeof buffer)) <= 0) {
            close(child.output);
            // Stopping first waits for the process to end, so the error file is complete when it
            // is read for the message. It also leaves no child behind when the constructor fails.
            stop();
            throw std::runtime_error("the test server did not start: " + error_output());
        }
        printed.append(buffer, static_cast<std::size_t>(n));
    }
    close(child.output);
    const auto ready = printed.find("ready ");
    const auto colon = printed.rfind(':', printed.find('\n', ready));
    port_ = std::stoi(printed.substr(colon + 1));
}

// stop() returns only after the old process is gone. Passing port_ keeps the address the same for
// clients.
void TestServerProcess::restart() {
    stop();
    start(port_);
}

std::vector<std::string> TestServerProcess::requests() const {
    // A log that does not exist yet simply gives an empty list.
    std::ifstream in(home_ / "requests.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

int TestServerProcess::count(const std::string& method, const std::string& path) const {
    // The closing space makes the path match as a whole: "GET /a " does not count a line starting
    // with "GET /ab ".
    const std::string prefix = method + " " + path + " ";
    int found = 0;
    for (const auto& line : requests()) {
        if (line.starts_with(prefix)) ++found;
    }
    return found;
}

void TestServerProcess::end_sessions(const std::string& user) const {
    admin({"user", "signout", home_.string(), user});
}

TestServerProcess::~TestServerProcess() {
    stop();
    if (reservation_ >= 0) close(reservation_);
}

std::filesystem::path TestServerProcess::error_file() const {
    return home_ / "server-errors.log";
}

std::string TestServerProcess::error_output() const {
    std::ifstream in(error_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void TestServerProcess::stop() {
    end(SIGTERM);
}

// SIGKILL cannot be caught, so unlike with stop() the server gets no chance to finish or save
// anything.
void TestServerProcess::kill_now() {
    end(SIGKILL);
}

void TestServerProcess::end(int signal) {
    // Makes repeated calls harmless. The check also matters for kill() itself, where 0 means the
    // caller's whole process group and -1 every process it may signal.
    if (pid_ <= 0) return;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string TestServerProcess::admin(const std::vector<std::string>& arguments,
                                     const std::string& input) const {
    const Child child = spawn(program_, arguments);
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = write(child.input, input.data() + written, input.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // Closing the pipe marks the end of the input; a command that reads to the end would otherwise
    // wait forever.
    close(child.input);
    const std::string output = read_all(child.output);
    const std::string errors = read_all(child.errors);
    int status = 0;
    waitpid(child.pid, &status, 0);
    // A command killed by a signal counts as failed too. If the program could not be run at all,
    // the child exits with 127 and prints nothing, which gives the general message.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(errors.empty() ? "the admin command failed" : errors);
    }
    return output;
}

void TestServerProcess::add_user(const std::string& name, const std::string& password,
                                 const std::string& first, const std::string& last) const {
    std::vector<std::string> arguments = {"user", "add", home_.string(), name};
    if (!first.empty()) arguments.insert(arguments.end(), {"--first", first});
    if (!last.empty()) arguments.insert(arguments.end(), {"--last", last});
    // The password goes through standard input because arguments can be seen in the process list.
    admin(arguments, password + "\n");
}

std::string TestServerProcess::add_group(const std::string& name) const {
    std::string id = admin({"group", "add", home_.string(), name});
    // The command's output ends with a line break that is not part of the id; "42\n" becomes "42".
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r'))
        id.pop_back();
    return id;
}

void TestServerProcess::add_member(const std::string& group, const std::string& user) const {
    admin({"group", "member", home_.string(), group, user});
}

}  // namespace elmavor::testserver
