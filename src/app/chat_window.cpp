// The chat window: entering and leaving a mode, and the layout (build_chat).

#include "chat_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <functional>

#include "elmavor/lan/identity.h"
#include "shell.h"
#include "status_line.h"
#include "style.h"

namespace elmavor::app {
namespace {

QPushButton* button(const QString& text, QWidget* parent) {
    auto* out = new QPushButton(text, parent);
    out->setCursor(Qt::PointingHandCursor);
    return out;
}

// Width in pixels of `count` average characters in the widget's current font: at 7 pixels a
// character, 20 gives 140. A font set later does not change a width already taken.
int characters(const QWidget* widget, int count) {
    return QFontMetrics(widget->font()).averageCharWidth() * count;
}

}  // namespace

ChatWindow::ChatWindow(Shell& shell, BoolValue& muted, ChatActions actions)
    : shell_(shell), muted_(muted), actions_(std::move(actions)) {}

// page_ turns null when Qt deletes the page, and the second test covers a page that exists but is
// no longer in the main window. The mode is not asked: after close() it is none while the page may
// still be up.
bool ChatWindow::shown() const {
    return page_ && shell_.root()->centralWidget() == page_;
}

// The order matters: build_chat() reads mode_ and who_ to choose texts and buttons, and render()
// returns without drawing until build_chat() has put the new page in place.
void ChatWindow::open(Opening opening) {
    mode_ = opening.mode;
    who_ = std::move(opening.who);
    target_ = std::move(opening.target);
    route_ = std::move(opening.route);
    messages_.clear();
    for (auto& record : opening.records)
        messages_.store(std::move(record));
    group_rows_.clear();
    people_labels_.reset();  // the new, empty list is filled by the first render_people
    ++generation_;
    build_chat();
    render();
}

// Changes state only: nothing is redrawn here. Clearing route_ also drops the delivery functions
// and whatever they captured, and the new generation number tells answers still under way that
// their state is gone.
void ChatWindow::close() {
    mode_ = Mode::none;
    messages_.clear();
    target_.emplace("*");
    people_labels_.reset();
    route_ = {};
    ++generation_;
}

// Builds the page from top to bottom and hands it to the main window only near the end. The
// widgets belong to their Qt parents; the widget members set here are QPointers that turn null
// with the page, which is why render() and show_progress() test them first. search_ and heading_
// live longer than a page and are therefore set anew.
void ChatWindow::build_chat() {
    shell_.clear();
    const bool lan = mode_ == Mode::lan;
    auto* outer = new QWidget;
    outer->setObjectName(QStringLiteral("chat"));
    auto* page = new QVBoxLayout(outer);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    // Top bar: brand and identity on the left, the window's actions on the right.
    auto* bar = new QFrame(outer);
    bar->setProperty(SURFACE, CARD);
    auto* top = new QHBoxLayout(bar);
    top->setContentsMargins(22, 14, 22, 14);
    top->setSpacing(6);
    top->addWidget(shell_.brand(bar));
    top->addSpacing(18);
    // Both values go into one arg() call, which fills the places in a single pass; with two
    // chained calls, a display name containing "%2" would have that part replaced by the role.
    auto* identity = new QLabel(
        QStringLiteral("  %1  ·  %2")
            .arg(QString::fromStdString(who_.display_name), QString::fromStdString(who_.role)),
        bar);
    identity->setObjectName(QStringLiteral("identity"));
    // A display name that looks like HTML appears as typed; by default QLabel would show it as
    // rich text.
    identity->setTextFormat(Qt::PlainText);
    // On the LAN the device id is the identity: shown to compare with a peer by voice.
    if (lan) {
        identity->setToolTip(QStringLiteral("Device fingerprint: ") +
                             QString::fromStdString(lan::fingerprint_groups(who_.me)));
    }
    top->addWidget(identity);
    top->addStretch(1);
    // Each button runs its action, named after its text for diagnostics.
    const auto wire = [this](QPushButton* out, const std::function<void()>& handler) {
        // The guard object is the connection's context, so the connection ends when it is
        // destroyed. The click holds its own copy of the handler, so changing actions_ later would
        // not reach a button already built.
        QObject::connect(out, &QPushButton::clicked, shell_.guard(),
                         shell_.guarded(out->text().toStdString(), [handler] {
                             // An action left empty makes the button do nothing; calling an empty
                             // std::function would throw.
                             if (handler) handler();
                         }));
        return out;
    };
    const auto action = [&](const QString& text, const std::function<void()>& handler) {
        return wire(button(text, bar), handler);
    };
    auto* mute = new QCheckBox(QStringLiteral("Mute"), bar);
    mute->setObjectName(QStringLiteral("mute"));
    bind(mute, muted_);
    top->addWidget(mute);
    if (who_.role == "admin")
        top->addWidget(action(QStringLiteral("Web admin"), actions_.open_admin));
    // Buttons of the other mode are not created at all; entering a mode goes through open(), which
    // builds a new page.
    if (lan) {
        top->addWidget(action(QStringLiteral("Online sign in"), actions_.online_login));
    } else {
        top->addWidget(action(QStringLiteral("LAN mode"), actions_.enter_lan));
        top->addWidget(action(QStringLiteral("Sign out"), actions_.signout));
    }
    top->addWidget(action(QStringLiteral("Exit"), actions_.quit));
    top->addWidget(action(QStringLiteral("Chat / call history"), actions_.open_history));
    top->addWidget(action(QStringLiteral("Check updates"), actions_.check_updates));
    page->addWidget(bar);

    auto* middle = new QWidget(outer);
    auto* around = new QVBoxLayout(middle);
    around->setContentsMargins(20, 18, 20, 18);
    auto* split = new QSplitter(Qt::Horizontal, middle);
    split->setChildrenCollapsible(false);
    around->addWidget(split);
    page->addWidget(middle, 1);

    // Left pane: the network.
    auto* left = new QFrame(split);
    left->setProperty(SURFACE, NAVIGATION);
    auto* network = new QVBoxLayout(left);
    network->setContentsMargins(12, 12, 12, 12);
    network->setSpacing(8);
    auto* caption = new QLabel(QStringLiteral("YOUR NETWORK"), left);
    caption->setFont(ui_font(10, true));
    network->addWidget(caption);
    auto* finder = new QLineEdit(left);
    finder->setObjectName(QStringLiteral("search"));
    finder->setMinimumWidth(characters(finder, 20));
    // Emptied before binding, so a search typed on an earlier page does not carry over to the new
    // list.
    search_.set(QString());
    bind(finder, search_);
    // An edit is reported before the bound value follows it, so the list reads the new text
    // from the entry itself.
    QObject::connect(finder, &QLineEdit::textEdited, shell_.guard(),
                     shell_.guarded("render_people", [this, finder] {
                         search_.set(finder->text());
                         render_people();
                     }));
    network->addWidget(finder);
    auto* filter = new QComboBox(left);
    filter->setObjectName(QStringLiteral("group_filter"));
    filter->setEditable(false);
    filter->addItem(QStringLiteral("All my groups"));
    filter->setMinimumWidth(characters(filter, 28));
    // activated fires when the user picks an entry, even the current one, and not when code
    // changes the entries or the index; refilling the filter therefore starts no redraw.
    QObject::connect(filter, &QComboBox::activated, shell_.guard(),
                     shell_.guarded("render_people", [this] { render_people(); }));
    group_filter_ = filter;
    network->addWidget(filter);

    auto* list = new QTreeWidget(left);
    list->setObjectName(QStringLiteral("people"));
    list->setColumnCount(3);
    list->setHeaderLabels(
        {QStringLiteral("User / Name"), QStringLiteral("Group"), QStringLiteral("Status")});
    list->setRootIsDecorated(false);
    // The view measures one row and uses its height for the rest, so rows must not differ in
    // height.
    list->setUniformRowHeights(true);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setFont(ui_font(9));
    auto* header = list->header();
    header->setMinimumSectionSize(45);
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::Interactive);
    header->setSectionResizeMode(2, QHeaderView::Interactive);
    header->resizeSection(0, 175);
    header->resizeSection(1, 85);
    header->resizeSection(2, 65);
    list->setMinimumHeight(10 * 34 + header->sizeHint().height() + 4);
    // The three starting column widths plus 4 come to 329 pixels, so the pane cannot be dragged
    // narrower than that.
    list->setMinimumWidth(175 + 85 + 65 + 4);
    // This signal also fires when code changes the selection, so code that refills the list must
    // block it or expect select() to run.
    QObject::connect(list, &QTreeWidget::itemSelectionChanged, shell_.guard(),
                     shell_.guarded("select", [this] { select(); }));
    people_ = list;
    network->addWidget(list, 1);
    auto* legend = new QLabel(QStringLiteral("● Online     ○ Offline\nSearch people above"), left);
    legend->setFont(ui_font(9));
    network->addWidget(legend);

