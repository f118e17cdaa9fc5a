/*
 * Wraps one connected, non-blocking UDP socket on a libevent loop and tells its owner, through a
 * handler, when it can be read or has been idle too long. Creating a socket and adopting a
 * descriptor share one setup path, which protects, connects and registers it in that order.
 * Traffic pushes a stored deadline forward, and the timer callback compares the time with it.
 * Batch reads and writes keep their arrays in the socket, so returned datagrams point into memory
 * that the next batch read overwrites. Datagrams lost to a full send buffer are counted, not
 * reported as errors.
 */
#include "net/udp_socket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/event.h>
#include <event2/util.h>
#include <fmt/chrono.h>

#include "common/event_loop.h"
#include "common/logger.h"

namespace qv {

namespace {

const Logger g_udp_socket_log{"UDP_SOCKET"};
std::atomic<uint32_t> g_next_number{0};

// A coalesced read holds at most a maximal UDP payload.
constexpr size_t GRO_SLOT_SIZE = 65535;
// Eight slots of 65535 bytes take 524280 bytes, against 131072 for the 64 plain slots. A coalesced
// read carries many datagrams, so fewer slots will do.
constexpr size_t GRO_SLOTS = 8;
constexpr size_t PLAIN_SLOT_SIZE = 2048;
constexpr size_t PLAIN_SLOTS = 64;
// The kernel's limit on segments per send, and a payload that fits IPv4 and IPv6.
constexpr size_t MAX_SEGMENTS = 64;
// A packet of 65535 bytes less 20 for the IPv4 header and 8 for the UDP header leaves 65507. With
// 1200-byte datagrams this limit comes before the 64 segments: 54 make 64800 bytes, and a 55th
// would pass it.
constexpr size_t MAX_SEGMENTED_BYTES = 65507;
constexpr size_t MAX_SEND_MESSAGES = 64;

// The header member gives the bytes the alignment that the CMSG macros need. Room for an int
// serves the received segment size and is enough for the uint16_t that is sent.
union SegmentControl {
    cmsghdr header;
    uint8_t bytes[CMSG_SPACE(sizeof(int))];
};

/** Receive slots, allocated on the first batch read. */
struct RecvBatch {
    size_t slot_size = 0;
    size_t slots = 0;
    std::unique_ptr<uint8_t[]> buffer;
    std::vector<mmsghdr> messages;
    std::vector<iovec> iovs;
    std::vector<SegmentControl> controls;
    std::vector<UdpDatagram> datagrams;
    /** The last read took fewer messages than it asked for. */
    bool drained = false;
};

/** Messages of one batch send, kept between sends. */
struct SendBatch {
    std::vector<mmsghdr> messages;
    // Sized once to MAX_SEND_MESSAGES, like `controls`: message headers point at these elements,
    // and a reallocation would leave them dangling.
    std::vector<iovec> iovs;
    std::vector<SegmentControl> controls;
    /** Datagrams each message carries. */
    std::vector<size_t> datagrams;
    /** Where each datagram starts in the caller's buffer. */
    std::vector<size_t> offsets;
};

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
    bool gro = false;
    // Cleared for good once the kernel refuses a segmented send or the build lacks UDP_SEGMENT.
    bool gso = true;
    std::unique_ptr<RecvBatch> recv;
    std::unique_ptr<SendBatch> send;
};

namespace {

#define UDP_LOG_(lvl, func, s, fmtstr, ...)                                                                            \
    QV_LOG_(g_udp_socket_log, lvl, "{}: [{}] [{}] " fmtstr, func, (s)->params.tag, (s)->log_id, ##__VA_ARGS__)

void raise(UdpSocket *s, UdpSocketEvent what, void *data) {
    if (s->params.handler.func != nullptr) {
        s->params.handler.func(s->params.handler.arg, what, data);
    }
}

// Sets the deadline to the loop's cached time plus the timeout in milliseconds. One carry is
// enough, since both microsecond parts are below a million: 2500 ms added to 10.700000 s gives 12
// s and 1200000 us, which becomes 13.200000 s.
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

// Traffic moves the deadline but leaves the timer registration alone, so a call may come too early
// and is then ignored. A time equal to the deadline still counts as early.
void udp_timer_callback(void *arg, int64_t sec, int64_t usec) {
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
        // The deadline moves before the handler runs, because the handler may destroy the socket
        // and nothing should touch it afterwards.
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
            static_cast<uint32_t>(s->params.timeout), udp_timer_callback, s);
    if (id < 0) {
        return false;
    }
    s->timer_id = id;
    s->timer_registered = true;
    return true;
}

// Releases the timer, the event and the record but leaves the descriptor open for the caller to
// deal with. The timer and the event hold a pointer to the socket, so they must go before the
// delete.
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
    // Undoes a half-built socket at whatever step it stopped, as free_socket copes with a missing
    // timer or event. A failure after wrapping closes the wrapped descriptor too, so the caller
    // must not close it again.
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
        // Protection comes before connect, because connect already picks the route and the local
        // address. With no handler set, the result stays 0 and setup goes on.
        SocketProtectEvent protect{s->fd, s->params.peer.c_sockaddr(), 0};
        raise(s, UDP_SOCKET_EVENT_PROTECT, &protect);
        if (protect.result != 0) {
            UDP_LOG_(LOG_LEVEL_ERROR, func, s, "Failed to protect socket");
            return fail(true);
        }
    }
    // Connecting a datagram socket sends nothing. It fixes the peer, so later sends name no
    // address and the kernel delivers datagrams from that peer alone.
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
    // The deadline must hold a real time before the timer callback can compare against it.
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
    // The number is saved because free_socket deletes the record, and closed last so that the
    // event leaves the loop while the descriptor is still valid.
    int fd = s->fd;
    free_socket(s);
    if (fd >= 0) {
        close(fd);
    }
}

