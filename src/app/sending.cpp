// Sending the composer's text to the selected conversation.

#include "app.h"
#include "composer.h"
#include "elmavor/core/uuid.h"
#include "elmavor/lan/engine.h"
#include "elmavor/server_client/connection.h"

namespace elmavor::app {

bool App::composer_blank() const {
    return !message || message->get().trimmed().isEmpty();
}

void App::send() {
    if (!message) return;
    const QString text = message->get().trimmed();
    if (text.isEmpty() || shell_.worker_busy()) return;
    if (!target) {
        shell_.dialogs().information(shell_.root(), QStringLiteral("Elmavor"),
                                     QStringLiteral("Select a user or group first."));
        return;
    }
    const bool online = mode == "online" && conn;
    if (!online && (mode != "lan" || !lan_engine)) return;
    const std::string body = text.toStdString();
    // A retry of the same text to the same target keeps its nonce, so it is never stored twice.
    if (!pending_send || pending_send->target != *target || pending_send->text != body)
        pending_send = PendingSend{*target, body, uuid4()};
    shell_.set_worker_busy(true);
    shell_.set_status("Sending…");
    // The user may have started a new message meanwhile; only the sent text goes.
    const auto sent = [this, text] {
        if (message && message->get().trimmed() == text) message->delete_text(0);
        pending_send.reset();
        shell_.set_worker_busy(false);
    };
    if (online) {
        shell_.task(
            [connection = conn, to = *target, body, nonce = pending_send->nonce] {
                return connection->api(
                    "/message", nlohmann::json{{"to", to}, {"body", body}, {"nonce", nonce}});
            },
            [this, sent, connection = conn](const nlohmann::json&) {
                if (connection != conn) return;  // the session ended meanwhile
                sent();
                shell_.set_status(
                    "Message saved on server — offline recipients receive it on login");
            });
        return;
    }
    shell_.task([engine = lan_engine, to = *target, body,
                 nonce = pending_send->nonce] { return engine->send(to, body, nonce); },
                [this, sent](const nlohmann::json& result) {
                    sent();
                    const bool queued = result.is_object() && result.value("queued", false);
                    shell_.set_status(queued ? "Queued locally — keep LAN mode open for delivery"
                                             : "Message delivered on LAN");
                });
}

}  // namespace elmavor::app
