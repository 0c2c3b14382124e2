#pragma once
// A byte stream that framings and protocols run over. TLS streams and in-memory test
// streams implement it.

#include <cstddef>

namespace elmavor::net {

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Receives at most `size` bytes; 0 means the peer closed the stream. A time-out raises
    // TimeoutError, a broken stream ConnectionError.
    virtual std::size_t read_some(void* data, std::size_t size) = 0;
    // Sends all bytes or raises.
    virtual void write_all(const void* data, std::size_t size) = 0;
};

}  // namespace elmavor::net
