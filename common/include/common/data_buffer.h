#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/defs.h"

namespace qv {

/**
 * Bytes one connection has received and its reader cannot take yet, in arrival order.
 * A reader calls `peek`, hands on some of the viewed bytes and then `drain`s that many.
 * Used on one thread only.
 */
class DataBuffer {
public:
    /** Empty on success, else the error text. */
    using Error = std::optional<std::string>;

    virtual ~DataBuffer() = default;

    virtual Error init() = 0;
    /** Number of bytes held. */
    virtual uint64_t size() = 0;
    /** Copies the bytes in. On error only a prefix of them (possibly none) was stored. */
    virtual Error push(Uint8View data) = 0;
    virtual Error push(Uint8Vector data) = 0;
    /** A view of the front chunk, valid until the next `drain`; empty when nothing is held. */
    virtual std::pair<Error, Uint8View> peek() = 0;
    /** Consumes `n` bytes from the front (at most the bytes held in memory). */
    virtual void drain(uint64_t n) = 0;
};

} // namespace qv
