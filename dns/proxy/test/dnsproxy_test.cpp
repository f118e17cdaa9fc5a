#include <stdbool.h> // before ldns

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <ldns/ldns.h>

#include "../../net/test/tls_test_utils.h"
#include "dns/proxy/dnsproxy.h"
#include "listener/listener_test_utils.h"
#include "socks5_test_server.h"
#include "udp_socket_count.h"

namespace qv::dns {
namespace {

using test::udp_sockets_to;

ListenerSettings listener(utils::TransportProtocol proto, uint16_t port = 0, bool persistent = true) {
    ListenerSettings l;
    l.address = "127.0.0.1";
    l.port = port;
    l.protocol = proto;
    l.persistent = persistent;
    return l;
}

UpstreamOptions upstream(const std::string &address, int32_t id) {
    UpstreamOptions o;
    o.address = address;
    o.id = id;
    return o;
}

DnsProxySettings settings_for(const test::Unbound &unbound) {
    DnsProxySettings s = DnsProxySettings::get_default();
    s.upstreams = {upstream(unbound.address(), 1)};
    s.dns_cache_size = 0;
    s.listeners = {listener(utils::TP_UDP), listener(utils::TP_TCP)};
    return s;
}

size_t thread_count() {
    return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

/** The first A record's address of an answer, as text; empty without one. */
std::string first_a(const Uint8Vector &answer) {
    if (answer.size() < 16) {
        return {};
    }
    ldns_pkt *pkt = nullptr;
    if (ldns_wire2pkt(&pkt, answer.data(), answer.size()) != LDNS_STATUS_OK) {
        return {};
    }
    std::string out;
    ldns_rr_list *rrs = ldns_pkt_answer(pkt);
    for (size_t i = 0; i < ldns_rr_list_rr_count(rrs); ++i) {
        ldns_rr *rr = ldns_rr_list_rr(rrs, i);
        if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_A) {
            char *text = ldns_rdf2str(ldns_rr_rdf(rr, 0));
            out = text;
            free(text);
            break;
        }
    }
    ldns_pkt_free(pkt);
    return out;
}

std::string ask_udp(uint16_t port, std::string_view name, uint16_t id = 0x4242) {
    test::UdpPeer client;
    client.send_to(test::wire_of(test::query_a(name, id).get()), SocketAddress("127.0.0.1", port));
    return first_a(client.receive().first);
}

class DnsProxyTest : public ::testing::Test {
protected:
    test::Unbound main_upstream{{"a.test. A 192.0.2.1", "x.fb.test. A 192.0.2.1", "y.fb.test. A 192.0.2.1"}};
    test::Unbound fallback_upstream{{"x.fb.test. A 192.0.2.2", "y.fb.test. A 192.0.2.2"}};
};

TEST_F(DnsProxyTest, ServesOnBoundPortsAndStopsOnce) {
    ASSERT_TRUE(main_upstream.running());
    test::LogCapture logs(LOG_LEVEL_TRACE);
    DnsProxy proxy;
    DnsProxySettings settings = settings_for(main_upstream);
    settings.filter_params.filters.push_back({.id = 1, .data = "||blocked.test^\n/unclosed(/\n", .in_memory = true});
    auto [ok, error] = proxy.init(settings, {});
    ASSERT_TRUE(ok) << (error ? error->str() : "");
    EXPECT_EQ(proxy.state(), DnsProxy::State::SERVING);

    const auto &bound = proxy.get_settings().listeners;
    ASSERT_EQ(bound.size(), 2u);
    EXPECT_NE(bound[0].port, 0);
    EXPECT_NE(bound[1].port, 0);
    EXPECT_EQ(ask_udp(bound[0].port, "a.test."), "192.0.2.1");

    int fd = test::tcp_connect(SocketAddress("127.0.0.1", bound[1].port));
    test::write_all(fd, test::framed(test::wire_of(test::query_a("a.test.", 7).get())));
    EXPECT_EQ(first_a(test::read_framed(fd)), "192.0.2.1");

    Uint8Vector q = test::wire_of(test::query_a("a.test.", 8).get());
    DnsMessageInfo info;
    EXPECT_EQ(first_a(proxy.handle_message_sync({q.data(), q.size()}, &info)), "192.0.2.1");

    proxy.deinit();
    EXPECT_EQ(proxy.state(), DnsProxy::State::STOPPED);
    EXPECT_TRUE(proxy.get_settings().listeners.empty());
    EXPECT_EQ(test::read_to_end(fd), 0);
    close(fd);

    // The modules' loggers, by name.
    for (std::string_view prefix : {"DNS proxy init: Initializing proxy module...", "DNS proxy operator(): Shutting down listeners",
                 "listener before_run: [TP_UDP ", "listener before_run: [TP_TCP ", "TcpDnsConnection start: [0]",
                 "Filter load: [", "EventLoop "}) {
        auto lines = logs.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.starts_with(prefix); }))
                << prefix;
    }

    // After the stop: nothing is submitted to the ended loop, nothing aborts.
    proxy.deinit();
    auto [reapplied, reapply_error] = proxy.reapply_settings(settings_for(main_upstream), true);
    EXPECT_FALSE(reapplied);
    ASSERT_TRUE(reapply_error);
    EXPECT_EQ(reapply_error->code, PROXY_NOT_SET);
    EXPECT_TRUE(proxy.handle_message_sync({q.data(), q.size()}, &info).empty());
}