    // Right pane: the conversation.
    auto* pane = new QFrame(split);
    pane->setProperty(SURFACE, CARD);
    auto* talk = new QGridLayout(pane);
    talk->setContentsMargins(22, 16, 22, 16);
    talk->setHorizontalSpacing(0);
    talk->setVerticalSpacing(6);
    talk->setColumnStretch(0, 1);

    auto* title = new QLabel(pane);
    title->setObjectName(QStringLiteral("heading"));
    title->setFont(ui_font(17, true));
    heading_.set(lan ? QStringLiteral("LAN common room")
                     : QStringLiteral("Select a user or group"));
    bind(title, heading_);
    talk->addWidget(title, 0, 0);
    auto* subtitle = new QLabel(lan ? QStringLiteral("LAN device identities · no account login")
                                    : QStringLiteral("TLS protected connection · account login"),
                                pane);
    subtitle->setFont(ui_font(9));
    subtitle->setStyleSheet(QStringLiteral("color: #7c90a2;"));
    talk->addWidget(subtitle, 1, 0);

    auto* view = new ConversationView(pane);
    view->setObjectName(QStringLiteral("history"));
    view->setFont(ui_font(11));
    view->setFrameShape(QFrame::NoFrame);
    view->setMinimumHeight(5 * QFontMetrics(view->font()).lineSpacing() + 36);
    // Shared by the conversation view and the composer, so a drop on either takes the same path.
    // Unlike the buttons, it looks up actions_ when the drop happens.
    const auto drop = [this](const QStringList& paths) {
        shell_.run_guarded("drop_files", [this, paths] {
            if (actions_.drop_files) actions_.drop_files(paths);
        });
    };
    view->on_drop = drop;
    history_ = view;
    talk->addWidget(view, 2, 0);
    talk->setRowStretch(2, 1);

