// The login window: the layout (build_login), the form's values and what they feed.

#include "login_window.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "elmavor/onboarding/addresses.h"
#include "elmavor/onboarding/settings.h"
#include "elmavor/onboarding/trust.h"
#include "shell.h"
#include "status_line.h"
#include "style.h"

namespace elmavor::app {
namespace {

// The login status wraps; a text longer than this many lines is cut in the middle.
constexpr int STATUS_LINES = 4;

QLabel* label(const QString& text, QFont font, QWidget* parent) {
    auto* out = new QLabel(text, parent);
    out->setFont(font);
    return out;
}

QPushButton* button(const QString& text, QWidget* parent) {
    auto* out = new QPushButton(text, parent);
    out->setCursor(Qt::PointingHandCursor);
    return out;
}

// An entry as wide as 34 average characters of its font, plus its inner spacing.
QLineEdit* entry(QWidget* parent) {
    auto* out = new QLineEdit(parent);
    out->setMinimumWidth(QFontMetrics(out->font()).averageCharWidth() * 34 + 22);
    return out;
}

// A missing key or a value that is no string gives an empty text instead of an exception.
QString text_setting(const nlohmann::json& saved, const char* key) {
    const auto it = saved.find(key);
    return it != saved.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                : QString();
}

}  // namespace

LoginWindow::LoginWindow(Shell& shell, LoginActions actions)
    : shell_(shell), actions_(std::move(actions)) {
    // Connected once to the values rather than to the entries, so it keeps working when the page
    // is built again. Changes made by the program itself (filling_) and changes during a sign-in
    // do not count as typing.
    const auto typed = [this] {
        if (!filling_ && !shell_.login_busy() && actions_.typed) actions_.typed();
    };
    QObject::connect(&username_, &TextValue::changed, shell_.guard(), typed);
    QObject::connect(&password_, &TextValue::changed, shell_.guard(), typed);
}

bool LoginWindow::shown() const {
    return page_ && shell_.root()->centralWidget() == page_;
}

// Builds new widgets on each call, while the form's values live in members that the entries are
// bound to. Filling the values comes before binding them, and the page is recorded only once it is
// the main window's content.
void LoginWindow::build_login() {
    shell_.clear();
    auto* outer = new QWidget;
    outer->setObjectName(QStringLiteral("login"));
    auto* panels = new QHBoxLayout(outer);
    panels->setContentsMargins(35, 35, 35, 35);
    panels->setSpacing(0);

    // Left: the navy panel with the brand and the greeting, taking all spare room.
    auto* left = new QFrame(outer);
    left->setProperty(SURFACE, NAVIGATION);
    auto* story = new QVBoxLayout(left);
    story->setContentsMargins(30, 30, 30, 30);
    story->setSpacing(0);
    story->addSpacing(10);
    story->addWidget(shell_.brand(left), 0, Qt::AlignLeft);
    story->addSpacing(55);
    story->addWidget(label(QStringLiteral("Your team.\nOne connection."), ui_font(28, true), left));
    story->addSpacing(28);
    auto* blurb = label(QStringLiteral("Chat across your local network\nand the Internet.\n\n"
                                       "Share files. Stay connected."),
                        ui_font(12), left);
    blurb->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    story->addWidget(blurb);
    story->addSpacing(28);
    // Takes the spare height, which pushes the last label to the bottom edge.
    story->addStretch(1);
    story->addWidget(label(QStringLiteral("DELQUARO  /  ELMAVOR 0.5"), ui_font(9), left), 0,
                     Qt::AlignLeft | Qt::AlignBottom);
    panels->addWidget(left, 1);

    // Right: the white form, as wide as its content, filling the height.
    auto* card = new QFrame(outer);
    card->setProperty(SURFACE, CARD);
    auto* form = new QGridLayout(card);
    form->setContentsMargins(32, 32, 32, 32);
    form->setHorizontalSpacing(0);
    form->setVerticalSpacing(0);
    // The next free grid row, advanced by the helpers below. A gap is an empty row with a minimum
    // height: the first gap takes row 0, the title row 1, the next gap row 2 and the sign-in hint
    // row 3.
    int row = 0;
    const auto gap = [&](int pixels) { form->setRowMinimumHeight(row++, pixels); };
    const auto across = [&](QWidget* widget) { form->addWidget(widget, row++, 0, 1, 2); };
    const auto pair = [&](QPushButton* first, QPushButton* second) {
        // The grid has no horizontal spacing, so the first button sits in a cell whose right
        // margin of 5 separates the two. Both share one row; the counter moves on only with the
        // second button.
        auto* cell = new QWidget(card);
        cell->setProperty(SURFACE, CARD);
        auto* line = new QHBoxLayout(cell);
        line->setContentsMargins(0, 0, 5, 0);
        line->addWidget(first);
        form->addWidget(cell, row, 0);
        form->addWidget(second, row++, 1);
    };

    gap(4);
    auto* title = new QLabel(QStringLiteral("Welcome back."), card);
    style_class(title, "title");
    across(title);
    gap(6);
    across(new QLabel(QStringLiteral("Sign in · PC/system/IP info is shared with admin."), card));
    gap(24);
    // Takes four rows: caption, gap, entry, gap. The entry is returned so the caller can adjust
    // it, as the password field does.
    const auto field = [&](const QString& caption, TextValue& value, const char* name) {
        across(new QLabel(caption, card));
        gap(6);
        auto* edit = entry(card);
        edit->setObjectName(QString::fromLatin1(name));
        bind(edit, value);
        across(edit);
        gap(6);
        return edit;
    };

    // Silences the typed callback while the values are filled and bound; it is lifted once the
    // three entries exist.
    filling_ = true;
    const auto saved = onboarding::settings();
    const QString server = text_setting(saved, "server");
    url_.set(server.isEmpty() ? QStringLiteral("https://SERVER-IP:24444") : server);
    username_.set(text_setting(saved, "username"));
    // The password always starts empty, also when the page is built again.
    password_.set(QString());
#ifdef Q_OS_WIN
    const auto remembered = saved.find("remember");
    // The type is checked before the value is read, so anything but a stored true leaves the box
    // unticked.
    remember_.set(remembered != saved.end() && remembered->is_boolean() && remembered->get<bool>());
#else
    // The remembered session is a Windows feature.
    remember_.set(false);
#endif

    field(QStringLiteral("Server URL"), url_, "url");
    field(QStringLiteral("Username"), username_, "username");
    auto* secret = field(QStringLiteral("Password"), password_, "password");
    secret->setEchoMode(QLineEdit::Password);
    // Copies the action into the handler, so the button does not depend on the reference passed
    // in. An action that was not supplied makes the click do nothing.
    const auto on = [this](const char* what, const std::function<void()>& action) {
        return shell_.guarded(what, [action] {
            if (action) action();
        });
    };
    // Enter in the password field starts the same action as the sign-in button.
    QObject::connect(secret, &QLineEdit::returnPressed, shell_.guard(),
                     on("login", actions_.login));
    filling_ = false;

    gap(10);
    auto* keep = new QCheckBox(QStringLiteral("Remember me on this Windows account"), card);
    keep->setObjectName(QStringLiteral("remember"));
    bind(keep, remember_);
    across(keep);
    gap(10);

    auto* sign_in = button(QStringLiteral("Sign in securely  →"), card);
    sign_in->setObjectName(QStringLiteral("login_button"));
    style_class(sign_in, "primary");
    QObject::connect(sign_in, &QPushButton::clicked, shell_.guard(), on("login", actions_.login));
    across(sign_in);
    // Kept so that set_busy can disable the button during a sign-in.
    login_button_ = sign_in;
    gap(5);

    auto* import = button(QStringLiteral("Import connection profile"), card);
    auto* admin = button(QStringLiteral("Web admin"), card);
    QObject::connect(import, &QPushButton::clicked, shell_.guard(),
                     on("import_profile", actions_.import_profile));
    // Handled by this class rather than by a supplied action, because it needs only the typed
    // server address.
    QObject::connect(admin, &QPushButton::clicked, shell_.guard(),
                     shell_.guarded("open_admin", [this] { open_admin(); }));
    pair(import, admin);

    gap(15);
    auto* line = new StatusLine(card, STATUS_LINES);
    line->setObjectName(QStringLiteral("status"));
    line->setFont(ui_font(9));
    line->setWordWrap(true);
    // The card is as wide as its content, so without this limit a long status could widen the
    // whole form.
    line->setMaximumWidth(340);
    line->follow(shell_.status());
    across(line);
    gap(15);

    auto* lan = button(QStringLiteral("LAN (no login)"), card);
    auto* signup = button(QStringLiteral("Register account"), card);
    QObject::connect(lan, &QPushButton::clicked, shell_.guard(),
                     on("enter_lan", actions_.enter_lan));
    QObject::connect(signup, &QPushButton::clicked, shell_.guard(),
                     on("registration_dialog", actions_.registration_dialog));
    pair(lan, signup);
    gap(5);

    auto* updates = button(QStringLiteral("Check updates"), card);
    QObject::connect(updates, &QPushButton::clicked, shell_.guard(),
                     on("check_updates", actions_.check_updates));
    across(updates);
    // At this point row is the first unused row. It takes all spare height and keeps the form at
    // the top.
    form->setRowStretch(row, 1);

    panels->addWidget(card, 0);
    // The main window takes ownership of the page here. Only after page_ is set as well does
    // shown() report true.
    shell_.root()->setCentralWidget(outer);
    page_ = outer;
    // The new sign-in button is enabled, so the busy state is reset to match it.
    shell_.set_login_busy(false);
    // A certificate file named by the older setting becomes the pin of the shown server;
    // any failure on the way leaves the window as it is.
    onboarding::migrate_certificate(url_.get().toStdString());
}

std::string LoginWindow::typed_username() const {
    // " Ann " becomes "ann"; the text in the entry itself stays as typed.
    return username_.get().trimmed().toLower().toStdString();
}

void LoginWindow::clear_password() {
    // Emptying the entry from code must not count as typing.
    filling_ = true;
    password_.set(QString());
    filling_ = false;
}

void LoginWindow::set_busy(bool busy) {
    shell_.set_login_busy(busy);
    // The busy state is set in any case, but the button is touched only while this page is the
    // main window's content.
    if (shown() && login_button_) login_button_->setEnabled(!busy);
}

void LoginWindow::save_preferences() const {
    // Starts from the stored settings, so keys this form does not know are kept. The password is
    // not among the values written.
    auto saved = onboarding::settings();
    // An address that is refused throws here, before anything is saved; the caller has to handle
    // that.
    saved["server"] = onboarding::canonical_url(url_.get().toStdString());
    saved["username"] = typed_username();
    saved["remember"] = remember_.get();
    onboarding::save_settings(saved);
}

void LoginWindow::open_admin() {
    std::string address;
    try {
        address = onboarding::canonical_url(url_.get().toStdString()) + "/admin";
    } catch (const std::exception& refused) {
        // A refused address ends in an error box with the reason, and no page is opened.
        shell_.dialogs().error(shell_.root(), QStringLiteral("Elmavor"),
                               QString::fromUtf8(refused.what()));
        return;
    }
    // Without an open_url service the request ends silently.
    if (shell_.services().open_url) shell_.services().open_url(QString::fromStdString(address));
}

}  // namespace elmavor::app
