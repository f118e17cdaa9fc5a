#pragma once

// The target side of a stream the test endpoint relays, the same over HTTP/2 and HTTP/3: a
// TCP connection to the CONNECT target, or the UDP sockets of a "_udp2" stream's flows.

#include <cerrno>
#include <map>
#include <memory>
#include <string>

#include <netinet/tcp.h>
#include <unistd.h>

#include <event2/event.h>

#include "endpoint_util.h"
#include "target_reader.h"

namespace qv::test::endpoint_util {

struct UdpFlow {
    /** The stream the flow belongs to. */
    void *stream = nullptr;
    int fd = -1;
    event *ev = nullptr;
    sockaddr_storage local{};  // the client's side of the flow
    sockaddr_storage remote{}; // its destination
};

struct TargetRelay {
    int fd = -1;
    event *ev_write = nullptr;
    /** The loop of the socket's events; a clean close lingers on it. */
    event_base *base = nullptr;
    /** Ended cleanly after the client's end: the socket closes a moment after its FIN. */
    bool linger = false;
    /** The target's bytes towards the client, read on the reader's thread once connected. */
    std::shared_ptr<ReadHandle> reading;
    TargetReader *reader = nullptr;
    bool connected = false;
    /** The target reset the connection before its connect was seen done: its end is a failure. */
    bool reset_by_target = false;
    bool client_eof = false;
    /** A write to the target failed (it reset or closed): the client's bytes go nowhere now. */
    bool write_failed = false;
    /** Client bytes not yet written to the target. */
    ByteQueue to_target;
    std::map<std::string, std::unique_ptr<UdpFlow>> flows;

    TargetRelay() = default;
    TargetRelay(const TargetRelay &) = delete;
    TargetRelay &operator=(const TargetRelay &) = delete;
    ~TargetRelay() {
        stop_reading();
    }

    /**
     * Connects to `target` without waiting: `on_write` (with `arg`) comes when it is done.
     * False when the connect failed at once.
     */
    bool open(event_base *loop, const sockaddr *target, event_callback_fn on_write, void *arg) {
        base = loop;
        fd = socket(target->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        ev_write = event_new(loop, fd, EV_WRITE, on_write, arg);
        if (connect(fd, target, sockaddr_len(target)) != 0 && errno != EINPROGRESS) {
            return false;
        }
        event_add(ev_write, nullptr);
        return true;
    }

    /**
     * Hands the connected target's reading to `r`: its bytes come to `on_chunk` (with `arg`) on
     * the thread of `inbox`, each batch followed by `on_batch_end(group)`.
     */
    void start_reading(TargetReader *r, ReadInbox *inbox, void (*on_chunk)(void *, TargetChunk &), void *arg,
            void (*on_batch_end)(void *), void *group, uint64_t limit) {
        reader = r;
        reading = std::make_shared<ReadHandle>();
        reading->on_chunk = on_chunk;
        reading->arg = arg;
        reading->on_batch_end = on_batch_end;
        reading->group = group;
        reading->limit = limit;
        r->start(reading, fd, inbox);
    }

    /** The session has drained `total` of the bytes read (reading goes on below the limit). */
    void drained(uint64_t total) {
        if (reading != nullptr) {
            reader->drained(reading, total);
        }
    }

    /** Nothing more is read from the target, and no chunk read but not handed over yet arrives. */
    void stop_reading() {
        if (reading != nullptr) {
            reader->stop(reading);
            reading.reset();
        }
    }

    /**
     * At the write event of a connect: its error, 0 when connected. A target that accepted and
     * reset at once leaves ECONNRESET, which reading the error clears: that connect counts as
     * done and the end the reader then finds as a failure (`reset_by_target`).
     */
    int connect_error() {
        int err = 0;
        socklen_t len = sizeof(err);
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == ECONNRESET) {
            reset_by_target = true;
            return 0;
        }
        return err;
    }

