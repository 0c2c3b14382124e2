/*
 * Presents the conversation to assistive technology as a list of records and sets control names
 * and the Tab order. Once the factory is installed, Qt asks it for an interface to the
 * conversation view; that interface makes an item per record on demand and registers it with Qt.
 * Items hold only an index and a key and read the view each time. When the view reports new
 * records, the items are deleted and Qt is told to read the list again. The naming and Tab order
 * functions work on a finished page, since they look its controls up by object name.
 */
#include "accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QPlainTextEdit>
#include <QPointer>
#include <QWidget>
#include <vector>

#include "conversation_view.h"

namespace elmavor::app {
namespace {

// One record of the conversation: no widget of its own, so Qt knows it by its registered id.
class RecordItem final : public QAccessibleInterface {
public:
    // The key is kept beside the index so the item can tell when its place in the list has gone to
    // another record.
    RecordItem(ConversationView* view, int index, QString key)
        : view_(view), index_(index), key_(std::move(key)) {}

    // The view may be gone, the list shorter or the record at this index a different one. The
    // other methods test this before they touch the items.
    bool isValid() const override {
        return view_ && index_ < static_cast<int>(view_->items().size()) &&
               view_->items()[static_cast<std::size_t>(index_)].key == key_;
    }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_ ? view_->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return QAccessible::queryAccessibleInterface(view_.data());
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }

    // The header line (sender · time), the text and the delivery note, one per line.
    QString text(QAccessible::Text kind) const override {
        // Only the name carries text; a description or value request gets an empty string.
        if (!isValid() || kind != QAccessible::Name) return {};
        QStringList parts;
        for (const Paragraph& paragraph :
             view_->items()[static_cast<std::size_t>(index_)].paragraphs) {
            if (!paragraph.text.isEmpty()) parts << paragraph.text;
        }
        return parts.join(u'\n');
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid()) return {};
        // item_rect is relative to the viewport, while screen readers expect screen coordinates.
        // Only the corner needs mapping.
        const QRect local = view_->item_rect(index_);
        return {view_->viewport()->mapToGlobal(local.topLeft()), local.size()};
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State out;
        out.readOnly = true;
        out.selectable = false;
        // A record scrolled out of view, or one that no longer exists, is reported as off screen.
        if (!isValid() || !view_->viewport()->rect().intersects(view_->item_rect(index_)))
            out.offscreen = true;
        return out;
    }

private:
    QPointer<ConversationView> view_;
    int index_;
    QString key_;
};

// The view: a read-only list whose children are its records, made when first asked for and
// dropped whenever the records are replaced.
class ConversationAccessible final : public QAccessibleWidget {
public:
    explicit ConversationAccessible(ConversationView* view)
        : QAccessibleWidget(view, QAccessible::List) {
        // The old items go before the event is sent, so a client that reacts at once gets items
        // for the new records.
        replaced_ = QObject::connect(view, &ConversationView::items_changed, view, [this, view] {
            forget();
            QAccessibleEvent event(view, QAccessible::ObjectReorder);
            QAccessible::updateAccessibility(&event);
        });
    }
    ~ConversationAccessible() override {
        // The connection belongs to the view, which can outlive this object, and its handler uses
        // `this`.
        QObject::disconnect(replaced_);
        forget();
    }

    int childCount() const override { return static_cast<int>(view()->items().size()); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount()) return nullptr;
        // Asking twice for the same index returns the same interface, which keeps its id stable
        // for the client.
        if (const auto id = children_.constFind(index); id != children_.constEnd())
            return QAccessible::accessibleInterface(*id);
        auto* item =
            new RecordItem(view(), index, view()->items()[static_cast<std::size_t>(index)].key);
        // Registration hands the item to Qt, so it is released by its id in forget() and never
        // with delete.
        children_.insert(index, QAccessible::registerAccessibleInterface(item));
        return item;
    }
    // Finds only items already made; an interface from elsewhere gives -1.
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (auto it = children_.constBegin(); it != children_.constEnd(); ++it) {
            if (QAccessible::accessibleInterface(it.value()) == child) return it.key();
        }
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        // Back from screen to viewport coordinates, the system item_rect uses. The first record
        // containing the point is the hit.
        const QPoint at = view()->viewport()->mapFromGlobal(QPoint(x, y));
        for (int i = 0; i < childCount(); ++i) {
            if (view()->item_rect(i).contains(at)) return child(i);
        }
        return nullptr;
    }
    QString text(QAccessible::Text kind) const override {
        // A name set on the widget takes precedence over this default.
        if (kind == QAccessible::Name && view()->accessibleName().isEmpty())
            return QStringLiteral("Conversation");
        return QAccessibleWidget::text(kind);
    }
    QAccessible::State state() const override {
        QAccessible::State out = QAccessibleWidget::state();
        out.readOnly = true;
        return out;
    }

