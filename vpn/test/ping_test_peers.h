#pragma once

// Peers and harnesses of the pinger tests: an in-process TLS endpoint (BoringSSL, IPv4 or
// IPv6, optional delay before it answers, records how each connection ended), a port that
// refuses connections, a private network namespace with nftables drop rules, and event-loop
// harnesses that collect the reports of an endpoint ping and of a location pinger; the
// certificates and the gtlsserver peer both tests use.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <openssl/ssl.h>

#include "../../net/quic/test/quic_test_support.h"
#include "../../net/test/socket_test_utils.h"
#include "../../net/test/tls_test_support.h"
#include "common/event_loop.h"
#include "common/socket_address.h"
#include "common/vpn_records.h"
#include "net/network_manager.h"
#include "vpn/locations_pinger.h"
#include "vpn/ping.h"

namespace qv::test {

/** Server name of the test endpoints. */
constexpr const char *PING_NAME = "ping.test";

/** A CA and a certificate for PING_NAME and localhost signed by it. */
struct Identity {
    tlstest::Pki pki;
    tlstest::Pki::Issued id = pki.issue("endpoint", tlstest::CertParams(PING_NAME, "DNS:ping.test,DNS:localhost"));
};

/** A gtlsserver on 127.0.0.1 with a throw-away PKI. */
struct QuicPeer {
    TempDir dir;
    TestPki pki;
    GtlsServer server;
    bool start() {
        std::string htdocs = dir.path() + "/htdocs";
        return pki.make(dir.path()) && mkdir(htdocs.c_str(), 0755) == 0
                && server.start(pki, htdocs, dir.path() + "/server.log");
    }
    SocketAddress address() const {
        return SocketAddress("127.0.0.1", server.port());
    }
};

/** How one connection to a `TlsEndpoint` went. */
struct PingConnRecord {
    /** The server's first flight has gone out. */
    bool answered = false;
    /** The server's side of the TLS handshake completed. */
    bool handshake_done = false;
    /** Server name the client sent. */
    std::string sni;
    bool ended = false;
    /** 0: the client closed cleanly; else the errno of the end (ECONNRESET for a reset). */
    int end_error = 0;
};

/**
 * A TLS server on `host` (an ephemeral port) that waits `delays_ms[i % n]` after the i-th
 * connection's ClientHello has arrived before it answers (and, with `follow`, until that
 * endpoint has answered once), then completes the handshake and echoes application data
 * until the client goes away.
 */
class TlsEndpoint {
public:
    TlsEndpoint(const char *host, X509 *cert, EVP_PKEY *key, std::vector<int> delays_ms = {0},
            TlsEndpoint *follow = nullptr)
            : m_delays(std::move(delays_ms))
            , m_follow(follow) {
        m_ctx.reset(SSL_CTX_new(TLS_method()));
        SSL_CTX_use_certificate(m_ctx.get(), cert);
        SSL_CTX_use_PrivateKey(m_ctx.get(), key);
        SSL_CTX_set_alpn_select_cb(
                m_ctx.get(),
                [](SSL *, const uint8_t **out, uint8_t *out_len, const uint8_t *in, unsigned in_len, void *) {
                    static constexpr uint8_t H2[] = {2, 'h', '2'};
                    uint8_t *selected = nullptr;
                    int rc = SSL_select_next_proto(&selected, out_len, H2, sizeof(H2), in, in_len);
                    *out = selected;
                    return rc == OPENSSL_NPN_NEGOTIATED ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
                },
                nullptr);
        SocketAddress want(host, 0);
        m_listen = socket(want.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(m_listen, want.c_sockaddr(), want.c_socklen()) != 0 || listen(m_listen, 64) != 0) {
            return;
        }
        m_address = local_addr(m_listen);
        m_stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_acceptor = std::thread([this] {
            accept_loop();
        });
    }
    ~TlsEndpoint() {
        if (m_stop >= 0) {
            eventfd_write(m_stop, 1);
        }
        if (m_acceptor.joinable()) {
            m_acceptor.join();
        }
        for (std::thread &t : m_workers) {
            t.join();
        }
        close(m_listen);
        if (m_stop >= 0) {
            close(m_stop);
        }
    }
    TlsEndpoint(const TlsEndpoint &) = delete;
    TlsEndpoint &operator=(const TlsEndpoint &) = delete;

