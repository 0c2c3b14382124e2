#pragma once
// How the program tells the user of new messages and where its window hides: the tray icon
// with its menu, the notification pop-ups and the Mute value. The tray icon is made when a
// chat window is first entered and stays until exit.

#include <QString>
#include <functional>
#include <memory>

#include "observable.h"
#include "tray.h"

namespace elmavor::app {

class Shell;

class Notifier {
public:
    // `exit` is the tray menu's "Exit": the program's orderly end.
    Notifier(Shell& shell, std::function<void()> exit);

    // Makes the tray icon unless it exists; a failure leaves none, tried again at the next
    // chat window.
    void start_tray();
    bool has_tray() const { return tray_ != nullptr; }
    // Taken out at exit, which stops it.
    std::unique_ptr<TrayIcon> take_tray() { return std::move(tray_); }

    // Brings the main window back from hidden or minimised and raises it.
    void show();
    // Withdraws the main window to the tray, or minimises it when there is no tray.
    void hide();

    // A balloon, the bell and a pop-up, unless muted. `open`, when given, is what pressing the
    // pop-up's button or the tray's balloon does after bringing the window back: it opens
    // the conversation the notification is about.
    void notify(const QString& text, std::function<void()> open = {});
    // Bound to the chat window's "Mute" check box.
    BoolValue& muted() { return muted_; }

private:
    void popup(const QString& text, std::function<void()> opens);

    Shell& shell_;
    std::function<void()> exit_;
    std::unique_ptr<TrayIcon> tray_;
    // What the balloon shown last opens; a new balloon replaces the old one.
    std::function<void()> balloon_opens_;
    BoolValue muted_{false};
};

}  // namespace elmavor::app