TEST_F(DnsProxyTest, FailedInitTearsDownWhatItStarted) {
    ASSERT_TRUE(main_upstream.running());
    uint16_t free = test::free_port();
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    SocketAddress any("127.0.0.1", 0);
    ASSERT_EQ(bind(taken, any.c_sockaddr(), any.c_socklen()), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    uint16_t taken_port = test::TcpListener::local_address(taken).port();

    DnsProxySettings bad_ipv4 = settings_for(main_upstream);
    bad_ipv4.custom_blocking_ipv4 = "300.1.2.3";
    DnsProxySettings port_taken = settings_for(main_upstream);
    port_taken.listeners = {listener(utils::TP_UDP, free), listener(utils::TP_TCP, taken_port)};

    struct Case {
        const char *name;
        DnsProxySettings settings;
        DnsProxyInitError code;
        std::string message;
    } cases[] = {
            {"invalid blocking address", bad_ipv4, INVALID_IPV4, "300.1.2.3"},
            {"second listener's port taken", port_taken, LISTENER_INIT_ERROR, "address already in use"},
    };
    size_t threads = thread_count();
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        DnsProxy proxy;
        auto [ok, error] = proxy.init(c.settings, {});
        EXPECT_FALSE(ok);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(error->message, c.message);
        EXPECT_EQ(proxy.state(), DnsProxy::State::STOPPED);
        EXPECT_EQ(thread_count(), threads);
        proxy.deinit();
    }
    // The first listener's socket was closed again.
    test::UdpPeer rebind(free);
    EXPECT_TRUE(rebind.bound());
    close(taken);

    DnsProxy never_started;
    auto [ok, error] = never_started.reapply_settings(settings_for(main_upstream), false);
    EXPECT_FALSE(ok);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, PROXY_NOT_SET);
    never_started.deinit();
}