private:
    // The cast holds because the factory creates this class for a ConversationView only.
    ConversationView* view() const { return static_cast<ConversationView*>(widget()); }
    void forget() {
        for (const QAccessible::Id id : std::as_const(children_))
            QAccessible::deleteAccessibleInterface(id);
        children_.clear();
    }

    mutable QHash<int, QAccessible::Id> children_;
    QMetaObject::Connection replaced_;
};

// Qt offers class names from the object's own class up through its base classes. Null means this
// factory does not serve the class and lets Qt go on looking.
QAccessibleInterface* conversation_factory(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String(ConversationView::staticMetaObject.className()) && object &&
        object->isWidgetType())
        return new ConversationAccessible(static_cast<ConversationView*>(object));
    return nullptr;
}

}  // namespace

void install_conversation_accessibility() {
    // A static local is initialised once, so later calls do not add the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(conversation_factory);
        return true;
    }();
    (void)installed;
}

void name_controls(QWidget* page) {
    static const std::pair<const char*, const char*> NAMES[] = {
        // The chat window.
        {"search", "Search people"},
        {"group_filter", "Group filter"},
        {"people", "People"},
        {"history", "Conversation"},
        {"message", "Message"},
        {"offers", "Incoming files"},
        {"progress_bar", "Transfer progress"},
        // The login window.
        {"url", "Server URL"},
        {"username", "Username"},
        {"password", "Password"},
    };
    for (const auto& [object, name] : NAMES) {
        // Names not found on the page are skipped, so one table serves both windows.
        if (auto* widget = page->findChild<QWidget*>(QString::fromLatin1(object)))
            widget->setAccessibleName(QString::fromUtf8(name));
    }
}

void chain_chat_focus(QWidget* page) {
    std::vector<QWidget*> order;
    for (const char* name : {"search", "group_filter", "people", "history", "message"}) {
        if (auto* widget = page->findChild<QWidget*>(QString::fromLatin1(name)))
            order.push_back(widget);
    }
    // The positions are used below: order[3] is the conversation and order[4] the composer. With
    // one control missing they would point at the wrong widgets.
    if (order.size() < 5) return;
    // Tab leaves the composer instead of typing a tab into the message.
    if (auto* composer = qobject_cast<QPlainTextEdit*>(order.back()))
        composer->setTabChangesFocus(true);
    // The other controls in their present order (the order they were made in), those of the
    // conversation pane before those of the top bar.
    const QWidget* pane = order[3]->parentWidget();
    std::vector<QWidget*> in_pane;
    std::vector<QWidget*> elsewhere;
    // The focus chain is a ring, so the walk ends on returning to the page. It is read completely
    // before setTabOrder starts to rearrange it.
    for (QWidget* widget = page->nextInFocusChain(); widget != page;
         widget = widget->nextInFocusChain()) {
        if (!page->isAncestorOf(widget) || !(widget->focusPolicy() & Qt::TabFocus)) continue;
        if (std::find(order.begin(), order.end(), widget) != order.end()) continue;
        // A widget with a focus proxy passes focus on to another, and the composer's inner widgets
        // are not stops of their own.
        if (widget->focusProxy() || order[4]->isAncestorOf(widget)) continue;
        (pane->isAncestorOf(widget) ? in_pane : elsewhere).push_back(widget);
    }
    order.insert(order.end(), in_pane.begin(), in_pane.end());
    order.insert(order.end(), elsewhere.begin(), elsewhere.end());
    // Links neighbours from front to back: search to group_filter, group_filter to people, and so
    // on, each pair building on the one before.
    for (std::size_t i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

}  // namespace elmavor::app
