#pragma once
// Drives an elmavor-lan process over its standard input and output (POSIX only): for the
// black-box test and the benchmarks.

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace elmavor::tool {

class ToolProcess {
public:
    // Runs `argv` (for example {"ip", "netns", "exec", ns, tool, "--home", ...}) and reads
    // its first line ("ready", or "error" when the engine could not start).
    explicit ToolProcess(const std::vector<std::string>& argv);
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Sends one command and returns its reply, keeping the events read on the way. A
    // process that stopped answering gives {"ok": false, "error": ...}.
    nlohmann::json command(nlohmann::json line,
                           std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The first event of `kind` whose record satisfies `match`, waiting up to `limit`.
    std::optional<nlohmann::json> event(const std::string& kind,
                                        const std::function<bool(const nlohmann::json&)>& match,
                                        std::chrono::milliseconds limit);
    // Ends its input (the tool then closes its engine) and waits for it, killing it when
    // it has not ended after 10 s.
    void stop();

    pid_t pid() const { return pid_; }
    nlohmann::json ready;

private:
    std::optional<nlohmann::json> next_line(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int tag_ = 0;
    std::string buffer_;
    std::deque<nlohmann::json> events_;
};

}  // namespace elmavor::tool
