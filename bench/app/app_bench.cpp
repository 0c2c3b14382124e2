// The desktop program's speed, each figure next to a baseline measured in the same run:
//
//  - rebuilding the conversation (`render`) for 1 000 and 10 000 records, against the naive
//    way: one rich-text document rebuilt with a text cursor and scrolled to its end;
//  - start-up to the login window shown, against an empty main window shown;
//  - the find bar's first hit on 10 000 records (search, highlight, scroll and one paint),
//    against a plain scan of the rendered text for the same needle.
//
// Runs under the offscreen platform unless QT_QPA_PLATFORM names another, in an application
// home of its own that it removes at the end, so the user's settings and pinned certificates
// are neither read nor changed. Starts no LAN engine and sends nothing.

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTextEdit>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "app.h"
#include "conversation_view.h"
#include "find_bar.h"

namespace {

using namespace elmavor;
using nlohmann::json;

class QuietDialogs final : public app::Dialogs {
public:
    void information(QWidget*, const QString&, const QString&) override {}
    void warning(QWidget*, const QString&, const QString&) override {}
    void error(QWidget*, const QString&, const QString&) override {}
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

// Timers are never fired: nothing but the measured step runs.
class StillScheduler final : public app::Scheduler {
public:
    void arm(int, QObject*, std::function<void()>, std::string) override {}
};

const std::string ME(64, 'a');

json record(int i) {
    const bool own = i % 3 == 0;
    std::string body = "Message " + std::to_string(i) + ": the delivery for room " +
                       std::to_string(i % 40) + " has arrived.";
    if (i % 7 == 0) {
        for (int line = 0; line < 6; ++line)
            body += " A longer note that wraps over several lines of the conversation view.";
    }
    json m{{"id", "id-" + std::to_string(i)},
           {"nonce", "id-" + std::to_string(i)},
           {"sender", own ? ME : std::string(64, 'b')},
           {"sender_name", own ? "Front desk" : "Lab PC"},
           {"recipient", "*"},
           {"body", body},
           {"created", 1741356309.0 + i * 37},
           {"file_id", nullptr}};
    if (own) m["delivery"] = i % 2 == 0 ? "delivered" : "queued";
    return m;
}

double elapsed_ms(const std::function<void()>& step) {
    QElapsedTimer clock;
    clock.start();
    step();
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

double best_ms(int rounds, const std::function<void()>& step) {
    double best = 1e12;
    for (int i = 0; i < rounds; ++i)
        best = std::min(best, elapsed_ms(step));
    return best;
}

// The naive view: one QTextEdit document rebuilt whole and scrolled to its end.
void naive_render(QTextEdit& edit, const std::vector<json>& records,
                  std::unique_ptr<QTextDocument>& shown) {
    auto document = std::make_unique<QTextDocument>();
    QTextCursor cursor(document.get());
    QTextBlockFormat sent, received;
    sent.setAlignment(Qt::AlignRight);
    sent.setLeftMargin(85);
    sent.setRightMargin(8);
    received.setLeftMargin(8);
    received.setRightMargin(65);
    QTextCharFormat meta, body;
    meta.setFontWeight(QFont::Bold);
    meta.setForeground(QColor("#536786"));
    cursor.beginEditBlock();
    for (const auto& m : records) {
        const bool own = m["sender"] == ME;
        const QTextBlockFormat& block = own ? sent : received;
        cursor.insertBlock(block, meta);
        cursor.insertText(QString::fromStdString(m["sender_name"].get<std::string>()) + " · time");
        cursor.insertBlock(block, body);
        cursor.insertText(QString::fromStdString(m["body"].get<std::string>()));
        cursor.insertBlock(block, body);
    }
    cursor.endEditBlock();
    edit.setDocument(document.get());
    shown = std::move(document);  // the one shown before goes now
    edit.moveCursor(QTextCursor::End);
    edit.ensureCursorVisible();
}

// Boxes that answer at once, timers that never fire and no tray.
app::AppServices quiet_services(QuietDialogs& dialogs, StillScheduler& scheduler) {
    app::AppServices services;
    services.dialogs = &dialogs;
    services.scheduler = &scheduler;
    services.make_tray = {};
    return services;
}

void bench_render(int count) {
    QuietDialogs dialogs;
    StillScheduler scheduler;
    QMainWindow root;
    app::App app(&root, quiet_services(dialogs, scheduler));
    app.chat_window().open({app::Mode::lan, {ME, "Front desk", "LAN device"}, "*", {}, {}});
    root.show();
    QCoreApplication::processEvents();
    auto* history = root.centralWidget()->findChild<app::ConversationView*>("history");

    std::vector<json> records;
    for (int i = 0; i < count; ++i)
        records.push_back(record(i));
    for (const auto& m : records)
        app.chat_window().store(std::make_shared<json>(m));

    history->set_items({});
    const double cold = elapsed_ms([&] { app.chat_window().render(); });
    const double again = best_ms(5, [&] { app.chat_window().render(); });
    int next = count;
    const double appended = best_ms(5, [&] {
        app.chat_window().store(std::make_shared<json>(record(next++)));
        app.chat_window().render();
    });

    QTextEdit edit;
    edit.resize(history->size());
    edit.show();
    QCoreApplication::processEvents();
    std::unique_ptr<QTextDocument> shown;
    const double naive = best_ms(3, [&] { naive_render(edit, records, shown); });

    std::printf("render %6d records: first %8.1f ms, again %8.1f ms, one more %8.1f ms\n", count,
                cold, again, appended);
    std::printf("  naive rich-text document:  %8.1f ms   ratio (naive/ours, first): %.1f\n", naive,
                naive / std::max(cold, 0.001));
}

void bench_start_up() {
    QuietDialogs dialogs;
    StillScheduler scheduler;
    const auto show_login = [&] {
        QMainWindow root;
        app::App app(&root, quiet_services(dialogs, scheduler));
        root.show();
        QCoreApplication::processEvents();
    };
    const double first = elapsed_ms(show_login);
    const double login = best_ms(5, show_login);
    const double empty = best_ms(5, [&] {
        QMainWindow root;
        root.resize(1100, 760);
        root.show();
        QCoreApplication::processEvents();
    });
    std::printf("start-up to the login window shown: first %8.1f ms, again %8.1f ms\n", first,
                login);
    std::printf(
        "  an empty main window shown:                      %8.1f ms   ratio (ours/empty): %.1f\n",
        empty, login / std::max(empty, 0.001));
}

// The plain way: the conversation as one text, scanned for every hit.
qsizetype naive_find(const app::ConversationView& view, const QString& needle) {
    const QString text = view.plain_text();
    qsizetype hits = 0;
    for (qsizetype at = text.indexOf(needle, 0, Qt::CaseInsensitive); at >= 0;
         at = text.indexOf(needle, at + needle.size(), Qt::CaseInsensitive))
        ++hits;
    return hits;
}

void bench_find(int count) {
    QuietDialogs dialogs;
    StillScheduler scheduler;
    QMainWindow root;
    app::App app(&root, quiet_services(dialogs, scheduler));
    app.chat_window().open({app::Mode::lan, {ME, "Front desk", "LAN device"}, "*", {}, {}});
    root.show();
    QCoreApplication::processEvents();
    auto* page = root.centralWidget();
    auto* history = page->findChild<app::ConversationView*>("history");
    auto* bar = page->findChild<app::FindBar*>("find_bar");
    for (int i = 0; i < count; ++i)
        app.chat_window().store(std::make_shared<json>(record(i)));
    app.chat_window().render();
    QCoreApplication::processEvents();
    bar->open();

    std::printf("find on %d records (typed needle to first hit shown and painted):\n", count);
    // A needle found once near the start (the view is at the end: the search wraps), one
    // in every record, and one found nowhere.
    for (const char* needle : {"Message 17:", "room", "zebra"}) {
        const QString text = QString::fromLatin1(needle);
        std::size_t hits = 0;
        double first = 0;
        double ours = 1e12;
        for (int round = 0; round < 5; ++round) {
            // Not timed: the view back at its end and the bar empty, as before typing.
            bar->find(QString());
            history->scroll_to_end();
            const double took = elapsed_ms([&] {
                bar->find(text);
                history->viewport()->repaint();
            });
            if (round == 0) first = took;
            ours = std::min(ours, took);
            hits = bar->hits().size();
        }
        qsizetype plain_hits = 0;
        const double plain = best_ms(5, [&] { plain_hits = naive_find(*history, text); });
        std::printf(
            "  %-12s %6zu hits: first %7.2f ms, best %7.2f ms   plain scan (%lld hits): "
            "%7.2f ms   ratio (ours/plain, best): %.2f\n",
            needle, hits, first, ours, static_cast<long long>(plain_hits), plain,
            ours / std::max(plain, 0.001));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    if (!home.isValid()) {
        std::fprintf(stderr, "bench_app: cannot make a temporary application home\n");
        return 1;
    }
    qputenv("APPDATA", home.path().toLocal8Bit());
    QApplication application(argc, argv);
    bench_start_up();
    bench_render(1000);
    bench_render(10000);
    bench_find(10000);
    return 0;
}
