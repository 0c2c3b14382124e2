// Program entry: the application home first, then the main window and the App on it.
// The process ends when the window's event loop does, without waiting for background threads.

#include <QApplication>
#include <QMainWindow>
#include <cstdlib>

#include "app.h"
#include "elmavor/core/paths.h"

int main(int argc, char** argv) {
    elmavor::app_home();
    QApplication application(argc, argv);
    QMainWindow root;
    root.setAcceptDrops(true);
    elmavor::app::App app(&root);
    root.show();
    const int code = QApplication::exec();
    std::_Exit(code);
}
