#include "net/udp_socket.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include <event2/event.h>
#include <event2/util.h>
#include <fmt/chrono.h>

#include "common/event_loop.h"
#include "common/logger.h"

namespace qv {

namespace {

const Logger g_log{"UDP_SOCKET"};
std::atomic<uint32_t> g_next_number{0};

} // namespace

struct UdpSocket {
    event *read_event = nullptr;
    int fd = -1;
    UdpSocketParameters params;
    timeval deadline{};
    int32_t timer_id = -1;
    bool timer_registered = false;
    std::string log_id;
    uint64_t dropped = 0;
};

namespace {

#define UDP_LOG_(lvl, func, s, fmtstr, ...)                                                                            \
    QV_LOG_(g_log, lvl, "{}: [{}] [{}] " fmtstr, func, (s)->params.tag, (s)->log_id, ##__VA_ARGS__)

void raise(UdpSocket *s, UdpSocketEvent what, void *data) {
    if (s->params.handler.func != nullptr) {
        s->params.handler.func(s->params.handler.arg, what, data);
    }
}

void move_deadline(UdpSocket *s) {
    event_base_gettimeofday_cached(vpn_event_loop_get_base(s->params.loop), &s->deadline);
    int64_t t = s->params.timeout;
    s->deadline.tv_sec += t / 1000;
    s->deadline.tv_usec += (t % 1000) * 1000;
    if (s->deadline.tv_usec >= 1000000) {
        s->deadline.tv_sec += 1;
        s->deadline.tv_usec -= 1000000;
    }
}

void timer_callback(void *arg, int64_t sec, int64_t usec) {
    auto *s = static_cast<UdpSocket *>(arg);
    if (sec < s->deadline.tv_sec || (sec == s->deadline.tv_sec && usec <= s->deadline.tv_usec)) {
        return;
    }
    UDP_LOG_(LOG_LEVEL_DEBUG, "timer_callback", s, "Timed out");
    raise(s, UDP_SOCKET_EVENT_TIMEOUT, nullptr);
}

void event_handler(evutil_socket_t, short what, void *arg) {
    auto *s = static_cast<UdpSocket *>(arg);
    if (what & EV_READ) {
        move_deadline(s);
        raise(s, UDP_SOCKET_EVENT_READABLE, nullptr);
    } else if (what & EV_TIMEOUT) {
        UDP_LOG_(LOG_LEVEL_DEBUG, "event_handler", s, "Timed out");
        raise(s, UDP_SOCKET_EVENT_TIMEOUT, nullptr);
    } else {
        UDP_LOG_(LOG_LEVEL_DEBUG, "event_handler", s, "Unknown event {}", what);
    }
}

void cancel_deadline(UdpSocket *s) {
    if (s->timer_registered) {
        socket_manager_cancel(s->params.socket_manager, s->timer_id);
        s->timer_registered = false;
        s->timer_id = -1;
    }
}

bool register_deadline(UdpSocket *s) {
    int32_t id = socket_manager_schedule(s->params.socket_manager, s->params.loop,
            static_cast<uint32_t>(s->params.timeout), timer_callback, s);
    if (id < 0) {
        return false;
    }
    s->timer_id = id;
    s->timer_registered = true;
    return true;
}

void free_socket(UdpSocket *s) {
    cancel_deadline(s);
    if (s->read_event != nullptr) {
        event_free(s->read_event);
    }
    delete s;
}

UdpSocket *create_inner(const UdpSocketParameters *parameters, int fd, bool allow_create) {
    static constexpr const char *func = "udp_socket_create_inner";
    auto *s = new UdpSocket{};
    s->params = *parameters;
    s->log_id = fmt::format("id={}/{}", g_next_number.fetch_add(1, std::memory_order_relaxed), s->params.peer.str());
    if (s->log_id.size() > 63) {
        s->log_id.resize(63);
    }
    auto fail = [&](bool close_fd) {
        if (close_fd && s->fd >= 0) {
            close(s->fd);
        }
        free_socket(s);
        return nullptr;
    };

    if (fd < 0) {
        if (!allow_create) {
            UDP_LOG_(LOG_LEVEL_ERROR, func, s, "Can't wrap an invalid fd {}", fd);
            return fail(false);
        }
        s->fd = socket(s->params.peer.family(), SOCK_DGRAM, 0);
        if (s->fd < 0) {
            int err = errno;
            UDP_LOG_(LOG_LEVEL_ERROR, func, s, "Failed to create socket: {} ({})", std::strerror(err), err);
            return fail(false);
        }
    } else {
        s->fd = fd;
        int type = 0;
        socklen_t len = sizeof(type);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) {
            UDP_LOG_(LOG_LEVEL_ERROR, func, s, "Can't wrap a non-datagram fd {}", fd);
            return fail(true);
        }
    }

    if (!s->params.peer.is_loopback()) {
        SocketProtectEvent protect{s->fd, s->params.peer.c_sockaddr(), 0};
        raise(s, UDP_SOCKET_EVENT_PROTECT, &protect);
        if (protect.result != 0) {
            UDP_LOG_(LOG_LEVEL_ERROR, func, s, "Failed to protect socket");
            return fail(true);
        }
    }
    if (connect(s->fd, s->params.peer.c_sockaddr(), s->params.peer.c_socklen()) != 0) {
        int err = errno;
        UDP_LOG_(LOG_LEVEL_ERROR, func, s, "Failed to set socket destination: {} ({})", std::strerror(err), err);
        return fail(true);
    }
    if (evutil_make_socket_nonblocking(s->fd) != 0) {
        int err = errno;
        UDP_LOG_(LOG_LEVEL_ERROR, func, s, "Failed to make socket non-blocking: {} ({})", std::strerror(err), err);
        return fail(true);
    }
    if (evutil_make_socket_closeonexec(s->fd) != 0) {
        int err = errno;
        UDP_LOG_(LOG_LEVEL_WARN, func, s, "Failed to make socket close-on-exec: {} ({})", std::strerror(err), err);
    }
    s->read_event = event_new(vpn_event_loop_get_base(s->params.loop), s->fd, EV_READ | EV_PERSIST, event_handler, s);
    if (s->read_event == nullptr) {
        UDP_LOG_(LOG_LEVEL_ERROR, func, s, "Failed to create event");
        return fail(true);
    }
    if (event_add(s->read_event, nullptr) != 0) {
        UDP_LOG_(LOG_LEVEL_ERROR, func, s, "Failed to add event in event base");
        return fail(true);
    }
    move_deadline(s);
    if (s->params.timeout != 0 && s->params.socket_manager != nullptr && !register_deadline(s)) {
        UDP_LOG_(LOG_LEVEL_ERROR, func, s, "Failed to subscribe for timer events");
        return fail(true);
    }
    return s;
}

} // namespace

UdpSocket *udp_socket_create(const UdpSocketParameters *parameters) {
    return create_inner(parameters, -1, true);
}

UdpSocket *udp_socket_acquire_fd(const UdpSocketParameters *parameters, int fd) {
    return create_inner(parameters, fd, false);
}

void udp_socket_destroy(UdpSocket *s) {
    if (s == nullptr) {
        return;
    }
    int fd = s->fd;
    free_socket(s);
    if (fd >= 0) {
        close(fd);
    }
}

int udp_socket_release_fd(UdpSocket *s) {
    int fd = s->fd;
    free_socket(s);
    return fd;
}

VpnError udp_socket_write(UdpSocket *s, const uint8_t *data, size_t length) {
    ssize_t r;
    do {
        r = send(s->fd, data, length, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return sys_last_error();
        }
        ++s->dropped;
        UDP_LOG_(LOG_LEVEL_DEBUG, "udp_socket_write", s, "Dropping packet due to system buffer overflow");
    }
    move_deadline(s);
    return {0, nullptr};
}

ssize_t udp_socket_recv(UdpSocket *s, uint8_t *buffer, size_t capacity) {
    ssize_t r;
    do {
        r = recvfrom(s->fd, buffer, capacity, 0, nullptr, nullptr);
    } while (r < 0 && errno == EINTR);
    return r;
}

int udp_socket_get_fd(UdpSocket *s) {
    return s->fd;
}

void udp_socket_set_timeout(UdpSocket *s, int64_t timeout_ms) {
    if (s->params.socket_manager == nullptr) {
        return;
    }
    cancel_deadline(s);
    if (timeout_ms == 0) {
        UDP_LOG_(LOG_LEVEL_DEBUG, "udp_socket_set_timeout", s, "Timeout disabled");
        s->params.timeout = 0;
        return;
    }
    UDP_LOG_(LOG_LEVEL_DEBUG, "udp_socket_set_timeout", s, "{}", std::chrono::milliseconds{timeout_ms});
    s->params.timeout = timeout_ms;
    move_deadline(s);
    register_deadline(s);
}

uint64_t udp_socket_get_dropped_count(UdpSocket *s) {
    return s->dropped;
}

} // namespace qv
