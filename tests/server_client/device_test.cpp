/*
 * Checks the device report and the texts it is made of, using temporary folders in place of the
 * user's own. The report keeps its id in device-id.txt under the folder it is given, so a test can
 * plant that file, build the report again and compare the two. The processor and memory texts are
 * also tested directly with fixed inputs, because the machine's own values vary.
 */
#include <gtest/gtest.h>

#include "elmavor/core/errors.h"
#include "elmavor/core/uuid.h"
#include "elmavor/platform/system_info.h"
#include "elmavor/server_client/device.h"
#include "temp_dir.h"

namespace elmavor::server_client {
namespace {

using elmavor::testing::read_text;
using elmavor::testing::TempDir;
using elmavor::testing::write_text;

TEST(DeviceReport, KeysStandInOrderWithTheSystemsDetails) {
    TempDir home;
    const auto report = device_report(home.path());
    std::vector<std::string> keys;
    for (const auto& item : report.items())
        keys.push_back(item.key());
    // The reports sent through a Connection carry local_ip after these seven keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "hostname", "os", "architecture", "cpu",
                                              "ram", "app_version"}));
    EXPECT_EQ(report["app_version"], "0.9.0");

    const auto system = platform::system_info();
    EXPECT_FALSE(system.hostname.empty());
    EXPECT_FALSE(system.os.empty());
    EXPECT_FALSE(system.architecture.empty());
    EXPECT_GT(system.logical_processors, 0u);
    ASSERT_TRUE(system.total_memory.has_value());
    EXPECT_EQ(report["hostname"], system.hostname);
    // Only the endings are compared, since the processor name and the amount of memory depend on
    // the machine.
    EXPECT_TRUE(report["cpu"].get<std::string>().ends_with(
        std::to_string(system.logical_processors) + " logical CPUs"));
    EXPECT_TRUE(report["ram"].get<std::string>().ends_with(" GiB"));
}

TEST(DeviceReport, DeviceIdIsMadeOnceAndReadInAnySpelling) {
    TempDir home;
    const auto file = home / "device-id.txt";
    const std::string made = device_report(home.path())["device_id"];
    // Parsing gives the canonical spelling, so equality shows that the new id was already written
    // that way.
    EXPECT_EQ(parse_uuid(made), made);
    EXPECT_EQ(read_text(file), made);  // no line break
    EXPECT_EQ(device_report(home.path())["device_id"], made);

    const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
    for (const std::string spelling :
         {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
          "  0f8fad5b-d9cb-469f-a165-70867728950e\r\n"}) {
        SCOPED_TRACE(spelling);
        write_text(file, spelling);
        EXPECT_EQ(device_report(home.path())["device_id"], canonical);
        EXPECT_EQ(read_text(file), spelling);  // read, not rewritten
    }

    // Text that is no UUID is replaced by a fresh id, which is saved over it.
    write_text(file, "not a uuid");
    const std::string replaced = device_report(home.path())["device_id"];
    EXPECT_NE(replaced, canonical);
    EXPECT_EQ(read_text(file), replaced);
}

TEST(DeviceReport, AnUnwritableDeviceIdFailsTheReport) {
    TempDir folder;
    write_text(folder / "plain-file", "x");
    // No folder can be created beneath a regular file, so this fails even for a user whom
    // permission bits would not stop.
    EXPECT_THROW(device_report(folder / "plain-file" / "home"), InvalidValue);
}

TEST(DeviceReport, ProcessorAndMemoryTexts) {
    // The two escaped bytes are a middle dot in UTF-8. It separates name and count, and disappears
    // with a name that is empty or blank.
    EXPECT_EQ(cpu_description("Intel(R) Core(TM) i7-8700", 12),
              "Intel(R) Core(TM) i7-8700 \xC2\xB7 12 logical CPUs");
    EXPECT_EQ(cpu_description("", 4), "4 logical CPUs");
    EXPECT_EQ(cpu_description("  ", 2), "2 logical CPUs");

    EXPECT_EQ(memory_description(17179869184ULL), "16.0 GiB");
    EXPECT_EQ(memory_description(1610612736ULL), "1.5 GiB");
    // Divided by 2^30 this is about 7.898, which one decimal place rounds to 7.9.
    EXPECT_EQ(memory_description(8480000000ULL), "7.9 GiB");
    EXPECT_EQ(memory_description(std::nullopt), "");
}

}  // namespace
}  // namespace elmavor::server_client
