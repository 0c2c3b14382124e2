#include "elmavor/calls/voice_codec.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "elmavor/core/errors.h"

namespace elmavor::calls {
namespace {

constexpr int BIAS = 132;
constexpr int CLIP = 32635;

constexpr unsigned char encode_sample(int sample) {
    const int sign = sample < 0 ? 0x80 : 0;
    const int magnitude =
        (sample < 0 ? (-sample < CLIP ? -sample : CLIP) : (sample < CLIP ? sample : CLIP)) +
        BIAS;                                                                   // 132..32767
    const int exponent = std::bit_width(static_cast<unsigned>(magnitude)) - 8;  // 0..7
    const int mantissa = (magnitude >> (exponent + 3)) & 0x0F;
    return static_cast<unsigned char>(~(sign | (exponent << 4) | mantissa) & 0xFF);
}

constexpr int decode_sample(unsigned char byte) {
    const int v = ~byte & 0xFF;
    const int magnitude = ((((v & 0x0F) << 3) + BIAS) << ((v >> 4) & 7)) - BIAS;
    return (v & 0x80) != 0 ? -magnitude : magnitude;
}

static_assert(encode_sample(0) == 0xFF && encode_sample(-32768) == 0x00);
static_assert(decode_sample(0xFF) == 0 && decode_sample(0x7F) == 0);

// Decoding has one entry per byte.
constexpr std::array<std::uint16_t, 256> make_decode_table() {
    std::array<std::uint16_t, 256> table{};
    for (int byte = 0; byte < 256; ++byte)
        table[static_cast<std::size_t>(byte)] =
            static_cast<std::uint16_t>(decode_sample(static_cast<unsigned char>(byte)));
    return table;
}

constexpr auto DECODE_TABLE = make_decode_table();

// The same code as encode_sample without a branch, a bit search or a shift by a varying
// amount, so that the compiler can encode eight samples per vector instruction. The
// magnitude shifted right by 3 (16..4095) is brought into 16..31 by three conditional shifts
// of 4, 2 and 1 bits, a binary search whose steps add up to the segment; what is left below
// its top bit is the mantissa. Every step stays within 16 bits.
constexpr unsigned char encode_fast(std::int16_t sample) {
    const auto negative = static_cast<std::uint16_t>(sample >> 15);  // 0xFFFF or 0
    auto absolute = static_cast<std::uint16_t>((static_cast<std::uint16_t>(sample) ^ negative) -
                                               negative);  // 32768 for -32768
    absolute = absolute < CLIP ? absolute : static_cast<std::uint16_t>(CLIP);
    auto value = static_cast<std::uint16_t>((absolute + BIAS) >> 3);  // 16..4095
    std::uint16_t segment = 0;
    const auto step = [&](std::uint16_t shift, std::uint16_t limit) {
        // As signed lanes: the value stays below 32768, and a signed comparison is one
        // instruction.
        const auto taken = static_cast<std::uint16_t>(
            -static_cast<std::uint16_t>(static_cast<std::int16_t>(value) >= limit));
        value = static_cast<std::uint16_t>(value - ((value - (value >> shift)) & taken));
        segment = static_cast<std::uint16_t>(segment | (taken & shift));
    };
    step(4, 256);
    step(2, 64);
    step(1, 32);
    return static_cast<unsigned char>(~((negative & 0x80) | (segment << 4) | (value & 0x0F)) &
                                      0xFF);
}

static_assert(encode_fast(0) == 0xFF && encode_fast(-32768) == 0x00 && encode_fast(100) == 0xF2 &&
              encode_fast(-1000) == 0x4E && encode_fast(4000) == 0xAF);

// Samples are taken in fixed groups, a loop the compiler turns into vector code even at -O2.
constexpr std::size_t GROUP = 16;

inline void encode_group(const unsigned char* __restrict in, unsigned char* __restrict codes,
                         std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::int16_t sample;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&sample, in + 2 * i, 2);
        } else {
            sample = static_cast<std::int16_t>(in[2 * i] | (in[2 * i + 1] << 8));
        }
        codes[i] = encode_fast(sample);
    }
}

}  // namespace

std::string encode(std::string_view pcm) {
    if (pcm.size() % 2 != 0) throw InvalidValue("Audio must hold whole 16-bit samples");
    const std::size_t count = pcm.size() / 2;
    std::string out(count, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(pcm.data());
    auto* codes = reinterpret_cast<unsigned char*>(out.data());
    std::size_t i = 0;
    for (; i + GROUP <= count; i += GROUP)
        encode_group(in + 2 * i, codes + i, GROUP);
    encode_group(in + 2 * i, codes + i, count - i);
    return out;
}

std::string decode(std::string_view raw) {
    std::string out(raw.size() * 2, '\0');
    const auto* codes = reinterpret_cast<const unsigned char*>(raw.data());
    auto* linear = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const std::uint16_t sample = DECODE_TABLE[codes[i]];
        linear[2 * i] = static_cast<unsigned char>(sample & 0xFF);
        linear[2 * i + 1] = static_cast<unsigned char>(sample >> 8);
    }
    return out;
}

}  // namespace elmavor::calls
