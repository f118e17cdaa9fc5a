#pragma once

// Peers and a tunnel for the VPN DNS tests: a dnsmasq on a loopback address answering from
// its own records only, a loop thread, and a real tunnel whose endpoint and bypass are direct
// upstreams (loopback only), with the real resolver and DNS handler and a scripted main
// listener. Touch tunnel parts on the loop thread only (`run`).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/event_loop.h"
#include "common/logger.h"
#include "common/net_utils.h"
#include "../../test/tunnel_test_support.h"
#include "common/socket_address.h"
#include "dns_message.h"
#include "net/dns_manager.h"
#include "net/socket_manager.h"
#include "upstreams/direct_upstream.h"
#include "vpn/dns/dns_handler_impl.h"
#include "vpn/dns/vpn_dns_resolver.h"
#include "vpn/tunnel.h"
#include "vpn/vpn_client.h"

extern char **environ;

namespace qv::test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

/** A query of any type with id `id`, recursion desired. */
inline Bytes craft_query(uint16_t id, std::string_view name, uint16_t type) {
    Bytes q{uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) {
            dot = name.size();
        }
        q.push_back(uint8_t(dot - start));
        q.insert(q.end(), name.begin() + ptrdiff_t(start), name.begin() + ptrdiff_t(dot));
        start = dot + 1;
    }
    q.insert(q.end(), {0, uint8_t(type >> 8), uint8_t(type), 0, 1});
    return q;
}

