#pragma once

// Helpers of the DNS upstream tests: an upstream environment on a running loop, coroutine
// runners, hand-made DNS replies, a local-only unbound and small scripted fake servers.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "../../net/test/dns_net_test_utils.h"
#include "dns/net/socket_factory.h"
#include "dns/upstream/dns_message.h"
#include "dns/upstream/upstream.h"
#include "dns/upstream/upstream_factory.h"

namespace qv::dns::test {

/** Runs the coroutine `body()` on the loop and waits for its value. `body` must outlive the wait. */
template <typename F>
auto run_coro(RunningLoop &loop, F &body) {
    using T = decltype(body().await_resume());
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    struct Deliver {
        static coro::Task<void> run(decltype(body()) task, std::shared_ptr<std::promise<T>> p) {
            p->set_value(co_await task);
        }
    };
    loop->submit([&body, promise] {
        coro::run_detached(Deliver::run(body(), promise));
    });
    if (future.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
        ADD_FAILURE() << "coroutine did not finish";
        std::abort();
    }
    return future.get();
}

/** A socket factory on a running loop and upstreams made with it. */
class UpstreamEnv {
public:
    UpstreamEnv() {
        m_sockets = loop.run([this] {
            return std::make_unique<SocketFactory>(SocketFactory::Parameters{*loop, nullptr, nullptr, nullptr, false, {}});
        });
    }
    ~UpstreamEnv() {
        loop.run([this] {
            m_sockets.reset();
        });
    }

    UpstreamFactoryConfig config(Millis timeout = Millis{2000}, bool ipv6 = false) {
        return UpstreamFactoryConfig{*loop, m_sockets.get(), ipv6, false, timeout};
    }

    UpstreamFactory::CreateResult create(const UpstreamOptions &options, Millis timeout = Millis{2000}) {
        return loop.run([&] {
            UpstreamFactory factory(config(timeout));
            return factory.create_upstream(options);
        });
    }

    UpstreamPtr make(std::string address, Millis timeout = Millis{2000}) {
        UpstreamOptions options;
        options.address = std::move(address);
        auto result = create(options, timeout);
        if (result.has_error()) {
            ADD_FAILURE() << result.error()->str();
            return nullptr;
        }
        return *result;
    }

    /** Destroys the upstream on the loop thread. */
    void drop(UpstreamPtr &upstream) {
        loop.run([&] {
            upstream.reset();
        });
    }

    ExchangeResult exchange(const UpstreamPtr &upstream, const ldns_pkt *query, const DnsMessageInfo *info = nullptr) {
        auto body = [&]() {
            return upstream->exchange(query, info);
        };
        return run_coro(loop, body);
    }

    RunningLoop loop;

private:
    std::unique_ptr<SocketFactory> m_sockets;
};

inline ldns_pkt_ptr query_a(std::string_view name, uint16_t id = 0x1234) {
    return message::make_query(name, message::QT_A, id);
}

inline Uint8Vector wire_of(const ldns_pkt *pkt) {
    return message::encode(pkt).value();
}

/** A reply to `query` (wire form) with one A record per address and the query's id unless `id` is given. */
inline Uint8Vector make_reply(const Uint8Vector &query, std::vector<Ipv4Address> addresses,
        std::optional<uint16_t> id = std::nullopt, bool truncated = false) {
    Uint8Vector reply = query;
    reply[2] = uint8_t(0x80 | (query[2] & 0x01) | (truncated ? 0x02 : 0)); // QR, RD copied, TC
    reply[3] = 0x80;                                                       // RA, NOERROR
    reply[6] = uint8_t(addresses.size() >> 8);
    reply[7] = uint8_t(addresses.size());
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    for (const Ipv4Address &a : addresses) {
        const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, a[0], a[1], a[2], a[3]};
        reply.insert(reply.end(), std::begin(rr), std::end(rr));
    }
    if (id.has_value()) {
        reply[0] = uint8_t(*id >> 8);
        reply[1] = uint8_t(*id);
    }
    return reply;
}

/** A reply to `query` with one A or AAAA record per address (4 or 16 bytes). */
inline Uint8Vector make_reply_records(const Uint8Vector &query, const std::vector<Uint8Vector> &addresses) {
    Uint8Vector reply = make_reply(query, {});
    reply[7] = uint8_t(addresses.size());
    for (const Uint8Vector &a : addresses) {
        const uint8_t rr[] = {0xc0, 0x0c, 0, uint8_t(a.size() == 16 ? 28 : 1), 0, 1, 0, 0, 0, 60, 0, uint8_t(a.size())};
        reply.insert(reply.end(), std::begin(rr), std::end(rr));
        reply.insert(reply.end(), a.begin(), a.end());
    }
    return reply;
}

