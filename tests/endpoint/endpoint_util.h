#pragma once

// Address and framing helpers shared by the HTTP/2 and HTTP/3 sides of the test endpoint.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <event2/event.h>

#include "test_endpoint.h"

namespace qv::test::endpoint_util {

inline void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

inline socklen_t sockaddr_len(const sockaddr *sa) {
    return sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

/** Address bytes of an IPv4 or IPv6 socket address (IPv4-mapped as IPv4). */
inline std::string addr_bytes(const sockaddr *sa) {
    if (sa->sa_family == AF_INET) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(sa);
        return std::string(reinterpret_cast<const char *>(&sin->sin_addr), 4);
    }
    const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
        return std::string(reinterpret_cast<const char *>(&sin6->sin6_addr) + 12, 4);
    }
    return std::string(reinterpret_cast<const char *>(&sin6->sin6_addr), 16);
}

inline bool prefix_match(const std::string &a, const std::string &net, int prefix) {
    if (a.size() != net.size() || prefix > int(a.size()) * 8) {
        return false;
    }
    int full = prefix / 8;
    if (a.compare(0, size_t(full), net, 0, size_t(full)) != 0) {
        return false;
    }
    int rest = prefix % 8;
    if (rest == 0) {
        return true;
    }
    uint8_t mask = uint8_t(0xff << (8 - rest));
    return (uint8_t(a[size_t(full)]) & mask) == (uint8_t(net[size_t(full)]) & mask);
}

/** The 16-byte address field of the multiplexed streams. */
inline std::string mux_field(const sockaddr *sa) {
    std::string bytes = addr_bytes(sa);
    if (bytes.size() == 4) {
        return std::string(12, '\0') + bytes;
    }
    return bytes;
}

/** A socket address from a 16-byte field and a port. */
inline sockaddr_storage from_mux_field(const uint8_t *field, uint16_t port) {
    sockaddr_storage ss{};
    static const uint8_t zeros[12] = {};
    bool v4 = memcmp(field, zeros, 12) == 0 && !(field[12] == 0 && field[13] == 0 && field[14] == 0 && field[15] == 1);
    if (v4) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, field + 12, 4);
        sin->sin_port = htons(port);
    } else {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, field, 16);
        sin6->sin6_port = htons(port);
    }
    return ss;
}

inline uint16_t port_of(const sockaddr *sa) {
    return sa->sa_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_port)
                                     : ntohs(reinterpret_cast<const sockaddr_in *>(sa)->sin_port);
}

inline void put_be(std::string &out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(char(uint8_t(v >> (8 * i))));
    }
}

/** Takes the complete UDP mux frames off the front of `in`, passing each datagram to
    `send(src, dst, payload)`; a frame too short for its addresses is dropped. */
template <typename Send>
void take_udp_frames(std::string &in, Send &&send) {
    size_t pos = 0;
    while (in.size() - pos >= 4) {
        const auto *p = reinterpret_cast<const uint8_t *>(in.data() + pos);
        uint32_t len = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        if (in.size() - pos < 4 + size_t(len)) {
            break;
        }
        if (len >= 37) {
            uint8_t n = p[40];
            if (37 + size_t(n) <= len) {
                sockaddr_storage src = from_mux_field(p + 4, uint16_t(p[20] << 8 | p[21]));
                sockaddr_storage dst = from_mux_field(p + 22, uint16_t(p[38] << 8 | p[39]));
                send(src, dst, std::string(reinterpret_cast<const char *>(p + 41 + n), len - 37 - n));
            }
        }
        pos += 4 + len;
    }
    in.erase(0, pos);
}

/** The UDP mux frame that brings `n` bytes at `data` from `remote` back to `local`. */
inline std::string udp_reply_frame(const sockaddr *remote, const sockaddr *local, const char *data, size_t n) {
    std::string frame;
    put_be(frame, 36 + uint64_t(n), 4);
    frame += mux_field(remote);
    put_be(frame, port_of(remote), 2);
    frame += mux_field(local);
    put_be(frame, port_of(local), 2);
    frame.append(data, n);
    return frame;
}

inline uint64_t get_be(const char *in, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v = v << 8 | uint8_t(in[i]);
    }
    return v;
}

/**
 * Decodes the complete ICMP mux requests at the front of `in` (taken off) into `seen` and
 * answers each as a pinged host would: the reply is built from the decoded numbers, with type
 * 0 (echo reply) for an IPv4 peer and 129 for an IPv6 one.
 */