// The fallback patterns are rules of the filter manager: which upstream answers "x.fb.test"
// shows which rules are in service.
TEST_F(DnsProxyTest, ReapplyKeepsListenersAndSwapsRulesOnlyWhenAsked) {
    ASSERT_TRUE(main_upstream.running());
    ASSERT_TRUE(fallback_upstream.running());
    // An upstream off loopback goes through the outbound proxy, which the forwarder reads
    // from the proxy's settings at each connect. Its name never resolves, so nothing reaches
    // the alias, and the loopback upstream answers.
    test::LoopbackAlias alias;
    ASSERT_TRUE(alias.ok());
    DnsProxySettings settings = settings_for(main_upstream);
    settings.upstreams.push_back(upstream(alias.address() + ":53", 3));
    settings.outbound_proxy = OutboundProxySettings{
            SOCKS5_UDP, "outbound-proxy.unresolvable.test", 1080, {main_upstream.address()}, {}, false};
    settings.fallbacks = {upstream(fallback_upstream.address(), 2)};
    settings.fallback_domains = {"x.fb.test"};
    DnsProxy proxy;
    ASSERT_TRUE(proxy.init(settings, {}).first);
    std::vector<ListenerSettings> bound = proxy.get_settings().listeners;
    uint16_t port = bound[0].port;
    EXPECT_EQ(ask_udp(port, "x.fb.test."), "192.0.2.2");
    EXPECT_EQ(ask_udp(port, "y.fb.test."), "192.0.2.1");

    DnsProxySettings other = settings;
    other.fallback_domains = {"y.fb.test"};
    other.listeners = {listener(utils::TP_UDP, test::free_port())};
    DnsProxySettings broken = other;
    broken.fallback_domains = {"x.fb.test"};
    broken.outbound_proxy.reset();
    broken.filter_params.filters.push_back({.id = 5, .data = "/nonexistent/velmora/list.txt", .in_memory = false});

    struct Step {
        const char *name;
        const DnsProxySettings &settings;
        bool reapply_filters;
        bool ok;
        const char *fallback_name; // answered by the fallback upstream afterwards
    } steps[] = {
            {"without filters: old rules", other, false, true, "x.fb.test."},
            {"with filters: new rules", other, true, true, "y.fb.test."},
            {"new filters fail: old forwarder and rules", broken, true, false, "y.fb.test."},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        auto [ok, error] = proxy.reapply_settings(s.settings, s.reapply_filters);
        EXPECT_EQ(ok, s.ok) << (error ? error->str() : "");
        const char *main_name = std::string_view(s.fallback_name) == "x.fb.test." ? "y.fb.test." : "x.fb.test.";
        EXPECT_EQ(ask_udp(port, s.fallback_name), "192.0.2.2");
        EXPECT_EQ(ask_udp(port, main_name), "192.0.2.1");
        // The listeners stay as bound, and the settings show them.
        ASSERT_EQ(proxy.get_settings().listeners.size(), 2u);
        EXPECT_EQ(proxy.get_settings().listeners[0].port, bound[0].port);
        EXPECT_EQ(proxy.get_settings().listeners[1].port, bound[1].port);
        // A failed step leaves the settings in service as they were.
        const DnsProxySettings &now = proxy.get_settings();
        EXPECT_EQ(now.fallback_domains, other.fallback_domains);
        EXPECT_EQ(now.filter_params.filters.size(), other.filter_params.filters.size());
        ASSERT_TRUE(now.outbound_proxy.has_value());
        EXPECT_EQ(now.outbound_proxy->address, other.outbound_proxy->address);
    }
    proxy.deinit();
}

/** The number in the captured line that begins with `prefix` (SIZE_MAX without one). */
size_t number_after(test::LogCapture &logs, std::string_view prefix) {
    for (const std::string &line : logs.lines()) {
        size_t at = line.find(prefix);
        if (at != std::string::npos) {
            return size_t(std::stoull(line.substr(at + prefix.size())));
        }
    }
    return SIZE_MAX;
}

/** Starts `proxy` with the soft descriptor limit at `soft` (the limit is restored at once). */
bool init_with_soft_limit(DnsProxy &proxy, const DnsProxySettings &settings, rlim_t soft) {
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = soft;
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
        return false;
    }
    bool ok = proxy.init(settings, {}).first;
    setrlimit(RLIMIT_NOFILE, &saved);
    return ok;
}

/** What `proxy` logs of its limits as it starts with the soft descriptor limit at 256. */
struct StartLimits {
    bool started = false;
    size_t sockets = SIZE_MAX;
    size_t per_listener = SIZE_MAX;
};
StartLimits start_with_256_descriptors(DnsProxy &proxy, const DnsProxySettings &settings) {
    test::LogCapture logs(LOG_LEVEL_DEBUG);
    StartLimits limits;
    limits.started = init_with_soft_limit(proxy, settings, 256);
    limits.sockets = number_after(logs, "Upstream sockets: at most ");
    limits.per_listener = number_after(logs, "Requests in flight per listener: at most ");
    return limits;
}

