// Device fingerprints in LAN mode, and the mark of a known name under a new device id, with
// real engines whose announcements reach the App's discovery socket as datagrams, inside a
// network namespace of this process's own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLabel>
#include <QRegularExpression>

#include "app_harness.h"
#include "elmavor/lan/engine.h"

namespace elmavor::app::testing {
namespace {

constexpr int DISCOVERY_PORT = 35446;  // the App's discovery socket, in this namespace only

EngineStarter starter(std::filesystem::path home, std::string name, int udp_port) {
    return [home, name, udp_port](const std::shared_ptr<EventQueue>& events) {
        auto engine = std::make_shared<lan::Engine>(home, events, name, 0, udp_port);
        engine->start();
        return engine;
    };
}

// Another PC on the LAN: a real engine of its own, listening but never active.
std::shared_ptr<lan::Engine> other_pc(const std::filesystem::path& home, const std::string& name) {
    auto engine = std::make_shared<lan::Engine>(home, std::make_shared<EventQueue>(), name, 0, 0);
    engine->start();
    return engine;
}

// Sends `pc`'s own announcement to the App's discovery socket, as its broadcast would arrive.
void announce_to(const lan::Engine& pc, int port) {
    const std::string bytes = pc.announcement();
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto sent = ::sendto(fd, bytes.data(), bytes.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
    ASSERT_EQ(sent, static_cast<ssize_t>(bytes.size()));
}

QString grouped(const std::string& id) {
    QStringList groups;
    for (std::size_t at = 0; at < id.size(); at += 4)
        groups << QString::fromStdString(id.substr(at, 4));
    return groups.join(' ');
}

class DeviceIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        if (!private_network()) GTEST_SKIP() << "needs a network namespace of its own (root)";
        start(DISCOVERY_PORT);
    }

    void start(int port) {
        port_ = port;
        h = std::make_unique<AppHarness>(
            HarnessOptions()
                .with_home(scratch / "appdata")
                .with_engine(starter(scratch / "pc", "Front desk", port)));
        ASSERT_TRUE(h->wait_for_engine());
        h->scheduler.fire("fallback_lan");
        ASSERT_TRUE(h->wait_for_lan());
    }

    // `pc` announces itself, and the App's next tick draws what its engine heard.
    void hear(const lan::Engine& pc) {
        announce_to(pc, port_);
        const auto heard = [&] {
            for (const auto& peer : engine().list_peers(false)) {
                if (peer.id == pc.id() && peer.name == pc.name()) return true;
            }
            return false;
        };
        ASSERT_TRUE(h->pump_until(heard));
        h->scheduler.fire("lan_tick");
    }

    lan::Engine& engine() { return *(*h)->lan().lan_engine(); }

    QTreeWidgetItem* row_of(const lan::Engine& pc) {
        auto* list = people_list(**h);
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            if (list->topLevelItem(i)->data(0, Qt::UserRole).toString().toStdString() == pc.id())
                return list->topLevelItem(i);
        }
        return nullptr;
    }

    int popups() { return int(h->root.findChildren<QWidget*>("notification").size()); }

    elmavor::testing::TempDir scratch;
    std::unique_ptr<AppHarness> h;
    int port_ = 0;
};

TEST_F(DeviceIdentity, FingerprintsReadInGroupsOfFourOnTheListAndTheOwnIdentity) {
    const auto desk = other_pc(scratch / "desk", "Desk");
    hear(*desk);
    QTreeWidgetItem* row = row_of(*desk);
    ASSERT_NE(row, nullptr);
    const QRegularExpression format(
        QStringLiteral("^Device fingerprint: ([0-9a-f]{4} ){15}[0-9a-f]{4}$"));
    EXPECT_EQ(row->toolTip(0), "Device fingerprint: " + grouped(desk->id()));
    EXPECT_TRUE(format.match(row->toolTip(0)).hasMatch()) << row->toolTip(0).toStdString();
    EXPECT_EQ(row->toolTip(2), row->toolTip(0));  // wherever the pointer rests on the row
    EXPECT_EQ(row->text(0), "Desk · " + QString::fromStdString(desk->id().substr(0, 6)));
    EXPECT_TRUE(row->icon(0).isNull());
    EXPECT_TRUE(people_list(**h)->topLevelItem(0)->toolTip(0).isEmpty());  // the room

    const auto* own = h->root.findChild<QLabel*>("identity");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->text(), "  Front desk  ·  LAN device");
    EXPECT_EQ(own->toolTip(), "Device fingerprint: " + grouped(engine().id()));
    EXPECT_TRUE(format.match(own->toolTip()).hasMatch());
    EXPECT_EQ(popups(), 0);
}

