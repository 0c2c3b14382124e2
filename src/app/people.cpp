// The people list, selecting a conversation and its heading.

#include <QComboBox>
#include <QStyle>
#include <QTreeWidget>
#include <unordered_map>

#include "chat_window.h"

namespace elmavor::app {
namespace {

// Column 0 holds the conversation key under this role, so `select` does not depend on the
// displayed name.
constexpr int KEY_ROLE = Qt::UserRole;

QColor tag_colour(const QString& tag) {
    if (tag == QLatin1String("online")) return QColor("#168449");
    if (tag == QLatin1String("offline")) return QColor("#8a96a2");
    return QColor("#245ea0");
}

// A LAN device's fingerprint to compare by voice, and the mark of a name that a different
// device already carried. Other rows have neither.
void mark_device(QTreeWidgetItem* item, const nlohmann::json* row) {
    QString tip;
    bool fresh = false;
    if (row != nullptr && row->contains("fingerprint")) {
        tip = QStringLiteral("Device fingerprint: ") +
              QString::fromStdString(row->value("fingerprint", std::string()));
        fresh = row->value("new_identity", false);
        if (fresh) tip += QStringLiteral("\nnew device identity");
    }
    // Leaves a row alone when tip and icon already fit, as this runs on every LAN refresh. The
    // icon fits when it is absent and `fresh` is false, or present and `fresh` is true.
    if (item->toolTip(0) == tip && item->icon(0).isNull() != fresh) return;
    for (int column = 0; column < 3; ++column)
        item->setToolTip(column, tip);
    const QTreeWidget* list = item->treeWidget();
    item->setIcon(
        0, fresh && list ? list->style()->standardIcon(QStyle::SP_MessageBoxWarning) : QIcon());
}

}  // namespace

// The steps build on each other: the filter's index picks the rows, the rows give `keys_`, and
// `keys_` locates the items to mark and select. Selecting at the end can run `select`, and through
// it `render`.
void ChatWindow::render_people() {
    if (!logged_in() || !shown() || !people_ || !group_filter_) return;
    const bool lan = mode_ == Mode::lan;
    // A named empty list lets both branches bind by reference, without copying the group rows.
    static const std::vector<nlohmann::json> no_groups;
    const auto& groups = lan ? no_groups : group_rows_;

    // The filter's entries follow the groups; a choice that is gone falls back to the first.
    const QStringList entries = group_filter_entries(groups);
    QStringList listed;
    for (int i = 0; i < group_filter_->count(); ++i)
        listed << group_filter_->itemText(i);
    if (listed != entries) {
        const QString current = group_filter_->currentText();
        // Clearing and refilling would otherwise signal choices the user never made.
        const QSignalBlocker quiet(group_filter_.data());
        group_filter_->clear();
        group_filter_->addItems(entries);
        group_filter_->setCurrentIndex(std::max(0, int(entries.indexOf(current))));
    }

    // An empty combo box reports index -1, which counts here as the first entry.
    const auto rows = people_rows({user_rows_, groups, lan, who_.me, search_.get(),
                                   std::max(0, group_filter_->currentIndex())});
    // Rebuilt only when the rows changed, so selection and scroll position stay put.
    if (!people_labels_ || *people_labels_ != rows) {
        // Clearing drops the selection; the blocker keeps that from being signalled, and the end
        // of the method selects the target's row again.
        const QSignalBlocker quiet(people_.data());
        people_->clear();
        QList<QTreeWidgetItem*> items;
        for (const auto& row : rows) {
            auto* item = new QTreeWidgetItem({row.name, row.group, row.status});
            item->setData(0, KEY_ROLE, row.key);
            const QColor colour = tag_colour(row.tag);
            for (int column = 0; column < 3; ++column)
                item->setForeground(column, colour);
            items << item;
        }
        people_->addTopLevelItems(items);
        people_labels_ = rows;
    }
    // Entry i must stay the key of top-level item i; the marks and the selection below rely on it.
    keys_.clear();
    for (const auto& row : rows)
        keys_.push_back(row.key.toStdString());
    // Done on each refresh and not just after a rebuild, so a changed fingerprint shows even when
    // the rows compare equal. The map points into `user_rows_`, which must not change while it is
    // in use.
    if (lan) {
        std::unordered_map<std::string, const nlohmann::json*> devices;
        for (const auto& person : user_rows_) {
            if (person.is_object() && person.contains("name") && person["name"].is_string())
                devices.emplace(person["name"].get<std::string>(), &person);
        }
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            const auto found = devices.find(keys_[i]);
            // A key without a matching person passes null, which clears a mark set earlier.
            mark_device(people_->topLevelItem(int(i)),
                        found != devices.end() ? found->second : nullptr);
        }
    }

    if (!target_) return;
    const auto at = std::find(keys_.begin(), keys_.end(), *target_);
    // A target missing from the rows, for example one the search hides, stays the target; only the
    // highlight is absent.
    if (at == keys_.end()) return;
    QTreeWidgetItem* item = people_->topLevelItem(int(at - keys_.begin()));
    const auto selected = people_->selectedItems();
    // Skipped when the row is already the sole selection, so a plain refresh does not run `select`
    // and render the conversation again.
    if (selected.size() != 1 || selected.front() != item) {
        people_->setCurrentItem(item);  // selects the row alone, which runs select
    }
}

void ChatWindow::select() {
    if (!shown() || !people_) return;
    const auto selected = people_->selectedItems();
    // Losing the selection does not close the conversation: the target stays as it was.
    if (selected.isEmpty()) return;
    target_ = selected.front()->data(0, KEY_ROLE).toString().toStdString();
    update_heading();
    render();
}

void ChatWindow::update_heading() {
    heading_.set(heading_text(target_, user_rows_, group_rows_, mode_ == Mode::lan));
}

// Moves no selection in the list itself; `render_people` aligns it with the target when it next
// runs.
void ChatWindow::show_conversation(Target target) {
    target_ = std::move(target);
    update_heading();
    render();
}

void ChatWindow::set_online_rows(std::vector<nlohmann::json> users,
                                 std::vector<nlohmann::json> groups) {
    user_rows_ = std::move(users);
    group_rows_ = std::move(groups);
    // Checked against the new rows, so a target that is still listed survives the update.
    // Otherwise the first group is chosen, but only with a blank composer: a draft written for a
    // vanished conversation must not end up addressed to that group.
    const auto valid = online_targets(user_rows_, group_rows_);
    if (!target_ || std::find(valid.begin(), valid.end(), *target_) == valid.end()) {
        if (!group_rows_.empty() && composer_blank()) {
            target_ = group_target(group_rows_.front());
        } else {
            target_.reset();
        }
    }
    render_people();
    update_heading();
}

// The target is not checked against the new list, so a peer that drops out of it remains the
// target.
void ChatWindow::set_peers(std::vector<nlohmann::json> users) {
    user_rows_ = std::move(users);
    render_people();
}

}  // namespace elmavor::app
