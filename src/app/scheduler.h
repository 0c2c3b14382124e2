#pragma once
// Timers on the UI thread. Every delayed step of the program (the event pump, the LAN
// fallback, the start-up actions, the pop-up's own closing) is armed through this interface,
// so tests can see what was armed and fire it without waiting.

#include <QObject>
#include <functional>
#include <string>

namespace elmavor::app {

class Scheduler {
public:
    virtual ~Scheduler() = default;
    // Runs `action` once on the UI thread after `ms` milliseconds, unless `context` has been
    // destroyed by then. `what` names the step for tests and diagnostics.
    virtual void arm(int ms, QObject* context, std::function<void()> action, std::string what) = 0;
};

class QtScheduler final : public Scheduler {
public:
    void arm(int ms, QObject* context, std::function<void()> action, std::string what) override;
};

}  // namespace elmavor::app
