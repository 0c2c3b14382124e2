#pragma once
// Where in the source a failure was raised or caught. The compiler built-ins are used
// instead of std::source_location because clang 14 with libstdc++ lacks the latter.

namespace elmavor {

struct SourcePlace {
    const char* file = "";
    unsigned line = 0;
    const char* function = "";

    static constexpr SourcePlace current(const char* file = __builtin_FILE(),
                                         unsigned line = __builtin_LINE(),
                                         const char* function = __builtin_FUNCTION()) {
        return {file, line, function};
    }
};

}  // namespace elmavor
