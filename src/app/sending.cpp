// Sending the composer's text to the selected conversation.

#include "app.h"
#include "composer.h"
#include "elmavor/core/uuid.h"
#include "elmavor/lan/engine.h"

namespace elmavor::app {

void App::send() {
    if (!message) return;
    const QString text = message->get().trimmed();
    if (text.isEmpty() || worker_busy) return;
    if (!target) {
        dialogs().information(root, QStringLiteral("Elmavor"),
                              QStringLiteral("Select a user or group first."));
        return;
    }
    const std::string body = text.toStdString();
    // A retry of the same text to the same target keeps its nonce, so it is never stored twice.
    if (!pending_send || pending_send->target != *target || pending_send->text != body)
        pending_send = PendingSend{*target, body, uuid4()};
    if (mode != "lan" || !lan_engine) {
        not_available(QStringLiteral("Sending to the server"));
        return;
    }
    worker_busy = true;
    set_status("Sending…");
    task([engine = lan_engine, to = *target, body,
          nonce = pending_send->nonce] { return engine->send(to, body, nonce); },
         [this, text](const nlohmann::json& result) {
             // The user may have started a new message meanwhile; only the sent text goes.
             if (message && message->get().trimmed() == text) message->delete_text(0);
             pending_send.reset();
             worker_busy = false;
             const bool queued = result.is_object() && result.value("queued", false);
             set_status(queued ? "Queued locally — keep LAN mode open for delivery"
                               : "Message delivered on LAN");
         });
}

}  // namespace elmavor::app
