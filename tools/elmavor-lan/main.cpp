// elmavor-lan: one LAN engine without a window, driven by JSON lines (see --help).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "commands.h"
#include "elmavor/core/event_queue.h"
#include "elmavor/core/paths.h"

namespace {

using nlohmann::json;

std::mutex output_mutex;  // one line at a time
std::mutex drain_mutex;   // taking an event and writing it, so events keep their order

// Error messages and names may hold bytes that are not UTF-8; the `replace` handler substitutes
// them where dump() would otherwise throw. The flush matters because stdout to a pipe is normally
// buffered in blocks, and the reader would wait for a line already written.
void emit(const json& line) {
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard guard(output_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The record of a LAN event; the engine puts no other kind.
json record_of(const elmavor::Event& event) {
    if (const auto* message = std::get_if<elmavor::events::LanMessage>(&event))
        return message->record;
    if (const auto* delivery = std::get_if<elmavor::events::LanDelivery>(&event))
        return delivery->record;
    return json();
}

// Called by both the pump thread and the command loop. Holding the lock from take() to emit() also
// makes the command loop wait for an event the pump has taken but not yet written, so the reply
// cannot overtake it. Locks are taken in the order drain_mutex, output_mutex.
void drain(elmavor::EventQueue& events) {
    std::lock_guard guard(drain_mutex);
    while (auto event = events.take()) {
        emit(elmavor::tool::event_line(std::string(elmavor::kind_name(*event)), record_of(*event)));
    }
}

// Accepts 0 to 65535 and leaves `port` unchanged on failure. "80x" fails because `end` stops at
// the x, "" because nothing was read; a number too large for long is clamped by strtol() and fails
// the range check.
bool parse_port(const char* text, int& port) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
    port = static_cast<int>(value);
    return true;
}

[[noreturn]] void usage_error(const std::string& problem) {
    std::fprintf(stderr, "elmavor-lan: %s\n\n%s", problem.c_str(), elmavor::tool::USAGE);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path home;
    std::string name;
    int tcp_port = elmavor::lan::TCP_PORT;
    int udp_port = elmavor::lan::UDP_PORT;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(elmavor::tool::USAGE, stdout);
            return 0;
        }
        // Every option but help takes a value, so an unknown option in last place is reported as
        // lacking one.
        if (i + 1 >= argc) usage_error("missing value for " + option);
        const char* value = argv[++i];
        if (option == "--home") {
            home = elmavor::utf8_path(value);
        } else if (option == "--name") {
            name = value;
        } else if (option == "--tcp-port") {
            if (!parse_port(value, tcp_port)) usage_error("bad port: " + std::string(value));
        } else if (option == "--udp-port") {
            if (!parse_port(value, udp_port)) usage_error("bad port: " + std::string(value));
        } else {
            usage_error("unknown option " + option);
        }
    }

    const auto events = std::make_shared<elmavor::EventQueue>();
    std::shared_ptr<elmavor::lan::Engine> engine;
    try {
        if (home.empty()) home = elmavor::app_home();
        engine = std::make_shared<elmavor::lan::Engine>(home, events, name, tcp_port, udp_port);
        engine->start();
    } catch (const std::exception& error) {
        emit({{"event", "error"}, {"error", error.what()}});
        return 1;
    }
    // Written before the pump starts, so events queued during start() cannot come ahead of this
    // first line.
    emit({{"event", "ready"},
          {"id", engine->id()},
          {"name", engine->name()},
          {"port", engine->port()},
          {"udp_port", engine->udp_port()}});

    std::atomic<bool> done{false};
    // The main thread blocks in getline(), so events that arrive between commands need a thread of
    // their own to be written.
    std::thread pump([&] {
        while (!done) {
            drain(*events);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    bool quit = false;
    std::string line;
    while (!quit && std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const json reply = elmavor::tool::run_command(*engine, line, quit);
        drain(*events);  // events a command caused come before its reply
        emit(reply);
    }
    // After a "close" command this is the second call, so Engine::close() has to tolerate
    // repetition. The last drain follows the join to write what was queued after the pump's final
    // pass.
    engine->close();
    done = true;
    pump.join();
    drain(*events);
    // Sessions that are still running hold the engine and the queue; the process ends here
    // rather than tearing them down under those threads.
    std::fflush(stdout);
    std::_Exit(0);
}
