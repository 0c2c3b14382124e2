#pragma once
// LAN mode: the LAN engine once it has started, the automatic fallback into LAN mode, the
// history read for entering it, the people list fed from the peer table, the engine's events
// and where the composer's text goes on the LAN. Entering and leaving the mode involves other
// windows and is the App's.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chat_window.h"

namespace elmavor::lan {
class Engine;
struct Peer;
}  // namespace elmavor::lan

namespace elmavor::app {

class Notifier;
class Shell;

class LanMode {
public:
    // `enter_lan` is the App's entry into LAN mode, for the automatic fallback.
    LanMode(Shell& shell, ChatWindow& chat, Notifier& notifier, std::function<void()> enter_lan);
    LanMode(const LanMode&) = delete;
    LanMode& operator=(const LanMode&) = delete;

    // --- the engine ---
    // Starts the engine on a background thread (`lan_ready` when it runs; a status line
    // "LAN unavailable: …" when it cannot start).
    void start_engine();
    void lan_ready(std::shared_ptr<lan::Engine> engine);
    // The engine once it has started, else none: LAN mode cannot be entered then.
    const std::shared_ptr<lan::Engine>& lan_engine() const { return engine_; }
    // At exit: the engine, for the clean-up thread to close.
    std::shared_ptr<lan::Engine> take_for_exit() { return std::move(engine_); }
    // On in LAN mode: the engine announces itself, accepts peers and delivers its outbox.
    void set_active(bool active);

    // --- the automatic fallback ---
    // Whether the program may still enter LAN mode by itself.
    bool auto_lan() const { return auto_lan_; }
    // Ends the automatic fallback for the rest of the run.
    void stop_auto_lan() { auto_lan_ = false; }
    void fallback_lan();

    // --- entering ---
    // Reads the stored history on a background thread; its records come back to `loaded` on
    // the UI thread. A store that cannot be read shows its error box instead.
    void load_history(std::function<void(std::vector<Record>)> loaded);
    // Who the LAN chat window is for: this device.
    Identity identity() const;
    // Where the composer's text goes: the engine's outbox.
    SendRoute route() const;

    // --- in LAN mode ---
    // Every 2 s for the life of the program: the people list from the peer table. Each row
    // carries its device's "fingerprint", and "new_identity" when the device came with a
    // name that a different device already carried (one pop-up per such name and run).
    void lan_tick();
    // A "lan-message" or "lan-delivery" record.
    void lan_message(const nlohmann::json& record, bool delivery);

private:
    // Marks each device whose name, new to it since the last look, is carried by another
    // device that was known before it: known at the last look, or earlier in table order.
    void check_identities(const std::vector<lan::Peer>& peers);

    Shell& shell_;
    ChatWindow& chat_;
    Notifier& notifier_;
    std::function<void()> enter_lan_;
    std::shared_ptr<lan::Engine> engine_;
    bool auto_lan_ = true;
    // What this run knows, kept to the devices in the peer table (never stored): each
    // device's name at the last look, the devices marked as a new device identity, and the
    // names whose pop-up was shown.
    std::unordered_map<std::string, std::string> names_;
    std::unordered_set<std::string> new_identities_;
    std::unordered_set<std::string> warned_names_;
};

}  // namespace elmavor::app
