/*
 * Drives the tunnel through scripted upstreams, listeners, a DNS handler and a resolver, and
 * checks which way connections go and how their records, flow control, migration and closing
 * behave. A test typically builds a TunnelEnv, calls init and, where the endpoint matters,
 * connect_endpoint inside env.run, then plays both the client (request, answer, client_read,
 * client_closed) and the upstream (raise_opened, raise_closed, raise_error) by hand. Work the
 * tunnel posts instead of doing at once needs env.turn() before a second env.run can read its
 * result. Tests that loop over rows build a new environment per row, so connection ids start
 * afresh each time. The doubles keep what they were told in plain containers such as opens,
 * closes, sent and completions, which the expectations then read.
 */
#include "vpn/tunnel.h"

#include <cerrno>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "tunnel_test_support.h"

using namespace qv;
using namespace qv::test;

namespace {

const TunnelAddress V4_443 = SocketAddress("1.2.3.4", 443);

/** A client's QUIC Initial whose ClientHello names "localhost". */
Bytes quic_initial_naming_localhost() {
    // A missing file yields an empty buffer rather than an exception, so callers assert that the
    // result is not empty before they use it.
    std::ifstream in(std::string(VELMORA_TEST_DATA_DIR) + "/sniff/initial_gtlsclient.bin", std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sums up an environment as one word for comparison with a row's expected route. Several traces
// are joined with "+", so a connection that opened on two upstreams gives "endpoint+bypass" and
// matches no single expected word. Only the refusal is looked up by id; opens and queries count
// for any connection, so the environment should hold just one.
std::string where(TunnelEnv &env, uint64_t id) {
    std::vector<std::string> got;
    auto took = [&](const std::vector<OpenRecord> &opens, const char *name) {
        if (!opens.empty()) {
            got.emplace_back(name);
        }
    };
    took(env.endpoint->opens, "endpoint");
    took(env.bypass->opens, "bypass");
    took(env.fake->opens, "fake");
    took(env.dns->opens, "dns");
    // Queries are counted as long as they stay in the container. A test that has already answered
    // its query must clear it, or "resolve" is added to the final route.
    if (!env.resolver->queries.empty()) {
        got.emplace_back("resolve");
    }
    if (auto it = env.listener->completions.find(id); it != env.listener->completions.end()) {
        // The completion value is used as the index, so the order of the names has to follow the
        // numeric values of ClientConnectResult, and a new result needs a name here too.
        static const char *names[] = {"pass", "drop", "reject", "unreach"};
        got.emplace_back(std::string("refused:") + names[it->second]);
    }
    std::string text;
    for (const std::string &g : got) {
        text += (text.empty() ? "" : "+") + g;
    }
    return text.empty() ? "nothing" : text;
}

// Sends one connection per row through the whole decision: the mode, the exclusions, the
// application's action, the listener it came from and the state of the endpoint. The result is
// read back with where() after one turn, because parts of it may be posted.
TEST(TunnelRouting, RouteMatrix) {
    enum From { MAIN, RESOLVER, DNS_PROXY, DNS_LISTENER };
    struct Row {
        const char *name;
        // Given as a plain number to keep the table narrow: 0 in the general rows and 1 in the
        // selective ones.
        uint32_t mode;
        const char *exclusions;
        // An address without a port to register as an exclusion suspect; an empty text registers
        // none.
        const char *suspect;
        TunnelAddress dst;
        int protocol;
        // What the application answers. It is read only in rows with shown_to_app set, so the rows
        // for internal listeners and the unasked loopback leave it empty.
        std::optional<VpnConnectAction> action;
        From from;
        bool dns_proxy;
        bool endpoint_v4_only;
        bool endpoint_connected;
        // Whether the application is asked at all. When false, the tunnel must decide by itself,
        // and the test neither finalizes nor completes the request.
        bool shown_to_app;
        // Expected answer of may_complete_during_recovery once the action is finalized; not read
        // when shown_to_app is false.
        bool recovery;
        const char *expect;
    };
    const NamePort EXCLUDED_NAME{"example.org", 443};
    const NamePort OTHER_NAME{"other.org", 443};
    const SocketAddress SUSPECT("5.6.7.8", 443);
    const SocketAddress SUSPECT_22("5.6.7.8", 22);
    const SocketAddress DNS("8.8.8.8", 53);
    const SocketAddress V6("2001:db8::1", 443);
    // clang-format off
    const Row rows[] = {
        {"general default", 0, "", "", V4_443, 6, VPN_CA_DEFAULT, MAIN, false, false, true, true, false, "endpoint"},
        {"selective default", 1, "", "", V4_443, 6, VPN_CA_DEFAULT, MAIN, false, false, true, true, true, "bypass"},
        {"no action is default", 0, "", "", V4_443, 6, std::nullopt, MAIN, false, false, true, true, false, "endpoint"},
        {"general excluded address", 0, "1.2.3.4", "", V4_443, 6, VPN_CA_DEFAULT, MAIN, false, false, true, true, false, "bypass"},
        {"selective excluded address", 1, "1.2.3.4", "", V4_443, 6, VPN_CA_DEFAULT, MAIN, false, false, true, true, true, "endpoint"},
        {"general excluded cidr", 0, "1.2.3.0/24", "", V4_443, 6, VPN_CA_DEFAULT, MAIN, false, false, true, true, false, "bypass"},
        {"general excluded name resolves", 0, "example.org", "", EXCLUDED_NAME, 6, VPN_CA_DEFAULT, MAIN, false, false, true, true, false, "resolve"},
        {"general other name as is", 0, "example.org", "", OTHER_NAME, 6, VPN_CA_DEFAULT, MAIN, false, false, true, true, false, "endpoint"},
        {"general other name with dns proxy", 0, "example.org", "", OTHER_NAME, 6, VPN_CA_DEFAULT, MAIN, true, false, true, true, false, "resolve"},
        {"selective other name resolves", 1, "example.org", "", OTHER_NAME, 6, VPN_CA_DEFAULT, MAIN, false, false, true, true, true, "resolve"},
        {"selective excluded name as is", 1, "example.org", "", EXCLUDED_NAME, 6, VPN_CA_DEFAULT, MAIN, false, false, true, true, true, "endpoint"},
        {"forced bypass name resolves", 0, "", "", OTHER_NAME, 6, VPN_CA_FORCE_BYPASS, MAIN, false, false, true, true, false, "resolve"},
        {"general suspect 443 held", 0, "", "5.6.7.8", SUSPECT, 6, VPN_CA_DEFAULT, MAIN, false, false, true, true, true, "fake"},
        {"selective suspect 443 held", 1, "", "5.6.7.8", SUSPECT, 6, VPN_CA_DEFAULT, MAIN, false, false, true, true, false, "fake"},
        {"suspect on 22 by mode", 0, "", "5.6.7.8", SUSPECT_22, 6, VPN_CA_DEFAULT, MAIN, false, false, true, true, false, "endpoint"},
        {"general dns flow", 0, "", "", DNS, 17, VPN_CA_DEFAULT, MAIN, false, false, true, true, true, "dns"},
        {"selective dns flow", 1, "", "", DNS, 17, VPN_CA_DEFAULT, MAIN, false, false, true, true, true, "dns"},
        {"loopback bypassed unasked", 0, "", "", SocketAddress("127.0.0.1", 8080), 6, {}, MAIN, false, false, true, false, false, "bypass"},
        {"loopback dns is dns", 0, "", "", SocketAddress("::1", 53), 17, VPN_CA_DEFAULT, MAIN, false, false, true, true, true, "dns"},
        {"address text is an address", 0, "", "", NamePort{"10.0.0.1", 443}, 6, VPN_CA_DEFAULT, MAIN, false, false, true, true, false, "endpoint"},
        {"forced redirect", 1, "", "", V4_443, 6, VPN_CA_FORCE_REDIRECT, MAIN, false, false, true, true, true, "endpoint"},
        {"redirect without endpoint", 0, "", "", V4_443, 6, VPN_CA_FORCE_REDIRECT, MAIN, false, false, false, true, false, "refused:reject"},
        {"forced bypass", 0, "", "", V4_443, 6, VPN_CA_FORCE_BYPASS, MAIN, false, false, true, true, false, "bypass"},
        {"rejected", 0, "", "", V4_443, 6, VPN_CA_REJECT, MAIN, false, false, true, true, false, "refused:reject"},
        {"ipv6 on ipv4-only endpoint", 0, "", "", V6, 6, VPN_CA_DEFAULT, MAIN, false, true, true, true, false, "refused:unreach"},
        {"resolver's dns flow", 0, "", "", DNS, 17, {}, RESOLVER, false, false, true, false, true, "dns"},
        {"dns proxy listener redirected", 1, "", "", V4_443, 6, {}, DNS_PROXY, true, false, true, false, true, "endpoint"},
        {"dns handler's flow redirected", 1, "", "", DNS, 17, {}, DNS_LISTENER, false, false, true, false, true, "endpoint"},
    };
    // clang-format on
    for (const Row &row : rows) {
        // Row names appear in failure output through this trace, which matters because the
        // expectations below are shared by all rows.
        SCOPED_TRACE(row.name);
        TunnelEnv env;
        std::string got;
        env.run([&] {
            if (row.endpoint_v4_only) {
                // The value 1 leaves IPv4 alone, so the row with an IPv6 destination must end as
                // unreachable instead of opening on the endpoint.
                env.endpoint->ip_availability = 1;
            }
            std::shared_ptr<ScriptedListener> proxy;
            if (row.dns_proxy) {
                // The mere presence of this listener changes routing for the main listener as
                // well: other.org in general mode goes to the endpoint by name without it, but is
                // resolved first with it.
                proxy = std::make_shared<ScriptedListener>();
                env.client->dns_proxy_listener = proxy;
            }
            // A failed ASSERT here leaves only the lambda, not the test, so the turn and the
            // second run below still execute for that row.
            ASSERT_TRUE(env.init(row.mode, row.exclusions));
            if (*row.suspect != '\0') {
                // The suspect is added with port 0 while the destinations carry 443 or 22. The
                // same address is held on the fake upstream for 443 and routed by mode for 22, so
                // the port of the connection makes the difference.
                env.client->domain_filter.add_exclusion_suspect(SocketAddress(row.suspect, 0), 60);
            }
            if (row.endpoint_connected) {
                env.connect_endpoint();
            }
            // The last non-null case uses the aliasing constructor: the pointer refers to the
            // handler's listener side but shares ownership of env.dns, so the handler lives as
            // long as the pointer does. A DNS_PROXY row also needs dns_proxy set, or the pointer
            // is null and the request counts as coming from the main listener.
            std::shared_ptr<ClientListener> from = row.from == RESOLVER ? std::shared_ptr<ClientListener>(env.resolver)
                    : row.from == DNS_PROXY                             ? std::shared_ptr<ClientListener>(proxy)
                    : row.from == DNS_LISTENER ? std::shared_ptr<ClientListener>(env.dns, env.dns->listener_side())
                                               : nullptr;
            env.request(1, row.dst, row.protocol, from);
            EXPECT_EQ(env.raised.connect_requests.size(), row.shown_to_app ? 1u : 0u);
            if (row.shown_to_app) {
                // The answer is given in separate steps so that the recovery check can sit between
                // finalizing and completing. The completion then takes the action stored in the
                // record, not the row's optional one.
                env.tunnel.finalize_connect_action({1, row.action, "", 0});
                EXPECT_EQ(env.tunnel.may_complete_during_recovery(1), row.recovery);
                env.tunnel.complete_connect_request(1, env.tunnel.find_by_client(1)->action);
            }
        });
        env.turn();
        env.run([&] {
            got = where(env, 1);
            // A name that is really the text of an IP address must reach the upstream as a socket
            // address. The route alone would not show this, since the row expects "endpoint"
            // either way.
            if (got == "endpoint" && std::holds_alternative<NamePort>(row.dst)
                    && std::get<NamePort>(row.dst).name == "10.0.0.1") {
                EXPECT_EQ(env.endpoint->opens[0].addresses.dst, TunnelAddress(SocketAddress("10.0.0.1", 443)));
            }
            // The DNS handler has to note the resolver's own flow exactly once, so that it can
            // tell it from flows of ordinary clients.
            if (row.from == RESOLVER) {
                EXPECT_EQ(env.dns->resolver_server_ids.size(), 1u);
            }
        });
        EXPECT_EQ(got, row.expect);
    }
}

// The connection-info event names the route a connection took, also when the tunnel forced it.
TEST(TunnelRouting, ConnectionInfoNamesTheRouteTaken) {
    struct Row {
        const char *name;
        uint32_t mode;
        // Such a connection is never answered by the test, because the tunnel redirects it without
        // asking the application.
        bool from_dns_proxy;
        std::optional<VpnConnectAction> action; ///< the application's, for the main listener
        VpnFinalConnectAction expect;
    };
    // The first, third and fourth rows go against what their mode alone would choose, so an event
    // that merely reported the mode's route would fail them.
    const Row rows[] = {
            {"selective, dns proxy listener", VPN_MODE_SELECTIVE, true, std::nullopt, VPN_FCA_TUNNEL},
            {"general, dns proxy listener", VPN_MODE_GENERAL, true, std::nullopt, VPN_FCA_TUNNEL},
            {"selective, forced redirect", VPN_MODE_SELECTIVE, false, VPN_CA_FORCE_REDIRECT, VPN_FCA_TUNNEL},
            {"general, forced bypass", VPN_MODE_GENERAL, false, VPN_CA_FORCE_BYPASS, VPN_FCA_BYPASS},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TunnelEnv env;
        env.run([&] {
            auto proxy = std::make_shared<ScriptedListener>();
            env.client->dns_proxy_listener = proxy;
            ASSERT_TRUE(env.init(row.mode, ""));
            env.connect_endpoint();
            env.request(1, V4_443, 6, row.from_dns_proxy ? std::shared_ptr<ClientListener>(proxy) : nullptr);
            if (!row.from_dns_proxy) {
                env.answer(1, row.action);
            }
        });
        env.turn();
        env.run([&] {
            // Takes whichever upstream was asked to open. A connection that went the wrong way is
            // still caught, because it would then report the other route.
            ScriptedUpstream &via = !env.endpoint->opens.empty() ? *env.endpoint : *env.bypass;
            ASSERT_EQ(via.opens.size(), 1u);
            // The information event is expected once the upstream reports the connection open, so
            // the test has to play that step itself.
            via.raise_opened(via.opens[0].id);
            ASSERT_EQ(env.raised.infos.size(), 1u) << row.name;
            EXPECT_EQ(env.raised.infos[0].first, row.expect) << row.name;
        });
    }
}

TEST(TunnelRouting, ResolvedAddressLoop) {
    struct Row {
        const char *name;
        std::optional<VpnConnectAction> action;
        // Address families an upstream can reach: 1 is IPv4 alone, 3 is both.
        uint32_t endpoint_families;
        uint32_t bypass_families;
        std::vector<SocketAddress> addresses;
        const char *expect;
        // Address the upstream must be asked to open; empty when the connection is refused and
        // there is no open to inspect.
        std::optional<SocketAddress> chosen;
    };
    // The port is 0 because a resolver returns bare addresses; the tunnel has to add the port from
    // the request.
    const SocketAddress A6("2001:db8::1", 0), B6("2001:db8::2", 0), C4("192.0.2.7", 0);
    const Row rows[] = {
            {"third of three reachable", VPN_CA_DEFAULT, 1, 3, {A6, B6, C4}, "endpoint", SocketAddress("192.0.2.7", 443)},
            // A forced bypass checks the default route's upstream, not the bypass one.
            {"forced bypass checks default route", VPN_CA_FORCE_BYPASS, 1, 3, {A6}, "refused:reject", std::nullopt},
            {"forced bypass goes direct", VPN_CA_FORCE_BYPASS, 3, 1, {C4}, "bypass", SocketAddress("192.0.2.7", 443)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TunnelEnv env;
        std::string got;
        env.run([&] {
            // Without a DNS proxy listener, a name that matches no exclusion goes to the endpoint
            // unresolved, and the first row would never issue the query it expects.
            env.client->dns_proxy_listener = std::make_shared<ScriptedListener>();
            ASSERT_TRUE(env.init(VPN_MODE_GENERAL, ""));
            env.connect_endpoint();
            env.endpoint->ip_availability = row.endpoint_families;
            env.bypass->ip_availability = row.bypass_families;
            env.request(1, NamePort{"host.example", 443});
            env.answer(1, row.action);
            ASSERT_EQ(env.resolver->queries.size(), 1u);
            // A connection is waiting for this answer, so it belongs in the foreground queue,
            // unlike the periodic resolution of exclusions.
            EXPECT_EQ(env.resolver->queries.begin()->second.queue, VDRQ_FOREGROUND);
            EXPECT_EQ(env.tunnel.find_by_client(1)->state, CONNS_WAITING_RESOLVE);
            env.resolver->answer(1, row.addresses);
            // The double keeps answered queries. Left in place, this one would turn the expected
            // "endpoint" into "endpoint+resolve".
            env.resolver->queries.clear();
            EXPECT_TRUE(env.resolver->cancelled.count(1));
        });
        env.turn();
        env.run([&] {
            got = where(env, 1);
            if (row.chosen.has_value()) {
                ScriptedUpstream &via = got == "endpoint" ? *env.endpoint : *env.bypass;
                ASSERT_EQ(via.opens.size(), 1u);
                EXPECT_EQ(via.opens[0].addresses.dst, TunnelAddress(*row.chosen));
            }
        });
        EXPECT_EQ(got, row.expect);
    }
}

// Checks how an error that ends a connection still waiting for its upstream is turned into the
// answer the listener gets: a timeout becomes a drop, an unreachable network or host becomes
// unreach, and 0 or a refusal becomes a reject.
TEST(TunnelRecords, ErrnoToConnectResult) {
    struct Row {
        const char *name;
        int error;
        // An async close is posted, so no completion may show up before the turn.
        bool async;
        // The error arrives as an event from the upstream instead of a direct call to
        // close_client_side_connection; both ways must map it alike.
        bool through_server_error;
        // Every row has to fill this in, since the final check dereferences it without testing.
        std::optional<ClientConnectResult> result;
    };
    const Row rows[] = {
            {"0 at once", 0, false, false, CCR_REJECT},
            {"0 async becomes ECONNREFUSED", 0, true, false, CCR_REJECT},
            {"ETIMEDOUT", ETIMEDOUT, false, false, CCR_DROP},
            {"ETIMEDOUT async", ETIMEDOUT, true, false, CCR_DROP},
            {"ENETUNREACH", ENETUNREACH, false, false, CCR_UNREACH},
            {"EHOSTUNREACH async", EHOSTUNREACH, true, false, CCR_UNREACH},
            {"server refused", ECONNREFUSED, false, true, CCR_REJECT},
            {"server timed out", ETIMEDOUT, false, true, CCR_DROP},
            {"server unreachable", EHOSTUNREACH, false, true, CCR_UNREACH},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TunnelEnv env;
        env.run([&] {
            ASSERT_TRUE(env.init(VPN_MODE_GENERAL, ""));
            env.connect_endpoint();
            env.request(1, V4_443);
            env.answer(1, VPN_CA_DEFAULT);
            VpnConnection *c = env.tunnel.find_by_client(1);
            // The upstream was asked but has not reported an open, which is the stage where the
            // listener still waits for a completion. A connection already established would get a
            // close instead.
            ASSERT_EQ(c->state, CONNS_WAITING_RESPONSE);
            if (row.through_server_error) {
                env.endpoint->raise_error(c->server_id, row.error);
            } else {
                env.tunnel.close_client_side_connection(c, row.error, row.async);
                if (row.async) {
                    env.tunnel.close_client_side_connection(c, row.error, row.async); // posts nothing more
                    EXPECT_TRUE(env.listener->completions.empty());
                }
            }
        });
        env.turn();
        env.run([&] {
            // Exactly one completion is allowed, also in the async rows, where the close was
            // requested twice before the turn.
            ASSERT_EQ(env.listener->completions.size(), 1u);
            EXPECT_EQ(env.listener->completions[1], *row.result);
            // The refused record stays in the client table, marked as rejected, after the listener
            // has been answered.
            EXPECT_EQ(env.tunnel.find_by_client(1)->state, CONNS_REJECTED);
        });
    }
}

// Once a connection is established, a failure can only be told to the listener as a close. Just
// the error 0 makes it graceful; -1 counts as an error like any errno value.
TEST(TunnelRecords, EstablishedCloseIsGracefulOnlyWithoutError) {
    for (int error : {0, -1, ECONNRESET}) {
        SCOPED_TRACE(error);
        TunnelEnv env;
        env.run([&] {
            ASSERT_TRUE(env.init(VPN_MODE_GENERAL, ""));
            env.connect_endpoint();
            env.establish(1, V4_443, *env.endpoint);
            // Keeps the scripted listener from answering with its own closed event, so the close
            // call can be examined by itself.
            env.listener->raise_closed_on_close = false;
            env.tunnel.close_client_side_connection(env.tunnel.find_by_client(1), error, false);
            EXPECT_EQ(env.listener->closes.at(1), error == 0);
        });
    }
}

// Closes connections by the uid of their application: -1 selects all application connections, 1000
// selects two, 1001 one, and 7 matches nobody. The flows the tunnel needs for its own name
// resolution must survive in each case.
TEST(TunnelRecords, ResetsByUid) {
    struct Row {
        int32_t uid;
        std::set<uint64_t> closed;
    };
    // Connections 1 and 2 belong to uid 1000, 3 to uid 1001, 4 is the resolver's own flow
    // and 5 a flow the DNS handler raised for the resolver.
    const Row rows[] = {{-1, {1, 2, 3}}, {1000, {1, 2}}, {1001, {3}}, {7, {}}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.uid);
        TunnelEnv env;
        env.run([&] {
            ASSERT_TRUE(env.init(VPN_MODE_GENERAL, ""));
            env.connect_endpoint();
            env.listener->raise_closed_on_close = false;
            for (uint64_t id : {1, 2, 3}) {
                env.request(id, V4_443);
                // The uid becomes part of the record through the application's answer, here 1001
                // for connection 3 and 1000 for the first two.
                env.answer(id, VPN_CA_DEFAULT, id == 3 ? 1001 : 1000);
                // The open just requested is the last one in the list, so each connection has to
                // be opened before the next is requested.
                env.endpoint->raise_opened(env.endpoint->opens.back().id);
                env.accepted(id);
            }
            env.request(4, SocketAddress("8.8.8.8", 53), 17, env.resolver);
            std::shared_ptr<ClientListener> dns_side(env.dns, env.dns->listener_side());
            env.request(5, SocketAddress("8.8.8.8", 53), 17, dns_side);
            // Registering 5 as raised on the resolver's behalf is what marks it as internal; it
            // came in through the DNS handler's listener side.
            env.dns->resolver_client_ids.insert(5);
            // Both internal flows are given the very uid being reset, so they can survive only
            // because of their origin and not because the uid differs.
            env.tunnel.find_by_client(4)->uid = row.uid;
            env.tunnel.find_by_client(5)->uid = row.uid;
            env.tunnel.reset_connections(row.uid);
            std::set<uint64_t> closed;
            for (const auto &[id, graceful] : env.listener->closes) {
                // A reset must never look like an orderly end of the stream to the application.
                EXPECT_FALSE(graceful);
                closed.insert(id);
            }
            EXPECT_EQ(closed, row.closed);
        });
    }
}

// Checks back-pressure in both directions: a side that can take nothing stops reads on the other,
// and they resume when it reports progress. The bypass upstream and the listener each have an
// adjustable amount of room for this.
TEST(TunnelFlow, ReadsFollowTheOtherSidesRoomBothWays) {
    TunnelEnv env;
    env.run([&] {
        ASSERT_TRUE(env.init(VPN_MODE_SELECTIVE, ""));
        uint64_t r = env.establish(1, V4_443, *env.bypass);
        EXPECT_TRUE(env.listener->reading.at(1));
        // Client to server: the upstream takes nothing, reads stop until it sent data.
        env.bypass->room = 0;
        Bytes data(1000, 'x');
        EXPECT_EQ(env.client_read(1, data), 0);
        EXPECT_FALSE(env.listener->reading.at(1));
        env.bypass->room = 4096;
        // The event reports 0, yet reads resume, because the upstream has room again by the time
        // it is raised.
        ServerDataSentEvent sent{r, 0};
        env.bypass->raise(SERVER_EVENT_DATA_SENT, &sent);
        EXPECT_TRUE(env.listener->reading.at(1));
        EXPECT_EQ(env.client_read(1, data), 1000);
        EXPECT_EQ(env.bypass->sent[r], data);
        // A partial take leaves reading on while the upstream still has room.
        env.bypass->room = 10;
        // The return value tells the listener how much was taken; the remaining 990 bytes stay its
        // responsibility.
        EXPECT_EQ(env.client_read(1, data), 10);
        EXPECT_TRUE(env.listener->reading.at(1));
        // Server to client: the listener takes nothing, the upstream stops until credit returns.
        env.listener->send_room = 0;
        EXPECT_EQ(env.bypass->raise_read(r, Bytes(500, 'y')), 0);
        // The upstream's flow value follows the room the listener offers, so it falls to 0 here
        // and returns to 65536 after the listener reports progress below.
        EXPECT_EQ(env.bypass->flow.at(r), 0u);
        env.listener->send_room = 65536;
        env.client_sent(1, 0);
        EXPECT_EQ(env.bypass->flow.at(r), 65536u);
        EXPECT_EQ(env.bypass->raise_read(r, Bytes(500, 'y')), 500);
        EXPECT_EQ(env.listener->received[1], Bytes(500, 'y'));
        VpnConnection *c = env.tunnel.find_by_client(1);
        // Only accepted bytes are counted: 0 from the refused read, then 1000 and 10. The refused
        // 500 bytes from the server are left out of the download count in the same way.
        EXPECT_EQ(c->upload, 1010u);
        EXPECT_EQ(c->download, 500u);
    });
}

// A record is reachable by client id and by server id, and it lives until both sides are done. The
// test closes from each side in turn and then tries two calls that must not disturb the tables.
TEST(TunnelFlow, CloseFromEitherSide) {
    TunnelEnv env;
    env.run([&] {
        ASSERT_TRUE(env.init(VPN_MODE_SELECTIVE, ""));
        // Client first: the record waits for the upstream's close.
        uint64_t r1 = env.establish(1, V4_443, *env.bypass);
        env.client_closed(1);
        // With the client gone nobody can take data, so the upstream is told to deliver none while
        // its close is pending.
        EXPECT_EQ(env.bypass->flow.at(r1), 0u);
        EXPECT_TRUE(env.bypass->closed(r1));
        // The client id is freed at once and can be used again, while the server id stays until
        // the upstream confirms the close.
        EXPECT_EQ(env.tunnel.find_by_client(1), nullptr);
        EXPECT_NE(env.tunnel.find_by_server(r1), nullptr);
        env.bypass->raise_closed(r1);
        EXPECT_EQ(env.tunnel.find_by_server(r1), nullptr);
        // Server first: the listener is told and its close destroys the record.
        uint64_t r2 = env.establish(2, V4_443, *env.bypass);
        env.bypass->raise_closed(r2);
        // The upstream closed without an error, so the listener sees a graceful close. Its own
        // closed event then removes the record, which is why both counts are 0 right after.
        EXPECT_TRUE(env.listener->closes.at(2));
        EXPECT_EQ(env.tunnel.client_side_count(), 0u);
        EXPECT_EQ(env.tunnel.server_side_count(), 0u);
        // Each connection is reported closed once, whichever side began.
        EXPECT_EQ(env.raised.closed, (std::vector<uint64_t>{1, 2}));
        // Accept in the wrong state closes: a reset, from a posted close.
        uint64_t r3 = env.establish(3, V4_443, *env.bypass);
        // Connection 3 has already been accepted by establish, so this second accept arrives in a
        // state that does not expect it.
        env.accepted(3);
        EXPECT_FALSE(env.listener->closes.at(3));
        // Destroying what no table holds changes nothing.
        env.tunnel.destroy_connection(NO_CONNECTION_ID, 12345);
        // Both tables must still lead to the same record, not merely each hold some entry.
        EXPECT_EQ(env.tunnel.find_by_client(3), env.tunnel.find_by_server(r3));
        EXPECT_NE(env.tunnel.find_by_client(3), nullptr);
        EXPECT_EQ(env.tunnel.client_side_count(), 1u);
        EXPECT_EQ(env.tunnel.server_side_count(), 1u);
        EXPECT_EQ(env.raised.closed, (std::vector<uint64_t>{1, 2}));
    });
}

// Gives a second answer to a request that has already been answered, at several stages. The tunnel
// must drop it: no second open or query, no change of route, state or uid.
TEST(TunnelRecords, OnlyAWaitingRequestIsCompleted) {
    // How far the connection has got when the second answer arrives.
    enum Stage { CONNECTING, ESTABLISHED, REJECT_POSTED, RESOLVING };
    struct Row {
        const char *name;
        Stage stage;
        VpnConnectAction first;
        VpnConnectAction second;
        // Opens on the endpoint after both answers; 0 where the first answer rejected the
        // connection or sent its name to the resolver.
        size_t endpoint_opens;
    };
    const Row rows[] = {
            {"again while connecting", CONNECTING, VPN_CA_DEFAULT, VPN_CA_DEFAULT, 1},
            {"bypass after default", CONNECTING, VPN_CA_DEFAULT, VPN_CA_FORCE_BYPASS, 1},
            {"again once established", ESTABLISHED, VPN_CA_DEFAULT, VPN_CA_DEFAULT, 1},
            {"default after reject", REJECT_POSTED, VPN_CA_REJECT, VPN_CA_DEFAULT, 0},
            {"again while resolving", RESOLVING, VPN_CA_FORCE_BYPASS, VPN_CA_FORCE_BYPASS, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TunnelEnv env;
        env.run([&] {
            ASSERT_TRUE(env.init(VPN_MODE_GENERAL, ""));
            env.connect_endpoint();
            if (row.stage == RESOLVING) {
                env.client->dns_proxy_listener = std::make_shared<ScriptedListener>();
            }
            env.request(1, row.stage == RESOLVING ? TunnelAddress(NamePort{"host.example", 443}) : V4_443);
            EXPECT_TRUE(env.answer(1, row.first, 1000));
            if (row.stage == ESTABLISHED) {
                env.endpoint->raise_opened(env.endpoint->opens.at(0).id);
                env.accepted(1);
            }
            VpnConnection *c = env.tunnel.find_by_client(1);
            // Taken before the second answer, so that the comparison below catches a change of
            // state caused by it.
            uint32_t state = c->state;
            // While the session recovers the second answer goes to the tunnel too, which drops it.
            EXPECT_TRUE(env.tunnel.may_complete_during_recovery(1));
            // The different uid, 7 instead of 1000, would reveal a dropped answer that had
            // nevertheless been written into the record.
            EXPECT_FALSE(env.answer(1, row.second, 7));
            EXPECT_EQ(env.endpoint->opens.size(), row.endpoint_opens);
            EXPECT_TRUE(env.bypass->opens.empty());
            // While resolving, the one query from the first answer is still running and must not
            // be joined by another.
            EXPECT_EQ(env.resolver->queries.size(), row.stage == RESOLVING ? 1u : 0u);
            EXPECT_EQ(c->state, state);
            EXPECT_EQ(c->uid, 1000);
        });
        env.turn();
        env.run([&] {
            if (row.stage == REJECT_POSTED) {
                // The later default answer must not rescue the connection: the rejection already
                // posted is what the listener receives.
                EXPECT_EQ(env.listener->completions.at(1), CCR_REJECT);
                return;
            }
            // This row has no open on the endpoint, so the steps below, which take the first one,
            // do not apply to it.
            if (row.stage == RESOLVING) {
                return;
            }
            // The client closes, then the upstream side: nothing is left, and a late open of
            // that side finds no record.
            uint64_t r = env.endpoint->opens.at(0).id;
            env.client_closed(1);
            env.endpoint->raise_closed(r);
            EXPECT_EQ(env.tunnel.client_side_count(), 0u);
            EXPECT_EQ(env.tunnel.server_side_count(), 0u);
            // The connection is gone from both tables. There is nothing to expect here beyond the
            // tunnel ignoring the event without touching a freed record.
            env.endpoint->raise_opened(r);
        });
    }
}

// Two records share client id 1 for a while: the old one, known only by its server id, and the new
// one. Ending the old record must leave the client table's entry alone, as it now belongs to the
// new connection.
TEST(TunnelRecords, ClientIdReusedWhileTheOldRecordWaitsForItsUpstream) {
    for (bool with_error : {false, true}) {
        SCOPED_TRACE(with_error ? "error" : "closed");
        TunnelEnv env;
        env.run([&] {
            ASSERT_TRUE(env.init(VPN_MODE_SELECTIVE, ""));
            uint64_t r1 = env.establish(1, V4_443, *env.bypass);
            env.client_closed(1);
            // The listener hands id 1 to a new connection before the first one's upstream side closed.
            uint64_t r2 = env.establish(1, SocketAddress("1.2.3.5", 443), *env.bypass);
            // An error and an orderly close take different paths into the tunnel, and both have to
            // end only the old record.
            if (with_error) {
                env.bypass->raise_error(r1, ECONNRESET);
            } else {
                env.bypass->raise_closed(r1);
            }
            VpnConnection *c = env.tunnel.find_by_client(1);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->server_id, r2);
            EXPECT_EQ(env.tunnel.find_by_server(r2), c);
            EXPECT_EQ(env.tunnel.find_by_server(r1), nullptr);
            // Only the first connection has been reported closed; the new one is still running
            // under the same id.
            EXPECT_EQ(env.raised.closed, (std::vector<uint64_t>{1}));
        });
    }
}

// A record whose client has left waits for the close of its upstream side. When the whole session
// ends, that single close never comes, so the session's end itself has to clear such records, but
// only those of the upstream concerned.
TEST(TunnelUpstreamSide, RecordsWaitingForTheirUpstreamEndWithItsSession) {
    enum Path { SESSION_CLOSED, SESSION_ERROR, SUSPEND, ENDPOINT_SESSION_CLOSED };
    struct Row {
        const char *name;
        Path path;
    };
    const Row rows[] = {
            {"session closed", SESSION_CLOSED},
            {"session error", SESSION_ERROR},
            {"suspended", SUSPEND},
            {"endpoint session closed", ENDPOINT_SESSION_CLOSED},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TunnelEnv env;
        env.run([&] {
            // The excluded address sends connection 4 to the bypass upstream, making it the
            // control that has to survive whatever happens to the endpoint.
            ASSERT_TRUE(env.init(VPN_MODE_GENERAL, "1.2.3.9"));
            env.connect_endpoint();
            // 1 and 2 wait for their upstream side's close only, 3 is open, 4 waits on the
            // bypass upstream.
            uint64_t r1 = env.establish(1, V4_443, *env.endpoint);
            env.establish(2, SocketAddress("1.2.3.5", 443), *env.endpoint);
            env.establish(3, SocketAddress("1.2.3.6", 443), *env.endpoint);
            uint64_t r4 = env.establish(4, SocketAddress("1.2.3.9", 443), *env.bypass);
            for (uint64_t id : {1, 2, 4}) {
                env.client_closed(id);
            }
            // Three clients have left already, yet all four records are still in the server table.
            ASSERT_EQ(env.tunnel.server_side_count(), 4u);
            switch (row.path) {
            case SESSION_CLOSED:
                env.endpoint->raise(SERVER_EVENT_SESSION_CLOSED, nullptr);
                break;
            case SESSION_ERROR:
                // An error without a connection id concerns the session as a whole, so all
                // connections on this upstream are affected.
                env.endpoint->raise_error(NO_CONNECTION_ID, ECONNRESET);
                break;
            case SUSPEND:
                env.tunnel.suspend_upstream_connections(env.endpoint.get());
                // Suspending clears the records that were only waiting, but connection 3 still has
                // a client. That client has to close before its record can go; in the other cases
                // the tunnel closes it.
                env.client_closed(3);
                break;
            case ENDPOINT_SESSION_CLOSED:
                env.tunnel.on_endpoint_session_closed(env.endpoint.get());
                break;
            }
            EXPECT_EQ(env.tunnel.client_side_count(), 0u);
            ASSERT_EQ(env.tunnel.server_side_count(), 1u);
            EXPECT_NE(env.tunnel.find_by_server(r4), nullptr);
            EXPECT_EQ(env.tunnel.find_by_server(r1), nullptr);
            env.bypass->raise_closed(r4);
            EXPECT_EQ(env.tunnel.server_side_count(), 0u);
            // The order in which records end does not matter here, but the number does: a multiset
            // shows an id that was reported twice, where a set would hide it.
            std::multiset<uint64_t> closed(env.raised.closed.begin(), env.raised.closed.end());
            EXPECT_EQ(closed, (std::multiset<uint64_t>{1, 2, 3, 4}));
        });
    }
}

// A connection to a suspect address is held on the fake upstream until its TLS ClientHello reveals
// a name. Here the name is excluded, so the connection moves to the bypass upstream, and the bytes
// taken before the move must be sent there first.
TEST(TunnelMigration, SniffedExclusionMovesHeldConnectionAndBufferedBytesGoFirst) {
    TunnelEnv env;
    Bytes hello = client_hello_record("blocked.example");
    env.run([&] {
        ASSERT_TRUE(env.init(VPN_MODE_GENERAL, "blocked.example"));
        env.connect_endpoint();
        env.client->domain_filter.add_exclusion_suspect(SocketAddress("5.6.7.8", 0), 60);
        uint64_t held = env.establish(1, SocketAddress("5.6.7.8", 443), *env.fake);
        VpnConnection *c = env.tunnel.find_by_client(1);
        EXPECT_TRUE(c->has(CONNF_ON_FAKE_UPSTREAM));
        // The first 5 bytes are the record header alone: held as taken.
        Bytes head(hello.begin(), hello.begin() + 5), rest(hello.begin() + 5, hello.end());
        // The full count is returned although nothing could be decided yet, so the listener
        // forgets these bytes and the tunnel has to keep them in pending.
        EXPECT_EQ(env.client_read(1, head), 5);
        EXPECT_EQ(c->pending.size(), 1u);
        // The rest names an excluded host: the move returns 0 and turns reads off.
        EXPECT_EQ(env.client_read(1, rest), 0);
        EXPECT_FALSE(env.listener->reading.at(1));
        EXPECT_EQ(c->state, CONNS_CONNECTED_MIGRATING);
        ASSERT_EQ(env.bypass->opens.size(), 1u);
        EXPECT_EQ(env.bypass->opens[0].app_name, "");
        uint64_t moved = env.bypass->opens[0].id;
        env.bypass->raise_opened(moved);
        // The old side is closed only after the new one is open; until then the record still
        // depends on it.
        EXPECT_TRUE(env.fake->closed(held));
        env.fake->raise_closed(held);
        // The client keeps id 1 throughout the move; only the server id behind it is replaced.
        EXPECT_EQ(env.tunnel.find_by_client(1)->server_id, moved);
        EXPECT_EQ(env.tunnel.find_by_server(held), nullptr);
    });
    env.turn(); // the posted send of the held bytes
    env.run([&] {
        uint64_t moved = env.bypass->opens[0].id;
        // Just the 5 held bytes are sent by the tunnel itself. Reading is turned on again after
        // that, which keeps the redelivered rest behind them.
        EXPECT_EQ(env.bypass->sent[moved], Bytes(hello.begin(), hello.begin() + 5));
        EXPECT_TRUE(env.listener->reading.at(1));
        // The listener redelivers the bytes it kept.
        EXPECT_EQ(env.client_read(1, Bytes(hello.begin() + 5, hello.end())), int(hello.size() - 5));
        // The whole ClientHello arrives in order and without repeated bytes, in two pieces of 5
        // and size minus 5.
        EXPECT_EQ(env.bypass->sent[moved], hello);
        ASSERT_FALSE(env.raised.infos.empty());
        // The last event names the route after the move together with the name found in the
        // traffic.
        EXPECT_EQ(env.raised.infos.back(), std::make_pair(VPN_FCA_BYPASS, std::string("blocked.example")));
    });
}

// If the new side fails before it opens, the connection cannot go on: the listener gets a reset
// and the old side is closed as well. The rows end the new side in different ways and expect the
// same cleanup.
TEST(TunnelMigration, FailedSwitchResetsBothSidesOfTheOldConnection) {
    enum How { ERROR, CLOSED, SESSION_CLOSED, SESSION_ERROR, ENDPOINT_SESSION_CLOSED };
    struct Row {
        const char *name;
        // The mode decides where an excluded name moves: to the bypass upstream in general mode,
        // to the endpoint in selective mode. The last row needs the latter, because closing the
        // endpoint's session matters only if the new side lives there.
        uint32_t mode;
        How how;
    };
    const Row rows[] = {
            {"refused", VPN_MODE_GENERAL, ERROR},
            {"closed", VPN_MODE_GENERAL, CLOSED},
            {"session closed", VPN_MODE_GENERAL, SESSION_CLOSED},
            {"session error", VPN_MODE_GENERAL, SESSION_ERROR},
            {"endpoint session closed", VPN_MODE_SELECTIVE, ENDPOINT_SESSION_CLOSED},
    };
    Bytes hello = client_hello_record("blocked.example");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TunnelEnv env;
        env.run([&] {
            ASSERT_TRUE(env.init(row.mode, "blocked.example"));
            env.connect_endpoint();
            env.client->domain_filter.add_exclusion_suspect(SocketAddress("5.6.7.8", 0), 60);
            uint64_t held = env.establish(1, SocketAddress("5.6.7.8", 443), *env.fake);
            env.listener->raise_closed_on_close = true;
            // The ClientHello comes in one piece, so the move starts with the first read and the
            // listener keeps all of it.
            EXPECT_EQ(env.client_read(1, hello), 0);
            ScriptedUpstream &next = row.mode == VPN_MODE_GENERAL ? *env.bypass : *env.endpoint;
            uint64_t moved = next.opens.at(0).id;
            switch (row.how) {
            case ERROR:
                next.raise_error(moved, ECONNREFUSED);
                break;
            case CLOSED:
                next.raise_closed(moved);
                break;
            case SESSION_CLOSED:
                next.raise(SERVER_EVENT_SESSION_CLOSED, nullptr);
                break;
            case SESSION_ERROR:
                next.raise_error(NO_CONNECTION_ID, ECONNRESET);
                break;
            case ENDPOINT_SESSION_CLOSED:
                env.tunnel.on_endpoint_session_closed(env.endpoint.get());
                break;
            }
            // The old side is closed through its own upstream, never through the new one.
            EXPECT_TRUE(env.fake->closed(held));
            // The server id of the old side belongs to the fake upstream and would mean nothing to
            // the new one.
            EXPECT_FALSE(next.closed(held));
            ASSERT_EQ(env.listener->closes.count(1), 1u);
            EXPECT_FALSE(env.listener->closes.at(1)); // reset, not a graceful close
            EXPECT_EQ(env.tunnel.find_by_client(1), nullptr);
            EXPECT_EQ(env.tunnel.find_by_server(moved), nullptr);
            env.fake->raise_closed(held);
            EXPECT_EQ(env.tunnel.server_side_count(), 0u);
            // Two upstream ids were involved, but the application knows a single connection and
            // hears of one close.
            EXPECT_EQ(env.raised.closed, (std::vector<uint64_t>{1}));
        });
    }
}

// A move closes one upstream connection while the client's connection lives on. That inner close
// must not be reported as the end, and the statistics entry made for the endpoint must not be left
// behind.
TEST(TunnelMigration, MovedConnectionReportsOneCloseAndLeavesNoStatistics) {
    TunnelEnv env;
    Bytes hello = client_hello_record("blocked.example");
    env.run([&] {
        ASSERT_TRUE(env.init(VPN_MODE_GENERAL, "blocked.example"));
        env.connect_endpoint();
        // Routed through the endpoint while its name is unknown: counted in the statistics.
        uint64_t old = env.establish(1, V4_443, *env.endpoint);
        ASSERT_TRUE(env.tunnel.find_by_client(1)->has(CONNF_STATS_TRACKED));
        EXPECT_EQ(env.tunnel.statistics()->size(), 1u);
        // Here the connection is not held on the fake upstream: the name is also looked for in
        // traffic that already goes through the endpoint, and it can still cause a move.
        EXPECT_EQ(env.client_read(1, hello), 0);
        uint64_t moved = env.bypass->opens.at(0).id;
        env.bypass->raise_opened(moved);
        EXPECT_TRUE(env.endpoint->closed(old));
        env.endpoint->raise_closed(old);
        // The old upstream side has ended, but the connection continues on the bypass upstream.
        EXPECT_TRUE(env.raised.closed.empty());
        env.client_closed(1);
        env.bypass->raise_closed(moved);
        EXPECT_EQ(env.tunnel.server_side_count(), 0u);
        EXPECT_EQ(env.raised.closed, (std::vector<uint64_t>{1}));
        EXPECT_EQ(env.tunnel.statistics()->size(), 0u);
    });
}

// Datagrams that arrive while a UDP flow moves are kept up to a limit. The first Initial, which
// started the move, is queued and three more are held behind it; any later ones are lost, as UDP
// permits.
TEST(TunnelMigration, MovingUdpFlowHoldsAsManyDatagramsAsALookup) {
    Bytes initial = quic_initial_naming_localhost();
    ASSERT_FALSE(initial.empty());
    TunnelEnv env;
    env.run([&] {
        ASSERT_TRUE(env.init(VPN_MODE_GENERAL, "localhost"));
        env.connect_endpoint();
        env.client->domain_filter.add_exclusion_suspect(SocketAddress("5.6.7.8", 0), 60);
        env.establish(1, SocketAddress("5.6.7.8", 443), *env.fake, 17);
        // Unlike the TCP case, the full size is returned: the datagram that triggered the move is
        // queued by the tunnel and not expected again from the listener.
        EXPECT_EQ(env.client_read(1, initial), int(initial.size()));
        ASSERT_EQ(env.bypass->opens.size(), 1u);
        // Retransmitted Initials and data while the new side opens: three are held, the rest
        // dropped, and none starts another move.
        for (int i = 0; i < 20; ++i) {
            Bytes datagram = i % 2 == 0 ? initial : Bytes(1200, uint8_t('a' + i));
            int taken = env.client_read(1, datagram);
            // The three held datagrams return 0 although they are queued, and the dropped ones
            // return their full size. The return value alone therefore does not tell which were
            // kept.
            EXPECT_EQ(taken, i < 3 ? 0 : int(datagram.size())) << i;
        }
        EXPECT_EQ(env.bypass->opens.size(), 1u);
        // One Initial from before the loop plus the datagrams for i = 0, 1 and 2.
        EXPECT_EQ(env.tunnel.find_by_client(1)->pending.size(), 4u);
        env.bypass->raise_opened(env.bypass->opens[0].id);
    });
    env.turn();
    env.run([&] {
        // The order is the first Initial, then i = 0 (Initial), i = 1 (1200 bytes of 'a' + 1,
        // which is 'b') and i = 2 (Initial).
        Bytes expected = initial;
        expected.insert(expected.end(), initial.begin(), initial.end());
        expected.insert(expected.end(), 1200, uint8_t('b'));
        expected.insert(expected.end(), initial.begin(), initial.end());
        EXPECT_EQ(env.bypass->sent[env.bypass->opens[0].id], expected);
    });
}

// A UDP flow held on the fake upstream is moved by the name inside a QUIC Initial. A 0-RTT packet
// that comes earlier is encrypted and shows no name, so it must neither end the flow nor settle
// the lookup.
TEST(TunnelMigration, QuicInitialNamingExcludedHostMovesTheUdpFlowWithItsDatagram) {
    Bytes initial = quic_initial_naming_localhost();
    ASSERT_FALSE(initial.empty());
    // A 0-RTT long header: version 1, 8-byte destination id, no source id, no payload to speak of.
    Bytes zero_rtt{0xd0, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0x40, 0x20};
    // Padded with zeros to 64 bytes, so the header is followed by some data.
    zero_rtt.resize(64, 0);
    TunnelEnv env;
    env.run([&] {
        ASSERT_TRUE(env.init(VPN_MODE_GENERAL, "localhost"));
        env.connect_endpoint();
        env.client->domain_filter.add_exclusion_suspect(SocketAddress("5.6.7.8", 0), 60);
        uint64_t held = env.establish(1, SocketAddress("5.6.7.8", 443), *env.fake, 17);
        EXPECT_EQ(env.client_read(1, zero_rtt), int(zero_rtt.size())); // dropped, flow kept
        EXPECT_NE(env.tunnel.find_by_client(1), nullptr);
        EXPECT_EQ(env.client_read(1, initial), int(initial.size())); // taken and queued
        ASSERT_EQ(env.bypass->opens.size(), 1u);
        EXPECT_EQ(env.tunnel.find_by_client(1)->state, CONNS_CONNECTED_MIGRATING);
        Bytes later(100, 'q');
        env.client_read(1, later); // queued on the old record meanwhile
        env.bypass->raise_opened(env.bypass->opens[0].id);
        EXPECT_TRUE(env.fake->closed(held));
    });
    env.turn();
    env.run([&] {
        uint64_t moved = env.bypass->opens[0].id;
        // Only the Initial and the later datagram are expected on the new side, in order of
        // arrival; the dropped 0-RTT packet must not reappear.
        Bytes both = initial;
        both.insert(both.end(), 100, 'q');
        EXPECT_EQ(env.bypass->sent[moved], both);
    });
}

// The first byte, 0xd5, has the same upper four bits as the 0xd0 of a real 0-RTT header. Only the
// version field tells them apart: here it reads 0x3a012000, where a version 1 packet has
// 0x00000001.
TEST(TunnelMigration, DatagramLookingLikeZeroRttOfNoQuicVersionIsRelayed) {
    // A DNS query whose id starts with 0xd5: long-header bit, 0-RTT type bits, but its next
    // four bytes (id, flags, count) are no QUIC version.
    Bytes query{0xd5, 0x3a, 0x01, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 7, 'e', 'x', 'a', 'm', 'p',
            'l', 'e', 0, 0, 1, 0, 1, 0, 0, 0x29, 0x10, 0, 0, 0, 0, 0, 0, 0};
    TunnelEnv env;
    env.run([&] {
        ASSERT_TRUE(env.init(VPN_MODE_GENERAL, "localhost"));
        env.connect_endpoint();
        env.client->domain_filter.add_exclusion_suspect(SocketAddress("5.6.7.8", 0), 60);
        env.establish(1, SocketAddress("5.6.7.8", 443), *env.fake, 17);
        // Makes sure the lookup is still open, since otherwise its absence after the read would
        // prove nothing.
        ASSERT_TRUE(env.tunnel.find_by_client(1)->has(CONNF_LOOKUP_PENDING));
        EXPECT_EQ(env.client_read(1, query), int(query.size()));
        // Taken as data (the lookup ends), not dropped as a 0-RTT packet (the lookup would go on).
        EXPECT_FALSE(env.tunnel.find_by_client(1)->has(CONNF_LOOKUP_PENDING));
    });
}

// Sends one queued packet in three attempts, with the upstream taking 400 bytes, then none, then
// the remaining 600.
TEST(TunnelMigration, BufferedPacketsPartialAndZeroTakes) {
    TunnelEnv env;
    env.run([&] {
        ASSERT_TRUE(env.init(VPN_MODE_SELECTIVE, ""));
        uint64_t r = env.establish(1, V4_443, *env.bypass);
        VpnConnection *c = env.tunnel.find_by_client(1);
        Bytes packet(1000);
        for (size_t i = 0; i < packet.size(); ++i) {
            // The pattern repeats only after 256 bytes, so a remainder cut at the wrong place is
            // noticed: byte 400 has the value 144, not 0.
            packet[i] = uint8_t(i);
        }
        // Put straight into the queue, so no lookup or migration is needed to reach the state
        // under test.
        c->pending.push_back(packet);
        env.bypass->room = 400;
        EXPECT_TRUE(env.tunnel.send_buffered_data(1));
        ASSERT_EQ(c->pending.size(), 1u);
        EXPECT_EQ(c->pending.front(), Bytes(packet.begin() + 400, packet.end()));
        EXPECT_TRUE(env.listener->reading.at(1));
        env.bypass->room = 0;
        // An upstream that takes nothing is not a failure: the call still returns true, the packet
        // stays queued, and client reads pause so that no newer data gets ahead of it.
        EXPECT_TRUE(env.tunnel.send_buffered_data(1));
        EXPECT_FALSE(env.listener->reading.at(1));
        env.bypass->room = 4096;
        EXPECT_TRUE(env.tunnel.send_buffered_data(1));
        EXPECT_TRUE(c->pending.empty());
        // The pieces add up to the original packet, so a partial send neither loses nor repeats
        // bytes.
        EXPECT_EQ(env.bypass->sent[r], packet);
        EXPECT_TRUE(env.listener->reading.at(1));
    });
}

// The name found for a UDP flow is stored under its address pair when the record is destroyed, and
// a later flow between the same addresses can use it. TCP connections are not stored, since each
// of them starts with its own handshake.
TEST(TunnelLookup, UdpOutcomeIsCachedPerAddressPair) {
    TunnelEnv env;
    // The cache is reached through a global function and outlives the environment, so this test
    // uses addresses that appear in no other test here.
    const TunnelAddress dst = SocketAddress("9.9.9.10", 443);
    env.run([&] {
        ASSERT_TRUE(env.init(VPN_MODE_GENERAL, ""));
        env.connect_endpoint();
        env.establish(1, dst, *env.endpoint, 17);
        VpnConnection *c = env.tunnel.find_by_client(1);
        // Sets the result of a finished lookup by hand, so no real QUIC traffic is needed to fill
        // the cache.
        c->lookup_status = PARSER_RESULT_FOUND;
        c->domain = "quic.example";
        // Copied before the record is destroyed, because c must not be used afterwards.
        TunnelAddressPair key = c->addresses;
        env.tunnel.destroy_connection(1, NO_CONNECTION_ID);
        {
            // The inner scope releases the cache's mutex before the tunnel is used again, as its
            // next lookup reads the same cache.
            std::scoped_lock lock(domain_lookup_cache()->mtx);
            DomainLookuperResult *hit = domain_lookup_cache()->val.get(key);
            ASSERT_NE(hit, nullptr);
            EXPECT_EQ(hit->domain, "quic.example");
        }
        // A later flow with the same pair takes the name from the cache for a short-header packet.
        env.establish(2, dst, *env.endpoint, 17);
        VpnConnection *again = env.tunnel.find_by_client(2);
        // With the top bit clear, 0x40 marks a QUIC short header. Such a packet carries no
        // readable name, so the name checked below can come only from the cache.
        Bytes short_header(40, 0x40);
        EXPECT_EQ(env.tunnel.pass_through_lookuper(again, SNIFF_OUTGOING, short_header.data(), short_header.size()),
                ALUA_DONE);
        EXPECT_EQ(again->domain, "quic.example");
        // A TCP record leaves nothing.
        env.establish(3, SocketAddress("9.9.9.11", 443), *env.endpoint);
        TunnelAddressPair tcp_key = env.tunnel.find_by_client(3)->addresses;
        env.tunnel.destroy_connection(3, NO_CONNECTION_ID);
        std::scoped_lock lock(domain_lookup_cache()->mtx);
        EXPECT_EQ(domain_lookup_cache()->val.get(tcp_key), nullptr);
    });
}

// Walks through the endpoint's life cycle: health checks driven by traffic, a pause during sleep,
// suspension of the session and finally its loss.
TEST(TunnelUpstreamSide, HealthChecksSleepWakeAndSessionLoss) {
    TunnelEnv env;
    env.run([&] {
        // Set before init and far longer than the test takes, so a second check can come only from
        // the wake-up.
        env.client->health_check_period_ms = 30000;
        ASSERT_TRUE(env.init(VPN_MODE_GENERAL, ""));
        env.connect_endpoint();
        env.establish(1, V4_443, *env.endpoint);
        EXPECT_EQ(env.endpoint->health_checks, 1);
        env.client_read(1, Bytes(10));
        EXPECT_EQ(env.endpoint->health_checks, 1); // within the period
        env.tunnel.handle_sleep();
        EXPECT_EQ(env.endpoint->health_check_cancels, 1);
        // Traffic during sleep must not start a check; the total of 2 after waking leaves room
        // only for the one made by handle_wake.
        env.client_read(1, Bytes(10));
        env.tunnel.handle_wake();
        EXPECT_EQ(env.endpoint->health_checks, 2); // at once after wake
        env.establish(2, SocketAddress("1.2.3.5", 443), *env.endpoint);

        // Suspending stops client reads and marks connections as closing, but leaves them to be
        // finished later. It also shuts down the resolver and replaces the fake upstream's
        // session: one close and a second open.
        env.tunnel.suspend_upstream_connections(env.endpoint.get());
        EXPECT_FALSE(env.listener->reading.at(1));
        EXPECT_TRUE(env.tunnel.find_by_client(2)->has(CONNF_CLOSING));
        EXPECT_EQ(env.resolver->deinits, 1);
        EXPECT_EQ(env.fake->session_closes, 1);
        EXPECT_EQ(env.fake->session_opens, 2);

        env.listener->raise_closed_on_close = true;
        // The final loss of the session ends what suspension had only marked, so both tables
        // become empty.
        env.tunnel.on_endpoint_session_closed(env.endpoint.get());
        EXPECT_EQ(env.resolver->stops, 1);
        EXPECT_FALSE(env.tunnel.endpoint_connected());
        EXPECT_EQ(env.tunnel.client_side_count(), 0u);
        // Records were closing: the listener's close destroyed them.
        EXPECT_EQ(env.tunnel.server_side_count(), 0u);
    });
}

// Uses a table with a controlled clock to show that an interim report needs both enough traffic
// and a passed deadline, while a final report needs nonzero upload and download.
TEST(TunnelStatistics, ReportsAtThresholdAfterPeriodAndFinalOnlyWithBothCounts) {
    std::vector<ConnectionStatistics> reports;
    int64_t now = 0;
    ConnectionStatisticsTable table(
            nullptr,
            [&](const ConnectionStatistics &s) {
                reports.push_back(s);
            },
            100, 102400);
    // Replaces the clock before the first entry is added, so deadlines are computed from now, in
    // microseconds.
    table.now_us = [&] {
        return now;
    };
    table.add(1);
    table.add_upload(1, 50000);
    table.add_download(1, 50000);
    now += 1'000'000;
    // The deadline passed long ago, but the total of 50000 + 50000 + 1 = 100001 is still below
    // 102400.
    table.add_upload(1, 1);
    EXPECT_TRUE(reports.empty());
    table.remove(1, true);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].upload, 50001u);
    EXPECT_EQ(reports[0].download, 50000u);

