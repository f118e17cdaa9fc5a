#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <uv.h>

#include "dns/net/uv.h"

namespace qv::dns {

/**
 * The time-out of a socket on a libuv handle: one timer, running for the time-out while one
 * is set and stopped while none is. The socket is the timer's parent: its timer callback
 * finds it with `Uv<uv_timer_s>::parent_of`, or null once the socket is gone.
 */
class UvTimeout {
public:
    /** Makes the timer on `loop`. 0, or the libuv error of `uv_timer_init`. */
    int init(uv_loop_t *loop, void *parent, uv_timer_cb on_timeout);
    /** Closes the timer; nothing fires after. */
    void release() {
        m_timer.reset();
    }
    /** Sets the time-out and starts the timer anew. False when the timer could not be started. */
    bool set(std::chrono::microseconds timeout) {
        m_timeout = timeout;
        return restart();
    }
    /** Starts the timer anew while a time-out is set, else stops it. True without a timer. */
    bool restart();
    /** Clears the time-out and stops the timer. False when the timer could not be stopped. */
    bool clear() {
        m_timeout.reset();
        return restart();
    }

private:
    std::shared_ptr<Uv<uv_timer_s>> m_timer;
    std::optional<std::chrono::microseconds> m_timeout;
    uv_timer_cb m_on_timeout = nullptr;
};

} // namespace qv::dns
