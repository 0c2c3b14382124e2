// The people list, selecting a conversation and its heading.

#include <QComboBox>
#include <QTreeWidget>

#include "app.h"

namespace elmavor::app {
namespace {

constexpr int KEY_ROLE = Qt::UserRole;

QColor tag_colour(const QString& tag) {
    if (tag == QLatin1String("online")) return QColor("#168449");
    if (tag == QLatin1String("offline")) return QColor("#8a96a2");
    return QColor("#245ea0");
}

}  // namespace

void App::render_people() {
    if (!logged_in || !people || !group_filter) return;
    const bool lan = mode == "lan";
    static const std::vector<nlohmann::json> no_groups;
    const auto& groups = lan ? no_groups : group_rows;

    // The filter's entries follow the groups; a choice that is gone falls back to the first.
    const QStringList entries = group_filter_entries(groups);
    QStringList shown;
    for (int i = 0; i < group_filter->count(); ++i)
        shown << group_filter->itemText(i);
    if (shown != entries) {
        const QString current = group_filter->currentText();
        const QSignalBlocker quiet(group_filter);
        group_filter->clear();
        group_filter->addItems(entries);
        group_filter->setCurrentIndex(std::max(0, int(entries.indexOf(current))));
    }

    const auto rows = people_rows(
        {user_rows, groups, lan, me, search.get(), std::max(0, group_filter->currentIndex())});
    // Rebuilt only when the rows changed, so selection and scroll position stay put.
    if (!people_labels || *people_labels != rows) {
        const QSignalBlocker quiet(people.data());
        people->clear();
        QList<QTreeWidgetItem*> items;
        for (const auto& row : rows) {
            auto* item = new QTreeWidgetItem({row.name, row.group, row.status});
            item->setData(0, KEY_ROLE, row.key);
            const QColor colour = tag_colour(row.tag);
            for (int column = 0; column < 3; ++column)
                item->setForeground(column, colour);
            items << item;
        }
        people->addTopLevelItems(items);
        people_labels = rows;
    }
    keys.clear();
    for (const auto& row : rows)
        keys.push_back(row.key.toStdString());

    if (!target) return;
    const auto at = std::find(keys.begin(), keys.end(), *target);
    if (at == keys.end()) return;
    QTreeWidgetItem* item = people->topLevelItem(int(at - keys.begin()));
    const auto selected = people->selectedItems();
    if (selected.size() != 1 || selected.front() != item) {
        people->setCurrentItem(item);  // selects the row alone, which runs select
    }
}

void App::select() {
    if (!people) return;
    const auto selected = people->selectedItems();
    if (selected.isEmpty()) return;
    target = selected.front()->data(0, KEY_ROLE).toString().toStdString();
    update_heading();
    render();
}

void App::update_heading() {
    heading.set(heading_text(target, user_rows, group_rows, mode == "lan"));
}

}  // namespace elmavor::app
