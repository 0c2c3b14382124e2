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

#include "app.h"
#include "elmavor/server_client/connection.h"

namespace {

using namespace elmavor;

class QuietDialogs final : public app::Dialogs {
public:
    void information(QWidget*, const QString&, const QString&) override {}
    void warning(QWidget*, const QString&, const QString&) override {}
    void error(QWidget*, const QString&, const QString& text) override {
        std::fprintf(stderr, "app_exit_program: %s\n", text.toUtf8().constData());
    }
    bool ask_yes_no(QWidget*, const QString&, const QString&) override { return false; }
    std::optional<std::filesystem::path> open_file(QWidget*, const QString&,
                                                   const QString&) override {
        return std::nullopt;
    }
    std::vector<std::filesystem::path> open_files(QWidget*, const QString&,
                                                  const QString&) override {
        return {};
    }
    std::optional<std::filesystem::path> choose_folder(QWidget*, const QString&) override {
        return std::nullopt;
    }
    std::optional<std::filesystem::path> save_as(QWidget*, const QString&,
                                                 const QString&) override {
        return std::nullopt;
    }
};

// Timers never fire; the program pumps the events itself.
class StillScheduler final : public app::Scheduler {
public:
    void arm(int, QObject*, std::function<void()>, std::string) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6 && !(argc == 5 && std::string(argv[2]) == "session")) {
        std::fprintf(stderr,
                     "usage: app_exit_program HOME sign-in URL USER PASSWORD\n"
                     "       app_exit_program HOME session URL CERTIFICATE\n");
        return 64;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("APPDATA", argv[1]);
    const std::string mode = argv[2];
    QApplication application(argc, argv);
    QMainWindow root;
    QuietDialogs dialogs;
    StillScheduler scheduler;
    app::AppServices services;
    services.dialogs = &dialogs;
    services.scheduler = &scheduler;
    services.make_tray = {};
    // Never destroyed: the process ends under the background threads, as the program's does.
    auto* app = new app::App(&root, std::move(services));

    if (mode == "sign-in") {
        auto& form = app->login_window();
        form.url().set(QString::fromUtf8(argv[3]));
        form.username().set(QString::fromUtf8(argv[4]));
        form.password().set(QString::fromUtf8(argv[5]));
        app->session().login();
        QElapsedTimer clock;
        clock.start();
        while (app->chat_window().mode() != app::Mode::online) {
            if (clock.elapsed() > 15000) return 2;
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
