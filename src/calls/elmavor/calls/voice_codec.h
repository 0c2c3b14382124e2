#pragma once
// G.711 mu-law (PCMU), the audio format of calls: one byte per signed 16-bit sample, in its
// common 16-bit form (bias 132, clip 32635). Linear audio is little-endian on every machine.

#include <string>
#include <string_view>

namespace elmavor::calls {

// Whole 16-bit little-endian samples to one mu-law byte each. An odd number of bytes fails
// with an InvalidValue.
std::string encode(std::string_view pcm);

// Mu-law bytes to 16-bit little-endian samples (-32124..32124), two bytes per input byte.
std::string decode(std::string_view raw);

}  // namespace elmavor::calls
