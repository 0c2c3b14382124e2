// The call codec against a plain lookup-table codec, both run here on one 800-sample block
// (100 ms of call audio) many times. Prints nanoseconds per sample and the ratio.
// Usage: bench_codec [blocks per round, default 20000]

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "elmavor/calls/voice_codec.h"

namespace {

// Times the call codec and a table-driven mu-law codec on the same synthetic block, after checking
// that the two agree on all possible input. The agreement comes first because a speed ratio means
// little between codecs with different output. Each timing goes through best_ns_per_sample, and
// every timed call leaves a byte in sink so that its work cannot be optimised away.
constexpr std::size_t BLOCK = 800;

// The baseline: tables filled once by the textbook segment search, then one lookup per
// sample.
struct TableCodec {
    std::array<unsigned char, 65536> encode_table{};
    std::array<std::int16_t, 256> decode_table{};

    TableCodec() {
        static constexpr int segment_end[8] = {0xFF,  0x1FF,  0x3FF,  0x7FF,
                                               0xFFF, 0x1FFF, 0x3FFF, 0x7FFF};
        for (int s = -32768; s <= 32767; ++s) {
            int magnitude = s < 0 ? -s : s;
            // The clip keeps the biased value within the last segment: 32635 + 132 = 32767 =
            // 0x7FFF. The search therefore stops at segment 7 at the latest.
            if (magnitude > 32635) magnitude = 32635;
            magnitude += 132;
            int segment = 0;
            while (segment < 8 && magnitude > segment_end[segment])
                ++segment;
            // The bias puts the leading one just above the four bits kept, and the mask drops it.
            // For 1000 the biased value is 1132, in segment 3; 1132 >> 6 is 17, so the mantissa is
            // 1, the code 0x31 and the stored byte its complement, 0xCE.
            const int mantissa = (magnitude >> (segment + 3)) & 0x0F;
            const int code = (s < 0 ? 0x80 : 0) | (segment << 4) | mantissa;
            // Negative samples land in the upper half of the table, -1 at 65535, which is the
            // index encode() forms from the two raw bytes.
            encode_table[static_cast<std::uint16_t>(static_cast<std::int16_t>(s))] =
                static_cast<unsigned char>(~code & 0xFF);
        }
        for (int b = 0; b < 256; ++b) {
            const int v = ~b & 0xFF;
            // Undoes the steps above: 0xCE gives v = 0x31, then (8 + 132) << 3 is 1120, less 132
            // is 988, the value that stands for 1000. The largest result, 32124, fits in 16 bits.
            const int magnitude = ((((v & 0x0F) << 3) + 132) << ((v >> 4) & 7)) - 132;
            decode_table[static_cast<std::size_t>(b)] =
                static_cast<std::int16_t>((v & 0x80) ? -magnitude : magnitude);
        }
    }
    // Takes low byte first, whatever the byte order of the machine. An odd byte at the end is
    // ignored. The unsigned view keeps bytes from 0x80 up from turning into negative indexes.
    std::string encode(const std::string& pcm) const {
        std::string out(pcm.size() / 2, '\0');
        const auto* in = reinterpret_cast<const unsigned char*>(pcm.data());
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<char>(encode_table[in[2 * i] | (in[2 * i + 1] << 8)]);
        return out;
    }
    std::string decode(const std::string& raw) const {
        std::string out(raw.size() * 2, '\0');
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const auto v =
                static_cast<std::uint16_t>(decode_table[static_cast<unsigned char>(raw[i])]);
            out[2 * i] = static_cast<char>(v & 0xFF);
            out[2 * i + 1] = static_cast<char>(v >> 8);
        }
        return out;
    }
};

// Runs fn `blocks` times in each of five rounds and keeps the fastest, since interruptions can
// only lengthen a round. With 20000 blocks a round covers 16 million samples, so 32 ms means 2 ns
// per sample. fn must handle exactly one block per call, or the division is wrong.
template <class Fn>
double best_ns_per_sample(long blocks, Fn&& fn) {
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < blocks; ++i)
            fn();
        const std::chrono::duration<double, std::nano> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / static_cast<double>(blocks * BLOCK));
    }
    return best;
}

// Volatile accesses must really happen, so the compiler has to produce the byte that is added. The
// sum itself is not used.
volatile std::size_t sink = 0;

}  // namespace

int main(int argc, char** argv) {
    const long blocks = argc > 1 ? std::atol(argv[1]) : 20000;
    std::string pcm;
    for (std::size_t i = 0; i < BLOCK; ++i) {
        // Two sines with a joint peak of at most 15000, so the conversion to 16 bits cannot
        // overflow.
        const double tone = 12000 * std::sin(static_cast<double>(i) * 0.07) +
                            3000 * std::sin(static_cast<double>(i) * 1.3);
        const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(tone));
        pcm.push_back(static_cast<char>(s & 0xFF));
        pcm.push_back(static_cast<char>(s >> 8));
    }
    const TableCodec table;
    // Made once here, so that both decoders are timed on identical input.
    const std::string codes = elmavor::calls::encode(pcm);
    // Before any timing: both give the same code for every one of the 65 536 samples, and the
    // same sample for every one of the 256 codes.
    std::string every_sample;
    // An int counter can step past 32767 and end the loop; a 16-bit one could not.
    for (int s = -32768; s <= 32767; ++s) {
        const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
        every_sample.push_back(static_cast<char>(u & 0xFF));
        every_sample.push_back(static_cast<char>(u >> 8));
    }
    std::string every_code;
    for (int b = 0; b < 256; ++b)
        every_code.push_back(static_cast<char>(b));
    if (elmavor::calls::encode(every_sample) != table.encode(every_sample) ||
        elmavor::calls::decode(every_code) != table.decode(every_code) ||
        codes != table.encode(pcm)) {
        std::fprintf(stderr, "the two codecs disagree\n");
        return 1;
    }
    std::printf("same output as the lookup table for all 65536 samples and all 256 codes\n");

    const double ours_encode =
        best_ns_per_sample(blocks, [&] { sink = sink + elmavor::calls::encode(pcm)[7]; });
    const double table_encode =
        best_ns_per_sample(blocks, [&] { sink = sink + table.encode(pcm)[7]; });
    const double ours_decode =
        best_ns_per_sample(blocks, [&] { sink = sink + elmavor::calls::decode(codes)[7]; });
    const double table_decode =
        best_ns_per_sample(blocks, [&] { sink = sink + table.decode(codes)[7]; });

    std::printf("encode  codec %6.2f ns/sample   lookup table %6.2f ns/sample   ratio %.2f\n",
                ours_encode, table_encode, ours_encode / table_encode);
    std::printf("decode  codec %6.2f ns/sample   lookup table %6.2f ns/sample   ratio %.2f\n",
                ours_decode, table_decode, ours_decode / table_decode);
    std::printf("(ratio = codec time / table time; below 1 is faster than the table)\n");
    return 0;
}
