/*
 * Turns key presses and file drops into calls of on_send and on_drop, and leaves other input to
 * QPlainTextEdit. An unset callback still uses up its key or drop, without effect. The drag
 * handlers and the drop share one test, so what is accepted on the way is also what gets
 * delivered. Sending does not clear the text; that is left to the callback's side, through
 * delete_text().
 */
#include "composer.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QTextCursor>
#include <QUrl>

namespace elmavor::app {

Composer::Composer(QWidget* parent) : QPlainTextEdit(parent) {}

QString Composer::get() const {
    // Raw text keeps no-break spaces as typed; only the separators become "\n".
    QString text = document()->toRawText();
    text.replace(QChar::ParagraphSeparator, u'\n').replace(QChar::LineSeparator, u'\n');
    return text;
}

void Composer::delete_text(int start) {
    QTextCursor cursor(document());
    // characterCount() includes the final paragraph separator, so "abc" counts 4 and its last
    // position is 3. A start of 10 becomes 3 and deletes nothing; a negative one becomes 0.
    cursor.setPosition(qBound(0, start, document()->characterCount() - 1));
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

void Composer::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Tested before the sending case, so Ctrl+Shift+Enter breaks the line too.
    if (enter && (event->modifiers() & Qt::ShiftModifier)) {
        textCursor().insertText(QStringLiteral("\n"));
        event->accept();
        return;
    }
    if (enter && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
        event->accept();
        if (on_send) on_send();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void Composer::dragEnterEvent(QDragEnterEvent* event) {
    if (!dropped_paths(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
        return;
    }
    QPlainTextEdit::dragEnterEvent(event);
}

void Composer::dragMoveEvent(QDragMoveEvent* event) {
    if (!dropped_paths(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
        return;
    }
    QPlainTextEdit::dragMoveEvent(event);
}

void Composer::dropEvent(QDropEvent* event) {
    const QStringList paths = dropped_paths(event->mimeData());
    if (paths.isEmpty()) {
        QPlainTextEdit::dropEvent(event);
        return;
    }
    // Forces a copy, so a source that offered a move is not told to remove its files.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    if (on_drop) on_drop(paths);
}

QStringList dropped_paths(const QMimeData* data) {
    QStringList paths;
    if (data == nullptr || !data->hasUrls()) return paths;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) paths << url.toLocalFile();
    }
    return paths;
}

}  // namespace elmavor::app
