/*
 * Starts a tool as a child process and talks to it through pipes, one JSON document per line in
 * each direction. Commands carry a rising tag by which their replies are recognised; events that
 * arrive in between are queued until someone asks for them. Commands and event waits read through
 * the same line buffer and queue without locking, so an object belongs to one thread at a time.
 */
#include "client.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace elmavor::tool {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

ToolProcess::ToolProcess(const std::vector<std::string>& argv) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;  // made before fork: the child allocates nothing
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    signal(SIGPIPE, SIG_IGN);  // a tool that died must not end its driver
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        ::close(to_child[0]);
        ::close(to_child[1]);
        ::close(from_child[0]);
        ::close(from_child[1]);
        execvp(args[0], args.data());
        // Reached only if execvp fails. _exit skips the exit handlers and buffered output that the
        // child inherited from its parent.
        _exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    // The first line is taken as the greeting. If the tool could not be started, its end of the
    // pipe closes and `ready` becomes null without the full wait.
    ready = next_line(Clock::now() + std::chrono::seconds(30)).value_or(json());
}

ToolProcess::~ToolProcess() {
    stop();
}

json ToolProcess::command(json line, std::chrono::milliseconds limit) {
    line["tag"] = ++tag_;
    const std::string text = line.dump() + "\n";
    if (in_ < 0 || write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return {{"ok", false}, {"error", "the tool has ended"}};
    }
    const auto deadline = Clock::now() + limit;
    while (auto got = next_line(deadline)) {
        if (got->contains("event")) {
            // An event that arrives before the reply is kept for a later call of event().
            events_.push_back(std::move(*got));
        } else if (got->value("tag", 0) == tag_) {
            return *got;
        }
    }
    return {{"ok", false}, {"error", "no reply from the tool"}};
}

std::optional<json> ToolProcess::event(const std::string& kind,
                                       const std::function<bool(const json&)>& match,
                                       std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Queued events are searched before new lines are read. The first match is removed, and
        // the others stay in their order.
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if ((*it)["event"] == kind && match((*it)["record"])) {
                json found = (*it)["record"];
                events_.erase(it);
                return found;
            }
        }
        auto got = next_line(deadline);
        if (!got) return std::nullopt;
        if (got->contains("event")) events_.push_back(std::move(*got));
    }
}

void ToolProcess::stop() {
    if (pid_ <= 0) return;
    // Closing the pipe gives the tool end of input, its cue to finish by itself. It has ten
    // seconds before it is killed, and waitpid collects it either way.
    if (in_ >= 0) ::close(std::exchange(in_, -1));
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Makes a second call return at once, such as the one from the destructor after an explicit
    // stop.
    pid_ = 0;
    if (out_ >= 0) ::close(std::exchange(out_, -1));
}

std::optional<json> ToolProcess::next_line(Clock::time_point deadline) {
    for (;;) {
        // Complete lines already in the buffer are returned even when the deadline has passed. An
        // incomplete one stays there for the next call.
        const auto end = buffer_.find('\n');
        if (end != std::string::npos) {
            // Parsing without exceptions lets lines that are not JSON be skipped.
            json parsed = json::parse(buffer_.substr(0, end), nullptr, false);
            buffer_.erase(0, end + 1);
            if (!parsed.is_discarded()) return parsed;
            continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || out_ < 0) return std::nullopt;
        pollfd entry{out_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char chunk[65536];
        const ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace elmavor::tool