    /**
     * Writes what the client sent as far as the target takes it; the bytes written. The rest
     * waits for the write event; after the client's end the target's input is ended. A failed
     * write sets `write_failed` and drops what waits: the socket's error would only repeat.
     */
    size_t flush() {
        if (write_failed) {
            to_target.consume(to_target.size());
            return 0;
        }
        if (!connected || fd < 0) {
            return 0;
        }
        SendResult result = send_queue(fd, to_target);
        size_t written = result.sent;
        if (result.failed) {
            write_failed = true;
            to_target.consume(to_target.size());
        } else if (!to_target.empty()) {
            event_add(ev_write, nullptr);
        } else if (client_eof) {
            shutdown(fd, SHUT_WR);
        }
        return written;
    }

    /**
     * Sends `payload` from `src` to `dst` on the flow's own socket, made at its first
     * datagram; what comes back goes to `on_reply` with the flow.
     */
    void udp_send(event_base *base, const sockaddr_storage &src, const sockaddr_storage &dst,
            const std::string &payload, event_callback_fn on_reply, void *stream) {
        const auto *dsa = reinterpret_cast<const sockaddr *>(&dst);
        const auto *ssa = reinterpret_cast<const sockaddr *>(&src);
        std::string key = addr_bytes(ssa) + std::to_string(port_of(ssa)) + "|" + addr_bytes(dsa)
                + std::to_string(port_of(dsa));
        auto &flow = flows[key];
        if (flow == nullptr) {
            flow = std::make_unique<UdpFlow>();
            flow->stream = stream;
            flow->local = src;
            flow->remote = dst;
            flow->fd = socket(dst.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(flow->fd, dsa, sockaddr_len(dsa));
            flow->ev = event_new(base, flow->fd, EV_READ | EV_PERSIST, on_reply, flow.get());
            event_add(flow->ev, nullptr);
        }
        ::send(flow->fd, payload.data(), payload.size(), 0);
    }

    /**
     * A stream that ended cleanly after the client's end: what the target has not taken yet is
     * written before the socket goes (blocking, a few seconds at most), as a proxy would.
     */
    void finish_writes() {
        if (!connected || fd < 0 || !client_eof) {
            return;
        }
        linger = true;
        if (to_target.empty()) {
            return;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        while (!to_target.empty() && send_queue(fd, to_target).sent > 0) {
        }
        shutdown(fd, SHUT_WR);
    }

    static void close_later(evutil_socket_t fd, short, void *arg) {
        (void) fd;
        close(int(reinterpret_cast<intptr_t>(arg)));
    }

    /** Frees the events and closes the sockets. */
    void release() {
        stop_reading();
        if (ev_write != nullptr) {
            event_free(ev_write);
            ev_write = nullptr;
        }
        if (fd >= 0 && linger && base != nullptr) {
            // What the target sends is no longer read, and a close with unread bytes would reset
            // the connection, dropping what the target has not read yet: the FIN goes now, the
            // close a moment later.
            shutdown(fd, SHUT_WR);
            timeval later{2, 0};
            event_base_once(base, -1, EV_TIMEOUT, &TargetRelay::close_later, reinterpret_cast<void *>(intptr_t(fd)),
                    &later);
            fd = -1;
        }
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
        for (auto &[_, flow] : flows) {
            event_free(flow->ev);
            close(flow->fd);
        }
        flows.clear();
    }
};

/** Each datagram waiting on a flow's socket, framed as an answer to the client, to `deliver`. */
template <typename F>
void read_udp_replies(UdpFlow &flow, F &&deliver) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(flow.fd, buf, sizeof(buf), 0);
        if (n < 0) {
            break;
        }
        deliver(udp_reply_frame(reinterpret_cast<const sockaddr *>(&flow.remote),
                reinterpret_cast<const sockaddr *>(&flow.local), buf, size_t(n)));
    }
}

} // namespace qv::test::endpoint_util
