/*
 * Recycles fixed-size byte buffers through a free list used as a stack. take hands a buffer out
 * with release as its callback, and release puts it back or deletes it, reaching the pool only
 * through the control block.
 */
#include "packet_buffer_pool.h"

namespace qv {

PacketBufferPool::PacketBufferPool(size_t buffer_size)
        : m_buffer_size(buffer_size)
        , m_control(new Control{this}) {
    m_free.reserve(CAPACITY);
    for (size_t i = 0; i < CAPACITY; ++i) {
        m_free.push_back(new uint8_t[m_buffer_size]);
    }
}

PacketBufferPool::~PacketBufferPool() {
    for (uint8_t *buffer : m_free) {
        delete[] buffer;
    }
}

PacketBufferPool *PacketBufferPool::create(size_t buffer_size) {
    return new PacketBufferPool(buffer_size);
}

void PacketBufferPool::destroy(PacketBufferPool *pool) {
    // Read before the delete, because the pool's own reference is dropped after the pool is gone.
    // With 3 buffers out, refs goes from 4 to 3 and the block survives.
    Control *control = pool->m_control;
    control->alive = false;
    control->pool = nullptr;
    delete pool;
    unref(control);
}

VpnPacket PacketBufferPool::take() {
    m_control->refs.fetch_add(1, std::memory_order_relaxed);
    uint8_t *buffer;
    if (!m_free.empty()) {
        buffer = m_free.back();
        m_free.pop_back();
    } else {
        buffer = new uint8_t[m_buffer_size];
    }
    return {buffer, m_buffer_size, &PacketBufferPool::release, m_control};
}

void PacketBufferPool::release(void *arg, uint8_t *data) {
    auto *control = static_cast<Control *>(arg);
    // After 30 takes in a row, 25 from the list and 5 newly allocated, the last 5 to return are
    // deleted.
    if (control->alive && control->pool->m_free.size() < CAPACITY) {
        control->pool->m_free.push_back(data);
    } else {
        delete[] data;
    }
    unref(control);
}

void PacketBufferPool::unref(Control *control) {
    if (control->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete control;
    }
}

} // namespace qv