/** The type of a query's first question. */
inline uint16_t qtype_of(const Uint8Vector &query) {
    size_t pos = 12;
    while (pos < query.size() && query[pos] != 0) {
        pos += 1 + query[pos];
    }
    return pos + 2 < query.size() ? uint16_t((query[pos + 1] << 8) | query[pos + 2]) : 0;
}

/** A reply to `query` (wire form) of its header only: no question, no records, `rcode`. */
inline Uint8Vector questionless_reply(const Uint8Vector &query, uint8_t rcode) {
    Uint8Vector reply(query.begin(), query.begin() + 12);
    reply[2] = uint8_t(0x80 | (query[2] & 0x01)); // QR, RD copied
    reply[3] = uint8_t(0x80 | rcode);             // RA
    std::fill(reply.begin() + 4, reply.end(), 0);
    return reply;
}

inline uint16_t id_of(const Uint8Vector &message) {
    return uint16_t((message[0] << 8) | message[1]);
}

/** A blocking loopback UDP socket on an ephemeral port (or a given one). */
class UdpPeer {
public:
    explicit UdpPeer(uint16_t port = 0) {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        SocketAddress local("127.0.0.1", port);
        m_bound = bind(m_fd, local.c_sockaddr(), local.c_socklen()) == 0;
        m_address = TcpListener::local_address(m_fd);
    }
    ~UdpPeer() {
        close(m_fd);
    }
    bool bound() const {
        return m_bound;
    }
    int fd() const {
        return m_fd;
    }
    const SocketAddress &address() const {
        return m_address;
    }
    /** The next datagram within `limit` (empty after it) and its sender. */
    std::pair<Uint8Vector, SocketAddress> receive(std::chrono::milliseconds limit = WAIT_LIMIT) const {
        pollfd pfd{m_fd, POLLIN, 0};
        if (poll(&pfd, 1, int(limit.count())) <= 0) {
            return {};
        }
        uint8_t buf[65536];
        SockAddrStorage from{};
        socklen_t len = sizeof(from);
        ssize_t r = recvfrom(m_fd, buf, sizeof(buf), 0, &from.sa, &len);
        if (r < 0) {
            return {};
        }
        return {Uint8Vector(buf, buf + r), SocketAddress(&from.sa)};
    }
    void send_to(const Uint8Vector &data, const SocketAddress &to) const {
        sendto(m_fd, data.data(), data.size(), 0, to.c_sockaddr(), to.c_socklen());
    }

private:
    int m_fd;
    bool m_bound = false;
    SocketAddress m_address;
};

/**
 * A loopback UDP DNS server on its own thread; `handle` gets each query and a function that
 * sends a reply to its sender (now or later, from the server thread or any other).
 */
class FakeUdpDnsServer {
public:
    using Send = std::function<void(const Uint8Vector &)>;
    using Handler = std::function<void(const Uint8Vector &query, Send send)>;

    explicit FakeUdpDnsServer(Handler handle)
            : m_handle(std::move(handle)) {
        pipe(m_stop);
        m_thread = std::thread([this] {
            while (true) {
                pollfd fds[2] = {{m_stop[0], POLLIN, 0}, {m_peer.fd(), POLLIN, 0}};
                poll(fds, 2, -1);
                if (fds[0].revents) {
                    return;
                }
                auto [query, from] = m_peer.receive(std::chrono::milliseconds(0));
                if (query.empty()) {
                    continue;
                }
                ++m_queries;
                m_handle(query, [this, from = from](const Uint8Vector &reply) {
                    m_peer.send_to(reply, from);
                });
            }
        });
    }
    ~FakeUdpDnsServer() {
        write(m_stop[1], "x", 1);
        m_thread.join();
        close(m_stop[0]);
        close(m_stop[1]);
    }
    std::string address() const {
        return m_peer.address().str();
    }
    int queries() const {
        return m_queries;
    }

private:
    Handler m_handle;
    UdpPeer m_peer;
    int m_stop[2] = {-1, -1};
    std::atomic<int> m_queries{0};
    std::thread m_thread;
};

inline void write_all(int fd, const Uint8Vector &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (w <= 0) {
            return;
        }
        done += size_t(w);
    }
}