    auto* composer_row = new QWidget(pane);
    composer_row->setProperty(SURFACE, CARD);
    auto* compose = new QGridLayout(composer_row);
    compose->setContentsMargins(0, 10, 0, 10);
    compose->setHorizontalSpacing(8);
    compose->setVerticalSpacing(6);
    auto* input = new Composer(composer_row);
    input->setObjectName(QStringLiteral("message"));
    input->setFont(ui_font(11));
    input->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    input->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Three lines of text plus 26 pixels: a line spacing of 18 gives 80. The font must be set
    // before this, and since the height is fixed, longer text scrolls instead of taking room from
    // the conversation.
    input->setFixedHeight(3 * QFontMetrics(input->font()).lineSpacing() + 2 * 8 + 2 * 4 + 2);
    input->on_send = shell_.guarded("send", [this] { send(); });
    input->on_drop = drop;
    message_ = input;
    compose->addWidget(input, 0, 0, 2, 1);
    auto* send_button = button(QStringLiteral("Send"), composer_row);
    style_class(send_button, "primary");
    QObject::connect(send_button, &QPushButton::clicked, shell_.guard(),
                     shell_.guarded("send", [this] { send(); }));
    compose->addWidget(send_button, 0, 1);
    auto* tools = new QWidget(composer_row);
    tools->setProperty(SURFACE, CARD);
    auto* tool_row = new QHBoxLayout(tools);
    tool_row->setContentsMargins(0, 0, 0, 0);
    tool_row->setSpacing(5);
    const auto tool = [&](const QString& text, const std::function<void()>& handler) {
        tool_row->addWidget(wire(button(text, tools), handler));
    };
    tool(QStringLiteral("Files / folders"), actions_.attachments);
    tool(QStringLiteral("Folder"), actions_.folder);
    tool(QStringLiteral("Voice call"), actions_.voice_call);
    compose->addWidget(tools, 1, 1);
    compose->setColumnStretch(0, 1);
    talk->addWidget(composer_row, 3, 0);

    auto* offer_row = new QWidget(pane);
    offer_row->setProperty(SURFACE, CARD);
    auto* offer_line = new QHBoxLayout(offer_row);
    offer_line->setContentsMargins(0, 0, 0, 0);
    offer_line->setSpacing(5);
    auto* choices = new QComboBox(offer_row);
    choices->setObjectName(QStringLiteral("offers"));
    choices->setEditable(false);
    choices->setPlaceholderText(QStringLiteral("No incoming file selected"));
    // No signal is connected: render() fills the list in step with file_rows_, and chosen() reads
    // the index when asked.
    offers_ = choices;
    offer_line->addWidget(choices, 1);
    const auto offer_action = [&](const QString& text, const std::function<void()>& handler) {
        offer_line->addWidget(wire(button(text, offer_row), handler));
    };
    offer_action(QStringLiteral("Save As…"), actions_.receive);
    offer_action(QStringLiteral("Reject"), actions_.reject);
    offer_action(QStringLiteral("Download multiple…"), actions_.receive_multiple);
    talk->addWidget(offer_row, 4, 0);

    auto* bar_progress = new QProgressBar(pane);
    bar_progress->setObjectName(QStringLiteral("progress_bar"));
    bar_progress->setRange(0, 100);
    bar_progress->setValue(0);
    bar_progress->setTextVisible(false);
    bar_progress->setFixedHeight(10);
    progress_bar_ = bar_progress;
    talk->addWidget(bar_progress, 5, 0);
    auto* hint = new QLabel(
        QStringLiteral("Drop files or folders onto the chat to prepare a transfer."), pane);
    talk->addWidget(hint, 6, 0);

    // The stretch factors below go by position, so the panes must be added in this order.
    split->addWidget(left);
    split->addWidget(pane);
    // QSplitter multiplies each factor by the pane's starting size, so 1 and 4 favour the
    // conversation without being an exact share.
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 4);

    auto* line = new StatusLine(outer);
    line->setObjectName(QStringLiteral("status_line"));
    line->follow(shell_.status());
    page->addWidget(line);
    shell_.set_status("Connected • encrypted connection • polls every 2 seconds");

    // The main window takes ownership of the page. shown() needs both this step and page_, so
    // render() cannot draw into the new page before its widgets exist.
    shell_.root()->setCentralWidget(outer);
    page_ = outer;
    input->setFocus();
}

}  // namespace elmavor::app
