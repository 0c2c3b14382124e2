#pragma once
// JSON from outside with a cap on nesting. Parsing, copying, writing and freeing a value
// each recurse once per level, and a few kilobytes of brackets hold more levels than a
// thread's stack can take.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace elmavor {

// The levels of nesting outside JSON may have: packets, profiles, tool commands and the
// bodies the test server reads.
constexpr int JSON_NESTING_LEVELS = 32;

// Parses `text`, failing with an InvalidValue of `too_deep` as soon as a container would
// open below `levels` levels, and with an InvalidValue of the parser's message when the
// text is not JSON.
nlohmann::json parse_with_nesting_limit(std::string_view text, int levels,
                                        const std::string& too_deep);

// Whether `value` holds containers more than `levels` deep ([] is one level, a scalar
// none). Walks the value without recursion, so it answers for any value in memory, also
// one built by code rather than parsed.
bool nested_deeper_than(const nlohmann::json& value, int levels);

}  // namespace elmavor
