#pragma once
// JSON from outside with a cap on nesting. Parsing, copying, writing and freeing a value
// each recurse once per level, and a few kilobytes of brackets hold more levels than a
// thread's stack can take.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace elmavor {

// Parses `text`, failing with an InvalidValue of `too_deep` as soon as a container would
// open below `levels` levels, and with an InvalidValue of the parser's message when the
// text is not JSON.
nlohmann::json parse_with_nesting_limit(std::string_view text, int levels,
                                        const std::string& too_deep);

}  // namespace elmavor
