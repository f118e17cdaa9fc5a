#pragma once

// Blocking loopback peers for SOCKS5 tests: a raw TCP client, a UDP socket and waiting helpers.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/defs.h"
#include "common/event_loop.h"
#include "common/socket_address.h"

namespace qv::test {

// Guards against a hang only: a loaded machine may take long over what normally takes a second.
inline constexpr auto DEADLINE = std::chrono::seconds(120);

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
            : m_fd(fd) {
    }
    Fd(Fd &&other) noexcept
            : m_fd(std::exchange(other.m_fd, -1)) {
    }
    Fd &operator=(Fd &&other) noexcept {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const {
        return m_fd;
    }

private:
    int m_fd = -1;
};

inline void set_receive_timeout(int fd) {
    timeval tv{std::chrono::duration_cast<std::chrono::seconds>(DEADLINE).count(), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

inline Fd tcp_connect(const SocketAddress &address) {
    Fd fd(socket(address.family(), SOCK_STREAM, 0));
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    set_receive_timeout(fd.get());
    EXPECT_EQ(connect(fd.get(), address.c_sockaddr(), address.c_socklen()), 0) << strerror(errno);
    return fd;
}

/** A UDP socket bound to `host` port 0. */
inline Fd udp_bind(const char *host) {
    SocketAddress address(host, 0);
    Fd fd(socket(address.family(), SOCK_DGRAM, 0));
    set_receive_timeout(fd.get());
    EXPECT_EQ(bind(fd.get(), address.c_sockaddr(), address.c_socklen()), 0) << strerror(errno);
    return fd;
}

inline SocketAddress local_address(int fd) {
    SockAddrStorage storage = local_sockaddr_from_fd(fd);
    return SocketAddress(&storage.sa);
}

inline void send_all(int fd, Uint8View data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << strerror(errno);
        data.remove_prefix(size_t(n));
    }
}

inline void send_all(int fd, const Uint8Vector &data) {
    send_all(fd, Uint8View(data.data(), data.size()));
}

/** Exactly `n` bytes, or fewer when the peer closed or the deadline passed. */
inline Uint8Vector recv_exact(int fd, size_t n) {
    Uint8Vector out(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) {
            break;
        }
        got += size_t(r);
    }
    out.resize(got);
    return out;
}

/** Reads until the peer closes: true on an orderly close or a reset, false at the deadline. */
inline bool wait_closed(int fd, int *error = nullptr) {
    uint8_t buffer[4096];
    for (;;) {
        ssize_t r = ::recv(fd, buffer, sizeof(buffer), 0);
        if (r == 0) {
            return true;
        }
        if (r < 0) {
            if (error != nullptr) {
                *error = errno;
            }
            return errno == ECONNRESET;
        }
    }
}

inline Uint8Vector recv_datagram(int fd) {
    Uint8Vector out(65536);
    ssize_t r = ::recv(fd, out.data(), out.size(), 0);
    out.resize(r > 0 ? size_t(r) : 0);
    return out;
}

inline Uint8Vector bytes(std::initializer_list<int> list) {
    Uint8Vector out;
    for (int b : list) {
        out.push_back(uint8_t(b));
    }
    return out;
}

inline Uint8Vector operator+(Uint8Vector a, const Uint8Vector &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Uint8Vector operator+(Uint8Vector a, std::string_view text) {
    a.insert(a.end(), text.begin(), text.end());
    return a;
}

/** CONNECT request to an IPv4 socket address. */
inline Uint8Vector connect_request(const SocketAddress &dst, uint8_t cmd = 1) {
    Uint8View addr = dst.addr_unmapped();
    Uint8Vector out;
    out.reserve(4 + addr.size() + 2);
    out.push_back(5);
    out.push_back(cmd);
    out.push_back(0);
    out.push_back(1);
    out.insert(out.end(), addr.begin(), addr.end());
    out.push_back(uint8_t(dst.port() >> 8));
    out.push_back(uint8_t(dst.port()));
    return out;
}

/** A VPN event loop running on its own thread, stopped and freed with the object. */
class Socks5LoopThread {
public:
    Socks5LoopThread()
            : loop(vpn_event_loop_create())
            , m_thread([this] {
                vpn_event_loop_run(loop);
            }) {
    }
    ~Socks5LoopThread() {
        vpn_event_loop_stop(loop);
        m_thread.join();
        vpn_event_loop_destroy(loop);
    }

    /** Runs `fn` on the loop and waits for it. */
    template <typename F>
    void run(F &&fn) {
        auto *holder = &fn;
        vpn_event_loop_dispatch_sync(
                loop,
                [](void *arg) {
                    (*static_cast<std::remove_reference_t<F> *>(arg))();
                },
                holder);
    }

    VpnEventLoop *loop;

private:
    std::thread m_thread;
};

/** Waits on a condition over state guarded by `mutex`, notified through `cv`. */
template <typename Pred>
bool wait_until(std::mutex &mutex, std::condition_variable &cv, Pred pred) {
    std::unique_lock l(mutex);
    return cv.wait_for(l, DEADLINE, pred);
}

} // namespace qv::test