// The upstream sockets a request may hold count against half the descriptors the process may
// open, shared by its proxies: each takes half of what the others left, its refreshes a
// quarter of that, and its listeners the rest, divided by the sockets of one request.
TEST_F(DnsProxyTest, ListenersShareHalfTheDescriptorLimit) {
    ASSERT_TRUE(main_upstream.running());
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Case {
        rlim_t soft;
        size_t listeners;
        size_t upstreams;
        size_t running; // proxies of the process already started
        const char *sockets;
        const char *requests;
        // Behind a SOCKS5_UDP outbound proxy, and what its server holds here per association.
        bool associated = false;
        size_t server_descriptors = 0;
    } cases[] = {
            {512, 2, 1, 0, "Upstream sockets: at most 127, 1 per request", "per listener: at most 48"},
            {512, 1, 1, 0, "Upstream sockets: at most 127, 1 per request", "per listener: at most 96"},
            {512, 2, 1, 2, "Upstream sockets: at most 32, 1 per request", "per listener: at most 12"},
            {512, 2, 3, 0, "Upstream sockets: at most 127, 3 per request", "per listener: at most 16"},
            {20000, 2, 1, 0, "Upstream sockets: at most 4999, 1 per request", "per listener: at most 2467"},
            // Each exchange holds its UDP socket and its association's control connection.
            {512, 2, 1, 0, "Upstream sockets: at most 127, 2 per request", "per listener: at most 24", true},
            // And the proxy's own listener in this process holds two more of each association.
            {512, 2, 1, 0, "Upstream sockets: at most 127, 4 per request", "per listener: at most 12", true, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requests);
        if (c.soft > saved.rlim_max) {
            continue;
        }
        std::vector<std::unique_ptr<DnsProxy>> running;
        for (size_t i = 0; i < c.running; ++i) {
            running.push_back(std::make_unique<DnsProxy>());
            ASSERT_TRUE(init_with_soft_limit(*running.back(), settings_for(main_upstream), c.soft));
        }
        test::LogCapture logs(LOG_LEVEL_DEBUG);
        DnsProxySettings settings = settings_for(main_upstream);
        settings.listeners.resize(c.listeners);
        settings.upstreams.resize(c.upstreams, settings.upstreams[0]);
        if (c.associated) {
            // Never asked: the loopback upstream goes around it.
            settings.outbound_proxy = OutboundProxySettings{SOCKS5_UDP, "127.0.0.1", 9, {}, {}, false};
            settings.outbound_proxy_descriptors_per_association = c.server_descriptors;
        }
        DnsProxy proxy;
        ASSERT_TRUE(init_with_soft_limit(proxy, settings, c.soft));
        EXPECT_TRUE(logs.contains(c.sockets));
        EXPECT_TRUE(logs.contains(c.requests));
        EXPECT_EQ(ask_udp(proxy.get_settings().listeners[0].port, "a.test."), "192.0.2.1");
        proxy.deinit();
        for (auto &p : running) {
            p->deinit();
        }
    }
}


// Parallel mode asks three silent plain upstreams for every query: a flood holds only as many
// requests as the proxy's sockets allow, and a cached name is still answered meanwhile.
TEST_F(DnsProxyTest, FloodOfParallelExchangesStaysWithinTheSocketShare) {
    test::UdpPeer silent[3];
    std::set<uint16_t> ports;
    DnsProxySettings settings = DnsProxySettings::get_default();
    settings.upstreams.clear();
    for (int i = 0; i < 3; ++i) {
        settings.upstreams.push_back(upstream(silent[i].address().str(), i + 1));
        ports.insert(silent[i].address().port());
    }
    settings.enable_parallel_upstream_queries = true;
    settings.upstream_timeout = Millis{60000};
    settings.listeners = {listener(utils::TP_UDP), listener(utils::TP_TCP)};
    DnsProxy proxy;
    const auto [started, sockets, per_listener] = start_with_256_descriptors(proxy, settings);
    ASSERT_TRUE(started);
    // Half the soft limit, less one, is the most any share may be.
    size_t bound = std::min<size_t>(sockets, 127);
    uint16_t udp = proxy.get_settings().listeners[0].port;
    uint16_t tcp = proxy.get_settings().listeners[1].port;

    // The first upstream answers one query, which the cache keeps.
    test::UdpPeer client;
    client.send_to(test::wire_of(test::query_a("cached.test.", 1).get()), SocketAddress("127.0.0.1", udp));
    auto [query, from] = silent[0].receive();
    ASSERT_FALSE(query.empty());
    silent[0].send_to(test::make_reply(query, {Ipv4Address{192, 0, 2, 1}}), from);
    EXPECT_EQ(first_a(client.receive().first), "192.0.2.1");
    for (int i = 1; i < 3; ++i) {
        ASSERT_FALSE(silent[i].receive().first.empty());
    }

    test::UdpPeer flooder;
    for (uint16_t id = 0; id < 400; ++id) {
        std::string name = fmt::format("n{}.test.", id);
        flooder.send_to(test::wire_of(test::query_a(name, id).get()), SocketAddress("127.0.0.1", udp));
    }
    // Every held request has asked each upstream.
    for (test::UdpPeer &peer : silent) {
        for (size_t i = 0; i < per_listener; ++i) {
            ASSERT_FALSE(peer.receive().first.empty()) << i;
        }
    }
    EXPECT_LE(udp_sockets_to(ports), bound);

    int fd = test::tcp_connect(SocketAddress("127.0.0.1", tcp));
    test::write_all(fd, test::framed(test::wire_of(test::query_a("cached.test.", 2).get())));
    EXPECT_EQ(first_a(test::read_framed(fd)), "192.0.2.1");
    close(fd);
    EXPECT_LE(udp_sockets_to(ports), bound);
    proxy.deinit();
}

