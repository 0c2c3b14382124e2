#include "elmavor/lan/known_certificates.h"

#include <gtest/gtest.h>

#include "elmavor/core/errors.h"
#include "lan_support.h"

namespace elmavor::lan {
namespace {

using testing::Device;

TEST(KnownCertificates, EachTextGetsItsOwnDeviceAndRepeatsComeFromTheCache) {
    KnownCertificates known;
    Device x, y;
    const auto first = known.parse(x.pem);
    EXPECT_EQ(first->id, x.id);
    EXPECT_EQ(known.parse(y.pem)->id, y.id);
    EXPECT_EQ(known.parse(x.pem), first);
    EXPECT_EQ(known.parse(y.pem)->id, y.id);

    // Text that holds no certificate fails every time; nothing of it is kept.
    for (int round = 0; round < 2; ++round)
        EXPECT_THROW(known.parse("-----BEGIN CERTIFICATE-----\nAAAA\n"), InvalidValue);
}

TEST(KnownCertificates, HoldsABoundedNumberOfShortTexts) {
    KnownCertificates known;
    Device x;
    // The same certificate behind other lines before it: other texts, each an entry.
    const auto text = [&](std::size_t i) { return "# " + std::to_string(i) + "\n" + x.pem; };
    const auto oldest = known.parse(text(0));
    for (std::size_t i = 1; i < KnownCertificates::KEPT; ++i)
        known.parse(text(i));
    EXPECT_EQ(known.parse(text(0)), oldest);  // still kept, and now the most recent
    for (std::size_t i = 1; i <= KnownCertificates::KEPT; ++i)
        known.parse(text(KnownCertificates::KEPT + i));
    const auto again = known.parse(text(0));
    EXPECT_NE(again, oldest);  // pushed out by as many others, parsed anew
    EXPECT_EQ(again->id, x.id);

    const std::string long_text = std::string(KnownCertificates::LONGEST_KEPT, '#') + "\n" + x.pem;
    const auto once = known.parse(long_text);
    EXPECT_EQ(once->id, x.id);
    EXPECT_NE(known.parse(long_text), once);  // parsed every time, never kept
}

}  // namespace
}  // namespace elmavor::lan