inline Bytes framed(const Bytes &message) {
    Bytes out{uint8_t(message.size() >> 8), uint8_t(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

/** A queries for `name` with ids `first` up to `end` (not included), framed for TCP back to back. */
inline Bytes framed_queries(uint16_t first, uint16_t end, std::string_view name) {
    Bytes out;
    for (uint16_t id = first; id < end; ++id) {
        Bytes q = framed(craft_query(id, name, 1));
        out.insert(out.end(), q.begin(), q.end());
    }
    return out;
}

/** `query` with an EDNS record announcing `udp_size`, padded up to `total` bytes when larger. */
inline Bytes with_edns(Bytes query, uint16_t udp_size, size_t total = 0) {
    query[11] = 1; // ARCOUNT
    size_t padding = total > query.size() + 15 ? total - query.size() - 15 : 0;
    size_t rdlength = padding > 0 ? padding + 4 : 0;
    Bytes opt{0, 0, 41, uint8_t(udp_size >> 8), uint8_t(udp_size), 0, 0, 0, 0, uint8_t(rdlength >> 8),
            uint8_t(rdlength)};
    query.insert(query.end(), opt.begin(), opt.end());
    if (padding > 0) {
        query.insert(query.end(), {0, 12, uint8_t(padding >> 8), uint8_t(padding)});
        query.resize(total, 0);
    }
    return query;
}

inline uint16_t id_of(const Bytes &message) {
    return message.size() < 2 ? 0 : uint16_t((message[0] << 8) | message[1]);
}

/** A loopback address of its own for a peer on port 53. */
inline std::string random_loopback() {
    static std::mt19937 rng(std::random_device{}());
    return fmt::format("127.53.{}.{}", rng() % 250 + 1, rng() % 250 + 1);
}

/** Sends one UDP query to `server` and waits for the answer; empty when none came. */
/**
 * A loopback TCP listener with a 4 KiB receive buffer whose connections nobody ever reads (the
 * kernel accepts them into its backlog): its descriptor, closed on destruction, and address.
 */
class NeverReadingListener {
public:
    NeverReadingListener() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        SocketAddress any("127.0.0.1", 0);
        m_ok = bind(m_fd, any.c_sockaddr(), any.c_socklen()) == 0 && listen(m_fd, 1) == 0;
        if (m_ok) {
            m_address = *utils::get_local_address(m_fd);
        }
    }
    ~NeverReadingListener() {
        close();
    }
    /** Takes the connection waiting in its backlog (-1 when none came within 20 s); the caller closes it. */
    int accept() {
        pollfd p{m_fd, POLLIN, 0};
        return poll(&p, 1, 20000) == 1 ? accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    }
    /** Closes it now: the connection waiting in its backlog is reset. */
    void close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    NeverReadingListener(const NeverReadingListener &) = delete;
    NeverReadingListener &operator=(const NeverReadingListener &) = delete;
    bool ok() const {
        return m_ok;
    }
    const SocketAddress &address() const {
        return m_address;
    }

private:
    int m_fd = -1;
    bool m_ok = false;
    SocketAddress m_address;
};

inline Bytes ask_udp(const SocketAddress &server, const Bytes &query, int attempts = 100) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    uint8_t buf[65536];
    ssize_t r = -1;
    for (int i = 0; i < attempts && r < 0; ++i) {
        sendto(fd, query.data(), query.size(), 0, server.c_sockaddr(), server.c_socklen());
        r = recv(fd, buf, sizeof(buf), 0);
    }
    close(fd);
    return r < 0 ? Bytes{} : Bytes(buf, buf + r);
}

// HTTPS rdata: priority 1, target ".", alpn "h2", ipv4hint 192.0.2.1, ech 01..05.
constexpr std::string_view HTTPS_RDATA_WITH_ECH = "000100"
                                                  "00010003026832"
                                                  "00040004c0000201"
                                                  "000500050102030405";

/**
 * dnsmasq with the records the tests use: on a loopback address of its own and port 53, or
 * on `host` (default 127.0.0.1) and a free port.
 */
class Dnsmasq {
public:
    explicit Dnsmasq(bool port53 = false, std::string host = "127.0.0.1")
            : m_host(std::move(host)) {
        for (int attempt = 0; attempt < 10 && m_pid <= 0; ++attempt) {
            start(port53);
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
    const SocketAddress &address() const {
        return m_address;
    }

private:
    void start(bool port53) {
        std::string host = port53 ? random_loopback() : m_host;
        uint16_t port = 53;
        if (!port53) {
            int probe = socket(AF_INET, SOCK_DGRAM, 0);
            SocketAddress any(host, 0);
            bind(probe, any.c_sockaddr(), any.c_socklen());
            port = utils::get_local_address(probe)->port();
            close(probe);
        }
        m_address = SocketAddress(host, port);
        std::string txt(200, 't');
        std::vector<std::string> args = {"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                "--conf-file=/dev/null", "--pid-file=", "--bind-interfaces", "--listen-address=" + host,
                "--port=" + std::to_string(port), "--host-record=multi.test,192.0.2.10",
                "--host-record=multi.test,192.0.2.11", "--host-record=multi.test,2001:db8::10",
                "--host-record=excluded.test,192.0.2.7", "--address=/nx.test/",
                "--dns-rr=https.excluded.test,65," + std::string(HTTPS_RDATA_WITH_ECH),
                "--dns-rr=https.plain.test,65," + std::string(HTTPS_RDATA_WITH_ECH), "--local-ttl=60", "--edns-packet-max=16384",
                "--log-facility=/dev/null"};
        for (int i = 0; i < 30; ++i) {
            args.push_back("--txt-record=big.test," + txt + std::to_string(i));
        }
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "dnsmasq", nullptr, nullptr, argv.data(), environ) != 0) {
            return;
        }
        // An address or port taken meanwhile makes dnsmasq exit at once: try the next one.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                return;
            }
            if (!ask_udp(m_address, craft_query(1, "multi.test", 1), 1).empty()) {
                m_pid = pid;
                return;
            }
        }
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }

    std::string m_host;
    pid_t m_pid = -1;
    SocketAddress m_address;
};

