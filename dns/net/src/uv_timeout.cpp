/*
 * Owns a socket's libuv timer: init creates it, and restart arms it with the stored duration or
 * stops it when there is none.
 */
#include "dns/net/uv_timeout.h"

namespace qv::dns {

int UvTimeout::init(uv_loop_t *loop, void *parent, uv_timer_cb on_timeout) {
    m_on_timeout = on_timeout;
    m_timer = Uv<uv_timer_s>::create(parent);
    return uv_timer_init(loop, m_timer->raw());
}

bool UvTimeout::restart() {
    if (!m_timer) {
        // Before init there is nothing to arm, which counts as success.
        return true;
    }
    if (m_timeout.has_value()) {
        // Whole milliseconds, as libuv counts them.
        return 0 == uv_timer_start(m_timer->raw(), m_on_timeout, uint64_t(int32_t(m_timeout->count() / 1000)), 0);
    }
    return 0 == uv_timer_stop(m_timer->raw());
}

} // namespace qv::dns
