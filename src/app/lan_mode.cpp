/*
 * Starts the LAN engine on a background thread, then feeds the chat window from it: a repeating
 * timer turns the peer table into people rows, and incoming records go to the chat and, where due,
 * to a pop-up. The engine pointer is the shared state; it stays empty until lan_ready sets it, and
 * the fallback polls for that. Reading history, the identity and the send route all need a started
 * engine. Background work and the send route hold their own reference to it, so they outlast
 * take_for_exit.
 */
#include "lan_mode.h"

#include "background.h"
#include "elmavor/lan/engine.h"
#include "elmavor/lan/identity.h"
#include "notifier.h"
#include "shell.h"

namespace elmavor::app {
namespace {

constexpr int TICK_MS = 2000;
// The first delay applies while the engine has not started, the second while a sign-in is still
// running.
constexpr int FALLBACK_RETRY_MS = 2000;
constexpr int FALLBACK_WAIT_MS = 3000;

}  // namespace

LanMode::LanMode(Shell& shell, ChatWindow& chat, Notifier& notifier,
                 std::function<void()> enter_lan)
    : shell_(shell), chat_(chat), notifier_(notifier), enter_lan_(std::move(enter_lan)) {}

void LanMode::start_engine() {
    const auto& start = shell_.services().start_engine;
    if (!start) return;
    // The worker gets copies of the event queue and the start function, not this object. Only the
    // two callbacks touch members.
    run_in_background(
        shell_.events(),
        [events = shell_.events(), start] {
            auto engine = start(events);
            // An empty result becomes a failure, so lan_ready is not handed a null engine from
            // here.
            if (!engine) throw std::runtime_error("no LAN engine");
            return engine;
        },
        [this](const std::shared_ptr<lan::Engine>& engine) { lan_ready(engine); },
        [this](const Failure& failure) {
            shell_.set_status("LAN unavailable: " + failure.message +
                              " • close any other Elmavor instance");
        });
}

void LanMode::lan_ready(std::shared_ptr<lan::Engine> engine) {
    engine_ = std::move(engine);
    shell_.arm(
        TICK_MS, [this] { lan_tick(); }, "lan_tick");
}

void LanMode::set_active(bool active) {
    // Before the engine has started the request is dropped, not remembered.
    if (engine_) engine_->active = active;
}

void LanMode::fallback_lan() {
    // Entering LAN mode arms no further timer. With the fallback still allowed and nobody signed
    // in, a missing engine means another try after 2 s and a running sign-in one after 3 s.
    if (auto_lan_ && !chat_.logged_in() && !shell_.login_busy()) {
        if (engine_) {
            enter_lan_();
        } else {
            shell_.arm(
                FALLBACK_RETRY_MS, [this] { fallback_lan(); }, "fallback_lan");
        }
    } else if (auto_lan_ && !chat_.logged_in()) {
        // A sign-in or session restore runs: wait for its outcome.
        shell_.arm(
            FALLBACK_WAIT_MS, [this] { fallback_lan(); }, "fallback_lan");
    }
    // Otherwise the automatic fallback is over for this run.
}

void LanMode::load_history(std::function<void(std::vector<Record>)> loaded) {
    // The store waits up to its busy time-out for a delivery pass that writes: never on the
    // UI thread.
    run_in_background(
        shell_.events(),
        [engine = engine_] {
            std::vector<Record> records;
            for (auto& record : engine->history()) {
                // Entries that are not JSON objects are left out, so the caller can rely on every
                // record being one.
                if (record.is_object())
                    records.push_back(std::make_shared<nlohmann::json>(std::move(record)));
            }
            return records;
        },
        std::move(loaded),
        [this](const Failure& failure) {
            shell_.dialogs().error(shell_.root(), QStringLiteral("Elmavor"),
                                   QString::fromStdString(failure.message));
        });
}

Identity LanMode::identity() const {
    return {engine_->id(), engine_->name(), "LAN device"};
}

SendRoute LanMode::route() const {
    SendRoute out;
    out.deliver = [engine = engine_](const PendingSend& message) {
        const auto result = engine->send(message.target, message.text, message.nonce);
        // Only an object whose "queued" is true reports the outbox; a missing flag reads as
        // delivered.
        const bool queued = result.is_object() && result.value("queued", false);
        return std::string(queued ? "Queued locally — keep LAN mode open for delivery"
                                  : "Message delivered on LAN");
    };
    return out;
}

void LanMode::lan_tick() {
    if (chat_.mode() == Mode::lan && engine_) {
        std::vector<nlohmann::json> rows;
        int online = 0;
        const auto peers = engine_->list_peers(true);
        // Must run before the rows are built, since each row reads its mark from new_identities_.
        check_identities(peers);
        for (const auto& peer : peers) {
            rows.push_back({{"name", peer.id},
                            {"display", peer.name + " · " + peer.id.substr(0, 6)},
                            {"online", peer.online},
                            {"fingerprint", lan::fingerprint_groups(peer.id)},
                            {"new_identity", new_identities_.contains(peer.id)}});
            if (peer.online) ++online;
        }
        chat_.set_peers(std::move(rows));
        // While a worker is busy the status line is left alone.
        if (!shell_.worker_busy()) {
            shell_.set_status("LAN mode • " + std::to_string(online) +
                              " nearby device(s) • no login • TLS encrypted");
        }
    }
    // The tick runs for the life of the program once the engine has started.
    shell_.arm(
        TICK_MS, [this] { lan_tick(); }, "lan_tick");
}

void LanMode::check_identities(const std::vector<lan::Peer>& peers) {
    std::vector<const lan::Peer*> marked;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const auto& peer = peers[i];
        const auto before = names_.find(peer.id);
        // A known device with an unchanged name is not examined again; a new or renamed one is.
        if (before != names_.end() && before->second == peer.name) continue;
        for (std::size_t j = 0; j < peers.size(); ++j) {
            const auto& other = peers[j];
            if (j == i || other.name != peer.name) continue;
            // With A known as "Ann", a new B named "Ann" is marked wherever it stands in the
            // table. If both are new, only the later one is marked.
            if (j < i || names_.contains(other.id)) {
                marked.push_back(&peer);
                break;
            }
        }
    }
    // Only devices still in the table are remembered, so a flood of new ids costs no memory
    // beyond the table's own.
    std::unordered_map<std::string, std::string> names;
    for (const auto& peer : peers)
        names.emplace(peer.id, peer.name);
    // A mark lasts while its device stays in the table, even if the other holder of the name
    // leaves.
    std::erase_if(new_identities_, [&](const std::string& id) { return !names.contains(id); });
    names_ = std::move(names);
    for (const auto* peer : marked) {
        new_identities_.insert(peer->id);
        if (!warned_names_.insert(peer->name).second) continue;
        notifier_.notify(QStringLiteral("“%1” announced a new device identity. Compare its "
                                        "fingerprint with its owner before you trust it:\n%2")
                             .arg(QString::fromStdString(peer->name),
                                  QString::fromStdString(lan::fingerprint_groups(peer->id))));
    }
}

void LanMode::lan_message(const nlohmann::json& record, bool delivery) {
    if (chat_.mode() != Mode::lan || !record.is_object()) return;
    // The chat gets its own copy, as the record is only borrowed here.
    chat_.store(std::make_shared<nlohmann::json>(record));
    chat_.render();
    if (delivery || conversation::own_record(record, chat_.me()) ||
        conversation::part_message(record))
        return;
    notifier_.notify(lan_notification(record));
}

}  // namespace elmavor::app
