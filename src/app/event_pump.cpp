// The event pump and the handler of each kind of event.

#include "app.h"
#include "elmavor/core/diagnostics.h"

namespace elmavor::app {
namespace {

constexpr int PUMP_MS = 100;
constexpr int EVENTS_PER_TICK = 100;

}  // namespace

struct App::Handler {
    App& app;

    void operator()(events::Callback& event) const {
        if (event.run) event.run();
    }
    void operator()(const events::Poll& event) const {
        app.session_.apply_poll(event.reply, event.notify, event.conn);
    }
    void operator()(const events::ScopeReset& event) const { app.session_.scope_reset(event.conn); }
    void operator()(const events::LanMessage& event) const {
        app.lan_.lan_message(event.record, false);
    }
    void operator()(const events::LanDelivery& event) const {
        app.lan_.lan_message(event.record, true);
    }
    void operator()(const events::Status& event) const { app.shell_.set_status(event.text); }
    void operator()(const events::Progress& event) const {
        app.chat_.show_progress(event.percent);
        app.shell_.set_status("Transferring: " + std::to_string(event.percent) + "%");
    }
    void operator()(const events::Error& event) const {
        app.shell_.set_worker_busy(false);
        app.login_.set_busy(false);  // the sign-in button, when it is shown, works again
        app.shell_.set_status(event.text);
        app.shell_.dialogs().error(app.shell_.root(), QStringLiteral("Elmavor"),
                                   QString::fromStdString(event.text));
    }
};

void App::dispatch_event(Event& event) {
    std::visit(Handler{*this}, event);
}

void App::drain() {
    if (quitting_) return;
    shell_.arm(
        PUMP_MS, [this] { drain(); }, "drain");
    // A box runs an event loop of its own, in which this timer fires again. The events wait
    // until it is closed, so no second box opens over the first and nothing changes under
    // the handler that opened it.
    if (draining_ || shell_.dialogs().any_open()) return;
    draining_ = true;
    const struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{draining_};
    for (int handled = 0; handled < EVENTS_PER_TICK && !quitting_; ++handled) {
        auto event = shell_.events()->take();
        if (!event) break;
        try {
            dispatch_event(*event);
        } catch (...) {
            diagnostics::record("event:" + std::string(kind_name(*event)),
                                std::current_exception());
            shell_.recover();
        }
    }
}

}  // namespace elmavor::app
