// Program entry: the application home first, the single-instance check on Windows, then the
// main window and the App on it. The process ends when the window's event loop does, after
// a short wait for the exit clean-up (end_process).

#include <QApplication>
#include <QDesktopServices>
#include <QMainWindow>
#include <QStringList>
#include <QUrl>
#include <system_error>

#include "app.h"
#include "dialogs.h"
#include "elmavor/core/paths.h"
#include "elmavor/lan/engine.h"
#include "elmavor/platform/network.h"
#include "elmavor/platform/single_instance.h"
#include "instance.h"

int main(int argc, char** argv) {
    using namespace elmavor;
    // A server or peer that resets a TLS stream while OpenSSL writes must fail that write,
    // not end the program.
    platform::ignore_broken_pipe();
    const auto home = app_home();
#ifdef _WIN32
    platform::set_app_user_model_id(app::APP_USER_MODEL_ID);
    platform::InstanceClaim claim;
    try {
        claim = platform::claim_single_instance(app::instance_mutex_name(home));
    } catch (const std::system_error& failure) {
        QApplication failed(argc, argv);
        app::QtDialogs().error(nullptr, QStringLiteral("Elmavor"),
                               QString::fromLocal8Bit(failure.what()));
        return 1;
    }
    if (claim == platform::InstanceClaim::already_running) {
        // The arguments of this second copy are not passed on.
        QApplication second(argc, argv);
        app::QtDialogs().information(nullptr, QStringLiteral("Elmavor is already open"),
                                     QString::fromUtf8(app::ALREADY_OPEN));
        return 0;
    }
#endif

    QApplication application(argc, argv);
    // Hiding the window to the tray, or a pop-up closing while it is hidden, must not end
    // the program; only "Exit" does.
    QApplication::setQuitOnLastWindowClosed(false);
    QMainWindow root;
    root.setAcceptDrops(true);

    app::QtDialogs dialogs;
    app::QtScheduler scheduler;
    app::AppServices services;
    services.dialogs = &dialogs;
    services.scheduler = &scheduler;
    // Qt's list, in UTF-8: on Windows argv is in the ANSI code page, which cannot spell every
    // path a "--profile" may name.
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i)
        services.arguments.push_back(arguments[i].toStdString());
    services.start_engine = [home](const std::shared_ptr<EventQueue>& events) {
        // The engine's threads may outlive the window; they share the queue they report to.
        auto engine = std::make_shared<lan::Engine>(home, events);
        engine->start();
        return engine;
    };
    services.end_program = [] { QCoreApplication::exit(0); };
    services.open_url = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };

    app::App app(&root, std::move(services));
    root.show();
    const int code = QApplication::exec();
    app::end_process(app, code);
}
