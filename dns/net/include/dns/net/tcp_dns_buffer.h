#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "common/defs.h"

namespace qv::dns {

/** Cuts DNS messages, each behind a two-byte big-endian length, out of a byte stream. */
class TcpDnsBuffer {
public:
    /**
     * Takes bytes of the stream, at most up to the end of the current message.
     * @return the part of `data` not taken (empty when all was taken)
     */
    Uint8View store(Uint8View data);

    /** The whole current message without its prefix, once complete (then starts over); else nothing. */
    std::optional<std::vector<uint8_t>> extract_packet();

private:
    void set_size(size_t size);

    std::optional<size_t> m_size;
    std::vector<uint8_t> m_buffer;
};

} // namespace qv::dns
