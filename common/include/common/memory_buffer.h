#pragma once

#include <deque>

#include "common/data_buffer.h"

namespace qv {

/** `DataBuffer` that keeps everything in memory as a queue of chunks. */
class MemoryBuffer : public DataBuffer {
public:
    Error init() override;
    uint64_t size() override;
    /** One copy of the bytes becomes a chunk. */
    Error push(Uint8View data) override;
    /** A non-empty vector becomes a chunk without copying. */
    Error push(Uint8Vector data) override;
    /** What is left of the front chunk, which may be only part of the bytes held. */
    std::pair<Error, Uint8View> peek() override;
    /** Draining more than is held empties the buffer. */
    void drain(uint64_t n) override;

private:
    uint64_t m_total = 0;
    std::deque<Uint8Vector> m_chunks; // oldest first, none empty
    size_t m_offset = 0;              // bytes of the front chunk drained already
};

} // namespace qv
