#pragma once

// A VPN client on a loop thread set up for the test endpoint (a test CA, its certificate
// check, the account), the endpoint itself, loopback peers that the endpoint relays to, and
// a host that records an upstream's events the way the tunnel drives them: READ takes what
// is offered and gives the credit back, CONNECTION_OPENED turns reading on.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../net/test/tls_test_support.h"
#include "../../upstreams/test/upstream_test_support.h"
#include "net/cert_verify.h"
#include "test_endpoint.h"
#include "upstreams/http2_upstream.h"
#include "upstreams/upstream_multiplexer.h"
#include "vpn/vpn_client.h"

namespace qv::test {

/** A VPN client without settings on its loop, as the upstreams' owner. */
class ClientOnLoop : public OwnerOnLoop<VpnClient> {
public:
    explicit ClientOnLoop(std::optional<std::string> netns = std::nullopt)
            : OwnerOnLoop(&make, std::move(netns)) {
    }

private:
    static std::unique_ptr<VpnClient> make(VpnEventLoop *loop, VpnNetworkManager *network_manager) {
        return std::make_unique<VpnClient>(VpnClientParameters{loop, network_manager, {}});
    }
};

inline constexpr const char *ENDPOINT_NAME = "endpoint.test";
inline constexpr const char *ENDPOINT_USER = "alice";
inline constexpr const char *ENDPOINT_PASSWORD = "s3cret:pw";

/** Byte `i` of the deterministic test stream. */
inline uint8_t pattern_byte(uint64_t i) {
    return uint8_t((i ^ (i >> 8) ^ (i >> 17)) * 31 + 7);
}

/** The first `size` bytes of the test stream. */
inline std::string pattern_string(uint64_t size) {
    std::string s(size, '\0');
    for (uint64_t i = 0; i < size; ++i) {
        s[i] = char(pattern_byte(i));
    }
    return s;
}

/** Whether `s` is the start of the test stream. */
inline bool is_pattern(const std::string &s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (uint8_t(s[i]) != pattern_byte(i)) {
            return false;
        }
    }
    return true;
}

struct EndpointIdentity {
    tlstest::Pki pki;
    tlstest::Pki::Issued id = pki.issue("endpoint", tlstest::CertParams(ENDPOINT_NAME, "DNS:endpoint.test"));
};

/** The client's certificate check: the chain against `store`, the name against the leaf. */
struct StoreVerifier {
    X509_STORE *store = nullptr;
    std::atomic<int> calls{0};

    static int check(const char *host, const VpnEndpoint *, const CertVerifyContext *ctx, void *arg) {
        auto *self = static_cast<StoreVerifier *>(arg);
        self->calls.fetch_add(1);
        if (tls_verify_cert_chain(ctx->cert, ctx->chain, self->store) != nullptr) {
            return -1;
        }
        return host != nullptr && tls_verify_cert_host_name(ctx->cert, host) ? 1 : -1;
    }
};

/** What a host saw of one connection. */
struct ConnRecord {
    std::string data;
    uint64_t bytes = 0;
    size_t reads = 0;
    bool opened = false;
    std::optional<Recorded> closing;
};

struct HostRecord {
    std::vector<Recorded> events;
    std::map<uint64_t, ConnRecord> conns;
    std::vector<VpnError> health_errors;
    std::vector<IcmpEchoReply> replies;
    std::vector<std::string> session_error_texts;

    size_t count(ServerEvent what, uint64_t id = NO_CONNECTION_ID) const {
        size_t n = 0;
        for (const Recorded &e : events) {
            n += e.what == what && e.id == id;
        }
        return n;
    }
};

