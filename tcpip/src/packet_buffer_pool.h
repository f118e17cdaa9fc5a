#pragma once

// Receive buffers of the TUN reads. A buffer handed out travels inside a VpnPacket into lwIP
// and comes back through the packet's release function, possibly after the pool is gone:
// the shared control block counts the pool and every buffer out, and the last one frees it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tcpip/tcpip.h"

namespace qv {

class PacketBufferPool {
public:
    static constexpr size_t CAPACITY = 25;

    static PacketBufferPool *create(size_t buffer_size);
    /** Buffers still out are freed when they come back. */
    static void destroy(PacketBufferPool *pool);

    /** A buffer of the pool's size, taken from the free list or newly allocated. */
    VpnPacket take();
    /** Buffers waiting on the free list. */
    size_t free_count() const {
        return m_free.size();
    }

private:
    struct Control {
        PacketBufferPool *pool;
        std::atomic<size_t> refs{1};
        bool alive = true;
    };

    explicit PacketBufferPool(size_t buffer_size);
    ~PacketBufferPool();
    static void release(void *arg, uint8_t *data);
    static void unref(Control *control);

    size_t m_buffer_size;
    std::vector<uint8_t *> m_free;
    Control *m_control;
};

} // namespace qv
