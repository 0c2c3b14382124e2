// While in LAN mode: the probe of the kept online connection, and the switch back to it.

#include "background.h"
#include "elmavor/core/errors.h"
#include "elmavor/server_client/connection.h"
#include "online_session.h"
#include "shell.h"

namespace elmavor::app {
namespace {

constexpr int PROBE_MS = 15000;

}  // namespace

void OnlineSession::start_probing() {
    ++probe_chain_;
    arm_probe();
}

void OnlineSession::arm_probe() {
    shell_.arm(
        PROBE_MS,
        [this, chain = probe_chain_] {
            if (chain == probe_chain_) probe_online();
        },
        "probe_online");
}

void OnlineSession::probe_online() {
    const auto probed = online_conn_;
    if (chat_.mode() != Mode::lan || !probed) return;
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
            if (failure.is<AuthenticationError>() && online_conn_ == probed) online_conn_.reset();
            next();
        });
}

void OnlineSession::switch_online(const std::shared_ptr<Connection>& probed,
                                  const nlohmann::json& reply) {
    // Back to online only when nothing would be cut short: no running operation and no
    // half-written message.
    if (chat_.mode() != Mode::lan || shell_.worker_busy() || !chat_.composer_blank()) return;
    if (online_conn_ != probed) return;
    hooks_.connected(probed, reply);
}

}  // namespace elmavor::app