// Ends the wrapper but hands the open descriptor to the caller, who must close it. It stays
// connected and non-blocking.
int udp_socket_release_fd(UdpSocket *s) {
    int fd = s->fd;
    free_socket(s);
    return fd;
}

// Sends one datagram. A full send buffer counts as a drop: the caller gets success and the
// deadline moves. Other failures return the system error and leave the deadline where it was.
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

bool udp_socket_enable_gro(UdpSocket *s) {
#ifdef UDP_GRO
    int on = 1;
    if (setsockopt(s->fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0) {
        s->gro = true;
        // Slots made for plain reads are too small for coalesced ones, so the next batch read
        // allocates anew. Datagram pointers from an earlier batch read die here.
        s->recv.reset();
        return true;
    }
    int err = errno;
    UDP_LOG_(LOG_LEVEL_DEBUG, "udp_socket_enable_gro", s, "Kernel refused GRO: {} ({})", std::strerror(err), err);
#endif
    return false;
}

// Reads up to `max_messages` messages, at least one, with one system call and splits coalesced
// ones, so the count returned can exceed that limit. On -1 `*out` is left untouched.
ssize_t udp_socket_recv_batch(UdpSocket *s, size_t max_messages, const UdpDatagram **out) {
    if (s->recv == nullptr) {
        auto b = std::make_unique<RecvBatch>();
        b->slot_size = s->gro ? GRO_SLOT_SIZE : PLAIN_SLOT_SIZE;
        b->slots = s->gro ? GRO_SLOTS : PLAIN_SLOTS;
        b->buffer.reset(new uint8_t[b->slot_size * b->slots]);
        b->messages.resize(b->slots);
        b->iovs.resize(b->slots);
        b->controls.resize(b->slots);
        s->recv = std::move(b);
    }
    RecvBatch &b = *s->recv;
    auto vlen = unsigned(std::clamp<size_t>(max_messages, 1, b.slots));
    for (unsigned i = 0; i < vlen; ++i) {
        b.iovs[i] = {b.buffer.get() + i * b.slot_size, b.slot_size};
        msghdr &h = b.messages[i].msg_hdr;
        // Headers are rebuilt for each read because the kernel writes the lengths it used back
        // into them.
        h = {};
        h.msg_iov = &b.iovs[i];
        h.msg_iovlen = 1;
        if (s->gro) {
            h.msg_control = b.controls[i].bytes;
            h.msg_controllen = sizeof(b.controls[i].bytes);
        }
    }
    int r;
    do {
        r = recvmmsg(s->fd, b.messages.data(), vlen, 0, nullptr);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        b.drained = true;
        return -1;
    }
    // Asked for 64 and given 10, the read has emptied the queue for now; a full 64 means that more
    // may be waiting.
    b.drained = unsigned(r) < vlen;
    b.datagrams.clear();
    for (int i = 0; i < r; ++i) {
        const uint8_t *data = b.buffer.get() + size_t(i) * b.slot_size;
        size_t length = b.messages[i].msg_len;
        // Without a segment size from the kernel the message is one datagram. With a size of 1200,
        // a 3000-byte message becomes 1200, 1200 and 600 bytes.
        size_t segment = length;
        msghdr &h = b.messages[i].msg_hdr;
#ifdef UDP_GRO
        for (cmsghdr *c = CMSG_FIRSTHDR(&h); s->gro && c != nullptr; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(c), sizeof(size));
                if (size > 0) {
                    segment = size_t(size);
                }
            }
        }
#endif
        // The loop below yields nothing for length 0, yet an empty datagram is valid and must be
        // reported.
        if (length == 0) {
            b.datagrams.push_back({data, 0});
        }
        for (size_t off = 0; off < length; off += segment) {
            b.datagrams.push_back({data + off, std::min(segment, length - off)});
        }
    }
    *out = b.datagrams.data();
    return ssize_t(b.datagrams.size());
}

bool udp_socket_recv_drained(const UdpSocket *s) {
    return s->recv == nullptr || s->recv->drained;
}