/** Records events; the hooks run on the loop thread inside the event. */
class Host {
public:
    ServerHandler handler() {
        return {&Host::on_event, this};
    }
    /** Upstream the host calls back into (consume, update_flow_control). */
    ServerUpstream *upstream = nullptr;
    /** Returns the READ result; default: everything. */
    std::function<int(uint64_t id, const uint8_t *data, size_t length)> on_read;
    std::function<void(ServerEvent, void *)> after_event;
    Guarded<HostRecord> record;
    FlowControlInfo open_window{1 << 20, 4 << 20};
    /** Off: READ bytes are counted, not kept. */
    bool keep_data = true;
    /** Off: READ wakes no waiter (one that waits for a close or an error sees the bytes then). */
    bool reads_wake = true;

    template <typename P>
    bool wait(P &&pred) {
        return record.wait(pred);
    }

private:
    static void on_event(void *arg, ServerEvent what, void *data) {
        static_cast<Host *>(arg)->handle(what, data);
    }
    void handle(ServerEvent what, void *data) {
        switch (what) {
        case SERVER_EVENT_CONNECTION_OPENED: {
            uint64_t id = *static_cast<uint64_t *>(data);
            record.update([&](HostRecord &r) {
                r.events.push_back({what, id});
                r.conns[id].opened = true;
            });
            if (upstream != nullptr) {
                upstream->update_flow_control(id, open_window);
            }
            break;
        }
        case SERVER_EVENT_CONNECTION_CLOSED: {
            uint64_t id = *static_cast<uint64_t *>(data);
            record.update([&](HostRecord &r) {
                r.events.push_back({what, id});
                r.conns[id].closing = Recorded{what, id};
            });
            break;
        }
        case SERVER_EVENT_READ: {
            auto *e = static_cast<ServerReadEvent *>(data);
            int taken = on_read ? on_read(e->id, e->data, e->length) : int(e->length);
            e->result = taken;
            auto count = [&](HostRecord &r) {
                ConnRecord &c = r.conns[e->id];
                if (taken > 0 && keep_data) {
                    c.data.append(reinterpret_cast<const char *>(e->data), size_t(taken));
                }
                c.bytes += uint64_t(std::max(taken, 0));
                ++c.reads;
            };
            if (reads_wake) {
                record.update(count);
            } else {
                record.update_quietly(count);
            }
            if (taken > 0 && upstream != nullptr) {
                upstream->consume(e->id, size_t(taken));
            }
            break;
        }
        case SERVER_EVENT_ERROR: {
            auto *e = static_cast<ServerErrorEvent *>(data);
            record.update([&](HostRecord &r) {
                r.events.push_back({what, e->id, e->error.code});
                if (e->id != NO_CONNECTION_ID) {
                    r.conns[e->id].closing = Recorded{what, e->id, e->error.code};
                } else {
                    r.session_error_texts.emplace_back(e->error.text != nullptr ? e->error.text : "");
                }
            });
            break;
        }
        case SERVER_EVENT_HEALTH_CHECK_ERROR: {
            VpnError e = *static_cast<VpnError *>(data);
            record.update([&](HostRecord &r) {
                r.events.push_back({what, NO_CONNECTION_ID, e.code});
                r.health_errors.push_back(e);
            });
            break;
        }
        case SERVER_EVENT_ECHO_REPLY:
            record.update([&](HostRecord &r) {
                r.events.push_back({what});
                r.replies.push_back(*static_cast<IcmpEchoReply *>(data));
            });
            break;
        case SERVER_EVENT_DATA_SENT:
            break; // too many to keep
        case SERVER_EVENT_GET_AVAILABLE_TO_SEND:
            static_cast<ServerAvailableToSendEvent *>(data)->length = open_window.send_buffer_size;
            break;
        default:
            record.update([&](HostRecord &r) {
                r.events.push_back({what});
            });
            break;
        }
        if (after_event) {
            after_event(what, data);
        }
    }
};

/**
 * A loopback TCP peer: echoes, or sends `send_bytes` of the pattern (UINT64_MAX: without
 * end) and counts what arrives.
 */
