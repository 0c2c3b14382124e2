#pragma once
// The message a user would read when an action fails.

#include <string>

#include "elmavor/core/errors.h"

namespace elmavor::testing {

// The what() of the `Kind` that `action` raises, or "(no failure)" when it raises nothing.
// A failure of another kind passes on and fails the test.
template <class Kind = Failure, class Action>
std::string failure_message(Action&& action) {
    try {
        action();
    } catch (const Kind& error) {
        return error.what();
    }
    return "(no failure)";
}

}  // namespace elmavor::testing