    const SocketAddress &address() const {
        return m_address;
    }
    /** Waits until `n` connections have ended. */
    bool wait_ended(size_t n) {
        return records.wait([n](const std::vector<PingConnRecord> &r) {
            size_t ended = 0;
            for (const PingConnRecord &c : r) {
                ended += c.ended ? 1 : 0;
            }
            return ended >= n;
        });
    }

    Guarded<std::vector<PingConnRecord>> records;

private:
    /** Waits for `events` on `fd`; false on stop, time-out or a poll failure. */
    bool wait_fd(int fd, short events, int timeout_ms, short *revents = nullptr) {
        pollfd p[2] = {{fd, events, 0}, {m_stop, POLLIN, 0}};
        int rc;
        do {
            rc = poll(p, 2, timeout_ms);
        } while (rc < 0 && errno == EINTR);
        if (revents != nullptr) {
            *revents = p[0].revents;
        }
        return rc > 0 && p[1].revents == 0 && p[0].revents != 0;
    }

    void accept_loop() {
        for (size_t index = 0;; ++index) {
            if (!wait_fd(m_listen, POLLIN, -1)) {
                return;
            }
            int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                continue;
            }
            records.update([](std::vector<PingConnRecord> &r) {
                r.emplace_back();
            });
            int delay = m_delays.empty() ? 0 : m_delays[index % m_delays.size()];
            m_workers.emplace_back([this, fd, index, delay] {
                serve(fd, index, delay);
                close(fd);
            });
        }
    }

    void finish(size_t index, int err) {
        records.update([&](std::vector<PingConnRecord> &r) {
            r[index].ended = true;
            r[index].end_error = err;
        });
    }

    /** Reads what is left until the end; the errno of a reset, or 0. */
    int drain_raw(int fd) {
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n > 0) {
                continue;
            }
            if (n == 0) {
                return 0;
            }
            if (errno == EAGAIN) {
                if (!wait_fd(fd, POLLIN, -1)) {
                    return -1;
                }
                continue;
            }
            if (errno != EINTR) {
                return errno;
            }
        }
    }

    void serve(int fd, size_t index, int delay_ms) {
        if (!wait_fd(fd, POLLIN, -1)) { // the ClientHello
            finish(index, -1);
            return;
        }
        short revents = 0;
        if (delay_ms > 0 && wait_fd(fd, POLLRDHUP, delay_ms, &revents)) {
            finish(index, drain_raw(fd)); // gone before the answer
            return;
        }
        if (m_follow != nullptr) {
            m_follow->records.wait([](const std::vector<PingConnRecord> &r) {
                return std::any_of(r.begin(), r.end(), [](const PingConnRecord &c) {
                    return c.answered;
                });
            });
        }
        bssl::UniquePtr<SSL> ssl{SSL_new(m_ctx.get())};
        SSL_set_fd(ssl.get(), fd);
        SSL_set_accept_state(ssl.get());
        for (;;) {
            int rc = SSL_do_handshake(ssl.get());
            const char *name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
            records.update([&](std::vector<PingConnRecord> &r) {
                r[index].answered = true;
                if (name != nullptr) {
                    r[index].sni = name;
                }
            });
            if (rc == 1) {
                records.update([&](std::vector<PingConnRecord> &r) {
                    r[index].handshake_done = true;
                });
                break;
            }
            int e = SSL_get_error(ssl.get(), rc);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (!wait_fd(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, -1)) {
                    finish(index, -1);
                    return;
                }
                continue;
            }
            int err = e == SSL_ERROR_SYSCALL ? errno : 0;
            finish(index, err != 0 ? err : drain_raw(fd));
            return;
        }
        char buf[4096];
        for (;;) {
            int n = SSL_read(ssl.get(), buf, sizeof(buf));
            if (n > 0) {
                SSL_write(ssl.get(), buf, n);
                continue;
            }
            int e = SSL_get_error(ssl.get(), n);
            if (e == SSL_ERROR_WANT_READ) {
                if (!wait_fd(fd, POLLIN, -1)) {
                    finish(index, -1);
                    return;
                }
                continue;
            }
            finish(index, e == SSL_ERROR_SYSCALL ? errno : 0);
            return;
        }
    }

    std::vector<int> m_delays;
    TlsEndpoint *m_follow;
    bssl::UniquePtr<SSL_CTX> m_ctx;
    int m_listen = -1;
    int m_stop = -1;
    SocketAddress m_address;
    std::thread m_acceptor;
    std::vector<std::thread> m_workers;
};

