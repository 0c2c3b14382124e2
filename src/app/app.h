#pragma once
// The application object: owns the main window's contents and every piece of UI state.
// Only the UI thread touches it; background work reaches it through the event queue.

#include <QMainWindow>

#include "elmavor/core/event_queue.h"

namespace elmavor::app {

class App {
public:
    explicit App(QMainWindow* root);

    App(const App&) = delete;
    App& operator=(const App&) = delete;

    QMainWindow* root;
    EventQueue events;
};

}  // namespace elmavor::app
