#pragma once

// Helpers of the listener tests: a message handler of the test's own on the loop thread and
// blocking loopback clients.

#include <condition_variable>
#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include "../../upstream/test/upstream_test_utils.h"
#include "dns/proxy/dns_message_handler.h"

namespace qv::dns::test {

/** The query with its QR bit set. */
inline Uint8Vector echo_answer(const Uint8Vector &query) {
    Uint8Vector answer = query;
    if (answer.size() > 2) {
        answer[2] |= 0x80;
    }
    return answer;
}

/**
 * Answers each message with `answer(message)` (empty: no answer). With `hold` set, requests
 * wait until `release` (loop thread). Everything runs on the loop thread.
 */
class TestHandler : public DnsMessageHandler {
public:
    coro::Task<Uint8Vector> handle_message(Uint8View message, DnsMessageInfo *info) override {
        Uint8Vector copy(message.begin(), message.end());
        infos.push_back(*info);
        ++calls;
        if (hold && (!hold_if || hold_if(copy))) {
            co_await Gate{this};
        }
        if (read_after_hold) {
            copy.assign(message.begin(), message.end());
        }
        co_return answer(copy);
    }

    bool answer_at_once(Uint8View message, const DnsMessageInfo &info, Uint8Vector &out) override {
        Uint8Vector copy(message.begin(), message.end());
        if (!at_once || !at_once(copy)) {
            return false;
        }
        infos.push_back(info);
        ++calls;
        ++calls_at_once;
        out = answer(copy);
        return !out.empty();
    }

    /** Resumes every held request, or the first `n`. */
    void release(size_t n = SIZE_MAX) {
        n = std::min(n, held.size());
        std::vector<std::coroutine_handle<>> waiting(held.begin(), held.begin() + ptrdiff_t(n));
        held.erase(held.begin(), held.begin() + ptrdiff_t(n));
        for (auto h : waiting) {
            h.resume();
        }
    }

    std::function<Uint8Vector(const Uint8Vector &)> answer = echo_answer;
    bool hold = false;
    /** With `hold` set, only the messages it accepts are held (all when empty). */
    std::function<bool(const Uint8Vector &)> hold_if;
    /** Reads the message again once resumed: the caller's view must last the whole request. */
    bool read_after_hold = false;
    /** The messages it accepts are answered at once, inside the listener's read. */
    std::function<bool(const Uint8Vector &)> at_once;
    size_t calls = 0;
    size_t calls_at_once = 0;
    std::vector<DnsMessageInfo> infos;
    std::vector<std::coroutine_handle<>> held;

private:
    struct Gate {
        TestHandler *handler;
        bool await_ready() const noexcept {
            return false;
        }
        void await_suspend(std::coroutine_handle<> h) const {
            handler->held.push_back(h);
        }
        void await_resume() const noexcept {
        }
    };
};

/**
 * Fails the test and ends the process unless destroyed within `limit`: a loop thread that
 * spins can be neither reached nor joined, so the test would hang for ever.
 */
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
            : m_thread([this, limit] {
                std::unique_lock l(m_mutex);
                if (!m_cond.wait_for(l, limit, [this] {
                        return m_done;
                    })) {
                    ADD_FAILURE() << "not done within " << limit.count() << " s: the loop thread does not come back";
                    std::fflush(stdout);
                    std::_Exit(1);
                }
            }) {
    }
    ~Watchdog() {
        {
            std::lock_guard l(m_mutex);
            m_done = true;
        }
        m_cond.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_done = false;
    std::thread m_thread;
};

/** A blocking TCP client connected to `to`; a receive buffer of `rcvbuf` bytes when not 0. */
inline int tcp_connect(const SocketAddress &to, int rcvbuf = 0) {
    int fd = socket(to.family(), SOCK_STREAM, 0);
    if (rcvbuf != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(fd, to.c_sockaddr(), to.c_socklen()) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/** How a stream ended: 0 end of stream, or the error number of the failed read. */
inline int read_to_end(int fd, Uint8Vector *out = nullptr) {
    timeval tv{int(WAIT_LIMIT.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    uint8_t buf[4096];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r == 0) {
            return 0;
        }
        if (r < 0) {
            return errno;
        }
        if (out != nullptr) {
            out->insert(out->end(), buf, buf + r);
        }
    }
}

} // namespace qv::dns::test
