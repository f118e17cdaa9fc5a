#pragma once

// Helpers of the socket tests: an event loop on its own thread (optionally inside a fresh
// network namespace), condition waits with a generous deadline, and blocking loopback peers.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/event_loop.h"
#include "common/socket_address.h"

namespace qv::test {

// Guards against a hang only: a loaded machine may take long over what normally takes a second.
inline constexpr auto WAIT_LIMIT = std::chrono::seconds(120);

/** An event loop running on its own thread; `run` executes code on that thread and waits. */
class LoopThread {
public:
    /** `setup` runs first on the loop thread; when it returns false the loop does not run. */
    explicit LoopThread(std::function<bool()> setup = {}) {
        m_loop = vpn_event_loop_create();
        std::promise<bool> ready;
        m_thread = std::thread([this, &ready, setup = std::move(setup)] {
            bool ok = !setup || setup();
            ready.set_value(ok);
            if (ok) {
                vpn_event_loop_run(m_loop);
            }
        });
        m_ok = ready.get_future().get();
    }
    ~LoopThread() {
        if (m_ok) {
            vpn_event_loop_stop(m_loop);
        }
        m_thread.join();
        vpn_event_loop_destroy(m_loop);
    }
    LoopThread(const LoopThread &) = delete;
    LoopThread &operator=(const LoopThread &) = delete;

    bool ok() const {
        return m_ok;
    }
    VpnEventLoop *loop() const {
        return m_loop;
    }
    void run(std::function<void()> fn) {
        vpn_event_loop_dispatch_sync(
                m_loop,
                [](void *arg) {
                    (*static_cast<std::function<void()> *>(arg))();
                },
                &fn);
    }

private:
    VpnEventLoop *m_loop = nullptr;
    std::thread m_thread;
    bool m_ok = false;
};

/** A value guarded by a mutex, with waits on conditions over it. */
template <typename T>
class Guarded {
public:
    template <typename F>
    void update(F &&f) {
        {
            std::scoped_lock l(m_mutex);
            f(m_value);
        }
        m_cond.notify_all();
    }
    /** As `update`, without waking waiters: a later `update` shows them the change. */
    template <typename F>
    void update_quietly(F &&f) {
        std::scoped_lock l(m_mutex);
        f(m_value);
    }
    template <typename P>
    bool wait(P &&pred) {
        std::unique_lock l(m_mutex);
        return m_cond.wait_for(l, WAIT_LIMIT, [&] {
            return pred(m_value);
        });
    }
    T get() {
        std::scoped_lock l(m_mutex);
        return m_value;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    T m_value{};
};

/** Runs `cmd` through the shell; true on exit status 0. */
inline bool shell(const std::string &cmd) {
    return std::system(cmd.c_str()) == 0;
}

/**
 * Moves the calling thread into a new network namespace with lo up and `extra` commands run
 * inside it. Needs root; the namespace goes away with the thread's last socket.
 */
inline bool enter_new_netns(const std::string &extra) {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    return shell("ip link set lo up" + (extra.empty() ? "" : " && " + extra));
}

inline SocketAddress local_addr(int fd) {
    SockAddrStorage local = local_sockaddr_from_fd(fd);
    return SocketAddress(&local.sa);
}

/** A bound (and, for streams, listening) socket on `host` with an ephemeral port. */
struct Listener {
    int fd = -1;
    SocketAddress addr;

    Listener(const char *host, int type = SOCK_STREAM) {
        SocketAddress want(host, 0);
        fd = socket(want.family(), type, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (bind(fd, want.c_sockaddr(), want.c_socklen()) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        if (type == SOCK_STREAM) {
            listen(fd, 16);
        }
        addr = local_addr(fd);
    }
    ~Listener() {
        if (fd >= 0) {
            close(fd);
        }
    }
    int accept_one() const {
        return ::accept(fd, nullptr, nullptr);
    }
};

/** Reads until end of stream or error; returns the bytes and sets `err` to errno (0 on a clean end). */
inline std::string read_all(int fd, int *err) {
    std::string out;
    char buf[65536];
    *err = 0;
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r > 0) {
            out.append(buf, r);
        } else if (r == 0) {
            return out;
        } else if (errno != EINTR) {
            *err = errno;
            return out;
        }
    }
}

inline bool send_all(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t r = send(fd, p, len, MSG_NOSIGNAL);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        p += r;
        len -= r;
    }
    return true;
}

/** A deterministic byte pattern of length n. */
inline std::string pattern(size_t n, uint32_t seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245 + 12345;
        s[i] = char(x >> 16);
    }
    return s;
}

} // namespace qv::test
