/*
 * Each callback updates plain fields under one mutex and wakes the waiters, and the test thread
 * waits with predicates over those same fields. A test passes callbacks() to a socket, which then
 * holds a raw pointer, so a recorder must stay in place and outlive the socket. The helper at the
 * end lists the loop's running timers, which lets tests see how a time-out was armed.
 */
#pragma once

// Records what a socket reports through its callbacks (on the loop thread) for the test thread.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dns/net/socket.h"
#include "dns_net_test_utils.h"

namespace qv::dns::test {

struct SocketEvents {
    std::mutex mutex;
    std::condition_variable cond;
    int connected = 0;
    int reads = 0;
    std::vector<std::vector<uint8_t>> chunks;
    std::vector<Error<SocketError>> closes;
    /** Set by the test around calls that must not call back. */
    bool in_call = false;
    // Stays true once a callback has run while `in_call` was set; nothing here clears it.
    bool called_inside = false;
    /** Runs on the loop thread after each close, e.g. to destroy the socket. */
    std::function<void()> on_close_hook;

    // With `read` false the socket gets a null read callback, which is how tests turn reading off.
    Socket::Callbacks callbacks(bool read = true) {
        return {&SocketEvents::on_connected, read ? &SocketEvents::on_read : nullptr, &SocketEvents::on_close, this};
    }

    // The predicate runs with the mutex held, so it must look at the fields directly: calling
    // close_count() or another locking method from it would deadlock. The result is false when
    // WAIT_LIMIT passes first.
    template <typename P>
    bool wait(P pred) {
        std::unique_lock l(mutex);
        return cond.wait_for(l, WAIT_LIMIT, [&] {
            return pred(*this);
        });
    }
    bool wait_closed(size_t n = 1) {
        return wait([n](SocketEvents &e) {
            return e.closes.size() >= n;
        });
    }
    // A close ends the wait as well, so a failed connect does not use up the limit. Check
    // `connected` afterwards.
    bool wait_connected() {
        return wait([](SocketEvents &e) {
            return e.connected > 0 || !e.closes.empty();
        });
    }
    size_t close_count() {
        std::scoped_lock l(mutex);
        return closes.size();
    }
    // Null means either no close yet or a close without error; wait_closed or close_count tells
    // them apart.
    Error<SocketError> first_close() {
        std::scoped_lock l(mutex);
        return closes.empty() ? nullptr : closes.front();
    }
    std::vector<uint8_t> received() {
        std::scoped_lock l(mutex);
        std::vector<uint8_t> all;
        for (auto &c : chunks) {
            all.insert(all.end(), c.begin(), c.end());
        }
        return all;
    }

    static void on_connected(void *arg) {
        auto *self = static_cast<SocketEvents *>(arg);
        std::scoped_lock l(self->mutex);
        self->called_inside |= self->in_call;
        ++self->connected;
        self->cond.notify_all();
    }
    static void on_read(void *arg, Uint8View data) {
        auto *self = static_cast<SocketEvents *>(arg);
        std::scoped_lock l(self->mutex);
        self->called_inside |= self->in_call;
        ++self->reads;
        // Copies the bytes, as the callback receives a mere view. An empty read adds an empty
        // chunk and still counts.
        self->chunks.emplace_back(data.begin(), data.end());
        self->cond.notify_all();
    }
    static void on_close(void *arg, Error<SocketError> error) {
        auto *self = static_cast<SocketEvents *>(arg);
        std::function<void()> hook;
        {
            std::scoped_lock l(self->mutex);
            self->called_inside |= self->in_call;
            self->closes.push_back(std::move(error));
            // Copied under the lock and called after its release, so the hook may use the locking
            // methods or destroy the socket.
            hook = self->on_close_hook;
            self->cond.notify_all();
        }
        if (hook) {
            hook();
        }
    }
};

/** Due times (ms) of the active timers on the loop; call on the loop thread. */
inline std::vector<uint64_t> active_timer_due_times(uv_loop_t *loop) {
    std::vector<uint64_t> due;
    uv_walk(
            loop,
            [](uv_handle_t *h, void *arg) {
                // Handles that are stopped or already closing can still be on the loop, and they
                // are not armed time-outs.
                if (h->type == UV_TIMER && uv_is_active(h) && !uv_is_closing(h)) {
                    static_cast<std::vector<uint64_t> *>(arg)->push_back(
                            uv_timer_get_due_in(reinterpret_cast<uv_timer_t *>(h)));
                }
            },
            &due);
    return due;
}

} // namespace qv::dns::test
