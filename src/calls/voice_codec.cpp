#include "elmavor/calls/voice_codec.h"

#include <array>
#include <bit>
#include <cstdint>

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

// The code of a non-negative sample depends only on its biased magnitude shifted right by
// three, so one small table, filled from the formula above, serves every sample; the sign
// is a single bit. Decoding has one entry per byte.
constexpr int SEGMENT_SHIFT = 3;
constexpr std::size_t ENCODE_ENTRIES = ((CLIP + BIAS) >> SEGMENT_SHIFT) + 1;

constexpr std::array<unsigned char, ENCODE_ENTRIES> make_encode_table() {
    std::array<unsigned char, ENCODE_ENTRIES> table{};
    for (int magnitude = BIAS; magnitude <= CLIP + BIAS; ++magnitude)
        table[static_cast<std::size_t>(magnitude >> SEGMENT_SHIFT)] =
            encode_sample(magnitude - BIAS);
    return table;
}

constexpr std::array<std::uint16_t, 256> make_decode_table() {
    std::array<std::uint16_t, 256> table{};
    for (int byte = 0; byte < 256; ++byte)
        table[static_cast<std::size_t>(byte)] =
            static_cast<std::uint16_t>(decode_sample(static_cast<unsigned char>(byte)));
    return table;
}

constexpr auto ENCODE_TABLE = make_encode_table();
constexpr auto DECODE_TABLE = make_decode_table();

inline unsigned char encode_fast(int sample) {
    const int negative = sample >> 31;               // -1 or 0
    int magnitude = (sample ^ negative) - negative;  // |sample|, 32768 for -32768
    magnitude = (magnitude < CLIP ? magnitude : CLIP) + BIAS;
    // Positive codes carry the sign bit set after inversion; negative ones clear it.
    return static_cast<unsigned char>(
        ENCODE_TABLE[static_cast<std::size_t>(magnitude >> SEGMENT_SHIFT)] & ~(negative & 0x80));
}

}  // namespace

std::string encode(std::string_view pcm) {
    if (pcm.size() % 2 != 0) throw InvalidValue("Audio must hold whole 16-bit samples");
    const std::size_t count = pcm.size() / 2;
    std::string out(count, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(pcm.data());
    auto* codes = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t i = 0; i < count; ++i) {
        const auto sample = static_cast<std::int16_t>(in[2 * i] | (in[2 * i + 1] << 8));
        codes[i] = encode_fast(sample);
    }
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
