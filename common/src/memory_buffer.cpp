/*
 * Queues bytes as a list of chunks, counting the unread total and how far the front chunk is
 * consumed. Push appends whole chunks, peek shows the rest of the front one only, and drain moves
 * on, so readers alternate peek and drain.
 */
#include "common/memory_buffer.h"

#include <algorithm>

namespace qv {

DataBuffer::Error MemoryBuffer::init() {
    return std::nullopt;
}

uint64_t MemoryBuffer::size() {
    return m_total;
}

DataBuffer::Error MemoryBuffer::push(Uint8View data) {
    return push(Uint8Vector(data.begin(), data.end()));
}

DataBuffer::Error MemoryBuffer::push(Uint8Vector data) {
    // Empty chunks are never stored, so peek returns an empty view only when nothing is queued.
    if (!data.empty()) {
        m_total += data.size();
        m_chunks.push_back(std::move(data));
    }
    return std::nullopt;
}

std::pair<DataBuffer::Error, Uint8View> MemoryBuffer::peek() {
    if (m_chunks.empty()) {
        return {std::nullopt, {}};
    }
    const Uint8Vector &front = m_chunks.front();
    return {std::nullopt, Uint8View{front.data() + m_offset, front.size() - m_offset}};
}

void MemoryBuffer::drain(uint64_t n) {
    // The cap keeps front() below from meeting an empty list.
    n = std::min(n, m_total);
    m_total -= n;
    // A partly drained chunk keeps its bytes and moves its offset: no copy of the rest.
    while (n > 0) {
        size_t left = m_chunks.front().size() - m_offset;
        size_t m = size_t(std::min<uint64_t>(n, left));
        if (m == left) {
            m_chunks.pop_front();
            m_offset = 0;
        } else {
            m_offset += m;
        }
        n -= m;
    }
}

} // namespace qv
