/*
 * Passes each dialog request on to shown_ with its arguments unchanged and keeps open_ raised
 * while the call runs. Every method goes through counted(), so a new kind of dialog must do the
 * same to be included. The count can rise above one when another dialog is requested before the
 * first call has returned.
 */
#include "dialogs.h"

namespace elmavor::app {

// The result expression is evaluated before the guard is destroyed, so open_ stays raised until
// the dialog's call is over, and it is lowered as well if the call throws. decltype(auto) lets the
// same code serve calls with and without a result.
template <class Show>
decltype(auto) CountingDialogs::counted(Show show) {
    struct Open {
        int& count;
        // Pre-increment yields the variable itself, so count is bound to open_ and the destructor
        // lowers the member, not a copy.
        explicit Open(int& open) : count(++open) {}
        ~Open() { --count; }
    } open(open_);
    return show();
}

void CountingDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    counted([&] { shown_.information(parent, title, text); });
}

void CountingDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    counted([&] { shown_.warning(parent, title, text); });
}

void CountingDialogs::error(QWidget* parent, const QString& title, const QString& text) {
    counted([&] { shown_.error(parent, title, text); });
}

bool CountingDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    // The inner return is needed for the answer to reach counted() and, through it, the caller.
    return counted([&] { return shown_.ask_yes_no(parent, title, text); });
}

std::optional<std::filesystem::path> CountingDialogs::open_file(QWidget* parent,
                                                                const QString& title,
                                                                const QString& filter) {
    return counted([&] { return shown_.open_file(parent, title, filter); });
}

std::vector<std::filesystem::path> CountingDialogs::open_files(QWidget* parent,
                                                               const QString& title,
                                                               const QString& filter) {
    return counted([&] { return shown_.open_files(parent, title, filter); });
}

std::optional<std::filesystem::path> CountingDialogs::choose_folder(QWidget* parent,
                                                                    const QString& title) {
    return counted([&] { return shown_.choose_folder(parent, title); });
}

std::optional<std::filesystem::path> CountingDialogs::save_as(QWidget* parent, const QString& title,
                                                              const QString& proposed_name) {
    return counted([&] { return shown_.save_as(parent, title, proposed_name); });
}

std::optional<std::filesystem::path> CountingDialogs::save_file_of_type(
    QWidget* parent, const QString& title, const QString& proposed_name, const QString& filter,
    const QString& suffix) {
    return counted(
        [&] { return shown_.save_file_of_type(parent, title, proposed_name, filter, suffix); });
}

}  // namespace elmavor::app
