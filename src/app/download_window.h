#pragma once
// The download window: the offers of the shown conversation that were not rejected, every
// row selected at first; "Download selected…" asks for one folder and hands the selected
// offers on in list order. Not modal; it goes with the main window's content.

#include <QWidget>
#include <filesystem>
#include <functional>
#include <vector>

#include "message_map.h"

class QListWidget;

namespace elmavor::app {

class Shell;

class DownloadWindow final : public QWidget {
    Q_OBJECT
public:
    // Answers whether the batch started; a batch that did not start leaves the window open.
    using Download = std::function<bool(const std::vector<Record>& offers,
                                        const std::filesystem::path& directory)>;

    // Opens over the main window with one row per offer.
    DownloadWindow(Shell& shell, std::vector<Record> offers, Download download);

    QListWidget* list() const { return list_; }
    // The selected offers, in list order.
    std::vector<Record> selected() const;
    // The button's action.
    void download_selected();

private:
    Shell& shell_;
    std::vector<Record> offers_;
    Download download_;
    QListWidget* list_ = nullptr;
};

}  // namespace elmavor::app