/**
 * A TCP port on 127.0.0.1 bound without listening: connects are refused. Nothing is bound to
 * the same UDP port, so datagrams to it are refused too.
 */
struct ClosedPort {
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SocketAddress address;

    ClosedPort() {
        SocketAddress any("127.0.0.1", 0);
        if (bind(tcp, any.c_sockaddr(), any.c_socklen()) == 0) {
            address = local_addr(tcp);
        }
    }
    ~ClosedPort() {
        close(tcp);
    }
};

/**
 * Moves the calling thread (and so every thread, child process and socket it creates
 * afterwards) into a fresh, unnamed network namespace with lo up; the namespace disappears
 * with its last user. The destructor moves the thread back. Needs root.
 */
class PrivateNetns {
public:
    PrivateNetns() {
        if (geteuid() != 0) {
            return;
        }
        m_original = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_original < 0 || unshare(CLONE_NEWNET) != 0) {
            return;
        }
        m_ok = shell("ip link set lo up");
    }
    ~PrivateNetns() {
        if (m_original >= 0) {
            setns(m_original, CLONE_NEWNET);
            close(m_original);
        }
    }
    PrivateNetns(const PrivateNetns &) = delete;
    PrivateNetns &operator=(const PrivateNetns &) = delete;

    bool ok() const {
        return m_ok;
    }
    /** Drops every incoming packet of `proto` ("tcp" or "udp") to `port`. */
    bool drop(const char *proto, uint16_t port) {
        if (!m_table && !shell("nft add table inet velmora_ping && nft add chain inet velmora_ping input "
                               "'{ type filter hook input priority 0; policy accept; }'")) {
            return false;
        }
        m_table = true;
        return shell("nft add rule inet velmora_ping input " + std::string(proto) + " dport " + std::to_string(port)
                + " drop");
    }
    /** A veth pair `name`/`name`p, both up, `cidr` on the first. @return the first's index, 0 on failure. */
    uint32_t add_veth(const std::string &name, const std::string &cidr) {
        if (!shell("ip link add " + name + " type veth peer name " + name + "p && ip addr add " + cidr + " dev " + name
                    + " && ip link set " + name + " up && ip link set " + name + "p up")) {
            return 0;
        }
        return if_nametoindex(name.c_str());
    }

private:
    int m_original = -1;
    bool m_ok = false;
    bool m_table = false;
};

/** A copyable view of one report of an endpoint ping. */
struct PingReport {
    PingStatus status = PING_FINISHED;
    int32_t error = 0;
    std::string name;
    SocketAddress address;
    int32_t ms = -1;
    SocketAddress relay;
    bool is_quic = false;
    /** Index into `PingHarness::connections`, -1 without a connection. */
    int connection = -1;
};

/** Runs endpoint pings on a loop thread and collects their reports. */
class PingHarness {
public:
    struct State {
        std::vector<PingReport> reports;
        bool finished = false;
    };

    PingHarness() {
        lt.run([this] {
            network_manager = vpn_network_manager_get();
        });
    }
    ~PingHarness() {
        lt.run([this] {
            ping_destroy(ping);
            connections.clear();
            vpn_network_manager_destroy(network_manager);
        });
    }

    /** Starts a ping with the harness's loop and network manager; false when `ping_start` refused. */
    bool start(PingInfo info) {
        info.loop = lt.loop();
        info.network_manager = network_manager;
        bool started = false;
        lt.run([&] {
            ping = ping_start(&info, &PingHarness::handler, this);
            started = ping != nullptr;
        });
        return started;
    }
    bool wait_finished() {
        return state.wait([](const State &s) {
            return s.finished;
        });
    }
    std::vector<PingReport> reports() {
        return state.get().reports;
    }