class TcpPeer {
public:
    explicit TcpPeer(uint64_t send_bytes = 0, bool echo = true)
            : m_listener("127.0.0.1")
            , m_send(send_bytes)
            , m_echo(echo) {
        m_thread = std::thread([this] {
            run();
        });
    }
    ~TcpPeer() {
        m_stop = true;
        shutdown(m_listener.fd, SHUT_RDWR);
        {
            // Connections the client side left open end now, not at their receive time-out.
            std::lock_guard<std::mutex> l(m_fds_lock);
            for (int fd : m_fds) {
                shutdown(fd, SHUT_RDWR);
            }
        }
        m_thread.join();
    }
    SocketAddress address() const {
        return m_listener.addr;
    }
    /** Pattern bytes received in order so far, and whether any byte broke the pattern. */
    Guarded<std::pair<uint64_t, bool>> received;
    /** Bytes the sending side wrote so far over all connections, and writers that ended. */
    Guarded<std::pair<uint64_t, int>> sent;

private:
    void run() {
        std::vector<std::thread> workers;
        while (!m_stop) {
            int fd = accept(m_listener.fd, nullptr, nullptr);
            if (fd < 0) {
                break;
            }
            {
                std::lock_guard<std::mutex> l(m_fds_lock);
                m_fds.push_back(fd);
            }
            workers.emplace_back([this, fd] {
                serve(fd);
            });
        }
        for (auto &w : workers) {
            w.join();
        }
        // Closed only here, so the destructor never shuts down a reused descriptor number.
        std::lock_guard<std::mutex> l(m_fds_lock);
        for (int fd : m_fds) {
            close(fd);
        }
        m_fds.clear();
    }
    void serve(int fd) {
        timeval tv{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        if (m_echo) {
            char buf[65536];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
                if (::send(fd, buf, size_t(n), MSG_NOSIGNAL) != n) {
                    break;
                }
            }
            shutdown(fd, SHUT_RDWR);
            return;
        }
        std::thread writer([this, fd] {
            std::vector<uint8_t> chunk(65536);
            for (uint64_t off = 0; off < m_send;) {
                size_t n = size_t(std::min<uint64_t>(chunk.size(), m_send - off));
                for (size_t i = 0; i < n; ++i) {
                    chunk[i] = pattern_byte(off + i);
                }
                ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
                if (w <= 0) {
                    break;
                }
                off += uint64_t(w);
                sent.update_quietly([&](std::pair<uint64_t, int> &s) {
                    s.first += uint64_t(w);
                });
            }
            sent.update([](std::pair<uint64_t, int> &s) {
                ++s.second;
            });
        });
        uint8_t buf[65536];
        uint64_t got = 0;
        bool broken = false;
        bool shut = false;
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                broken |= buf[i] != pattern_byte(got + uint64_t(i));
            }
            got += uint64_t(n);
            received.update([&](std::pair<uint64_t, bool> &r) {
                r = {got, broken};
            });
            // The peer ends its side once both directions are complete.
            if (!shut && got >= m_send) {
                writer.join();
                shutdown(fd, SHUT_WR);
                shut = true;
            }
        }
        if (!shut) {
            writer.join();
        }
        shutdown(fd, SHUT_RDWR);
    }

    Listener m_listener;
    uint64_t m_send;
    bool m_echo;
    std::atomic<bool> m_stop{false};
    std::mutex m_fds_lock;
    std::vector<int> m_fds;
    std::thread m_thread;
};