    reports.clear();
    table.add(2);
    table.add_upload(2, 200000); // threshold reached, deadline not passed
    EXPECT_TRUE(reports.empty());
    // The period is 100 milliseconds, or 100000 microseconds, so this is just past the deadline.
    // The next upload then triggers the report even though it adds only one byte.
    now += 100'001;
    table.add_upload(2, 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].upload, 200001u);
    table.add_upload(2, 200000);
    EXPECT_EQ(reports.size(), 1u); // one period must pass again
    table.add(2);                  // keeps counts, moves the deadline
    table.remove(2, true);         // download 0: nothing reported
    EXPECT_EQ(reports.size(), 1u);
}

// Covers what init hands to the DNS handler when nothing is configured, a repeated deinit, and the
// cleanup after an init that fails.
TEST(TunnelSetup, ParametersAndFailedInit) {
    {
        // The inner scope destroys this environment before the second one is built.
        TunnelEnv env;
        env.run([&] {
            ASSERT_TRUE(env.init(VPN_MODE_GENERAL, ""));
            EXPECT_FALSE(env.dns->parameters.listener_address.valid());
            EXPECT_TRUE(env.dns->parameters.dns_upstreams.empty());
            env.tunnel.on_network_change();
            EXPECT_EQ(env.dns->network_changes, 1);
            // Called twice on purpose: a second deinit has to be accepted after everything was
            // already released.
            env.tunnel.deinit();
            env.tunnel.deinit();
        });
    }
    TunnelEnv env;
    env.run([&] {
        env.client->listener_config.dns_upstreams = {"tls://dns.example"};
        // With a DNS upstream configured this init is expected to fail. What it had already
        // created must then be released once, leaving neither a fake upstream nor a DNS handler
        // behind.
        EXPECT_FALSE(env.init(VPN_MODE_GENERAL, ""));
        EXPECT_EQ(env.resolver->deinits, 1);
        EXPECT_EQ(env.fake->deinits, 1);
        EXPECT_EQ(env.tunnel.fake_upstream(), nullptr);
        EXPECT_EQ(env.dns, nullptr);
    });
}

