#pragma once
// The system-tray icon. Its menu ("Open Elmavor", the default, and "Exit") only hands the
// two actions back; the App turns them into events, so both run through the event queue.

#include <QImage>
#include <QString>
#include <functional>
#include <memory>

namespace elmavor::app {

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // A balloon notification titled `title`.
    virtual void show_message(const QString& title, const QString& text) = 0;
    // Removes the icon from the tray.
    virtual void stop() = 0;
};

struct TrayActions {
    std::function<void()> open;
    std::function<void()> exit;
    // The user pressed the balloon shown last.
    std::function<void()> message_clicked;
};

// Makes the icon, or null when the system offers no tray.
using TrayFactory = std::function<std::unique_ptr<TrayIcon>(const QImage& icon, TrayActions)>;

// The real icon through QSystemTrayIcon.
std::unique_ptr<TrayIcon> system_tray(const QImage& icon, TrayActions actions);

}  // namespace elmavor::app