/** A loopback TCP peer that sends `bytes` of the pattern on its first connection, then resets it. */
class ResettingPeer {
public:
    explicit ResettingPeer(size_t bytes)
            : m_listener("127.0.0.1") {
        m_thread = std::thread([this, bytes] {
            int fd = m_listener.accept_one();
            if (fd < 0) {
                return;
            }
            std::string data = pattern_string(bytes);
            ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            linger off{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
            close(fd);
        });
    }
    ~ResettingPeer() {
        shutdown(m_listener.fd, SHUT_RDWR);
        m_thread.join();
    }
    SocketAddress address() const {
        return m_listener.addr;
    }

private:
    Listener m_listener;
    std::thread m_thread;
};

/** A loopback UDP peer that echoes every datagram. */
class UdpEcho {
public:
    UdpEcho()
            : m_listener("127.0.0.1", SOCK_DGRAM) {
        timeval tv{0, 200000};
        setsockopt(m_listener.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        m_thread = std::thread([this] {
            char buf[65536];
            while (!m_stop) {
                sockaddr_storage from{};
                socklen_t len = sizeof(from);
                ssize_t n = recvfrom(m_listener.fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (n >= 0) {
                    sendto(m_listener.fd, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), len);
                }
            }
        });
    }
    ~UdpEcho() {
        m_stop = true;
        m_thread.join();
    }
    SocketAddress address() const {
        return m_listener.addr;
    }

private:
    Listener m_listener;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

/** A client set up for the endpoint, with a multiplexer of HTTP/2 children as its upstream. */
class EndpointClient {
public:
    explicit EndpointClient(const sockaddr_storage &endpoint_address, X509_STORE *trusted,
            std::string password = ENDPOINT_PASSWORD) {
        verifier.store = trusted;
        host.after_event = [this](ServerEvent what, void *data) {
            if (what == SERVER_EVENT_DATA_SENT) {
                auto it = m_pumps.find(static_cast<ServerDataSentEvent *>(data)->id);
                if (it != m_pumps.end()) {
                    std::function<void()> pump = it->second;
                    pump();
                }
            }
        };
        env.loop.run([&] {
            VpnClient &c = *env.client;
            c.parameters.cert_verify_handler = {&StoreVerifier::check, &verifier};
            VpnEndpoint endpoint{};
            endpoint.address = SockAddrStorage{};
            memcpy(&endpoint.address, &endpoint_address, sizeof(sockaddr_in));
            endpoint.name = ENDPOINT_NAME;
            VpnEndpoint copy{};
            vpn_endpoint_clone(&copy, &endpoint);
            c.endpoint_settings.endpoint = AutoVpnEndpoint(std::move(copy));
            c.endpoint_settings.username = ENDPOINT_USER;
            c.endpoint_settings.password = password;
        });
    }
    ~EndpointClient() {
        env.loop.run([this] {
            upstream.reset();
        });
    }

    /** Makes the multiplexer (or a lone HTTP/2 upstream) and opens its session. */
    /** `then` runs on the loop thread right after `open_session`, in the same turn. */
    bool open(bool lone_http2 = false, size_t child_limit = 0, std::function<void()> then = {}) {
        bool ok = false;
        env.loop.run([&] {
            if (lone_http2) {
                upstream = make_http2_upstream({}, 1000, env.client.get(), host.handler().func, &host);
            } else {
                auto mux = std::make_unique<UpstreamMultiplexer>(1, UpstreamProtocolSettings{}, child_limit,
                        &make_http2_upstream);
                mux->init(env.client.get(), host.handler());
                upstream = std::move(mux);
            }
            host.upstream = upstream.get();
            ok = upstream->open_session();
            if (then) {
                then();
            }
        });
        return ok;
    }
    bool open_and_wait() {
        return open() && host.wait([](const HostRecord &r) {
            return r.count(SERVER_EVENT_SESSION_OPENED) > 0;
        });
    }
    uint64_t connect(const TunnelAddress &destination, int protocol = 6, std::string app = "app") {
        uint64_t id = NO_CONNECTION_ID;
        TunnelAddressPair pair{SocketAddress("10.0.0.2", 5000 + uint16_t(++m_flows)), destination};
        env.loop.run([&] {
            id = upstream->open_connection(&pair, protocol, app);
        });
        return id;
    }
    bool wait_opened(uint64_t id) {
        return host.wait([id](const HostRecord &r) {
            auto it = r.conns.find(id);
            return it != r.conns.end() && (it->second.opened || it->second.closing.has_value());
        }) && host.record.get().conns[id].opened;
    }
    std::optional<Recorded> wait_closing(uint64_t id) {
        host.wait([id](const HostRecord &r) {
            auto it = r.conns.find(id);
            return it != r.conns.end() && it->second.closing.has_value();
        });
        return host.record.get().conns[id].closing;
    }
    /** Sends everything, in the pieces the upstream takes. */
    void send_all(uint64_t id, std::string bytes) {
        struct State {
            std::string rest;
            size_t offset = 0;
            bool busy = false;
        };
        auto state = std::make_shared<State>();
        state->rest = std::move(bytes);
        // DATA_SENT may come from inside `send`: the pump does not re-enter itself.
        std::function<void()> pump = [this, id, state] {
            if (state->busy) {
                return;
            }
            state->busy = true;
            while (state->offset < state->rest.size()) {
                size_t room = upstream->available_to_send(id);
                if (room == 0) {
                    break;
                }
                size_t n = std::min(room, state->rest.size() - state->offset);
                ssize_t r = upstream->send(id, reinterpret_cast<const uint8_t *>(state->rest.data()) + state->offset, n);
                if (r <= 0) {
                    break;
                }
                state->offset += size_t(r);
            }
            state->busy = false;
        };
        env.loop.run([&] {
            m_pumps[id] = pump;
            pump();
        });
    }

    ClientOnLoop env;
    StoreVerifier verifier;
    Host host;
    std::unique_ptr<ServerUpstream> upstream;
    /** Run on DATA_SENT for their connection (loop thread). */
    std::map<uint64_t, std::function<void()>> m_pumps;

private:
    int m_flows = 0;
};

// Bytes an endless target may still write once its download is closed: one stream window,
// what the endpoint holds and the loopback socket buffers.
inline constexpr uint64_t WRITTEN_AFTER_CLOSE_LIMIT = 32 << 20;

/** Closes `id` gracefully as the tunnel does, its reads off; the bytes its host had read by then. */
inline uint64_t close_download(EndpointClient &c, uint64_t id, bool async = false) {
    uint64_t read = 0;
    c.env.loop.run([&] {
        c.upstream->update_flow_control(id, {0, 0});
        c.upstream->close_connection(id, true, async);
        read = c.host.record.get().conns[id].bytes;
    });
    return read;
}

/** Whether the host read bytes of `id`. */
inline bool wait_some_bytes(EndpointClient &c, uint64_t id) {
    return c.host.wait([id](const HostRecord &r) {
        auto it = r.conns.find(id);
        return it != r.conns.end() && it->second.bytes > 0;
    });
}

/**
 * Echo requests to an IPv4 and an IPv6 peer through `c`'s open session: the endpoint reads
 * their numbers big-endian as the format says, and each reply, built from those numbers,
 * matches its request.
 */
inline void expect_icmp_round_trips(EndpointClient &c, const TestEndpoint &endpoint) {
    struct Case {
        SocketAddress peer;
        uint16_t id;
        uint16_t seqno;
        uint16_t data_size;
        uint8_t reply_type;
    } cases[] = {
            {SocketAddress("192.0.2.7", 0), 0xbeef, 0x0003, 84, 0},
            {SocketAddress("2001:db8::7", 0), 0x0102, 0xfffe, 0x0168, 129},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &k = cases[i];
        SCOPED_TRACE(k.peer.str());
        c.env.loop.run([&] {
            IcmpEchoRequestEvent event{{k.peer, k.id, k.seqno, 64, k.data_size}, 0};
            c.upstream->on_icmp_request(event);
            EXPECT_EQ(event.result, 0);
        });
        ASSERT_TRUE(c.host.wait([i](const HostRecord &r) {
            return r.replies.size() > i;
        }));
        IcmpEchoReply reply = c.host.record.get().replies[i];
        EXPECT_EQ(reply.id, k.id);
        EXPECT_EQ(reply.seqno, k.seqno);
        EXPECT_EQ(reply.peer.str(), k.peer.str());
        EXPECT_EQ(reply.type, k.reply_type);
        std::vector<EndpointIcmpRequest> seen = endpoint.icmp_requests();
        ASSERT_GT(seen.size(), i);
        EXPECT_EQ(seen[i].id, k.id);
        EXPECT_EQ(seen[i].seqno, k.seqno);
        EXPECT_EQ(seen[i].ttl, 64);
        EXPECT_EQ(seen[i].data_size, k.data_size);
    }
    ASSERT_FALSE(endpoint.requests().empty());
    EXPECT_EQ(endpoint.requests()[0].authority, "_icmp");
}

/**
 * Two UDP flows through `c`'s open session share one "_udp2" stream and echo through the
 * endpoint; a frame length out of range resets the stream: its flows end, the next flow gets a
 * new one, and the session stays.
 */
inline void expect_udp_flows_share_one_stream(EndpointClient &c, TestEndpoint &endpoint) {
    UdpEcho echo;
    uint64_t a = c.connect(echo.address(), 17);
    uint64_t b = c.connect(echo.address(), 17);
    ASSERT_TRUE(c.wait_opened(a) && c.wait_opened(b));
    c.env.loop.run([&] {
        EXPECT_EQ(c.upstream->send(a, reinterpret_cast<const uint8_t *>("ping-a"), 6), 6);
        EXPECT_EQ(c.upstream->send(b, reinterpret_cast<const uint8_t *>("ping-b"), 6), 6);
    });
    EXPECT_TRUE(c.host.wait([&](const HostRecord &r) {
        return r.conns.at(a).data == "ping-a" && r.conns.at(b).data == "ping-b";
    }));
    std::vector<EndpointRequest> requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].authority, "_udp2");