/** One framed message read from a blocking stream; empty at end of stream. */
inline Uint8Vector read_framed(int fd) {
    Uint8Vector prefix = read_exactly(fd, 2);
    if (prefix.size() < 2) {
        return {};
    }
    return read_exactly(fd, size_t((prefix[0] << 8) | prefix[1]));
}

inline Uint8Vector framed(const Uint8Vector &message) {
    Uint8Vector out{uint8_t(message.size() >> 8), uint8_t(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

/**
 * A loopback TCP DNS server on its own thread: reads framed queries from every connection
 * and writes what `reply` returns (nothing: no answer). Counts connections and queries.
 */
class FakeTcpDnsServer {
public:
    using ReplyFn = std::function<std::optional<Uint8Vector>(const Uint8Vector &query)>;
    /** Also told which connection (0 the first accepted) and which of its queries (0 the first) it is. */
    using ConnReplyFn = std::function<std::optional<Uint8Vector>(const Uint8Vector &query, int connection, int nth)>;

    explicit FakeTcpDnsServer(ReplyFn reply, SocketAddress bind_to = SocketAddress("127.0.0.1", 0))
            : FakeTcpDnsServer(
                    ConnReplyFn([reply = std::move(reply)](const Uint8Vector &query, int, int) {
                        return reply(query);
                    }),
                    bind_to) {
    }
    explicit FakeTcpDnsServer(ConnReplyFn reply, SocketAddress bind_to = SocketAddress("127.0.0.1", 0))
            : m_reply(std::move(reply)) {
        m_listen = socket(bind_to.family(), SOCK_STREAM, 0);
        int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        m_bound = bind(m_listen, bind_to.c_sockaddr(), bind_to.c_socklen()) == 0 && listen(m_listen, 64) == 0;
        m_address = TcpListener::local_address(m_listen);
        pipe(m_stop);
        m_thread = std::thread([this] {
            run();
        });
    }
    ~FakeTcpDnsServer() {
        write(m_stop[1], "x", 1);
        m_thread.join();
        for (auto &c : m_conns) {
            close(c.fd);
        }
        close(m_listen);
        close(m_stop[0]);
        close(m_stop[1]);
    }
    bool bound() const {
        return m_bound;
    }
    const SocketAddress &address() const {
        return m_address;
    }
    int accepted() const {
        return m_accepted;
    }
    int queries() const {
        return m_queries;
    }
    int closed() const {
        return m_closed;
    }
    /** Waits until `pred()` holds. */
    bool wait_for(const std::function<bool()> &pred) {
        std::unique_lock l(m_mutex);
        return m_cond.wait_for(l, std::chrono::seconds(60), pred);
    }
    /** Makes the server close every connection it holds. */
    void close_all() {
        m_close_all = true;
        write(m_stop[1], "c", 1);
    }

private:
    struct Conn {
        int fd;
        Uint8Vector in;
        int index = 0;
        int queries = 0;
    };

    void notify() {
        std::scoped_lock l(m_mutex);
        m_cond.notify_all();
    }

    void run() {
        while (true) {
            std::vector<pollfd> fds{{m_stop[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
            for (auto &c : m_conns) {
                fds.push_back({c.fd, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), -1) <= 0) {
                continue;
            }
            if (fds[0].revents) {
                char b;
                read(m_stop[0], &b, 1);
                if (!m_close_all.exchange(false)) {
                    return;
                }
                for (auto &c : m_conns) {
                    close(c.fd);
                }
                m_closed += int(m_conns.size());
                m_conns.clear();
                notify();
                continue;
            }
            if (fds[1].revents & POLLIN) {
                int fd = accept(m_listen, nullptr, nullptr);
                if (fd >= 0) {
                    m_conns.push_back({fd, {}, m_accepted.load()});
                    ++m_accepted;
                    notify();
                }
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    continue;
                }
                Conn &c = m_conns[i - 2];
                uint8_t buf[4096];
                ssize_t r = recv(c.fd, buf, sizeof(buf), 0);
                if (r <= 0) {
                    close(c.fd);
                    c.fd = -1;
                    ++m_closed;
                    notify();
                    continue;
                }
                c.in.insert(c.in.end(), buf, buf + r);
                while (c.in.size() >= 2 && c.in.size() >= size_t(2 + ((c.in[0] << 8) | c.in[1]))) {
                    size_t n = (c.in[0] << 8) | c.in[1];
                    Uint8Vector query(c.in.begin() + 2, c.in.begin() + 2 + n);
                    c.in.erase(c.in.begin(), c.in.begin() + 2 + n);
                    ++m_queries;
                    if (std::optional<Uint8Vector> reply = m_reply(query, c.index, c.queries++)) {
                        write_all(c.fd, framed(*reply));
                    }
                    notify();
                }
            }
            std::erase_if(m_conns, [](const Conn &c) {
                return c.fd < 0;
            });
        }
    }

    ConnReplyFn m_reply;
    int m_listen = -1;
    bool m_bound = false;
    SocketAddress m_address;
    int m_stop[2] = {-1, -1};
    std::vector<Conn> m_conns;
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_queries{0};
    std::atomic<int> m_closed{0};
    std::atomic<bool> m_close_all{false};
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::thread m_thread;
};

/** A local-only unbound (refuses everything but its own local data) on an ephemeral loopback port. */
class Unbound {
public:
    /**
     * `local_data` lines go into the zone "test."; `ipv4only` adds "ipv4only.arpa." with an A record;
     * `extra_config` is written after the server clause's lines.
     */
    explicit Unbound(std::vector<std::string> local_data, bool ipv4only = true, std::string extra_config = "") {
        m_ipv4only = ipv4only;
        m_extra_config = std::move(extra_config);
        char dir_template[] = "/tmp/velmora-unbound-XXXXXX";
        m_dir = mkdtemp(dir_template);
        for (int attempt = 0; attempt < 5 && m_pid <= 0; ++attempt) {
            start(local_data);
        }
    }
    ~Unbound() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    bool running() const {
        return m_pid > 0;
    }
    uint16_t port() const {
        return m_port;
    }
    std::string address() const {
        return fmt::format("127.0.0.1:{}", m_port);
    }

private:
    bool answers() const {
        UdpPeer probe;
        SocketAddress server("127.0.0.1", m_port);
        ldns_pkt_ptr q = query_a("probe.test.", 0x0101);
        Uint8Vector wire = wire_of(q.get());
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            int status;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                return false;
            }
            probe.send_to(wire, server);
            if (!probe.receive(std::chrono::milliseconds(200)).first.empty()) {
                return true;
            }
        }
        return false;
    }

    void start(const std::vector<std::string> &local_data) {
        m_port = unused_loopback_port().port();
        std::string conf = m_dir + "/unbound.conf";
        {
            std::ofstream out(conf);
            out << "server:\n"
                << "  interface: 127.0.0.1\n"
                << "  port: " << m_port << "\n"
                << "  do-ip6: no\n  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n  verbosity: 0\n"
                << "  chroot: \"\"\n  username: \"\"\n  pidfile: \"\"\n  directory: \"" << m_dir << "\"\n"
                << "  access-control: 127.0.0.0/8 allow\n  num-threads: 1\n  module-config: \"iterator\"\n"
                << "  local-zone: \".\" refuse\n"
                << "  local-zone: \"test.\" static\n"
                << "  local-data: \"probe.test. A 192.0.2.99\"\n";
            if (m_ipv4only) {
                out << "  local-zone: \"ipv4only.arpa.\" static\n"
                    << "  local-data: \"ipv4only.arpa. A 192.0.0.170\"\n";
            }
            for (const std::string &line : local_data) {
                out << "  local-data: \"" << line << "\"\n";
            }
            out << m_extra_config;
            out << "remote-control:\n  control-enable: no\n";
        }
        std::vector<std::string> args = {"unbound", "-d", "-c", conf};
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "unbound", nullptr, nullptr, argv.data(), environ) != 0) {
            return;
        }
        m_pid = pid;
        if (!answers()) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            m_pid = -1;
        }
    }

    std::string m_dir;
    std::string m_extra_config;
    bool m_ipv4only = true;
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

/** Address records "name. A 10.0.x.y" for a name whose UDP answer does not fit 512 bytes. */
inline std::vector<std::string> large_rrset(std::string_view name, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(fmt::format("{} A 10.0.{}.{}", name, i / 250, i % 250 + 1));
    }
    return out;
}

/** A port free for TCP and UDP on loopback at the moment. */
inline uint16_t free_port() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        int udp = socket(AF_INET, SOCK_DGRAM, 0);
        SocketAddress any("127.0.0.1", 0);
        bind(udp, any.c_sockaddr(), any.c_socklen());
        SocketAddress bound = TcpListener::local_address(udp);
        int tcp = socket(AF_INET, SOCK_STREAM, 0);
        bool ok = bind(tcp, bound.c_sockaddr(), bound.c_socklen()) == 0;
        close(tcp);
        close(udp);
        if (ok) {
            return bound.port();
        }
    }
    return 0;
}

} // namespace qv::dns::test
