// The registration dialog against the real test server: its layout and first values, the
// field rules that stop a request before any connection, the fingerprint step before any
// password leaves, the connection check, and what becomes of results once it is closed.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCheckBox>
#include <QDialog>
#include <QGridLayout>
#include <QLineEdit>
#include <cstdlib>

#include "elmavor/onboarding/settings.h"
#include "elmavor/onboarding/trust.h"
#include "online_support.h"

namespace elmavor::app::testing {
namespace {

namespace fs = std::filesystem;
using elmavor::testing::read_text;

QDialog* dialog(AppHarness& h) {
    return h->registration().window();
}

template <class Widget>
Widget* part(AppHarness& h, const char* name) {
    auto* found = dialog(h)->findChild<Widget*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

QString status(AppHarness& h) {
    return part<QLabel>(h, "status")->text();
}

struct Form {
    std::string first_name = "mary ann";
    std::string last_name = "Lee";
    std::string email;
    std::string mobile;
    std::string username = " Alice.B ";
    std::string password = PASSWORD;
    std::optional<std::string> confirm;  // the password when absent
    std::string address;
    bool internet = false;
};

// Opens the dialog, fills it and presses `button` ("submit" or "check").
void press(AppHarness& h, const Form& form, const char* button = "submit") {
    if (!dialog(h)) h->registration_dialog();
    ASSERT_NE(dialog(h), nullptr);
    const std::pair<const char*, std::string> values[] = {
        {"first_name", form.first_name},
        {"last_name", form.last_name},
        {"email", form.email},
        {"mobile", form.mobile},
        {"username", form.username},
        {"password", form.password},
        {"confirm", form.confirm.value_or(form.password)},
        {"address", form.address}};
    for (const auto& [name, value] : values)
        part<QLineEdit>(h, name)->setText(QString::fromStdString(value));
    part<QCheckBox>(h, "internet")->setChecked(form.internet);
    part<QPushButton>(h, button)->click();
}

// How many requests the server has served.
int requests(OnlineServer& server) {
    return static_cast<int>(server->requests().size());
}

// (row, column) of a widget in the dialog's grid.
std::pair<int, int> cell(AppHarness& h, QWidget* widget) {
    auto* grid = qobject_cast<QGridLayout*>(dialog(h)->layout());
    int row = -1, column = -1, rows = 0, columns = 0;
    grid->getItemPosition(grid->indexOf(widget), &row, &column, &rows, &columns);
    return {row, column};
}

QLabel* label(AppHarness& h, const QString& text) {
    for (auto* found : dialog(h)->findChildren<QLabel*>())
        if (found->text() == text) return found;
    ADD_FAILURE() << text.toStdString();
    return nullptr;
}

TEST(Registration, TheDialogsLayoutAndFirstValues) {
    AppHarness h(HarnessOptions().with_settings(R"({"server": "https://10.0.0.5:24444"})"));
    h->registration_dialog();
    ASSERT_NE(dialog(h), nullptr);
    EXPECT_FALSE(h->lan().auto_lan());
    QDialog* window = dialog(h);
    EXPECT_EQ(window->windowTitle(), "Elmavor · Register for admin approval");
    EXPECT_EQ(window->parentWidget(), &h.root);
    EXPECT_EQ(window->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(window->minimumSize(), window->maximumSize());  // not resizable
    EXPECT_EQ(window->layout()->contentsMargins(), QMargins(24, 24, 24, 24));

    const struct {
        const char* label;
        const char* entry;
        int row, column;
        bool masked;
    } fields[] = {
        {"First Name", "first_name", 2, 0, false},
        {"Last Name", "last_name", 2, 1, false},
        {"Email (optional)", "email", 4, 0, false},
        {"Mobile (optional)", "mobile", 4, 1, false},
        {"Username", "username", 6, 0, false},
        {"Registration server URL", "address", 6, 1, false},
        {"Password (12+ characters)", "password", 8, 0, true},
        {"Confirm Password", "confirm", 8, 1, true},
    };
    for (const auto& f : fields) {
        EXPECT_EQ(cell(h, label(h, f.label)), std::make_pair(f.row, f.column)) << f.label;
        auto* entry = part<QLineEdit>(h, f.entry);
        EXPECT_EQ(cell(h, entry), std::make_pair(f.row + 1, f.column)) << f.entry;
        EXPECT_EQ(entry->echoMode() == QLineEdit::Password, f.masked) << f.entry;
    }
    part<QLineEdit>(h, "password")->setText("abc");
    EXPECT_EQ(part<QLineEdit>(h, "password")->displayText(), QString::fromUtf8("•••"));

    QLabel* heading = label(h, "Create your account");
    EXPECT_EQ(cell(h, heading).first, 0);
    EXPECT_TRUE(heading->font().bold());
    EXPECT_EQ(heading->font().pointSize(), 20);
    EXPECT_EQ(
        cell(h, label(h, "Your account stays pending until an administrator approves it.")).first,
        1);
    auto* internet = part<QCheckBox>(h, "internet");
    EXPECT_EQ(internet->text(), "Internet registration — public IP / DNS required");
    EXPECT_EQ(cell(h, internet).first, 10);
    QLabel* notice =
        label(h,
              "Login/registration shares PC name, OS, architecture, CPU/RAM and connection IP\n"
              "with your administrator. Internet account approval does not restrict "
              "login-free LAN mode.");
    EXPECT_EQ(cell(h, notice).first, 11);
    EXPECT_EQ(notice->font().pointSize(), 9);
    EXPECT_EQ(cell(h, part<QLabel>(h, "status")).first, 12);
    EXPECT_EQ(status(h), "");
    EXPECT_EQ(part<QPushButton>(h, "check")->text(), "Check connection");
    EXPECT_EQ(part<QPushButton>(h, "submit")->text(), "Submit for approval");
    EXPECT_EQ(cell(h, part<QPushButton>(h, "check")), std::make_pair(13, 0));
    EXPECT_EQ(cell(h, part<QPushButton>(h, "submit")), std::make_pair(13, 1));

    // Without a public address the login form's server is the first value, the box clear.
    EXPECT_EQ(part<QLineEdit>(h, "address")->text(), "https://10.0.0.5:24444");
    EXPECT_FALSE(internet->isChecked());
    AppHarness with_public(HarnessOptions().with_settings(
        R"({"server": "https://10.0.0.5:24444", "public_server": "https://chat.example.com:24444"})"));
    with_public->registration_dialog();
    EXPECT_EQ(part<QLineEdit>(with_public, "address")->text(), "https://chat.example.com:24444");
    EXPECT_TRUE(part<QCheckBox>(with_public, "internet")->isChecked());

    AppHarness busy;
    busy->shell().set_login_busy(true);
    busy->registration_dialog();
    EXPECT_EQ(dialog(busy), nullptr);
    EXPECT_TRUE(busy->lan().auto_lan());
}

TEST(Registration, FieldRulesRefuseBeforeAnyConnection) {
    OnlineServer server;
    const auto field = [](auto change) {
        Form form;
        change(form);
        return form;
    };
    const struct {
        const char* name;
        Form form;
        const char* message;
    } cases[] = {
        {"one-letter user name", field([](Form& f) { f.username = "a"; }),
         "Username: 2–32 lowercase letters, digits, dot, dash or underscore; start with a "
         "letter/digit."},
        {"user name with a leading dot", field([](Form& f) { f.username = ".ann"; }),
         "Username: 2–32 lowercase letters, digits, dot, dash or underscore; start with a "
         "letter/digit."},
        {"digits in a name", field([](Form& f) { f.first_name = "R2D2"; }),
         "First name must contain letters and normal name punctuation."},
        {"empty last name", field([](Form& f) { f.last_name = " "; }),
         "Last name must contain letters and normal name punctuation."},
        {"e-mail without a dot", field([](Form& f) { f.email = "ann@example"; }),
         "Invalid email address"},
        {"five-digit mobile", field([](Form& f) { f.mobile = "12345"; }),
         "Mobile number must have 7–15 digits, optionally starting with +"},
        {"confirmation differs", field([](Form& f) { f.confirm = "correct horse 43"; }),
         "Passwords do not match"},
        {"11 characters", field([](Form& f) { f.password = "abcdefghijk"; }),
         "Use a 12–256 character password"},
        {"257 characters", field([](Form& f) { f.password = std::string(257, 'x'); }),
         "Use a 12–256 character password"},
        {"private address for the Internet", field([&](Form& f) {
             f.address = server->url();
             f.internet = true;
         }),
         "A private/LAN IP cannot be used from the Internet"},
        {"not an https address", field([](Form& f) { f.address = "http://10.0.0.5"; }),
         "Enter https://SERVER-IP:24444"},
    };
    for (const auto& c : cases) {
        AppHarness h;
        Form form = c.form;
        if (form.address.empty()) form.address = server->url();
        press(h, form);
        h.pump_until([] { return false; }, 100);
        EXPECT_EQ(status(h).toStdString(), c.message) << c.name;
        EXPECT_TRUE(h.dialogs.shown.empty()) << c.name;  // no fingerprint was fetched
        EXPECT_TRUE(part<QPushButton>(h, "submit")->isEnabled()) << c.name;
        EXPECT_FALSE(fs::exists(onboarding::trust_path(server->url()))) << c.name;
    }
    EXPECT_EQ(requests(server), 0);

    // The same private address with the box clear is used: its fingerprint is asked for.
    AppHarness h;
    press(h, field([&](Form& f) { f.address = server->url(); }));
    EXPECT_TRUE(h.pump_until([&] { return !h.dialogs.of("yes_no").empty(); }));
}

TEST(Registration, TheFingerprintIsComparedBeforeAnyPasswordIsSent) {
    OnlineServer server;
    AppHarness h;
    Form form;
    form.address = server->url();
    press(h, form);
    EXPECT_EQ(status(h), "Connecting…");
    EXPECT_FALSE(part<QPushButton>(h, "submit")->isEnabled());
    ASSERT_TRUE(h.pump_until([&] { return !h.dialogs.of("yes_no").empty(); }));
    const Shown question = h.dialogs.of("yes_no")[0];
    EXPECT_EQ(question.title, "Verify server identity");
    EXPECT_EQ(question.text.toStdString(),
              "Compare with your administrator before sending registration.\n\n" + server->url() +
                  "\nSHA256: " + server.fingerprint() + "\n\nDoes this fingerprint match?");
    // Answered no: nothing is pinned or sent, and the dialog stays for another try.
    h.pump_until([] { return false; }, 200);
    EXPECT_FALSE(fs::exists(onboarding::trust_path(server->url())));
    EXPECT_EQ(requests(server), 0);
    ASSERT_NE(dialog(h), nullptr);
    EXPECT_TRUE(part<QPushButton>(h, "submit")->isEnabled());

    // Yes: the pin, then the service check and the request, with the name as typed.
    h.dialogs.yes_no.push_back(true);
    press(h, form);
    ASSERT_TRUE(h.pump_until([&] { return !h.dialogs.of("information").empty(); }, 15000));
    const Shown pending = h.dialogs.of("information")[0];
    EXPECT_EQ(pending.title, "Registration pending");
    EXPECT_FALSE(pending.text.isEmpty());
    EXPECT_EQ(dialog(h), nullptr);
    EXPECT_EQ(read_text(onboarding::trust_path(server->url())), server.pem());
    EXPECT_EQ(h->login_window().url().get().toStdString(), server->url());
    EXPECT_EQ(h->login_window().username().get(), "alice.b");
    const auto saved = onboarding::settings();
    EXPECT_EQ(saved["server"], server->url());
    EXPECT_EQ(saved["username"], "alice.b");
    EXPECT_FALSE(saved.contains("public_server"));
    EXPECT_EQ(logged(server, "GET", "/health", 1), 1);
    EXPECT_EQ(logged(server, "POST", "/register", 1), 1);
    const std::string users = server->admin({"user", "list", server->home().string()});
    EXPECT_NE(users.find("alice.b\tpending\tuser\tMary Ann Lee"), std::string::npos) << users;
}

TEST(Registration, AnInternetRegistrationKeepsItsPublicAddress) {
    // A public address of the test's own: loopback in a network namespace of its own.
    if (!private_network() || std::system("ip addr add 1.2.3.4/32 dev lo") != 0)
        GTEST_SKIP() << "needs a network namespace of its own (root)";
    elmavor::testing::TempDir folder;
    testserver::TestServerProcess server(folder / "server", {"--listen", "1.2.3.4"});
    const std::string address = "https://1.2.3.4:" + std::to_string(server.port());
    AppHarness h;
    h.dialogs.yes_no.push_back(true);
    Form form;
    form.address = address;
    form.internet = true;
    press(h, form);
    ASSERT_TRUE(h.pump_until([&] { return !h.dialogs.of("information").empty(); }, 15000));
    EXPECT_EQ(h.dialogs.of("yes_no").size(), 1u);
    const auto saved = onboarding::settings();
    EXPECT_EQ(saved["public_server"], address);
    EXPECT_EQ(saved["server"], address);
    // The next dialog starts from it, with the box ticked.
    h->registration_dialog();
    EXPECT_EQ(part<QLineEdit>(h, "address")->text().toStdString(), address);
    EXPECT_TRUE(part<QCheckBox>(h, "internet")->isChecked());
}

TEST(Registration, TheServersRefusalIsShownAndTheButtonComesBack) {
    OnlineServer server;
    AppHarness h;
    server.pin();
    Form form;
    form.username = "ann";  // taken
    form.address = server->url();
    press(h, form);
    ASSERT_TRUE(h.pump_until([&] { return status(h) != "Connecting…"; }, 15000));
    EXPECT_FALSE(status(h).isEmpty());
    EXPECT_TRUE(part<QPushButton>(h, "submit")->isEnabled());
    EXPECT_TRUE(h.dialogs.shown.empty());
    EXPECT_FALSE(onboarding::settings().contains("server"));
    EXPECT_EQ(h->login_window().username().get(), "");
}

TEST(Registration, CheckConnectionShowsTheFingerprintTheServiceOrTheFailure) {
    OnlineServer server;
    AppHarness h;
    Form form;
    form.address = server->url();
    press(h, form, "check");
    EXPECT_EQ(status(h), "Checking connection…");
    EXPECT_FALSE(part<QPushButton>(h, "check")->isEnabled());
    EXPECT_TRUE(part<QPushButton>(h, "submit")->isEnabled());  // each button on its own
    ASSERT_TRUE(h.pump_until([&] { return part<QPushButton>(h, "check")->isEnabled(); }));
    EXPECT_EQ(status(h).toStdString(),
              "TLS reachable. Verify/import this server identity before registering. SHA256: " +
                  server.fingerprint());
    EXPECT_FALSE(fs::exists(onboarding::trust_path(server->url())));  // only shown

    server.pin();  // in the application home of `h`
    part<QPushButton>(h, "check")->click();
    ASSERT_TRUE(h.pump_until([&] { return part<QPushButton>(h, "check")->isEnabled(); }));
    EXPECT_TRUE(status(h).startsWith("Elmavor ")) << status(h).toStdString();
    EXPECT_TRUE(status(h).endsWith(" reachable. Registration endpoint ready."));
    EXPECT_EQ(logged(server, "GET", "/health", 1), 1);
    EXPECT_EQ(server->count("POST", "/register"), 0);

    server->stop();
    part<QPushButton>(h, "check")->click();
    ASSERT_TRUE(h.pump_until([&] { return part<QPushButton>(h, "check")->isEnabled(); }, 30000));
    EXPECT_TRUE(status(h).endsWith(" · Check current public address and TCP 24444 forwarding."))
        << status(h).toStdString();
    EXPECT_GT(status(h).size(), 60);  // the failure's own message comes first
    EXPECT_TRUE(h.dialogs.shown.empty());
}

// A port on 127.0.0.1 whose connections the system accepts and nobody ever answers.
class SilentPort {
public:
    SilentPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(socket_, 8);
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~SilentPort() { ::close(socket_); }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    int socket_;
    int port_ = 0;
};

TEST(Registration, ASilentServerLeavesTheDialogWorkingUntilTheCheckGivesUp) {
    SilentPort silent;
    AppHarness h;
    Form form;
    form.address = silent.url();
    press(h, form, "check");
    // The window goes on answering meanwhile: the submit button's own checks still run.
    h.pump_until([] { return false; }, 300);
    Form mismatched = form;
    mismatched.confirm = "something else 1";
    press(h, mismatched);
    EXPECT_EQ(status(h), "Passwords do not match");
    EXPECT_FALSE(part<QPushButton>(h, "check")->isEnabled());
    ASSERT_TRUE(h.pump_until([&] { return part<QPushButton>(h, "check")->isEnabled(); }, 20000));
    EXPECT_TRUE(status(h).endsWith(" · Check current public address and TCP 24444 forwarding."))
        << status(h).toStdString();
    EXPECT_FALSE(fs::exists(onboarding::trust_path(silent.url())));
}

TEST(Registration, AClosedDialogDropsResultsExceptASuccessfulRegistration) {
    OnlineServer server;
    Form form;
    form.address = server->url();

    // A fingerprint fetched for a closed dialog asks nothing.
    AppHarness unpinned;
    press(unpinned, form);
    dialog(unpinned)->close();
    unpinned.pump_until([] { return false; }, 1000);
    EXPECT_TRUE(unpinned.dialogs.shown.empty());
    EXPECT_FALSE(fs::exists(onboarding::trust_path(server->url())));

    // A refusal that comes back to a closed dialog shows nothing, saves nothing.
    AppHarness refused;
    server.pin();
    Form taken = form;
    taken.username = "bob";
    press(refused, taken);
    dialog(refused)->close();
    ASSERT_EQ(logged(server, "POST", "/register", 1), 1);
    refused.pump_until([] { return false; }, 500);
    EXPECT_TRUE(refused.dialogs.shown.empty());
    EXPECT_FALSE(onboarding::settings().contains("server"));

    // A registration that goes through still fills the form, saves and tells the user.
    AppHarness closed;
    server.pin();
    press(closed, form);
    dialog(closed)->close();
    ASSERT_TRUE(closed.pump_until([&] { return !closed.dialogs.shown.empty(); }, 15000));
    EXPECT_EQ(closed.dialogs.shown[0].title, "Registration pending");
    EXPECT_EQ(closed->login_window().username().get(), "alice.b");
    EXPECT_EQ(onboarding::settings()["username"], "alice.b");
}

}  // namespace
}  // namespace elmavor::app::testing