// Echo requests have no connection record, but they follow the same exclusions: in general mode
// the excluded address goes to the bypass upstream and the other one to the endpoint.
TEST(TunnelListenerSide, IcmpRoutedLikeAConnection) {
    TunnelEnv env;
    env.run([&] {
        ASSERT_TRUE(env.init(VPN_MODE_GENERAL, "1.1.1.1"));
        IcmpEchoRequestEvent excluded{{SocketAddress("1.1.1.1", 0), 1, 1, 64, 84}, 0};
        env.tunnel.listener_handler(env.listener, CLIENT_EVENT_ICMP_ECHO_REQUEST, &excluded);
        EXPECT_EQ(env.bypass->icmp_requests, 1);
        IcmpEchoRequestEvent other{{SocketAddress("2.2.2.2", 0), 2, 1, 64, 84}, 0};
        env.tunnel.listener_handler(env.listener, CLIENT_EVENT_ICMP_ECHO_REQUEST, &other);
        EXPECT_EQ(env.endpoint->icmp_requests, 1);
        // The same request is sent again while the first is unanswered. It is refused through the
        // event's result.
        env.tunnel.listener_handler(env.listener, CLIENT_EVENT_ICMP_ECHO_REQUEST, &other);
        EXPECT_EQ(other.result, -1); // already in progress
        env.client->connected = false;
        // A new address and a new id rule out the refusal of duplicates, so only the lost
        // connection can explain the -1.
        IcmpEchoRequestEvent later{{SocketAddress("3.3.3.3", 0), 3, 1, 64, 84}, 0};
        env.tunnel.listener_handler(env.listener, CLIENT_EVENT_ICMP_ECHO_REQUEST, &later);
        EXPECT_EQ(later.result, -1);
    });
}

