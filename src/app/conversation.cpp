// The conversation view and the offers list.

#include <QComboBox>

#include "chat_window.h"

namespace elmavor::app {
namespace {

// The id is written as JSON, so the number 7 and the string "7" give different keys; a record
// without an id gets an empty key.
QString key_of(const nlohmann::json& record) {
    const auto id = record.find("id");
    return QString::fromStdString(id == record.end() ? std::string() : id->dump());
}

}  // namespace

void ChatWindow::store(Record record) {
    messages_.store(std::move(record));
}

// The target becomes none, not "*". Only the conversation and offers are drawn here; the people
// list follows at the next render_people().
void ChatWindow::reset_scope() {
    messages_.clear();
    target_.reset();
    people_labels_.reset();
    render();
}

Record ChatWindow::chosen() const {
    if (!shown() || !offers_) return nullptr;
    const int index = offers_->currentIndex();
    if (index < 0 || index >= static_cast<int>(file_rows_.size())) return nullptr;
    return file_rows_[static_cast<std::size_t>(index)];
}

void ChatWindow::render() {
    if (!shown() || !history_ || !offers_) return;
    // chosen() looks the offer up in file_rows_, so it must run before the rows are emptied.
    const Record before = chosen();
    file_rows_.clear();

    std::vector<ViewItem> items;
    items.reserve(messages_.size());
    for (const Record& record : messages_) {
        const nlohmann::json& m = *record;
        if (!conversation::belongs(m, target_, who_.me) || conversation::part_message(m)) continue;
        const bool own = conversation::own_record(m, who_.me);
        const TextStyle head = own ? TextStyle::sentmeta : TextStyle::meta;
        const TextStyle body = own ? TextStyle::sent : TextStyle::received;
        ViewItem item{key_of(m), {{header_line(m), head}, {body_text(m), body}, {{}, body}}};
        if (own && conversation::text_field(m, "delivery") == "queued") {
            item.paragraphs.push_back({QStringLiteral("Queued locally — waiting for LAN recipient"),
                                       TextStyle::sentmeta});
            item.paragraphs.push_back({{}, TextStyle::sentmeta});
        }
        items.push_back(std::move(item));
        if (conversation::incoming_offer(m, who_.me)) file_rows_.push_back(record);
    }
    history_->set_items(std::move(items));

    // The offer chosen before stays chosen while an equal record is listed.
    int choice = file_rows_.empty() ? -1 : 0;
    if (before) {
        for (std::size_t i = 0; i < file_rows_.size(); ++i) {
            // The second comparison finds an offer stored again as a new object with the same
            // content. With A, B, C listed and B chosen, losing A moves the choice to 0, where B
            // now stands; losing B leaves it at 0, the first offer.
            if (file_rows_[i] == before || *file_rows_[i] == *before) {
                choice = int(i);
                break;
            }
        }
    }
    QStringList entries;
    for (const Record& offer : file_rows_)
        entries << offer_entry(*offer);
    // Refilling the list can change the current index on the way; the blocker keeps these passing
    // values from listeners until the method ends.
    const QSignalBlocker quiet(offers_.data());
    offers_->clear();
    offers_->addItems(entries);
    offers_->setCurrentIndex(choice);
}

// Progress arriving after close() or without a page is dropped, and QProgressBar ignores a value
// outside its range of 0 to 100.
void ChatWindow::show_progress(int percent) {
    if (logged_in() && shown() && progress_bar_) progress_bar_->setValue(percent);
}

}  // namespace elmavor::app
