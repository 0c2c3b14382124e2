// Connection modes: the automatic LAN fallback, entering and leaving LAN mode, the people
// list fed from the LAN peer table, and the probe that returns to the kept online session.

#include "app.h"
#include "elmavor/core/errors.h"
#include "elmavor/lan/engine.h"
#include "elmavor/server_client/connection.h"

namespace elmavor::app {
namespace {

constexpr int TICK_MS = 2000;
constexpr int FALLBACK_RETRY_MS = 2000;
constexpr int FALLBACK_WAIT_MS = 3000;
constexpr int PROBE_MS = 15000;

}  // namespace

void App::lan_ready(std::shared_ptr<lan::Engine> engine) {
    lan_engine = std::move(engine);
    shell_.arm(
        TICK_MS, [this] { lan_tick(); }, "lan_tick");
}

void App::fallback_lan() {
    if (auto_lan && !logged_in && !shell_.login_busy()) {
        if (lan_engine) {
            enter_lan();
        } else {
            shell_.arm(
                FALLBACK_RETRY_MS, [this] { fallback_lan(); }, "fallback_lan");
        }
    } else if (auto_lan && !logged_in) {
        // A sign-in or session restore runs: wait for its outcome.
        shell_.arm(
            FALLBACK_WAIT_MS, [this] { fallback_lan(); }, "fallback_lan");
    }
    // Otherwise the automatic fallback is over for this run.
}

void App::close_voice() {
    // The call control client and the call window of the online session arrive with the
    // calls; until then there is nothing to close.
}

void App::enter_lan() {
    if (shell_.worker_busy()) return;
    close_voice();
    if (!lan_engine) {
        shell_.dialogs().information(
            shell_.root(), QStringLiteral("Elmavor LAN"),
            QStringLiteral("LAN engine is starting or its port is unavailable."));
        return;
    }
    // The history is read before anything changes, so a store that cannot be read leaves
    // the program where it was.
    std::vector<nlohmann::json> stored;
    try {
        stored = lan_engine->history();
    } catch (const std::exception& failure) {
        shell_.dialogs().error(shell_.root(), QStringLiteral("Elmavor"),
                               QString::fromUtf8(failure.what()));
        return;
    }
    stop->set();
    if (conn) online_conn = std::exchange(conn, nullptr);
    mode = "lan";
    logged_in = true;
    shell_.set_login_busy(false);
    me = lan_engine->id();
    display_name = lan_engine->name();
    role = "LAN device";
    target = "*";
    people_labels.reset();
    lan_engine->active = true;
    messages.clear();
    for (auto& record : stored) {
        if (record.is_object()) messages.store(std::make_shared<nlohmann::json>(std::move(record)));
    }
    build_chat();
    render();
    notifier_.start_tray();
    shell_.set_status("LAN mode • no login • looking for nearby PCs…");
    ++probe_chain_;
    arm_probe();
}

void App::arm_probe() {
    shell_.arm(
        PROBE_MS,
        [this, chain = probe_chain_] {
            if (chain == probe_chain_) probe_online();
        },
        "probe_online");
}

void App::lan_tick() {
    if (mode == "lan" && logged_in && lan_engine) {
        user_rows.clear();
        int online = 0;
        for (const auto& peer : lan_engine->list_peers(true)) {
            user_rows.push_back({{"name", peer.id},
                                 {"display", peer.name + " · " + peer.id.substr(0, 6)},
                                 {"online", peer.online}});
            if (peer.online) ++online;
        }
        render_people();
        if (!shell_.worker_busy()) {
            shell_.set_status("LAN mode • " + std::to_string(online) +
                              " nearby device(s) • no login • TLS encrypted");
        }
    }
    // The tick runs for the life of the program once the engine has started.
    shell_.arm(
        TICK_MS, [this] { lan_tick(); }, "lan_tick");
}

void App::probe_online() {
    const auto probed = online_conn;
    if (mode != "lan" || !probed) return;
    const auto next = [this, chain = probe_chain_] {
        if (chain == probe_chain_) arm_probe();
    };
    run_in_background(
        shell_.events(), [probed] { return identity_reply(probed->api("/me")); },
        [this, probed, next](const nlohmann::json& reply) {
            switch_online(probed, reply);
            next();
        },
        [this, probed, next](const Failure& failure) {
            // A token gone on the server leaves nothing to probe; any other failure waits
            // for the next probe.
            if (failure.is<AuthenticationError>() && online_conn == probed) online_conn.reset();
            next();
        });
}

void App::switch_online(const std::shared_ptr<Connection>& probed, const nlohmann::json& reply) {
    // Back to online only when nothing would be cut short: no running operation and no
    // half-written message.
    if (mode != "lan" || shell_.worker_busy() || !composer_blank()) return;
    if (online_conn != probed) return;
    connected(probed, reply);
}

void App::online_login() {
    if (shell_.worker_busy()) {
        shell_.dialogs().information(shell_.root(), QStringLiteral("Elmavor"),
                                     QStringLiteral("Finish the current operation first."));
        return;
    }
    auto_lan = false;
    if (lan_engine) lan_engine->active = false;
    logged_in = false;
    mode.reset();
    messages.clear();
    people_labels.reset();
    build_login();
    shell_.set_status("Sign in for Internet/server messaging, or choose LAN mode.");
}

}  // namespace elmavor::app
