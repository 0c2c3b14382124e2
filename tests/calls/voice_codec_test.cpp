/*
 * Tests the codec that turns 16-bit little-endian PCM into one mu-law byte per sample and back.
 * The tests go from worked values, through empty and odd input, to all 65536 samples. For the full
 * range, the encoder is compared with a plain reference written step by step, and its output is
 * then decoded to check rounding, order, sign and stability. Two small helpers build and read the
 * PCM bytes without help from the codec.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "elmavor/calls/voice_codec.h"
#include "elmavor/core/errors.h"

namespace elmavor::calls {
namespace {

std::string pcm(std::initializer_list<int> samples) {
    std::string out;
    for (int s : samples) {
        const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

int sample_at(const std::string& linear, std::size_t i) {
    return static_cast<std::int16_t>(static_cast<unsigned char>(linear[2 * i]) |
                                     (static_cast<unsigned char>(linear[2 * i + 1]) << 8));
}

TEST(VoiceCodec, WorkedValues) {
    struct Case {
        int sample;
        unsigned char byte;
        int decoded;
    };
    // Take -1000: with the bias of 132 its magnitude is 1132, which needs 11 bits, so the exponent
    // is 3 and the mantissa is (1132 >> 6) & 15 = 1. With the sign that makes 0xB1, inverted 0x4E,
    // which decodes to -988. Magnitudes above 32635 are clipped, so 32767 and 32635 share a code.
    const Case cases[] = {
        {0, 0xFF, 0},         {-1, 0x7F, 0},          {7, 0xFE, 8},         {100, 0xF2, 104},
        {-1000, 0x4E, -988},  {4000, 0xAF, 4092},     {32767, 0x80, 32124}, {-32768, 0x00, -32124},
        {32635, 0x80, 32124}, {-32635, 0x00, -32124},
    };
    for (const Case& c : cases) {
        const std::string byte = encode(pcm({c.sample}));
        ASSERT_EQ(byte.size(), 1u);
        EXPECT_EQ(static_cast<unsigned char>(byte[0]), c.byte) << c.sample;
        EXPECT_EQ(sample_at(decode(byte), 0), c.decoded) << c.sample;
    }
    EXPECT_EQ(sample_at(decode(std::string(1, '\x7f')), 0), 0);
}

TEST(VoiceCodec, EmptyOddAndByteOrder) {
    EXPECT_EQ(encode(""), "");
    EXPECT_EQ(decode(""), "");
    // Two bytes make a sample, so three are refused instead of being cut short.
    EXPECT_THROW(encode("abc"), InvalidValue);
    // Little-endian whatever the machine: 4092 is 0x0FFC.
    EXPECT_EQ(decode(std::string(1, '\xaf')), std::string("\xfc\x0f", 2));
    EXPECT_EQ(encode(std::string("\xa0\x0f\x18\xfc", 4)), std::string("\xaf\x4e", 2));
}

// The encoding steps written out plainly, one sample at a time.
unsigned char reference_code(int s) {
    const int sign = s < 0 ? 0x80 : 0;
    // The clip keeps the biased value at 32767 at most, so it fits in 15 bits and the exponent
    // stays within 0 to 7.
    const int magnitude = std::min(std::abs(s), 32635) + 132;
    int bits = 0;
    while ((magnitude >> bits) != 0)
        ++bits;
    const int exponent = std::max(bits - 8, 0);
    const int mantissa = (magnitude >> (exponent + 3)) & 0x0F;
    return static_cast<unsigned char>(~(sign | (exponent << 4) | mantissa) & 0xFF);
}

TEST(VoiceCodec, EverySampleGetsTheCodeOfTheSteps) {
    std::string all;
    for (int s = -32768; s <= 32767; ++s)
        all += pcm({s});
    // Odd lengths too, so that the tail after the last full group is covered.
    for (const std::size_t samples : {std::size_t{65536}, std::size_t{65535}, std::size_t{17}}) {
        const std::string codes = encode(std::string_view(all).substr(0, 2 * samples));
        ASSERT_EQ(codes.size(), samples);
        for (std::size_t i = 0; i < samples; ++i)
            ASSERT_EQ(static_cast<unsigned char>(codes[i]),
                      reference_code(static_cast<int>(i) - 32768))
                << static_cast<int>(i) - 32768;
    }
}

TEST(VoiceCodec, EverySixteenBitSampleRoundTrips) {
    std::string all;
    for (int s = -32768; s <= 32767; ++s) {
        const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
        all.push_back(static_cast<char>(u & 0xFF));
        all.push_back(static_cast<char>(u >> 8));
    }
    const std::string codes = encode(all);
    ASSERT_EQ(codes.size(), 65536u);
    const std::string back = decode(codes);
    // Encoding a decoded value must lead back to the same value, though not always to the same
    // byte: 0x7F decodes to 0, which encodes as 0xFF.
    const std::string again = decode(encode(back));
    int previous = -32768;
    for (int i = 0; i < 65536; ++i) {
        const int s = i - 32768;
        const int clipped = std::clamp(s, -32635, 32635);
        const int d = sample_at(back, static_cast<std::size_t>(i));
        // Within half a quantisation step, which is 1/32 of the biased magnitude at most.
        ASSERT_LE(std::abs(d - clipped), (std::abs(clipped) + 132) / 32) << s;
        ASSERT_GE(d, previous) << s;  // order is kept
        // Small negative samples such as -3 decode to 0, so zero is accepted whatever the sign.
        ASSERT_TRUE(d == 0 || (d < 0) == (s < 0)) << s;
        ASSERT_LE(std::abs(d), 32124);
        ASSERT_EQ(sample_at(again, static_cast<std::size_t>(i)), d)
            << s;  // decoded values are fixed points
        previous = d;
    }
    // Every one of the 256 codes is used, 0x00 included.
    std::array<bool, 256> seen{};
    for (char c : codes)
        seen[static_cast<unsigned char>(c)] = true;
    for (int b = 0; b < 256; ++b)
        EXPECT_TRUE(seen[static_cast<std::size_t>(b)]) << b;
}

}  // namespace
}  // namespace elmavor::calls
