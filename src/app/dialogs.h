#pragma once
// Every modal box and chooser the program shows goes through this one interface: the program
// uses Qt's dialogs, tests answer from a script. It is the only place a modal box is shown,
// and the App counts those open (CountingDialogs) so that its event pump waits meanwhile.

#include <QString>
#include <filesystem>
#include <optional>
#include <vector>

class QWidget;

namespace elmavor::app {

class Dialogs {
public:
    virtual ~Dialogs() = default;

    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;

    // Choosers answer absent (or an empty list) when the user cancels. `filter` uses Qt's
    // "Name (*.ext)" form and may be empty.
    virtual std::optional<std::filesystem::path> open_file(QWidget* parent, const QString& title,
                                                           const QString& filter) = 0;
    virtual std::vector<std::filesystem::path> open_files(QWidget* parent, const QString& title,
                                                          const QString& filter) = 0;
    virtual std::optional<std::filesystem::path> choose_folder(QWidget* parent,
                                                               const QString& title) = 0;
    virtual std::optional<std::filesystem::path> save_as(QWidget* parent, const QString& title,
                                                         const QString& proposed_name) = 0;
    // A save chooser for one type of file: `filter` in the "Name (*.ext)" form, and `suffix`
    // (without the dot) added to a name typed without one. A script that does not care for
    // the type answers as for save_as.
    virtual std::optional<std::filesystem::path> save_file_of_type(QWidget* parent,
                                                                   const QString& title,
                                                                   const QString& proposed_name,
                                                                   const QString& filter,
                                                                   const QString& suffix) {
        (void)filter;
        (void)suffix;
        return save_as(parent, title, proposed_name);
    }
};

// Passes every box and chooser on and counts those open. A box runs an event loop of its own
// in which timers go on firing; the event pump asks here so that it waits while one is open.
class CountingDialogs final : public Dialogs {
public:
    explicit CountingDialogs(Dialogs& shown) : shown_(shown) {}

    bool any_open() const { return open_ > 0; }

    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    std::optional<std::filesystem::path> open_file(QWidget* parent, const QString& title,
                                                   const QString& filter) override;
    std::vector<std::filesystem::path> open_files(QWidget* parent, const QString& title,
                                                  const QString& filter) override;
    std::optional<std::filesystem::path> choose_folder(QWidget* parent,
                                                       const QString& title) override;
    std::optional<std::filesystem::path> save_as(QWidget* parent, const QString& title,
                                                 const QString& proposed_name) override;
    std::optional<std::filesystem::path> save_file_of_type(QWidget* parent, const QString& title,
                                                           const QString& proposed_name,
                                                           const QString& filter,
                                                           const QString& suffix) override;

private:
    template <class Show>
    decltype(auto) counted(Show show);

    Dialogs& shown_;
    int open_ = 0;
};

// The real boxes and choosers.
class QtDialogs final : public Dialogs {
public:
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    std::optional<std::filesystem::path> open_file(QWidget* parent, const QString& title,
                                                   const QString& filter) override;
    std::vector<std::filesystem::path> open_files(QWidget* parent, const QString& title,
                                                  const QString& filter) override;
    std::optional<std::filesystem::path> choose_folder(QWidget* parent,
                                                       const QString& title) override;
    std::optional<std::filesystem::path> save_as(QWidget* parent, const QString& title,
                                                 const QString& proposed_name) override;
    std::optional<std::filesystem::path> save_file_of_type(QWidget* parent, const QString& title,
                                                           const QString& proposed_name,
                                                           const QString& filter,
                                                           const QString& suffix) override;
};

}  // namespace elmavor::app
