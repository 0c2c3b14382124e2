#pragma once
// The program's failure kinds. Each carries the user-facing message unchanged (what()) and
// the place where it was raised, so the diagnostics log can name it without the text.

#include <stdexcept>
#include <string>
#include "elmavor/core/source_place.h"

namespace elmavor {

class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message, SourcePlace origin = SourcePlace::current())
        : std::runtime_error(message), origin_(origin) {}

    const SourcePlace& origin() const noexcept { return origin_; }

private:
    SourcePlace origin_;
};

// Bad input, a refused check or a bad reply.
class InvalidValue : public Failure {
public:
    using Failure::Failure;
};

// A stream that ended, or a channel that was stopped or did not recover.
class ConnectionError : public Failure {
public:
    using Failure::Failure;
};

// A connect, read or write that ran out of time.
class TimeoutError : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
};

// The server answered 401.
class AuthenticationError : public InvalidValue {
public:
    using InvalidValue::InvalidValue;
};

// A refused or malformed audio relay reply.
class VoiceRejected : public InvalidValue {
public:
    using InvalidValue::InvalidValue;
};

}  // namespace elmavor
