// The program's end as the exit tests watch it from outside: an App that signs in (or runs a
// session on a given address), quits, and ends the process as `main` does.
//
//   app_exit_program HOME sign-in URL USER PASSWORD   the certificate of URL is pinned in HOME
//   app_exit_program HOME session URL CERTIFICATE     a session nobody signed in to
//
// Exits with 0 through end_process, 2 when the sign-in does not come up.

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QThread>
#include <cstdio>
#include <string>

#include "app_harness.h"
#include "elmavor/server_client/connection.h"

using namespace elmavor;

int main(int argc, char** argv) {
    const bool sign_in = argc == 6 && std::string(argv[2]) == "sign-in";
    const bool session = argc == 5 && std::string(argv[2]) == "session";
    if (!sign_in && !session) {
        std::fprintf(stderr,
                     "usage: app_exit_program HOME sign-in URL USER PASSWORD\n"
                     "       app_exit_program HOME session URL CERTIFICATE\n");
        return 64;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("APPDATA", argv[1]);
    QApplication application(argc, argv);
    QMainWindow root;
    // Boxes that answer at once, and timers that never fire: the events are pumped here.
    app::testing::ScriptedDialogs dialogs;
    app::testing::ManualScheduler scheduler;
    app::AppServices services;
    services.dialogs = &dialogs;
    services.scheduler = &scheduler;
    services.make_tray = {};
    // Never destroyed: the process ends under the background threads, as the program's does.
    auto* app = new app::App(&root, std::move(services));

    if (sign_in) {
        auto& form = app->login_window();
        form.url().set(QString::fromUtf8(argv[3]));
        form.username().set(QString::fromUtf8(argv[4]));
        form.password().set(QString::fromUtf8(argv[5]));
        app->session().login();
        QElapsedTimer clock;
        clock.start();
        while (app->chat_window().mode() != app::Mode::online) {
            if (clock.elapsed() > 15000) {
                for (const auto& box : dialogs.shown)
                    std::fprintf(stderr, "app_exit_program: %s\n", box.text.toUtf8().constData());
                return 2;
            }
            app->drain();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
    } else {
        auto conn = std::make_shared<server_client::Connection>(argv[3], argv[4]);
        conn->set_timeout(std::chrono::seconds(30));
        app->connected(conn, {{"username", "ann"}});
    }
    app->quit();
    app::end_process(*app, 0);
}