namespace {

/** Messages for the datagrams from `first` on, as many as one `sendmmsg` takes. */
void build_messages(UdpSocket *s, const uint8_t *data, const size_t *lengths, const size_t *offsets, size_t first,
        size_t count) {
    SendBatch &b = *s->send;
    b.messages.clear();
    b.datagrams.clear();
    size_t i = first;
    while (i < count && b.messages.size() < MAX_SEND_MESSAGES) {
        size_t m = b.messages.size();
        size_t segment = lengths[i];
        // Lengths 1200, 1200, 1200, 500, 1200 give a first message of four datagrams and 4100
        // bytes. The 500 closes the run, because the kernel cuts at a fixed size and just the last
        // piece may be shorter. The fifth datagram starts the next message. Empty datagrams travel
        // alone.
        size_t n = 1;
        size_t bytes = segment;
        // A run of equal lengths, closed by a shorter datagram.
        while (s->gso && segment > 0 && i + n < count && n < MAX_SEGMENTS && lengths[i + n - 1] == segment
                && lengths[i + n] <= segment && lengths[i + n] > 0 && bytes + lengths[i + n] <= MAX_SEGMENTED_BYTES) {
            bytes += lengths[i + n];
            ++n;
        }
        b.iovs[m] = {const_cast<uint8_t *>(data + offsets[i]), bytes};
        mmsghdr msg{};
        msg.msg_hdr.msg_iov = &b.iovs[m];
        msg.msg_hdr.msg_iovlen = 1;
#ifdef UDP_SEGMENT
        if (n > 1) {
            SegmentControl &control = b.controls[m];
            std::memset(&control, 0, sizeof(control));
            msg.msg_hdr.msg_control = control.bytes;
            msg.msg_hdr.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
            cmsghdr *c = CMSG_FIRSTHDR(&msg.msg_hdr);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            // The size fits: a run of two or more holds at most 65507 bytes in total.
            auto size = uint16_t(segment);
            std::memcpy(CMSG_DATA(c), &size, sizeof(size));
        }
#endif
        b.messages.push_back(msg);
        b.datagrams.push_back(n);
        i += n;
    }
}

} // namespace

// Sends `count` datagrams that lie back to back in `data`. `next` counts the datagrams the kernel
// has taken, `m` the messages taken from the current build.
VpnError udp_socket_write_batch(UdpSocket *s, const uint8_t *data, const size_t *lengths, size_t count) {
    if (s->send == nullptr) {
        s->send = std::make_unique<SendBatch>();
        s->send->iovs.resize(MAX_SEND_MESSAGES);
        s->send->controls.resize(MAX_SEND_MESSAGES);
    }
#ifndef UDP_SEGMENT
    // Without the segment size option a merged run would leave as one large datagram.
    s->gso = false;
#endif
    SendBatch &b = *s->send;
    b.offsets.resize(count);
    for (size_t i = 0; i < count; ++i) {
        // Lengths 100, 200 and 50 start at 0, 100 and 300.
        b.offsets[i] = i == 0 ? 0 : b.offsets[i - 1] + lengths[i - 1];
    }
    size_t next = 0;
    while (next < count) {
        build_messages(s, data, lengths, b.offsets.data(), next, count);
        size_t m = 0;
        while (m < b.messages.size()) {
            int r = sendmmsg(s->fd, b.messages.data() + m, unsigned(b.messages.size() - m), 0);
            if (r > 0) {
                for (int k = 0; k < r; ++k) {
                    next += b.datagrams[m + size_t(k)];
                }
                m += size_t(r);
                continue;
            }
            int err = errno;
            if (err == EINTR) {
                continue;
            }
            // A refused segmented send turns segmentation off for this socket. Leaving the inner
            // loop rebuilds from `next` with one datagram per message, so nothing already taken
            // goes out twice.
            if (b.datagrams[m] > 1 && (err == EIO || err == EINVAL || err == EMSGSIZE)) {
                UDP_LOG_(LOG_LEVEL_DEBUG, "udp_socket_write_batch", s, "Kernel refused segmentation: {} ({})",
                        std::strerror(err), err);
                s->gso = false;
                break;
            }
            if (err != EAGAIN && err != EWOULDBLOCK) {
                errno = err;
                return sys_last_error();
            }
            // With 100 datagrams and 60 taken, 40 count as dropped, and the caller still sees
            // success.
            s->dropped += count - next;
            UDP_LOG_(LOG_LEVEL_DEBUG, "udp_socket_write_batch", s, "Dropping {} packets due to system buffer overflow",
                    count - next);
            move_deadline(s);
            return {0, nullptr};
        }
    }
    move_deadline(s);
    return {0, nullptr};
}

bool udp_socket_segmenting(UdpSocket *s) {
    return s->gso;
}

int udp_socket_get_fd(UdpSocket *s) {
    return s->fd;
}

void udp_socket_set_timeout(UdpSocket *s, int64_t timeout_ms) {
    if (s->params.socket_manager == nullptr) {
        return;
    }
    // The old timer goes first, and the new deadline is set before registering, so that the new
    // timer doesn't compare against the old one. Zero leaves the socket without a timer.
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
