#include <gtest/gtest.h>

#include "elmavor/core/errors.h"
#include "elmavor/lan/framing.h"
#include "memory_stream.h"

namespace elmavor::lan {
namespace {

using nlohmann::json;
using testing::frame;
using testing::MemoryStream;

std::string object_of_size(std::size_t n) {
    // {"k":"xxx..."} with n bytes in all
    return R"({"k":")" + std::string(n - 8, 'x') + R"("})";
}

TEST(Packet, WritesPrefixAndCanonicalBodyInOneWrite) {
    MemoryStream stream;
    packet(stream, {{"b", 2}, {"a", "é"}});
    EXPECT_EQ(stream.output, frame(R"({"a":"\u00e9","b":2})"));
    EXPECT_EQ(stream.writes, 1);

    MemoryStream empty;
    packet(empty, json::object());
    EXPECT_EQ(empty.output, std::string("\0\0\0\x02{}", 6));
}

TEST(Packet, RefusesAnEncodingOver65536BytesWritingNothing) {
    MemoryStream fits, over;
    packet(fits, json::parse(object_of_size(65536)));
    EXPECT_EQ(fits.output.size(), 4u + 65536u);
    try {
        packet(over, json::parse(object_of_size(65537)));
        FAIL();
    } catch (const InvalidValue& error) {
        EXPECT_STREQ(error.what(), "LAN request too large");
    }
    EXPECT_TRUE(over.output.empty());
}

TEST(ReadPacket, AcceptsTheSmallestAndLargestBodies) {
    MemoryStream smallest(frame("{}"));
    EXPECT_EQ(read_packet(smallest), json::object());
    MemoryStream largest(frame(object_of_size(65536)), 1000);  // partial reads
    EXPECT_EQ(read_packet(largest)["k"].get<std::string>().size(), 65536u - 8);
}

TEST(ReadPacket, ReadsConsecutivePackets) {
    MemoryStream stream(frame(R"({"n":1})") + frame(R"({"n":2})"), 3);
    EXPECT_EQ(read_packet(stream)["n"], 1);
    EXPECT_EQ(read_packet(stream)["n"], 2);
}

TEST(ReadPacket, RefusesLengthsOutsideTheRangeBeforeReadingTheBody) {
    for (std::uint32_t n : {0u, 1u, 65537u, 0xffffffffu}) {
        std::string input{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
        MemoryStream stream(input + std::string(70000, ' '));
        try {
            read_packet(stream);
            FAIL() << n;
        } catch (const InvalidValue& error) {
            EXPECT_STREQ(error.what(), "Invalid LAN packet");
        }
        EXPECT_EQ(stream.consumed(), 4u) << n;
    }
}

TEST(ReadPacket, BadBodies) {
    struct Case {
        std::string input;
        const char* message;  // null: the parser's own message
    };
    const Case cases[] = {
        {frame("[]"), "Invalid LAN object"},
        {frame("\"text\""), "Invalid LAN object"},
        {frame("12"), "Invalid LAN object"},
        {frame("{]"), nullptr},
        {frame("{\"a\":\"\xff\"}"), nullptr},          // invalid UTF-8
        {frame("{\"a\":\"\xed\xa0\x80\"}"), nullptr},  // encoded surrogate
        {frame("{\"a\":1}x"), nullptr},                // trailing garbage inside the body
        {frame(std::string(40, '{')), nullptr},
    };
    for (const Case& c : cases) {
        MemoryStream stream(c.input);
        try {
            read_packet(stream);
            ADD_FAILURE() << c.input;
        } catch (const InvalidValue& error) {
            if (c.message) {
                EXPECT_STREQ(error.what(), c.message);
            }
        }
    }
}

TEST(ReadPacket, RefusesDeepNesting) {
    std::string deep = std::string(1000, '[') + std::string(1000, ']');
    MemoryStream stream(frame(R"({"a":)" + deep + "}"));
    EXPECT_THROW(read_packet(stream), InvalidValue);

    // 32 levels of containers pass, whatever the innermost holds; a 33rd never does.
    auto levels = [](int n, const std::string& innermost) {
        std::string text;
        for (int i = 1; i < n; ++i)
            text += R"({"a":)";
        return text + innermost + std::string(static_cast<std::size_t>(n - 1), '}');
    };
    for (const char* innermost : {"{}", R"({"b":1})", "[]", "[1]"}) {
        MemoryStream at_limit(frame(levels(32, innermost)));
        EXPECT_NO_THROW(read_packet(at_limit)) << innermost;
        MemoryStream over(frame(levels(33, innermost)));
        EXPECT_THROW(read_packet(over), InvalidValue) << innermost;
    }
}

TEST(ReadPacket, StreamEndingEarlyIsAConnectionError) {
    const std::string whole = frame(R"({"a":1})");
    for (std::size_t cut : {std::size_t{0}, std::size_t{2}, std::size_t{4}, whole.size() - 1}) {
        MemoryStream stream(whole.substr(0, cut));
        try {
            read_packet(stream);
            FAIL() << cut;
        } catch (const ConnectionError& error) {
            EXPECT_STREQ(error.what(), "LAN connection interrupted");
        }
    }
}

TEST(ReadPacket, StreamTimeOutPassesThrough) {
    struct Stalled : ByteStream {
        std::size_t read_some(void*, std::size_t) override { throw TimeoutError("timed out"); }
        void write_all(const void*, std::size_t) override {}
    } stream;
    try {
        read_packet(stream);
        FAIL();
    } catch (const TimeoutError& error) {
        EXPECT_STREQ(error.what(), "timed out");
    }
}

}  // namespace
}  // namespace elmavor::lan
