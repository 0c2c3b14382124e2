// The conversation view and the offers list.

#include <QComboBox>

#include "app.h"
#include "conversation_view.h"

namespace elmavor::app {
namespace {

QString key_of(const nlohmann::json& record) {
    const auto id = record.find("id");
    return QString::fromStdString(id == record.end() ? std::string() : id->dump());
}

}  // namespace

Record App::chosen() const {
    if (!offers) return nullptr;
    const int index = offers->currentIndex();
    if (index < 0 || index >= static_cast<int>(file_rows.size())) return nullptr;
    return file_rows[static_cast<std::size_t>(index)];
}

void App::render() {
    if (!history || !offers) return;
    const Record before = chosen();
    file_rows.clear();

    std::vector<ViewItem> items;
    items.reserve(messages.size());
    for (const Record& record : messages) {
        const nlohmann::json& m = *record;
        if (!conversation::belongs(m, target, me) || conversation::part_message(m)) continue;
        const bool own = conversation::own_record(m, me);
        const TextStyle head = own ? TextStyle::sentmeta : TextStyle::meta;
        const TextStyle body = own ? TextStyle::sent : TextStyle::received;
        ViewItem item{key_of(m), {{header_line(m), head}, {body_text(m), body}, {{}, body}}};
        if (own && conversation::text_field(m, "delivery") == "queued") {
            item.paragraphs.push_back({QStringLiteral("Queued locally — waiting for LAN recipient"),
                                       TextStyle::sentmeta});
            item.paragraphs.push_back({{}, TextStyle::sentmeta});
        }
        items.push_back(std::move(item));
        if (conversation::incoming_offer(m, me)) file_rows.push_back(record);
    }
    history->set_items(std::move(items));

    // The offer chosen before stays chosen while an equal record is listed.
    int choice = file_rows.empty() ? -1 : 0;
    if (before) {
        for (std::size_t i = 0; i < file_rows.size(); ++i) {
            if (file_rows[i] == before || *file_rows[i] == *before) {
                choice = int(i);
                break;
            }
        }
    }
    QStringList entries;
    for (const Record& offer : file_rows)
        entries << offer_entry(*offer);
    const QSignalBlocker quiet(offers.data());
    offers->clear();
    offers->addItems(entries);
    offers->setCurrentIndex(choice);
}

}  // namespace elmavor::app