// Plain names among the exclusions are resolved ahead of time, without a client waiting. Wildcards
// name no single host and addresses need no lookup, so of the three entries only a.example is
// queried.
TEST(TunnelRouting, ExclusionDomainsResolvedInTheBackgroundHourly) {
    TunnelEnv env;
    env.run([&] {
        ASSERT_TRUE(env.init(VPN_MODE_GENERAL, "a.example *.b.example 1.2.3.4"));
        env.tunnel.on_exclusions_updated();
        // Queries left from an earlier round are cancelled first. The argument is a bit mask of
        // queues, so foreground queries of waiting connections are not affected.
        ASSERT_EQ(env.resolver->cancel_alls, (std::vector<uint32_t>{1u << VDRQ_BACKGROUND}));
        std::set<std::string> names;
        for (const auto &[id, q] : env.resolver->queries) {
            EXPECT_EQ(q.queue, VDRQ_BACKGROUND);
            EXPECT_EQ(q.types, (1u << RT_A) | (1u << RT_AAAA));
            // No connection waits for these answers, so no handler is attached.
            EXPECT_EQ(q.handler, nullptr);
            names.insert(q.name);
        }
        EXPECT_EQ(names, (std::set<std::string>{"a.example"}));
        // Without an endpoint upstream nothing is resolved, and the next round is still planned.
        env.client->endpoint_upstream.reset();
        // The scripted resolver keeps old queries, so they are removed to make a new one visible.
        env.resolver->queries.clear();
        env.tunnel.on_exclusions_updated();
        EXPECT_TRUE(env.resolver->queries.empty());
    });
}