inline std::string take_icmp_replies(std::string &in, std::vector<EndpointIcmpRequest> &seen) {
    size_t pos = 0;
    std::string replies;
    for (; in.size() - pos >= 23; pos += 23) {
        const char *p = in.data() + pos;
        EndpointIcmpRequest request;
        request.id = uint16_t(get_be(p, 2));
        request.peer.assign(p + 2, 16);
        request.seqno = uint16_t(get_be(p + 18, 2));
        request.ttl = uint8_t(p[20]);
        request.data_size = uint16_t(get_be(p + 21, 2));
        seen.push_back(request);
        bool v4 = request.peer.compare(0, 12, std::string(12, '\0')) == 0
                && request.peer != std::string(15, '\0') + "\x01";
        put_be(replies, request.id, 2);
        replies += request.peer;
        replies.push_back(char(v4 ? 0 : 129));
        replies.push_back('\0');
        put_be(replies, request.seqno, 2);
    }
    in.erase(0, pos);
    return replies;
}

/** The extra headers of a refused CONNECT: the warning where there is one, and the VPN error mark. */
inline std::vector<std::pair<std::string, std::string>> refusal_extra(const std::string &warning, bool tarsel_error) {
    std::vector<std::pair<std::string, std::string>> extra;
    if (!warning.empty()) {
        extra.emplace_back("x-warning", warning);
    }
    if (tarsel_error) {
        extra.emplace_back("x-tarsel-vpn-error", "1");
    }
    return extra;
}

inline std::optional<sockaddr_storage> parse_authority(const std::string &authority) {
    size_t colon = authority.rfind(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    std::string host = authority.substr(0, colon);
    int port = atoi(authority.c_str() + colon + 1);
    if (host == "localhost") {
        host = "127.0.0.1";
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    sockaddr_storage ss{};
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1) {
        sin->sin_family = AF_INET;
        sin->sin_port = htons(uint16_t(port));
        return ss;
    }
    if (inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) == 1) {
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(uint16_t(port));
        return ss;
    }
    return std::nullopt;
}

/**
 * Bytes added at the back and taken from the front, in blocks: nothing is ever moved, and
 * emptied blocks are kept for reuse (a few). `tail` / `commit` let a reader write into the queue
 * without a copy of its own; `front` is the first contiguous run of bytes.
 */
class ByteQueue {
public:
    static constexpr size_t BLOCK = 256 << 10;

    void append(const char *data, size_t length) {
        while (length > 0) {
            Block &b = room(1);
            size_t n = std::min(length, b.capacity - b.end);
            memcpy(b.bytes.get() + b.end, data, n);
            b.end += n;
            m_size += n;
            data += n;
            length -= n;
        }
    }
    void append(const std::string &bytes) {
        append(bytes.data(), bytes.size());
    }
    /** Contiguous room for at least `length` bytes after the last; `commit` adds what was written. */
    char *tail(size_t length) {
        Block &b = room(length);
        return b.bytes.get() + b.end;
    }
    void commit(size_t length) {
        Block &b = m_blocks.back();
        length = std::min(length, b.capacity - b.end);
        b.end += length;
        m_size += length;
    }
    /** The first contiguous bytes: `front_size` of them. */
    const char *front() const {
        return m_blocks.empty() ? nullptr : m_blocks.front().bytes.get() + m_blocks.front().begin;
    }
    size_t front_size() const {
        return m_blocks.empty() ? 0 : m_blocks.front().end - m_blocks.front().begin;
    }
    size_t size() const {
        return m_size;
    }
    bool empty() const {
        return m_size == 0;
    }
    /** Copies the first `length` bytes (at most `size`) to `out`, taking none. */
    void copy_front(char *out, size_t length) const {
        for (const Block &b : m_blocks) {
            if (length == 0) {
                break;
            }
            size_t n = std::min(length, b.end - b.begin);
            memcpy(out, b.bytes.get() + b.begin, n);
            out += n;
            length -= n;
        }
    }
    void consume(size_t length) {
        length = std::min(length, m_size);
        m_size -= length;
        while (length > 0) {
            Block &b = m_blocks.front();
            size_t n = std::min(length, b.end - b.begin);
            b.begin += n;
            length -= n;
            if (b.begin == b.end) {
                if (m_blocks.size() == 1) {
                    b.begin = 0;
                    b.end = 0;
                } else {
                    retire();
                }
            }
        }
    }

private:
    struct Block {
        std::unique_ptr<char[]> bytes;
        size_t capacity = 0;
        size_t begin = 0;
        size_t end = 0;
    };