    LoopThread lt;
    VpnNetworkManager *network_manager = nullptr;
    Ping *ping = nullptr;
    Guarded<State> state;
    /** Handed-over connections; touched on the loop thread only. */
    std::vector<PingConnection> connections;

private:
    static void handler(void *arg, PingResult *result) {
        auto *self = static_cast<PingHarness *>(arg);
        if (result->status == PING_FINISHED) {
            ping_destroy(result->ping);
            self->ping = nullptr;
            self->state.update([](State &s) {
                s.finished = true;
            });
            return;
        }
        PingReport report;
        report.status = result->status;
        report.error = result->error;
        report.name = result->endpoint->name;
        report.address = SocketAddress(&result->endpoint->address.sa);
        report.ms = result->ms;
        if (result->relay != nullptr) {
            report.relay = SocketAddress(&result->relay->address.sa);
        }
        report.is_quic = result->is_quic;
        if (ping_connection_open(result->connection)) {
            report.connection = int(self->connections.size());
            self->connections.push_back(ping_connection_take(result->connection));
        }
        self->state.update([&](State &s) {
            s.reports.push_back(report);
        });
    }
};

/** A copyable view of one report of a location pinger; `null` for the final call. */
struct LocationReport {
    bool null = false;
    std::string id;
    int32_t ping_ms = -1;
    /** Position of the reported endpoint in the location, -1 for none. */
    int endpoint_index = -1;
    SocketAddress relay;
    bool is_quic = false;
    int connection = -1;
};

/** Runs a location pinger on a loop thread and collects its reports. */
class LocationsHarness {
public:
    PingHarness base; // loop and network manager

    ~LocationsHarness() {
        stop();
    }

    /** `locations` must outlive the reports (endpoint positions are looked up in them). */
    void start(const LocationsPingerInfo &info) {
        m_locations.assign(info.locations, info.locations + info.locations_count);
        base.lt.run([&] {
            pinger = locations_pinger_start(
                    &info, &LocationsHarness::handler, this, base.lt.loop(), base.network_manager);
            reported_inside_start = !reports.get().empty();
        });
    }
    void stop() {
        base.lt.run([this] {
            locations_pinger_delete(pinger);
            pinger = nullptr;
        });
    }
    bool wait_null() {
        return reports.wait([](const std::vector<LocationReport> &r) {
            return !r.empty() && r.back().null;
        });
    }

    LocationsPinger *pinger = nullptr;
    Guarded<std::vector<LocationReport>> reports;
    /** The handler ran inside `locations_pinger_start`. */
    bool reported_inside_start = false;

private:
    static void handler(void *arg, LocationsPingerResult *result) {
        auto *self = static_cast<LocationsHarness *>(arg);
        LocationReport report;
        if (result == nullptr) {
            report.null = true;
        } else {
            report.id = result->id != nullptr ? result->id : "";
            report.ping_ms = result->ping_ms;
            for (const VpnLocation &location : self->m_locations) {
                for (uint32_t i = 0; i < location.endpoints.size; ++i) {
                    if (result->endpoint != nullptr && vpn_endpoint_equals(&location.endpoints.data[i], result->endpoint)
                            && report.id == (location.id != nullptr ? location.id : "")) {
                        report.endpoint_index = int(i);
                    }
                }
            }
            if (result->relay != nullptr) {
                report.relay = SocketAddress(&result->relay->address.sa);
            }
            report.is_quic = result->is_quic;
            if (ping_connection_open(result->connection)) {
                report.connection = int(self->base.connections.size());
                self->base.connections.push_back(ping_connection_take(result->connection));
            }
        }
        self->reports.update([&](std::vector<LocationReport> &r) {
            r.push_back(report);
        });
    }

    std::vector<VpnLocation> m_locations;
};

/** An endpoint record that borrows its name (never destroyed). */
inline VpnEndpoint endpoint_at(const char *name, const SocketAddress &address) {
    VpnEndpoint e{};
    std::memcpy(&e.address, address.c_sockaddr(), address.c_socklen());
    e.name = name;
    return e;
}

inline VpnRelay relay_at(const SocketAddress &address) {
    VpnRelay r{};
    std::memcpy(&r.address, address.c_sockaddr(), address.c_socklen());
    return r;
}

} // namespace qv::test