// Sends data without a recognisable name through a held connection and searches the log at debug
// level. The line about routing may give the size and the first byte, but the content must appear
// neither as text nor as hex.
TEST(TunnelListenerSide, UnroutedHeldDataIsLoggedBySizeNotContent) {
    std::vector<std::string> lines;
    // Log lines may come from a thread other than the test's own, so the vector is guarded.
    std::mutex mutex;
    // The logger is shared by the whole process, so its level is restored at the end for the tests
    // that follow.
    LogLevel saved = Logger::get_log_level();
    Logger::set_log_level(LOG_LEVEL_DEBUG);
    Logger::set_callback([&](LogLevel, std::string_view text) {
        std::scoped_lock l(mutex);
        lines.emplace_back(text);
    });
    {
        // The environment ends inside this scope while the callback is still set, so lines logged
        // during its teardown are searched as well.
        TunnelEnv env;
        env.run([&] {
            ASSERT_TRUE(env.init(VPN_MODE_GENERAL, ""));
            env.connect_endpoint();
            env.client->domain_filter.add_exclusion_suspect(SocketAddress("5.6.7.8", 0), 60);
            env.establish(1, SocketAddress("5.6.7.8", 80), *env.fake);
            // The literal is split because a hex escape takes as many hex digits as follow:
            // "\x02C" would be the single byte 0x2c. The result is 2 + 25 = 27 bytes long, the
            // size expected in the log line.
            std::string secret = std::string("\x01\x02") + "Cookie: session=topsecret";
            // The data is not taken; the connection is opened on the endpoint instead, and the
            // listener keeps the bytes until that side is ready.
            EXPECT_EQ(env.client_read(1, Bytes(secret.begin(), secret.end())), 0);
            EXPECT_EQ(env.endpoint->opens.size(), 1u);
        });
    }
    // The callback refers to local variables, so it has to be removed before they go out of scope.
    Logger::set_callback({});
    Logger::set_log_level(saved);
    bool found = false;
    for (const std::string &line : lines) {
        EXPECT_EQ(line.find("746f70736563726574"), std::string::npos) << line; // hex of "topsecret"
        EXPECT_EQ(line.find("topsecret"), std::string::npos) << line;
        // Requiring this line keeps the test from passing merely because nothing was logged. The
        // type 1 is simply the first byte sent.
        if (line.find("routing it as usual (27 bytes, first record type 1)") != std::string::npos) {
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

} // namespace