    Block &room(size_t length) {
        if (!m_blocks.empty() && m_blocks.back().capacity - m_blocks.back().end >= length) {
            return m_blocks.back();
        }
        // An empty last block (the only one left by consume, or one a tail was not written
        // to) starts over, or goes if it is too small.
        if (!m_blocks.empty() && m_blocks.back().begin == m_blocks.back().end) {
            if (m_blocks.back().capacity >= length) {
                m_blocks.back().begin = 0;
                m_blocks.back().end = 0;
                return m_blocks.back();
            }
            m_blocks.pop_back();
        }
        if (!m_spare.empty() && m_spare.back().capacity >= length) {
            m_blocks.push_back(std::move(m_spare.back()));
            m_spare.pop_back();
        } else {
            Block b;
            b.capacity = std::max(length, BLOCK);
            b.bytes.reset(new char[b.capacity]); // not zeroed
            m_blocks.push_back(std::move(b));
        }
        return m_blocks.back();
    }

    void retire() {
        Block b = std::move(m_blocks.front());
        m_blocks.pop_front();
        // Kept rather than freed: a freed block comes back as fresh pages to fault in.
        if (m_spare.size() < MAX_SPARE) {
            b.begin = 0;
            b.end = 0;
            m_spare.push_back(std::move(b));
        }
    }

    static constexpr size_t MAX_SPARE = 8;
    std::deque<Block> m_blocks;
    std::vector<Block> m_spare;
    size_t m_size = 0;
};

struct SendResult {
    size_t sent = 0;
    /** The socket failed (not merely full). */
    bool failed = false;
};

/** Sends from the front of `queue` until it is empty or the socket takes no more. */
inline SendResult send_queue(int fd, ByteQueue &queue) {
    SendResult result;
    while (!queue.empty()) {
        ssize_t n = ::send(fd, queue.front(), queue.front_size(), MSG_NOSIGNAL);
        if (n < 0) {
            result.failed = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
            break;
        }
        if (n == 0) {
            break;
        }
        queue.consume(size_t(n));
        result.sent += size_t(n);
    }
    return result;
}

/** What the endpoint does with a request it has recorded, by its switches, before answering. */
struct RequestPlan {
    enum Step {
        NOTHING, ///< silent
        REFUSE,  ///< bad credentials: answer `value` as the status
        CLOSE,   ///< close the connection with code `value` (GOAWAY, or the application error)
        DELAY,   ///< answer in `value` milliseconds
        ANSWER,
    };
    Step step = ANSWER;
    int64_t value = 0;
};

inline RequestPlan plan_request(const TestEndpoint::Switches &sw, bool authorized) {
    if (sw.silent.load()) {
        return {RequestPlan::NOTHING};
    }
    if (!authorized) {
        if (int status = sw.auth_failure_status.load(); status != 0) {
            return {RequestPlan::REFUSE, status};
        }
        return {RequestPlan::CLOSE, 100};
    }
    if (int64_t code = sw.goaway_code.load(); code >= 0) {
        return {RequestPlan::CLOSE, code};
    }
    if (int delay = sw.answer_delay_ms.load(); delay > 0) {
        return {RequestPlan::DELAY, delay};
    }
    return {RequestPlan::ANSWER};
}

/** Arms `timer` (its owner frees it) on `base` to call `on_timer(arg)` in `delay_ms`. */
inline void start_answer_timer(
        event_base *base, event *&timer, int64_t delay_ms, event_callback_fn on_timer, void *arg) {
    timeval tv{time_t(delay_ms / 1000), suseconds_t((delay_ms % 1000) * 1000)};
    timer = evtimer_new(base, on_timer, arg);
    evtimer_add(timer, &tv);
}

/**
 * Carries out `plan` for the request on `s` through its side `impl`: `impl.respond(s, status,
 * extra, end)`, `impl.close_for(s, code)` (its connection), `impl.answer(s)`, or the answer
 * later from `Impl::on_answer_timer` on `base`.
 */
template <typename Impl, typename Stream>
void carry_out(Impl &impl, Stream *s, const RequestPlan &plan, event_base *base) {
    switch (plan.step) {
    case RequestPlan::NOTHING:
        return;
    case RequestPlan::REFUSE:
        impl.respond(s, int(plan.value), {}, true);
        return;
    case RequestPlan::CLOSE:
        impl.close_for(s, plan.value);
        return;
    case RequestPlan::DELAY:
        start_answer_timer(base, s->answer_timer, plan.value, &Impl::on_answer_timer, s);
        return;
    case RequestPlan::ANSWER:
        impl.answer(s);
        return;
    }
}