    std::string bad(40, '\0');
    bad[3] = 35;
    endpoint.inject_udp2(bad);
    std::optional<Recorded> closing = c.wait_closing(a);
    ASSERT_TRUE(closing.has_value());
    EXPECT_EQ(closing->what, SERVER_EVENT_ERROR);
    ASSERT_TRUE(c.wait_closing(b).has_value());
    uint64_t next = c.connect(echo.address(), 17);
    ASSERT_TRUE(c.wait_opened(next));
    c.env.loop.run([&] {
        EXPECT_EQ(c.upstream->send(next, reinterpret_cast<const uint8_t *>("again"), 5), 5);
    });
    EXPECT_TRUE(c.host.wait([&](const HostRecord &r) {
        return r.conns.at(next).data == "again";
    }));
    EXPECT_EQ(c.host.record.get().count(SERVER_EVENT_SESSION_CLOSED), 0u);
}

/** `count` flows through `c`'s open session to `peer`, each opened, their ids added to `ids`. */
inline void open_flows(EndpointClient &c, TcpPeer &peer, int count, std::vector<uint64_t> &ids) {
    for (int i = 0; i < count; ++i) {
        ids.push_back(c.connect(peer.address()));
        ASSERT_NE(ids.back(), NO_CONNECTION_ID);
        ASSERT_TRUE(c.wait_opened(ids.back()));
    }
}

/** Sends "hello <id>" on each of the flows `ids` to an echo peer; each comes back whole. */
inline void expect_flows_echo(EndpointClient &c, const std::vector<uint64_t> &ids) {
    for (uint64_t id : ids) {
        c.send_all(id, "hello " + std::to_string(id));
    }
    for (uint64_t id : ids) {
        std::string want = "hello " + std::to_string(id);
        EXPECT_TRUE(c.host.wait([&](const HostRecord &r) {
            auto it = r.conns.find(id);
            return it != r.conns.end() && it->second.data == want;
        })) << c.host.record.get().conns[id].data;
    }
}

/** Opens flow `id` to `peer` and sends it `size` pattern bytes. */
inline void send_pattern_flow(EndpointClient &c, TcpPeer &peer, uint64_t size, uint64_t &id) {
    id = c.connect(peer.address());
    ASSERT_TRUE(c.wait_opened(id));
    c.send_all(id, pattern_string(size));
}

/** As `send_pattern_flow`; the peer takes all `size` bytes in order. */
inline void expect_pattern_upload(EndpointClient &c, TcpPeer &peer, uint64_t size, uint64_t &id) {
    ASSERT_NO_FATAL_FAILURE(send_pattern_flow(c, peer, size, id));
    ASSERT_TRUE(peer.received.wait([&](const std::pair<uint64_t, bool> &r) {
        return r.first >= size || r.second;
    }));
    EXPECT_EQ(peer.received.get(), std::make_pair(size, false));
}

/** Flow `id` closes in order, its host having read `size` pattern bytes. */
inline void expect_pattern_download_closes(EndpointClient &c, uint64_t id, uint64_t size) {
    std::optional<Recorded> closing = c.wait_closing(id);
    ASSERT_TRUE(closing.has_value()) << c.host.record.get().conns[id].data.size();
    EXPECT_EQ(closing->what, SERVER_EVENT_CONNECTION_CLOSED);
    ConnRecord got = c.host.record.get().conns[id];
    EXPECT_EQ(got.data.size(), size);
    EXPECT_TRUE(is_pattern(got.data));
}

/**
 * `size` pattern bytes to a peer that sends as many back and closes: the flow closes in order,
 * both ways byte-exact.
 */
inline void expect_pattern_round_trip(EndpointClient &c, TcpPeer &peer, uint64_t size) {
    uint64_t id = 0;
    ASSERT_NO_FATAL_FAILURE(send_pattern_flow(c, peer, size, id));
    ASSERT_NO_FATAL_FAILURE(expect_pattern_download_closes(c, id, size));
    EXPECT_EQ(peer.received.get(), std::make_pair(size, false));
}

/**
 * Runs a health check on `c` (with a time-out of `timeout_ms` where that is not 0) and waits
 * for the error it reports: `code` and `text`.
 */
inline void expect_health_check_error(EndpointClient &c, int code, const char *text, uint64_t timeout_ms = 0) {
    c.env.loop.run([&] {
        if (timeout_ms != 0) {
            c.env.client->endpoint_settings.health_check_timeout_ms = timeout_ms;
        }
        c.upstream->do_health_check();
    });
    ASSERT_TRUE(c.host.wait([](const HostRecord &r) {
        return !r.health_errors.empty();
    }));
    VpnError e = c.host.record.get().health_errors[0];
    EXPECT_EQ(e.code, code);
    EXPECT_STREQ(e.text, text);
}

/**
 * A health check with time to spare on a loaded machine passes silently: its answer comes before
 * the answer to a flow to `echo` opened after it.
 */
inline void expect_health_check_passes(EndpointClient &c, const TestEndpoint &endpoint, TcpPeer &echo) {
    c.env.loop.run([&] {
        c.env.client->endpoint_settings.health_check_timeout_ms = 30000;
        c.upstream->do_health_check();
    });
    uint64_t id = c.connect(echo.address());
    ASSERT_TRUE(c.wait_opened(id));
    ASSERT_EQ(endpoint.requests()[0].authority, "_check");
    EXPECT_EQ(endpoint.requests()[0].user_agent, "Linux unknown");
    EXPECT_TRUE(c.host.record.get().health_errors.empty());
}

/** The test endpoint with its identity, a store that trusts it, and clients of it. */
struct EndpointSetup {
    /** `endpoint_threads`: the endpoint's loop threads for its TLS connections. */
    explicit EndpointSetup(int endpoint_threads = 1)
            : endpoint{ident.id.cert.get(), ident.id.key.get(), ENDPOINT_USER, ENDPOINT_PASSWORD, "h2",
                    endpoint_threads} {
    }

    EndpointIdentity ident;
    TestEndpoint endpoint;
    bssl::UniquePtr<X509_STORE> store = ident.pki.store();

    std::unique_ptr<EndpointClient> client(std::string password = ENDPOINT_PASSWORD) {
        return std::make_unique<EndpointClient>(endpoint.address(), store.get(), std::move(password));
    }
};

} // namespace qv::test