// Behind a SOCKS5_UDP outbound proxy each exchange holds a UDP socket to the relay and the
// TCP connection of its association: a flood of both listeners holds no more of them than the
// proxy's share, while the server takes every association and never relays. Rows: one
// upstream, and three asked at once in parallel mode.
TEST_F(DnsProxyTest, FloodBehindASocksUdpProxyStaysWithinTheSocketShare) {
    for (size_t upstreams : {1, 3}) {
        SCOPED_TRACE(upstreams);
        test::Socks5TestServer server(test::Socks5TestServer::ASSOCIATE);
        DnsProxySettings settings = DnsProxySettings::get_default();
        settings.outbound_proxy = OutboundProxySettings{SOCKS5_UDP, "127.0.0.1", server.port(), {}, {}, false};
        // UDP whichever listener a query came in by; never reached, as nothing is relayed.
        settings.upstreams.clear();
        for (size_t i = 0; i < upstreams; ++i) {
            settings.upstreams.push_back(upstream(fmt::format("udp://192.0.2.{}:53", i + 1), int32_t(i + 1)));
        }
        settings.enable_parallel_upstream_queries = true;
        settings.upstream_timeout = Millis{60000};
        settings.listeners = {listener(utils::TP_UDP), listener(utils::TP_TCP)};
        DnsProxy proxy;
        const auto [started, sockets, per_listener] = start_with_256_descriptors(proxy, settings);
        ASSERT_TRUE(started);
        ASSERT_LE(sockets, 127u);
        uint16_t udp = proxy.get_settings().listeners[0].port;
        uint16_t tcp = proxy.get_settings().listeners[1].port;

        test::UdpPeer flooder;
        Uint8Vector pipelined;
        for (uint16_t id = 0; id < 400; ++id) {
            Uint8Vector query = test::wire_of(test::query_a(fmt::format("n{}.test.", id), id).get());
            flooder.send_to(query, SocketAddress("127.0.0.1", udp));
            Uint8Vector framed = test::framed(query);
            pipelined.insert(pipelined.end(), framed.begin(), framed.end());
        }
        int fd = test::tcp_connect(SocketAddress("127.0.0.1", tcp));
        test::write_all(fd, pipelined);
        // Every request held has its associations up and its query at the relay once per upstream.
        size_t exchanges = 2 * per_listener * upstreams;
        auto until = std::chrono::steady_clock::now() + test::WAIT_LIMIT;
        while (server.relayed() < exchanges && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        ASSERT_GE(server.relayed(), exchanges);
        EXPECT_LE(test::tcp_sockets_to(server.port()) + udp_sockets_to({server.relay_port()}), sockets);
        close(fd);
        proxy.deinit();
    }
}

// Parallel mode with one answering upstream and two silent ones: every query is answered at
// once, and the exchanges that lost the race go on waiting for the silent ones. The sockets
// they hold still count: a run of answered queries never holds more of them than the share.
TEST_F(DnsProxyTest, ExchangesLeftBehindByAnAnswerStayWithinTheSocketShare) {
    ASSERT_TRUE(main_upstream.running());
    test::UdpPeer silent[2];
    std::set<uint16_t> ports;
    DnsProxySettings settings = settings_for(main_upstream);
    for (int i = 0; i < 2; ++i) {
        settings.upstreams.push_back(upstream(silent[i].address().str(), i + 2));
        ports.insert(silent[i].address().port());
    }
    settings.enable_parallel_upstream_queries = true;
    settings.upstream_timeout = Millis{60000};
    DnsProxy proxy;
    const StartLimits limits = start_with_256_descriptors(proxy, settings);
    ASSERT_TRUE(limits.started);
    const size_t sockets = limits.sockets;
    ASSERT_LE(sockets, 127u);
    uint16_t udp = proxy.get_settings().listeners[0].port;
    // One query at a time, each answered (NXDOMAIN from the local data) before the next.
    for (size_t i = 0; i < 2 * sockets; ++i) {
        std::string name = fmt::format("gone{}.test.", i);
        test::UdpPeer client;
        client.send_to(test::wire_of(test::query_a(name, uint16_t(i)).get()), SocketAddress("127.0.0.1", udp));
        ASSERT_FALSE(client.receive().first.empty()) << i;
    }
    EXPECT_LE(udp_sockets_to(ports), sockets);
    EXPECT_EQ(ask_udp(udp, "a.test."), "192.0.2.1");
    proxy.deinit();
}

// A silent upstream and a silent plain fallback: a request's own time-out ends it when its
// upstream exchange times out, and its fallback exchange then goes on for another time-out.
// The listener's freed places take new requests meanwhile; the sockets of both kinds together
// stay within the share.
TEST_F(DnsProxyTest, FallbackExchangesAfterTheRequestStayWithinTheSocketShare) {
    test::UdpPeer silent;
    test::UdpPeer fallback;
    DnsProxySettings settings = DnsProxySettings::get_default();
    settings.upstreams = {upstream(silent.address().str(), 1)};
    settings.fallbacks = {upstream(fallback.address().str(), 2)};
    settings.enable_fallback_on_upstreams_failure = true;
    settings.upstream_timeout = Millis{1000};
    settings.listeners = {listener(utils::TP_UDP)};
    DnsProxy proxy;
    const auto [started, sockets, per_listener] = start_with_256_descriptors(proxy, settings);
    ASSERT_TRUE(started);
    ASSERT_LE(sockets, 127u);
    uint16_t udp = proxy.get_settings().listeners[0].port;
    test::UdpPeer flooder;
    auto flood = [&](int wave) {
        for (size_t i = 0; i < per_listener; ++i) {
            std::string name = fmt::format("w{}n{}.test.", wave, i);
            flooder.send_to(test::wire_of(test::query_a(name, uint16_t(i)).get()), SocketAddress("127.0.0.1", udp));
        }
    };
    flood(0);
    for (size_t i = 0; i < per_listener; ++i) {
        ASSERT_FALSE(silent.receive().first.empty()) << i;
    }
    // The first wave's upstream exchanges time out: each request asks the fallback and ends.
    for (size_t i = 0; i < per_listener; ++i) {
        ASSERT_FALSE(fallback.receive().first.empty()) << i;
    }
    flood(1);
    for (size_t i = 0; i < per_listener; ++i) {
        ASSERT_FALSE(silent.receive().first.empty()) << i;
    }
    EXPECT_LE(udp_sockets_to({silent.address().port(), fallback.address().port()}), sockets);
    proxy.deinit();
}

TEST_F(DnsProxyTest, DeinitWithQueriesInFlight) {
    // An upstream that takes queries over UDP and TCP and never answers.
    test::UdpPeer black_hole;
    int tcp_hole = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(bind(tcp_hole, black_hole.address().c_sockaddr(), black_hole.address().c_socklen()), 0);
    ASSERT_EQ(::listen(tcp_hole, 4), 0);
    DnsProxySettings settings = DnsProxySettings::get_default();
    settings.upstreams = {upstream(black_hole.address().str(), 1)};
    settings.upstream_timeout = Millis{60000};
    settings.listeners = {listener(utils::TP_UDP), listener(utils::TP_TCP)};
    DnsProxy proxy;
    ASSERT_TRUE(proxy.init(settings, {}).first);
    uint16_t udp = proxy.get_settings().listeners[0].port;
    uint16_t tcp = proxy.get_settings().listeners[1].port;

    test::UdpPeer client;
    client.send_to(test::wire_of(test::query_a("a.test.", 1).get()), SocketAddress("127.0.0.1", udp));
    int fd = test::tcp_connect(SocketAddress("127.0.0.1", tcp));
    test::write_all(fd, test::framed(test::wire_of(test::query_a("b.test.", 2).get())));
    // Both queries have reached the upstream.
    EXPECT_FALSE(black_hole.receive().first.empty());
    int upstream_conn = accept(tcp_hole, nullptr, nullptr);
    EXPECT_FALSE(test::read_framed(upstream_conn).empty());

    std::thread sync_caller([&] {
        Uint8Vector q = test::wire_of(test::query_a("c.test.", 3).get());
        DnsMessageInfo info;
        EXPECT_TRUE(proxy.handle_message_sync({q.data(), q.size()}, &info).empty());
    });
    EXPECT_FALSE(black_hole.receive().first.empty());
    proxy.deinit();
    sync_caller.join();
    EXPECT_EQ(test::read_to_end(fd), 0);
    close(fd);
    close(upstream_conn);
    close(tcp_hole);
}

} // namespace
} // namespace qv::dns