/** What a stream of the endpoint carries. */
enum StreamKind { TCP, CHECK, UDP2, ICMP };

/**
 * A write event of a CONNECT's target socket on the side `impl`. The first decides the answer:
 * 502 when the connect failed; else `connect_status`, refused with `impl.refusal_headers()`
 * or, after an informational head where one is asked (`impl.send_informational(s, status)`),
 * 200 and `impl.start_target_reading(s)`. Then what the client sent goes to the target
 * (`impl.flush_target(s)`) and the session's output out (`impl.flush(conn)`).
 */
template <typename Impl, typename Stream>
void on_target_writable(Impl &impl, Stream *s, const TestEndpoint::Switches &sw) {
    if (!s->connected) {
        if (s->connect_error() != 0) {
            impl.respond(s, 502, {}, true);
            impl.flush(s->conn);
            return;
        }
        s->connected = true;
        int status = sw.connect_status.load();
        if (status != 200) {
            auto [warning, tarsel] = impl.refusal_headers();
            impl.respond(s, status, refusal_extra(warning, tarsel), true);
            impl.flush(s->conn);
            return;
        }
        if (int informational = sw.informational_status.load(); informational != 0) {
            impl.send_informational(s, informational);
        }
        impl.respond(s, 200, {}, false);
        impl.start_target_reading(s);
    }
    impl.flush_target(s);
    impl.flush(s->conn);
}

/** Writes what a TCP stream's client sent to its target; the bytes written (0 on other streams). */
template <typename Stream>
size_t flush_tcp_target(Stream *s) {
    return s->kind == TCP ? s->flush() : 0;
}

/** How the endpoint answers a request, by its authority and the switches. */
struct AnswerPlan {
    enum Step {
        RESPOND, ///< answer `status` (ending the stream when `end`); the stream carries `kind`
        RESET,   ///< reset the stream with `code`
        CONNECT, ///< open `target` (502 when that fails)
    };
    Step step = CONNECT;
    StreamKind kind = TCP;
    int status = 0;
    bool end = true;
    int64_t code = 0;
    sockaddr_storage target{};
};

/**
 * A health check gets the check status, the UDP and ICMP streams a 200 that keeps them open;
 * a TCP CONNECT is reset by `rst_code`, refused with 403 where `allowed(const sockaddr *)`
 * says no (or the authority is no address), else connects.
 */
template <typename Allowed>
AnswerPlan plan_answer(const TestEndpoint::Switches &sw, const std::string &authority, Allowed &&allowed) {
    AnswerPlan plan;
    if (authority == "_check") {
        plan.step = AnswerPlan::RESPOND;
        plan.kind = CHECK;
        plan.status = sw.check_status.load();
        return plan;
    }
    if (authority == "_udp2" || authority == "_icmp") {
        plan.step = AnswerPlan::RESPOND;
        plan.kind = authority == "_udp2" ? UDP2 : ICMP;
        plan.status = 200;
        plan.end = false;
        return plan;
    }
    if (int64_t code = sw.rst_code.load(); code >= 0) {
        plan.step = AnswerPlan::RESET;
        plan.code = code;
        return plan;
    }
    std::optional<sockaddr_storage> target = parse_authority(authority);
    if (!target.has_value() || !allowed(reinterpret_cast<const sockaddr *>(&*target))) {
        plan.step = AnswerPlan::RESPOND;
        plan.status = 403;
        return plan;
    }
    plan.target = *target;
    return plan;
}

/**
 * Answers the request on `s` by `plan_answer` through its side `impl`: `impl.respond(s,
 * status, extra, end)`, `impl.reset_for(s, code)`, or the target opened on `base` with
 * `Impl::on_target_write`.
 */
template <typename Impl, typename Stream, typename Allowed>
void answer_request(Impl &impl, Stream *s, const TestEndpoint::Switches &sw, Allowed &&allowed, event_base *base) {
    AnswerPlan plan = plan_answer(sw, s->authority, allowed);
    switch (plan.step) {
    case AnswerPlan::RESPOND:
        s->kind = plan.kind;
        impl.respond(s, plan.status, {}, plan.end);
        break;
    case AnswerPlan::RESET:
        impl.reset_for(s, plan.code);
        break;
    case AnswerPlan::CONNECT:
        if (!s->open(base, reinterpret_cast<const sockaddr *>(&plan.target), &Impl::on_target_write, s)) {
            impl.respond(s, 502, {}, true);
        }
        break;
    }
}


} // namespace qv::test::endpoint_util