/** A UDP socket on a loopback port 53 that never answers. */
class SilentServer {
public:
    SilentServer() {
        for (int attempt = 0; attempt < 10; ++attempt) {
            m_address = SocketAddress(random_loopback(), 53);
            m_fd = socket(AF_INET, SOCK_DGRAM, 0);
            if (bind(m_fd, m_address.c_sockaddr(), m_address.c_socklen()) == 0) {
                return;
            }
            close(m_fd);
            m_fd = -1;
        }
    }
    ~SilentServer() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    const SocketAddress &address() const {
        return m_address;
    }
    /** Waits until a datagram has arrived (it stays unread). */
    bool wait_query(int timeout_ms = 20000) const {
        pollfd p{m_fd, POLLIN, 0};
        return poll(&p, 1, timeout_ms) == 1;
    }

private:
    int m_fd = -1;
    SocketAddress m_address;
};

/**
 * Answers every query on a loopback port 53, over UDP and over TCP with any number of
 * queries per connection: the query itself as a response (no records). One thread.
 */
class EchoDnsServer {
public:
    EchoDnsServer() {
        for (int attempt = 0; attempt < 10 && m_udp < 0; ++attempt) {
            m_address = SocketAddress(random_loopback(), 53);
            int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (bind(udp, m_address.c_sockaddr(), m_address.c_socklen()) == 0
                    && bind(tcp, m_address.c_sockaddr(), m_address.c_socklen()) == 0 && listen(tcp, 64) == 0) {
                m_udp = udp;
                m_tcp = tcp;
                break;
            }
            close(udp);
            close(tcp);
        }
        if (m_udp >= 0 && pipe2(m_stop, O_CLOEXEC) == 0) {
            m_thread = std::thread([this] {
                run();
            });
        }
    }
    ~EchoDnsServer() {
        if (m_thread.joinable()) {
            (void) !write(m_stop[1], "x", 1);
            m_thread.join();
            close(m_stop[0]);
            close(m_stop[1]);
        }
        for (int fd : {m_udp, m_tcp}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    bool running() const {
        return m_thread.joinable();
    }
    const SocketAddress &address() const {
        return m_address;
    }

private:
    struct Conn {
        int fd;
        Bytes in;
    };
    void run() {
        std::vector<Conn> conns;
        for (;;) {
            std::vector<pollfd> fds{{m_stop[0], POLLIN, 0}, {m_udp, POLLIN, 0}, {m_tcp, POLLIN, 0}};
            for (const Conn &c : conns) {
                fds.push_back({c.fd, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), -1) < 0 || fds[0].revents != 0) {
                break;
            }
            uint8_t buf[65536];
            if (fds[1].revents != 0) {
                sockaddr_storage from{};
                socklen_t len = sizeof(from);
                ssize_t n = recvfrom(m_udp, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (n >= 3) {
                    buf[2] |= 0x80;
                    sendto(m_udp, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), len);
                }
            }
            if (fds[2].revents != 0) {
                int fd = accept4(m_tcp, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    conns.push_back({fd, {}});
                }
            }
            for (size_t i = 3; i < fds.size(); ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                Conn &c = conns[i - 3];
                ssize_t n = read(c.fd, buf, sizeof(buf));
                if (n <= 0) {
                    close(c.fd);
                    c.fd = -1;
                    continue;
                }
                c.in.insert(c.in.end(), buf, buf + n);
                size_t off = 0;
                Bytes out;
                while (c.in.size() - off >= 2) {
                    size_t length = (size_t(c.in[off]) << 8) | c.in[off + 1];
                    if (c.in.size() - off - 2 < length) {
                        break;
                    }
                    size_t start = out.size();
                    out.insert(out.end(), c.in.begin() + ptrdiff_t(off), c.in.begin() + ptrdiff_t(off + 2 + length));
                    if (length >= 3) {
                        out[start + 4] |= 0x80;
                    }
                    off += 2 + length;
                }
                c.in.erase(c.in.begin(), c.in.begin() + ptrdiff_t(off));
                for (size_t done = 0; done < out.size();) {
                    ssize_t w = ::send(c.fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
                    if (w <= 0) {
                        break;
                    }
                    done += size_t(w);
                }
            }
            std::erase_if(conns, [](const Conn &c) {
                return c.fd < 0;
            });
        }
        for (const Conn &c : conns) {
            close(c.fd);
        }
    }

    SocketAddress m_address;
    int m_udp = -1;
    int m_tcp = -1;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
};

/** Log lines at debug level from construction until `stop`; the level before is restored then. */
class LogLines {
public:
    LogLines()
            : m_level(Logger::get_log_level()) {
        Logger::set_log_level(LOG_LEVEL_DEBUG);
        Logger::set_callback([this](LogLevel level, std::string_view text) {
            std::scoped_lock lock(m_mutex);
            m_lines.emplace_back(text);
            m_levels.push_back(level);
        });
    }
    ~LogLines() {
        stop();
    }
    LogLines(const LogLines &) = delete;
    LogLines &operator=(const LogLines &) = delete;

    /** Whether a line recorded so far contains `what`. */
    bool logged(std::string_view what) {
        std::scoped_lock lock(m_mutex);
        return std::any_of(m_lines.begin(), m_lines.end(), [&](const std::string &l) {
            return l.find(what) != std::string::npos;
        });
    }
    /** Lines recorded so far at `level` or a more severe one; of those, the ones that contain `what`. */
    size_t count(LogLevel level, std::string_view what = {}) {
        std::scoped_lock lock(m_mutex);
        size_t n = 0;
        for (size_t i = 0; i < m_lines.size(); ++i) {
            n += m_levels[i] <= level && m_lines[i].find(what) != std::string::npos;
        }
        return n;
    }
    void stop() {
        if (m_stopped) {
            return;
        }
        m_stopped = true;
        Logger::set_callback({});
        Logger::set_log_level(m_level);
    }

private:
    LogLevel m_level;
    bool m_stopped = false;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<LogLevel> m_levels;
};

/** A VPN event loop on its own thread. */
using Loop = TunnelLoop;

/** Wakes a waiting test thread whenever the loop thread records something. */
class Waiter {
public:
    void notify() {
        std::scoped_lock lock(m_mutex);
        m_bumped = true;
        m_cv.notify_all();
    }
    /** Evaluates `pred` on the loop until it holds or `timeout` passes. */
    bool wait(Loop &loop, const std::function<bool()> &pred, std::chrono::milliseconds timeout = 20000ms) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            bool ok = false;
            loop.run([&] {
                ok = pred();
            });
            if (ok) {
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::unique_lock lock(m_mutex);
            m_cv.wait_for(lock, 50ms, [this] {
                return m_bumped;
            });
            m_bumped = false;
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bumped = false;
};

/** The application side: records what the tunnel hands it; TCP takes at most `budget` bytes. */
class AppListener : public ClientListener {
public:
    explicit AppListener(Waiter &waiter)
            : m_waiter(waiter) {
    }
    int init(ListenerOwner *parent, ClientHandler handler) override {
        m_parent = parent;
        m_handler = handler;
        return CLIR_OK;
    }
    void deinit() override {
    }
    void complete_connect_request(uint64_t id, ClientConnectResult result) override {
        completions[id] = result;
        m_waiter.notify();
    }
    void close_connection(uint64_t id, bool, bool async) override {
        if (async) {
            event_loop::submit(m_parent->event_loop(), [this, id] {
                closed_now(id);
            }).release();
            return;
        }
        closed_now(id);
    }
    int send(uint64_t id, const uint8_t *data, size_t length) override {
        size_t n = length;
        if (tcp.count(id) != 0) {
            n = std::min(length, budget);
            budget -= n;
        }
        received[id].emplace_back(data, data + n);
        m_waiter.notify();
        return int(n);
    }
    /** The tunnel reports the bytes its upstream has taken on (SERVER_EVENT_DATA_SENT). */
    void consume(uint64_t id, size_t length) override {
        consumed[id] += length;
        m_waiter.notify();
    }
    FlowControlInfo flow_control_info(uint64_t) override {
        return {budget, budget};
    }
    void turn_read(uint64_t, bool) override {
    }
    /** TCP bytes received on `id`, joined. */
    Bytes stream(uint64_t id) const {
        Bytes out;
        if (auto it = received.find(id); it != received.end()) {
            for (const Bytes &b : it->second) {
                out.insert(out.end(), b.begin(), b.end());
            }
        }
        return out;
    }

    std::set<uint64_t> tcp;
    size_t budget = SIZE_MAX;
    std::map<uint64_t, ClientConnectResult> completions;
    std::map<uint64_t, std::vector<Bytes>> received;
    std::map<uint64_t, size_t> consumed;
    std::set<uint64_t> closed;

private:
    void closed_now(uint64_t id) {
        if (closed.insert(id).second) {
            ClientHandler h = m_handler;
            h.func(h.arg, CLIENT_EVENT_CONNECTION_CLOSED, &id);
            m_waiter.notify();
        }
    }
    Waiter &m_waiter;
};

inline int accept_any_certificate(const char *, const VpnEndpoint *, const CertVerifyContext *, void *) {
    return 1;
}

/**
 * The VPN client with the real resolver and DNS handler, direct upstreams in the endpoint
 * and bypass slots, the app listener, and the tunnel; `system_dns` is the server list the
 * resolver chooses from.
 */
class DnsTunnelEnv {
public:
    explicit DnsTunnelEnv(const std::string &system_dns, uint32_t mode = VPN_MODE_GENERAL,
            std::string_view exclusions = "") {
        run([&] {
            network_manager.dns_manager = dns_manager_create();
            network_manager.socket_manager = socket_manager_create();
            SystemDnsServers servers;
            servers.main.push_back({system_dns, std::nullopt});
            dns_manager_set_system_servers(network_manager.dns_manager, servers);
            VpnClientParameters parameters{loop.loop(), &network_manager, {&DnsTunnelEnv::on_event, this}};
            parameters.cert_verify_handler = {&accept_any_certificate, nullptr};
            client = std::make_unique<VpnClient>(parameters);
            // The env drives a tunnel of its own: without one of its own the client's state
            // (`connected`) tells the DNS handler whether the endpoint session is open.
            client->tunnel.reset();
            client->tunnel_companions.vpn_dns_resolver = [this] {
                resolver = std::make_shared<VpnDnsResolverImpl>();
                return resolver;
            };
            client->tunnel_companions.fake_upstream = [](int32_t id) {
                return std::make_shared<DirectUpstream>(id);
            };
            client->tunnel_companions.dns_handler = [this](int32_t id, DnsHandlerParameters p) {
                handler = std::make_shared<DnsHandlerImpl>(id, std::move(p));
                return handler;
            };
            endpoint = std::make_shared<DirectUpstream>(100);
            bypass = std::make_shared<DirectUpstream>(101);
            endpoint->init(client.get(), {&DnsTunnelEnv::on_endpoint_event, this});
            bypass->init(client.get(), {&DnsTunnelEnv::on_bypass_event, this});
            client->endpoint_upstream = endpoint;
            client->bypass_upstream = bypass;
            listener = std::make_shared<AppListener>(waiter);
            listener->init(client.get(), {&DnsTunnelEnv::on_listener_event, this});
            client->listener = listener;
            client->connected = true;
            client->domain_filter.update_exclusions(mode, exclusions);
            initialized = tunnel.init(client.get());
            if (initialized) {
                endpoint->open_session();
                bypass->open_session();
            }
        });
    }
    ~DnsTunnelEnv() {
        run([&] {
            if (resolver != nullptr) {
                resolver->stop();
            }
            endpoint->close_session();
            bypass->close_session();
            tunnel.deinit();
            resolver.reset();
            handler.reset();
            client->listener.reset();
            client->endpoint_upstream.reset();
            client->bypass_upstream.reset();
            endpoint.reset();
            bypass.reset();
            listener.reset();
            client.reset();
            socket_manager_destroy(network_manager.socket_manager);
            dns_manager_destroy(network_manager.dns_manager);
        });
    }

    void run(const std::function<void()> &fn) {
        loop.run(fn);
    }
    bool wait(const std::function<bool()> &pred, std::chrono::milliseconds timeout = 20000ms) {
        return waiter.wait(loop, pred, timeout);
    }

    /**
     * A DNS flow of the application to `server` (its id from the client's counter, as every
     * listener takes them); waits until the tunnel has passed it. 0 when it did not.
     */
    uint64_t open_flow(const SocketAddress &server, int protocol) {
        uint64_t id = 0;
        run([&] {
            id = client->listener_conn_ids.take();
            if (protocol == 6) {
                listener->tcp.insert(id);
            }
            SocketAddress source("10.0.0.2", uint16_t(40000 + id));
            TunnelAddress destination = server;
            ClientConnectRequestEvent e{id, protocol, &source, &destination, "app"};
            tunnel.listener_handler(listener, CLIENT_EVENT_CONNECT_REQUEST, &e);
        });
        if (!wait([&] {
                return listener->completions.count(id) != 0;
            })) {
            return 0;
        }
        bool passed = false;
        run([&] {
            passed = listener->completions[id] == CCR_PASS;
            if (passed) {
                tunnel.listener_handler(listener, CLIENT_EVENT_CONNECTION_ACCEPTED, &id);
            }
        });
        return passed ? id : 0;
    }
    /** The application writes `data` on flow `id`; the tunnel's result. */
    int write(uint64_t id, const Bytes &data) {
        int result = 0;
        run([&] {
            ClientReadEvent e{id, data.data(), data.size(), 0};
            tunnel.listener_handler(listener, CLIENT_EVENT_READ, &e);
            result = e.result;
        });
        return result;
    }
    /** Several datagrams in one loop turn, before any answer can come back. */
    std::vector<int> write_each(uint64_t id, const std::vector<Bytes> &datagrams) {
        std::vector<int> results;
        run([&] {
            for (const Bytes &data : datagrams) {
                ClientReadEvent e{id, data.data(), data.size(), 0};
                tunnel.listener_handler(listener, CLIENT_EVENT_READ, &e);
                results.push_back(e.result);
            }
        });
        return results;
    }
    /** The application has taken `bytes` and has that much more room. */
    void grant(uint64_t id, size_t bytes) {
        run([&] {
            listener->budget += bytes;
            ClientDataSentEvent e{id, bytes};
            tunnel.listener_handler(listener, CLIENT_EVENT_DATA_SENT, &e);
        });
    }

    Loop loop;
    Waiter waiter;
    VpnNetworkManager network_manager{};
    std::unique_ptr<VpnClient> client;
    Tunnel tunnel;
    bool initialized = false;
    std::shared_ptr<DirectUpstream> endpoint;
    std::shared_ptr<DirectUpstream> bypass;
    std::shared_ptr<VpnDnsResolverImpl> resolver;
    std::shared_ptr<DnsHandlerImpl> handler;
    std::shared_ptr<AppListener> listener;

private:
    static void on_event(void *arg, VpnClientEventType what, void *data) {
        auto *self = static_cast<DnsTunnelEnv *>(arg);
        if (what != VCE_CONNECT_REQUEST) {
            return;
        }
        uint64_t id = static_cast<VpnConnectRequestEvent *>(data)->id;
        event_loop::submit(self->loop.loop(), [self, id] {
            std::optional<VpnConnectAction> a = self->tunnel.finalize_connect_action({id, VPN_CA_DEFAULT, "", 0});
            self->tunnel.complete_connect_request(id, a);
        }).release();
    }
    static void on_listener_event(void *arg, ClientEvent what, void *data) {
        auto *self = static_cast<DnsTunnelEnv *>(arg);
        self->tunnel.listener_handler(self->listener, what, data);
    }
    static void on_endpoint_event(void *arg, ServerEvent what, void *data) {
        auto *self = static_cast<DnsTunnelEnv *>(arg);
        self->tunnel.upstream_handler(self->endpoint, what, data);
        self->waiter.notify();
    }
    static void on_bypass_event(void *arg, ServerEvent what, void *data) {
        auto *self = static_cast<DnsTunnelEnv *>(arg);
        self->tunnel.upstream_handler(self->bypass, what, data);
    }
};

} // namespace qv::test
