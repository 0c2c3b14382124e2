#pragma once
// The send window: a batch of files and folders prepared for one person. Items come from the
// opening action, the two choosers and drops; "Send all" hands them on and closes the window.
// The person is fixed when the window opens, whatever the chat window selects later. The
// window is not modal and goes with the main window's content.

#include <QWidget>
#include <filesystem>
#include <functional>
#include <vector>

class QListWidget;

namespace elmavor::app {

class Shell;

class SendWindow final : public QWidget {
    Q_OBJECT
public:
    // Answers whether the batch started; a batch that did not start leaves the window open.
    using SendAll = std::function<bool(const std::vector<std::filesystem::path>& items)>;

    // Opens over the main window with `paths` added.
    SendWindow(Shell& shell, const std::vector<std::filesystem::path>& paths, SendAll send_all);

    // Adds each path that exists, fully resolved, unless it is listed already.
    void add(const std::vector<std::filesystem::path>& paths);
    // The listed items, in the order added.
    const std::vector<std::filesystem::path>& items() const { return items_; }
    QListWidget* list() const { return list_; }

    // The buttons' actions.
    void add_files();
    void add_folder();
    void remove_selected();
    void send_all();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    Shell& shell_;
    SendAll send_all_;
    std::vector<std::filesystem::path> items_;
    QListWidget* list_ = nullptr;
};

}  // namespace elmavor::app
