// The download window's list and its one button.

#include "download_window.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell.h"
#include "view_rules.h"

namespace elmavor::app {

// Qt::Window makes this a window of its own although the main window's root is its parent. Row n
// of the list stands for offers_[n], and selected() depends on it, so rows must not be sorted,
// inserted or removed apart from offers_.
DownloadWindow::DownloadWindow(Shell& shell, std::vector<Record> offers, Download download)
    : QWidget(shell.root(), Qt::Window),
      shell_(shell),
      offers_(std::move(offers)),
      download_(std::move(download)) {
    setObjectName(QStringLiteral("download_window"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Download files / folders"));
    resize(630, 380);

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(12, 12, 12, 12);
    page->setSpacing(12);
    // A Qt list keeps its selection whatever text is selected elsewhere.
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("rows"));
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    for (const Record& offer : offers_)
        list_->addItem(offer_row(*offer));
    // Selects only the rows present by now, so it follows the loop that adds them.
    list_->selectAll();
    page->addWidget(list_, 1);

    auto* note = new QLabel(
        QStringLiteral("Folders are saved directly with their files and subfolders."), this);
    note->setTextFormat(Qt::PlainText);
    page->addWidget(note);
    auto* button = new QPushButton(QStringLiteral("Download selected…"), this);
    button->setCursor(Qt::PointingHandCursor);
    connect(button, &QPushButton::clicked, shell_.guard(),
            shell_.guarded("Download selected…", [this] { download_selected(); }));
    page->addWidget(button, 0, Qt::AlignLeft);

    show();
    raise();
}

// Walks the rows from the top rather than asking Qt for selectedItems(), whose order is not
// specified: with rows 0 and 2 selected the answer is offers_[0], offers_[2].
std::vector<Record> DownloadWindow::selected() const {
    std::vector<Record> out;
    for (int row = 0; row < list_->count(); ++row) {
        if (list_->item(row)->isSelected()) out.push_back(offers_[static_cast<std::size_t>(row)]);
    }
    return out;
}

void DownloadWindow::download_selected() {
    // One transfer at a time: while another runs, the window waits as it is.
    const auto chosen = selected();
    if (chosen.empty() || shell_.worker_busy() || !download_) return;
    const auto directory =
        shell_.dialogs().choose_folder(this, QStringLiteral("Download selected items to…"));
    if (!directory) return;
    // Through WA_DeleteOnClose, close() also leads to the window's destruction. When the batch
    // does not start, the window and its selection stay for another try.
    if (download_(chosen, *directory)) close();
}

}  // namespace elmavor::app