TEST_F(DeviceIdentity, AKnownNameUnderANewDeviceIdIsMarkedWithOnePopUpPerRun) {
    const auto reception = other_pc(scratch / "reception", "Reception");
    hear(*reception);
    EXPECT_EQ(popups(), 0);

    const auto impostor = other_pc(scratch / "impostor", "Reception");
    hear(*impostor);
    QTreeWidgetItem* marked = row_of(*impostor);
    ASSERT_NE(marked, nullptr);
    EXPECT_EQ(marked->toolTip(0),
              "Device fingerprint: " + grouped(impostor->id()) + "\nnew device identity");
    EXPECT_FALSE(marked->icon(0).isNull());
    EXPECT_EQ(marked->text(0),
              "Reception · " + QString::fromStdString(impostor->id().substr(0, 6)));
    EXPECT_FALSE(row_of(*reception)->toolTip(0).contains("new device identity"));
    ASSERT_EQ(popups(), 1);
    ASSERT_EQ(h->tray->balloons.size(), 1u);
    EXPECT_TRUE(h->tray->balloons[0].contains("“Reception” announced a new device identity"));
    EXPECT_TRUE(h->tray->balloons[0].contains(grouped(impostor->id())));

    // Its next announcements, and a third device under the same name, raise no second one.
    hear(*impostor);
    hear(*reception);
    const auto third = other_pc(scratch / "third", "Reception");
    hear(*third);
    EXPECT_TRUE(row_of(*third)->toolTip(0).endsWith("\nnew device identity"));
    EXPECT_TRUE(row_of(*impostor)->toolTip(0).endsWith("\nnew device identity"));
    EXPECT_EQ(popups(), 1);
    EXPECT_EQ(h->tray->balloons.size(), 1u);

    // A known device that takes on a known name is marked too, with a pop-up of that name.
    const auto desk_home = scratch / "desk";
    auto desk = other_pc(desk_home, "Desk");
    hear(*desk);
    EXPECT_FALSE(row_of(*desk)->toolTip(0).contains("new device identity"));
    desk->close();
    desk = other_pc(desk_home, "Front office");
    const auto office = other_pc(scratch / "office", "Front office");
    hear(*office);
    EXPECT_FALSE(row_of(*office)->toolTip(0).contains("new device identity"));
    hear(*desk);
    EXPECT_TRUE(row_of(*desk)->toolTip(0).endsWith("\nnew device identity"));
    EXPECT_FALSE(row_of(*office)->toolTip(0).contains("new device identity"));
    EXPECT_EQ(popups(), 2);
}

TEST_F(DeviceIdentity, ANameKnownFromAnEarlierRunMarksTheNewDeviceAfterARestart) {
    const auto reception = other_pc(scratch / "reception", "Reception");
    hear(*reception);
    h.reset();  // the program ends; the store keeps the devices it heard
    reception->close();

    start(DISCOVERY_PORT + 1);
    const auto impostor = other_pc(scratch / "impostor", "Reception");
    hear(*impostor);
    ASSERT_NE(row_of(*reception), nullptr);  // known, offline
    EXPECT_EQ(row_of(*reception)->text(2), "Offline");
    EXPECT_FALSE(row_of(*reception)->toolTip(0).contains("new device identity"));
    EXPECT_TRUE(row_of(*impostor)->toolTip(0).endsWith("\nnew device identity"));
    EXPECT_EQ(popups(), 1);
}

}  // namespace
}  // namespace elmavor::app::testing
