#pragma once
// Transport failures of server connections that callers tell apart by kind.

#include <string>

#include "elmavor/core/errors.h"

namespace elmavor::server_client {

// The server's certificate did not verify against the pinned one. Never retried.
class CertificateError : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
};

// Nothing accepted the TCP connection.
class RefusedError : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
};

// The reply's framing could not be read: its "Content-Length" is not a length. `status` is
// the reply's status, which came before the length.
class InvalidLengthError : public ConnectionError {
public:
    InvalidLengthError(const std::string& message, int status)
        : ConnectionError(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

}  // namespace elmavor::server_client
