/*
 * Runs an action once after a delay, unless `context` dies first.
 */
#include <QTimer>

#include "scheduler.h"

namespace elmavor::app {

void QtScheduler::arm(int ms, QObject* context, std::function<void()> action, std::string) {
    QTimer::singleShot(ms, context, std::move(action));
}

}  // namespace elmavor::app
