// What the people list shows beyond its rows' texts: unread conversations in bold, with the
// count in their tooltips, which screen readers read as the row's description; and for a LAN
// device its fingerprint to compare by voice, with the mark of a name that a different device
// already carried.

#include <QStyle>
#include <QTreeWidget>
#include <unordered_map>

#include "chat_window.h"

namespace elmavor::app {

void ChatWindow::mark_people() {
    if (!shown() || !people_) return;
    std::unordered_map<std::string, const nlohmann::json*> devices;
    if (mode_ == Mode::lan) {
        for (const auto& person : user_rows_) {
            if (person.is_object() && person.contains("fingerprint") && person.contains("name") &&
                person["name"].is_string())
                devices.emplace(person["name"].get<std::string>(), &person);
        }
    }
    const QIcon warning = people_->style()->standardIcon(QStyle::SP_MessageBoxWarning);
    for (int row = 0; row < people_->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = people_->topLevelItem(row);
        const std::string key = item->data(0, Qt::UserRole).toString().toStdString();
        QStringList notes;
        const int count = unread(key);
        if (count > 0) notes << unread_text(count);
        bool fresh = false;
        if (const auto device = devices.find(key); device != devices.end()) {
            notes << QStringLiteral("Device fingerprint: ") +
                         QString::fromStdString(
                             device->second->value("fingerprint", std::string()));
            fresh = device->second->value("new_identity", false);
            if (fresh) notes << QStringLiteral("new device identity");
        }
        const QString note = notes.join(u'\n');
        QFont font = people_->font();
        font.setBold(count > 0);
        for (int column = 0; column < people_->columnCount(); ++column) {
            if (item->font(column) != font) item->setFont(column, font);
            if (item->toolTip(column) != note) item->setToolTip(column, note);
            item->setData(column, Qt::AccessibleDescriptionRole, note);
        }
        if (item->icon(0).isNull() == fresh) item->setIcon(0, fresh ? warning : QIcon());
    }
}

}  // namespace elmavor::app
