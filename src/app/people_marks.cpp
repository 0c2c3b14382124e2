// What the people list shows beyond its rows' texts: unread conversations in bold, with the
// count in their tooltips, which screen readers read as the row's description.

#include <QTreeWidget>

#include "chat_window.h"

namespace elmavor::app {

void ChatWindow::mark_people() {
    if (!shown() || !people_) return;
    for (int row = 0; row < people_->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = people_->topLevelItem(row);
        const std::string key = item->data(0, Qt::UserRole).toString().toStdString();
        QStringList notes;
        const int count = unread(key);
        if (count > 0) notes << unread_text(count);
        const QString note = notes.join(u'\n');
        QFont font = people_->font();
        font.setBold(count > 0);
        for (int column = 0; column < people_->columnCount(); ++column) {
            if (item->font(column) != font) item->setFont(column, font);
            if (item->toolTip(column) != note) item->setToolTip(column, note);
            item->setData(column, Qt::AccessibleDescriptionRole, note);
        }
    }
}

}  // namespace elmavor::app
