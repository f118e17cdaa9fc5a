#pragma once

// Helpers of the DNS networking tests: a running DNS event loop, log capture, condition
// waits with a generous deadline, blocking loopback peers and a local-only dnsmasq.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "common/socket_address.h"
#include "dns/net/event_loop.h"

extern char **environ;

namespace qv::dns::test {

// Guards against a hang only: a loaded machine may take long over what normally takes a second.
inline constexpr auto WAIT_LIMIT = std::chrono::seconds(120);

/** Collects log lines of every thread. */
class LogCapture {
public:
    explicit LogCapture(LogLevel level = LOG_LEVEL_TRACE) {
        Logger::set_log_level(level);
        Logger::set_callback([this](LogLevel, std::string_view text) {
            std::scoped_lock l(m_mutex);
            m_lines.emplace_back(text);
            m_cond.notify_all();
        });
    }
    ~LogCapture() {
        Logger::set_callback(nullptr);
        Logger::set_log_level(LOG_LEVEL_INFO);
    }
    size_t count(std::string_view needle) {
        std::scoped_lock l(m_mutex);
        return std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string &s) {
            return s.find(needle) != std::string::npos;
        });
    }
    bool contains(std::string_view needle) {
        return count(needle) > 0;
    }
    /** Waits until some line contains `needle`. */
    bool wait_for(std::string_view needle) {
        std::unique_lock l(m_mutex);
        return m_cond.wait_for(l, WAIT_LIMIT, [&] {
            return std::any_of(m_lines.begin(), m_lines.end(), [&](const std::string &s) {
                return s.find(needle) != std::string::npos;
            });
        });
    }
    std::vector<std::string> lines() {
        std::scoped_lock l(m_mutex);
        return m_lines;
    }
    /** Waits until at least `n` lines contain `needle`. */
    bool wait_count(std::string_view needle, size_t n) {
        std::unique_lock l(m_mutex);
        return m_cond.wait_for(l, WAIT_LIMIT, [&] {
            return size_t(std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string &s) {
                return s.find(needle) != std::string::npos;
            })) >= n;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_lines;
};

/** A value set once from any thread and waited for. */
template <typename T>
class Waiter {
public:
    void set(T value) {
        std::scoped_lock l(m_mutex);
        m_value = std::move(value);
        m_cond.notify_all();
    }
    /** Empty after the deadline. */
    std::optional<T> wait() {
        std::unique_lock l(m_mutex);
        m_cond.wait_for(l, WAIT_LIMIT, [&] {
            return m_value.has_value();
        });
        return m_value;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::optional<T> m_value;
};

/** A started loop, stopped and joined at the end; `run` executes code on the loop thread and waits. */
class RunningLoop {
public:
    RunningLoop()
            : m_loop(EventLoop::create()) {
        m_loop->start();
    }
    ~RunningLoop() {
        m_loop->submit([loop = m_loop.get()] {
            loop->stop();
        });
        m_loop->join();
    }
    EventLoop &operator*() const {
        return *m_loop;
    }
    EventLoop *operator->() const {
        return m_loop.get();
    }
    EventLoop *get() const {
        return m_loop.get();
    }
    template <typename F>
    auto run(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        std::packaged_task<R()> task(std::move(fn));
        auto future = task.get_future();
        auto shared = std::make_shared<std::packaged_task<R()>>(std::move(task));
        m_loop->submit([shared] {
            (*shared)();
        });
        return future.get();
    }

private:
    EventLoopPtr m_loop;
};

/** A blocking loopback TCP listener on an ephemeral port. */
class TcpListener {
public:
    TcpListener() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        SocketAddress any("127.0.0.1", 0);
        bind(m_fd, any.c_sockaddr(), any.c_socklen());
        listen(m_fd, 16);
        m_address = local_address(m_fd);
    }
    ~TcpListener() {
        close(m_fd);
    }
    /** The next connection (blocking, with a deadline), or -1. */
    int accept_one() const {
        timeval tv{int(WAIT_LIMIT.count()), 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        return accept(m_fd, nullptr, nullptr);
    }
    const SocketAddress &address() const {
        return m_address;
    }
    static SocketAddress local_address(int fd) {
        SockAddrStorage local = local_sockaddr_from_fd(fd);
        return SocketAddress(&local.sa);
    }

private:
    int m_fd;
    SocketAddress m_address;
};

/** A loopback port where nothing listens (bound to a UDP and a TCP socket we keep closed). */
inline SocketAddress unused_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    SocketAddress any("127.0.0.1", 0);
    bind(fd, any.c_sockaddr(), any.c_socklen());
    SocketAddress addr = TcpListener::local_address(fd);
    close(fd);
    return addr;
}

/** Reads up to `n` bytes (less at end of stream or after the deadline). */
inline std::vector<uint8_t> read_exactly(int fd, size_t n) {
    timeval tv{int(WAIT_LIMIT.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    while (out.size() < n) {
        ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (r <= 0) {
            break;
        }
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

/** A dnsmasq on an ephemeral loopback port answering only from its own records (no upstreams). */
class Dnsmasq {
public:
    explicit Dnsmasq(std::vector<std::string> records) {
        for (int attempt = 0; attempt < 5 && m_pid <= 0; ++attempt) {
            start(records);
        }
    }
    ~Dnsmasq() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool running() const {
        return m_pid > 0;
    }
    uint16_t port() const {
        return m_port;
    }

private:
    // dnsmasq answers any query with a reply; a 12-byte header-only query gets FORMERR or similar.
    bool answers() const {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        SocketAddress server("127.0.0.1", m_port);
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        // id 0x0101, RD, one question: "probe.test" A IN
        const uint8_t query[] = {1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'p', 'r', 'o', 'b', 'e', 4, 't', 'e', 's', 't',
                0, 0, 1, 0, 1};
        uint8_t buf[512];
        ssize_t r = -1;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (r < 0 && std::chrono::steady_clock::now() < until) {
            sendto(fd, query, sizeof(query), 0, server.c_sockaddr(), server.c_socklen());
            r = recv(fd, buf, sizeof(buf), 0);
        }
        close(fd);
        return r > 0;
    }

    void start(const std::vector<std::string> &records) {
        // A port free for UDP and TCP at the moment.
        int probe = socket(AF_INET, SOCK_STREAM, 0);
        SocketAddress any("127.0.0.1", 0);
        bind(probe, any.c_sockaddr(), any.c_socklen());
        m_port = TcpListener::local_address(probe).port();
        close(probe);

        std::vector<std::string> args = {"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                "--pid-file=", "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(m_port),
                "--address=/probe.test/192.0.2.99", "--log-facility=/dev/null"};
        args.insert(args.end(), records.begin(), records.end());
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "dnsmasq", nullptr, nullptr, argv.data(), environ) != 0) {
            return;
        }
        m_pid = pid;
        if (!answers()) {
            // a port taken meanwhile makes dnsmasq exit at once
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            m_pid = -1;
        }
    }

    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

} // namespace qv::dns::test
