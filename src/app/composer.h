#pragma once
// The message input: a multi-line text view that callers read and clear like a one-line
// field. Enter sends, Shift+Enter breaks the line, and dropped files go to the drop handler.

#include <QPlainTextEdit>
#include <QStringList>
#include <functional>

namespace elmavor::app {

class Composer : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit Composer(QWidget* parent = nullptr);

    // The whole text, line breaks as "\n", without a final line end.
    QString get() const;
    // Deletes from `start` (0: the first character; else a text position) to the end.
    void delete_text(int start = 0);

    std::function<void()> on_send;
    std::function<void(const QStringList&)> on_drop;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

// The local paths of a drop, or empty when it carries none.
QStringList dropped_paths(const QMimeData* data);

}  // namespace elmavor::app
