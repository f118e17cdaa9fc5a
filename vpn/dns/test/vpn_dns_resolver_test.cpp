/*
 * Tests the VPN's own DNS resolver in three settings: through a real tunnel to a dnsmasq, through
 * the same tunnel to a server that never answers, and alone with a scripted event handler in the
 * tunnel's place. Tests call `resolve` on the loop thread and keep the id it gives back; results
 * arrive there through a C-style handler that stores them by id and wakes the test thread. A
 * result is either a list of addresses or a string, which stands for failure. The query time-out
 * is one process-wide setting, so the fixtures that change it put the default back.
 */
#include <arpa/inet.h>

#include <cctype>

#include <gtest/gtest.h>

#include "vpn_dns_test_support.h"

using namespace qv;
using namespace qv::test;

namespace {

// Record types are bits of a mask, one per RT_ value, so a single family is asked for with `1u <<
// RT_A`.
constexpr RecordTypeSet BOTH = (1u << RT_A) | (1u << RT_AAAA);

struct Outcome {
    uint32_t id;
    VpnDnsResolveResult result;
};

/** Records every result handed to a resolve handler. */
struct Results {
    // Has to be set before the first resolution, because the handler wakes the test through it.
    DnsTunnelEnv *env;
    std::vector<Outcome> outcomes;

    static void handler(void *arg, uint32_t id, VpnDnsResolveResult result) {
        // Runs on the loop thread. The outcome is stored before the notification, so the predicate
        // that the woken test evaluates next already sees it.
        auto *self = static_cast<Results *>(arg);
        self->outcomes.push_back({id, std::move(result)});
        self->env->waiter.notify();
    }
    // 0 means the resolution has not settled yet, and 2 or more would mean its handler was called
    // again.
    size_t count(uint32_t id) const {
        return std::count_if(outcomes.begin(), outcomes.end(), [id](const Outcome &o) {
            return o.id == id;
        });
    }
    // First outcome of `id`, or null when there is none yet, so tests check `count` before they
    // dereference it. The pointer goes into the vector and does not survive a later push.
    const Outcome *find(uint32_t id) const {
        for (const Outcome &o : outcomes) {
            if (o.id == id) {
                return &o;
            }
        }
        return nullptr;
    }
};

// A failed result gives an empty list, so a check of the size or contents also catches a failure.
// Addresses are expected to carry port 0, as a DNS answer has no port.
std::vector<std::string> hosts(const VpnDnsResolveResult &result) {
    std::vector<std::string> out;
    if (const auto *addresses = std::get_if<std::vector<SocketAddress>>(&result)) {
        for (const SocketAddress &a : *addresses) {
            out.push_back(a.host_str());
            EXPECT_EQ(a.port(), 0);
        }
    }
    return out;
}

// Starts one resolution on the loop thread and returns its id. The id is dereferenced unchecked,
// so this suits requests the resolver is expected to accept.
uint32_t resolve(DnsTunnelEnv &env, Results &results, VpnDnsResolverQueue queue, std::string_view name,
        RecordTypeSet types = BOTH) {
    uint32_t id = 0;
    env.run([&] {
        id = *env.resolver->resolve(queue, name, types, &Results::handler, &results);
    });
    return id;
}

// The server is declared before the tunnel, so it outlives it when the members are destroyed in
// reverse order.
class ResolverThroughTunnel : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running());
        env = std::make_unique<DnsTunnelEnv>(server.address().host_str());
        ASSERT_TRUE(env->initialized);
        results.env = env.get();
    }
    Dnsmasq server{true};
    std::unique_ptr<DnsTunnelEnv> env;
    Results results;
};

TEST_F(ResolverThroughTunnel, BothFamiliesInOneResult) {
    // The system server is given without a port: 53.
    env->run([&] {
        EXPECT_EQ(tunnel_addr_to_str(env->resolver->server()), server.address().str());
    });
    uint32_t id = resolve(*env, results, VDRQ_FOREGROUND, "multi.test");
    ASSERT_TRUE(env->wait([&] {
        return results.count(id) != 0;
    }));
    std::vector<std::string> found = hosts(results.find(id)->result);
    // A answers first, in the order of the records; one call only.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[2], "2001:db8::10");
    // Compared as a set, so the two A records may come in either order; the AAAA address must
    // still be the third.
    EXPECT_EQ(std::set<std::string>(found.begin(), found.begin() + 2),
            (std::set<std::string>{"192.0.2.10", "192.0.2.11"}));
    // One more turn of the loop, so that a second call already queued there would be counted
    // below.
    env->run([] {});
    EXPECT_EQ(results.count(id), 1u);
}

// The two resolutions use different queues and run together. nx.test has to end in the string
// alternative, while multi.test asked for A alone has to give its two IPv4 addresses without
// waiting for an AAAA answer.
TEST_F(ResolverThroughTunnel, NxdomainFailsAndOneFamilyIsEnough) {
    uint32_t nx = resolve(*env, results, VDRQ_BACKGROUND, "nx.test");
    uint32_t only_a = resolve(*env, results, VDRQ_FOREGROUND, "multi.test", 1u << RT_A);
    ASSERT_TRUE(env->wait([&] {
        return results.count(nx) != 0 && results.count(only_a) != 0;
    }));
    EXPECT_TRUE(std::holds_alternative<std::string>(results.find(nx)->result));
    EXPECT_EQ(hosts(results.find(only_a)->result).size(), 2u);
}

TEST_F(ResolverThroughTunnel, CancelledResolutionCallsNothing) {
    uint32_t cancelled = 0;
    // cancelled in the same turn of the loop: no answer can come in between
    env->run([&] {
        cancelled = *env->resolver->resolve(VDRQ_FOREGROUND, "multi.test", BOTH, &Results::handler, &results);
        env->resolver->cancel(cancelled);
        // Harmless for an id already gone, as from inside a result handler.
        env->resolver->cancel(cancelled);
    });
    // A later resolution of the same name gives the test something to wait for. Without it, a
    // count of 0 could simply mean that the check came too early.
    uint32_t kept = resolve(*env, results, VDRQ_FOREGROUND, "multi.test");
    ASSERT_TRUE(env->wait([&] {
        return results.count(kept) != 0;
    }));
    EXPECT_EQ(results.count(cancelled), 0u);
}

TEST_F(ResolverThroughTunnel, ManyBackgroundResolutionsAllComplete) {
    // More than the in-flight limit: the rest is taken as answers arrive.
    std::vector<uint32_t> ids;
    for (int i = 0; i < 40; ++i) {
        ids.push_back(resolve(*env, results, VDRQ_BACKGROUND, "multi.test"));
    }
    ASSERT_TRUE(env->wait([&] {
        // The total alone could hide one id called twice and another not at all, so the loop below
        // also checks for exactly one call per id.
        return results.outcomes.size() >= ids.size();
    }));
    for (uint32_t id : ids) {
        ASSERT_EQ(results.count(id), 1u);
        EXPECT_EQ(hosts(results.find(id)->result).size(), 3u);
    }
}

TEST(ResolverExclusions, ExcludedNameResolvedThroughTheTunnelBecomesASuspect) {
    Dnsmasq server{true};
    ASSERT_TRUE(server.running());
    DnsTunnelEnv env(server.address().host_str(), VPN_MODE_SELECTIVE, "excluded.test");
    ASSERT_TRUE(env.initialized);
    Results results{&env, {}};
    uint32_t id = resolve(env, results, VDRQ_BACKGROUND, "excluded.test", 1u << RT_A);
    ASSERT_TRUE(env.wait([&] {
        return results.count(id) != 0;
    }));
    EXPECT_EQ(hosts(results.find(id)->result), std::vector<std::string>{"192.0.2.7"});
    env.run([&] {
        EXPECT_EQ(env.client->domain_filter.match_tag({SocketAddress("192.0.2.7", 443), {}}).status,
                uint32_t(DFMS_SUSPECT));
    });
}

// With a server that never answers, a resolution can end only by its time-out, by its flow
// closing, or by being cancelled or stopped; the tests take these one at a time.
class ResolverSilentServer : public testing::Test {
protected:
    void SetUp() override {
        env = std::make_unique<DnsTunnelEnv>(silent.address().host_str() + ":53");
        ASSERT_TRUE(env->initialized);
        results.env = env.get();
    }
    void TearDown() override {
        // The time-out is static and would otherwise carry over into later tests, for example as
        // 300 ms or as ten minutes.
        VpnDnsResolverImpl::set_query_timeout(std::chrono::milliseconds(VpnDnsResolverImpl::DEFAULT_QUERY_TIMEOUT_MS));
    }
    SilentServer silent;
    std::unique_ptr<DnsTunnelEnv> env;
    Results results;
};

TEST_F(ResolverSilentServer, UnansweredQueriesExpire) {
    VpnDnsResolverImpl::set_query_timeout(300ms);
    uint32_t first = resolve(*env, results, VDRQ_FOREGROUND, "one.test");
    // Makes sure a query of the first resolution went out under the 300 ms time-out before the
    // setting is raised.
    ASSERT_TRUE(silent.wait_query());
    // Due later than the check its send arms: only a check armed after that one expires it.
    VpnDnsResolverImpl::set_query_timeout(900ms);
    uint32_t second = resolve(*env, results, VDRQ_FOREGROUND, "two.test", 1u << RT_AAAA);
    ASSERT_TRUE(env->wait([&] {
        return results.count(first) != 0 && results.count(second) != 0;
    }));
    // Exactly two outcomes, the 300 ms one before the 900 ms one: each resolution fails once, at
    // its own deadline.
    ASSERT_EQ(results.outcomes.size(), 2u);
    EXPECT_EQ(results.outcomes[0].id, first);
    EXPECT_TRUE(std::holds_alternative<std::string>(results.find(first)->result));
    EXPECT_TRUE(std::holds_alternative<std::string>(results.find(second)->result));
}

TEST_F(ResolverSilentServer, IdleFlowClosesAndSettlesWhatIsPending) {
    // Ten minutes is far beyond the 20 s that `wait` allows, so a failure seen here comes from the
    // 300 ms idle time-out of the flow and not from the query deadline.
    VpnDnsResolverImpl::set_query_timeout(600000ms);
    env->run([&] {
        env->client->endpoint_settings.timeout_ms = 300;
    });
    uint32_t id = resolve(*env, results, VDRQ_FOREGROUND, "one.test");
    ASSERT_TRUE(env->wait([&] {
        return results.count(id) != 0;
    }));
    EXPECT_TRUE(std::holds_alternative<std::string>(results.find(id)->result));
}

TEST_F(ResolverSilentServer, CancelAllAndStopFailEachResolutionOnce) {
    uint32_t in_flight = resolve(*env, results, VDRQ_BACKGROUND, "one.test");
    // The first resolution must really be on the wire, so that `cancel_all` meets one that was
    // sent as well as one that was just added.
    ASSERT_TRUE(silent.wait_query());
    uint32_t foreground = resolve(*env, results, VDRQ_FOREGROUND, "two.test");
    uint32_t queued = 0;
    env->run([&] {
        // Added and cancelled in the same turn of the loop, so no answer or time-out can settle it
        // in between.
        queued = *env->resolver->resolve(VDRQ_BACKGROUND, "three.test", BOTH, &Results::handler, &results);
        // The argument is a mask of queues, one bit per VDRQ_ value; the foreground queue is left
        // out and must stay untouched.
        env->resolver->cancel_all(1u << VDRQ_BACKGROUND);
    });
    // There is no wait here: both handlers must have been called by the time `run` returns.
    EXPECT_EQ(results.count(in_flight), 1u);
    EXPECT_EQ(results.count(queued), 1u);
    EXPECT_EQ(results.count(foreground), 0u);
    EXPECT_TRUE(std::holds_alternative<std::string>(results.find(in_flight)->result));

    env->run([&] {
        env->resolver->stop();
    });
    EXPECT_EQ(results.count(foreground), 1u);
    EXPECT_TRUE(std::holds_alternative<std::string>(results.find(foreground)->result));
    // Three resolutions, three outcomes: `stop` must not report the two cancelled ones again.
    EXPECT_EQ(results.outcomes.size(), 3u);
}

/** The resolver alone, with a recording handler in place of the tunnel. */
class ResolverAlone : public testing::Test {
protected:
    void SetUp() override {
        loop.run([&] {
            manager.dns_manager = dns_manager_create();
            client = std::make_unique<VpnClient>(VpnClientParameters{loop.loop(), &manager, {}});
        });
    }
    void TearDown() override {
        VpnDnsResolverImpl::set_query_timeout(std::chrono::milliseconds(VpnDnsResolverImpl::DEFAULT_QUERY_TIMEOUT_MS));
        loop.run([&] {
            // Torn down in reverse order of use, on the loop thread: the resolver was initialised
            // with the client, and the client was given the manager that holds the DNS manager.
            resolver.reset();
            client.reset();
            dns_manager_destroy(manager.dns_manager);
        });
    }
    // Sets the system servers first and then initialises a new resolver, which replaces the one
    // before. A test may therefore call it repeatedly to try several server lists.
    void start(const std::vector<std::string> &main, const std::vector<std::string> &fallback = {}) {
        loop.run([&] {
            SystemDnsServers servers;
            for (const std::string &m : main) {
                servers.main.push_back({m, std::nullopt});
            }
            servers.fallback = fallback;
            dns_manager_set_system_servers(manager.dns_manager, servers);
            resolver = std::make_unique<VpnDnsResolverImpl>();
            resolver->init(client.get(), {&on_event, this});
        });
    }
    // Plays the tunnel's part. A connect request is only recorded, and the flow stays undecided
    // until the test completes it; a query is recorded and answered with the number of bytes
    // `take` accepts.
    static void on_event(void *arg, ClientEvent what, void *data) {
        auto *self = static_cast<ResolverAlone *>(arg);
        if (what == CLIENT_EVENT_CONNECT_REQUEST) {
            auto *e = static_cast<ClientConnectRequestEvent *>(data);
            self->requests.push_back(e->id);
            // The event holds a pointer to the source address, so the address itself is copied for
            // checks made after the call.
            self->sources.push_back(*e->source);
            self->app_names.emplace_back(e->app_name);
        } else if (what == CLIENT_EVENT_CONNECTION_CLOSED) {
            self->closed.push_back(*static_cast<uint64_t *>(data));
        } else if (what == CLIENT_EVENT_READ) {
            auto *e = static_cast<ClientReadEvent *>(data);
            Bytes query(e->data, e->data + e->length);
            self->reads.push_back(query);
            e->result = self->take ? self->take(query) : 0;
        }
    }
    /** Resolves `name` on a flow the tunnel accepts, which no idle time-out closes; the flow id. */
    uint64_t resolve_on_accepted_flow(const std::string &name, RecordTypeSet types) {
        loop.run([&] {
            client->endpoint_settings.timeout_ms = 600000;
            resolver->resolve(VDRQ_FOREGROUND, name, types, &on_result, this);
        });
        // An empty turn lets the connect request be raised before `requests` is read.
        loop.run([] {});
        // A fatal ASSERT needs a function returning void, hence the EXPECT with an explicit return
        // of 0 when no flow was requested.
        EXPECT_EQ(requests.size(), 1u);
        if (requests.empty()) {
            return 0;
        }
        loop.run([&] {
            resolver->complete_connect_request(requests[0], CCR_PASS);
        });
        loop.run([] {});
        return requests[0];
    }
    static void on_result(void *arg, uint32_t id, VpnDnsResolveResult result) {
        auto *self = static_cast<ResolverAlone *>(arg);
        self->results.emplace_back(id, std::move(result));
        // Called from inside the result handler, after the result is stored, so a test can call
        // back into the resolver in the middle of a batch.
        if (self->after_result) {
            self->after_result(id);
        }
        self->waiter.notify();
    }

    Loop loop;
    VpnNetworkManager manager{};
    std::unique_ptr<VpnClient> client;
    std::unique_ptr<VpnDnsResolverImpl> resolver;
    std::vector<uint64_t> requests;
    std::vector<SocketAddress> sources;
    std::vector<std::string> app_names;
    std::vector<uint64_t> closed;
    std::vector<std::pair<uint32_t, VpnDnsResolveResult>> results;
    /** Bytes taken of each query the resolver writes (none when unset). */
    std::function<int(const Bytes &)> take;
    std::vector<Bytes> reads;
    // Runs on the loop thread. Tests whose hook captures local variables clear it before those go
    // out of scope.
    std::function<void(uint32_t)> after_result;
    Waiter waiter;
};

// Keeps the order in which the handlers were called, so a comparison checks order as well as
// membership.
std::vector<uint32_t> ids_of(const std::vector<std::pair<uint32_t, VpnDnsResolveResult>> &results) {
    std::vector<uint32_t> ids;
    for (const auto &[id, result] : results) {
        ids.push_back(id);
    }
    return ids;
}

/** The answer to `query` with one A record of `address`. */
Bytes answer_a(Bytes query, const std::string &address) {
    // The top bit of the third byte marks the message as a response.
    query[2] |= 0x80;
    query[7] = 1; // ANCOUNT
    in_addr a{};
    inet_pton(AF_INET, address.c_str(), &a);
    const auto *b = reinterpret_cast<const uint8_t *>(&a);
    // The name is a compression pointer (c0 0c) to offset 12, where the question starts right
    // after the header. Type A, class IN, TTL 60 and a length of 4 follow. Appending works because
    // the query ends with its question.
    query.insert(query.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, b[0], b[1], b[2], b[3]});
    return query;
}

// Reads the type from the end, where a query without further records has two bytes of type and two
// of class: a tail of 0, 28, 0, 1 gives 28, which is AAAA.
uint16_t qtype_of(const Bytes &query) {
    return uint16_t((query[query.size() - 4] << 8) | query[query.size() - 3]);
}

TEST_F(ResolverAlone, ServerChoice) {
    struct Case {
        std::vector<std::string> main;
        std::vector<std::string> fallback;
        std::string chosen;
    };
    std::string builtin = utils::public_resolver_socket_addresses()[0].str();
    // The rules covered: a main server goes before a fallback one, entries with a tls or https
    // scheme are passed over, a missing or unreadable port becomes 53, and with nothing usable
    // left the first public resolver is taken.
    for (const Case &c : std::vector<Case>{
                 {{"127.0.0.1:5353"}, {}, "127.0.0.1:5353"},
                 {{"tls://dns.test", "10.1.1.1"}, {}, "10.1.1.1:53"},
                 {{"10.1.1.1:port"}, {}, "10.1.1.1:53"},
                 {{"[2001:db8::1]:5300"}, {}, "[2001:db8::1]:5300"},
                 {{"https://dns.test/dns-query"}, {"10.2.2.2"}, "10.2.2.2:53"},
                 {{}, {"tls://dns.test"}, builtin},
         }) {
        start(c.main, c.fallback);
        loop.run([&] {
            EXPECT_EQ(tunnel_addr_to_str(resolver->server()), c.chosen);
        });
    }
}

TEST_F(ResolverAlone, RefusedFlowFailsEveryPendingResolution) {
    start({"10.1.1.1"});
    loop.run([&] {
        resolver->resolve(VDRQ_FOREGROUND, "a.test", BOTH, &on_result, this);
        resolver->resolve(VDRQ_BACKGROUND, "b.test", BOTH, &on_result, this);
    });
    loop.run([] {});
    // Resolutions from both queues share a single flow, so there is one connect request for the
    // two of them.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(sources[0].host_str(), "127.0.0.11");
    EXPECT_EQ(app_names[0], "__vpn_dns_resolver__");
    loop.run([&] {
        resolver->complete_connect_request(requests[0], CCR_REJECT);
        // Handlers must not be called from inside `complete_connect_request`; the failures arrive
        // in a later turn.
        EXPECT_TRUE(results.empty());
    });
    loop.run([] {});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<std::string>(results[0].second));
    EXPECT_TRUE(std::holds_alternative<std::string>(results[1].second));
    EXPECT_EQ(closed, std::vector<uint64_t>{requests[0]});
    // The next resolution opens a new flow from the next source port.
    loop.run([&] {
        resolver->resolve(VDRQ_FOREGROUND, "c.test", BOTH, &on_result, this);
    });
    loop.run([] {});
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(sources[1].port(), sources[0].port() + 1);
}

TEST_F(ResolverAlone, CancelFromAResultHandlerStopsTheRestOfItsBatch) {
    // Both ways a batch of handlers is called: cancel_all, and the flow closing (refused).
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "flow refused" : "cancel_all");
        // Both rounds share one fixture, so records of the first must go: `requests[0]` has to be
        // the flow of the new resolver.
        results.clear();
        requests.clear();
        start({"10.1.1.1"});
        std::vector<uint32_t> ids;
        loop.run([&] {
            for (const char *name : {"a.test", "b.test", "c.test"}) {
                ids.push_back(*resolver->resolve(VDRQ_BACKGROUND, name, BOTH, &on_result, this));
            }
        });
        // The first handler called cancels the second resolution while the batch is being worked
        // through. The second must then stay silent and the third must still be reported.
        after_result = [&](uint32_t id) {
            if (id == ids[0]) {
                resolver->cancel(ids[1]);
            }
        };
        loop.run([&] {
            if (refused) {
                ASSERT_EQ(requests.size(), 1u);
                resolver->complete_connect_request(requests[0], CCR_REJECT);
            } else {
                resolver->cancel_all(1u << VDRQ_BACKGROUND);
            }
        });
        // A refused flow reports its failures in a later turn, so one is given before the results
        // are compared.
        loop.run([] {});
        EXPECT_EQ(ids_of(results), (std::vector<uint32_t>{ids[0], ids[2]}));
        after_result = {};
    }
}

// One family is answered and the other was never accepted by the tunnel. After 300 ms the resolver
// gives up on the second, and the result is a success holding the A address alone.
TEST_F(ResolverAlone, QueryTheTunnelDidNotTakeEndsAtTheQueryTimeOut) {
    VpnDnsResolverImpl::set_query_timeout(300ms);
    start({"10.1.1.1"});
    // The A query is taken, the AAAA query is not; the flow's idle time-out is far away.
    take = [](const Bytes &query) {
        return qtype_of(query) == 1 ? int(query.size()) : 0;
    };
    uint64_t flow = resolve_on_accepted_flow("a.test", BOTH);
    ASSERT_EQ(reads.size(), 2u);
    ASSERT_EQ(qtype_of(reads[0]), 1);
    loop.run([&] {
        Bytes answer = answer_a(reads[0], "192.0.2.1");
        EXPECT_EQ(resolver->send(flow, answer.data(), answer.size()), int(answer.size()));
        // The AAAA query is still outstanding, so the A answer must not complete the resolution
        // yet.
        EXPECT_TRUE(results.empty());
    });
    ASSERT_TRUE(waiter.wait(loop, [&] {
        return !results.empty();
    }));
    ASSERT_EQ(results.size(), 1u);
    const auto *addresses = std::get_if<std::vector<SocketAddress>>(&results[0].second);
    ASSERT_NE(addresses, nullptr);
    ASSERT_EQ(addresses->size(), 1u);
    EXPECT_EQ((*addresses)[0].host_str(), "192.0.2.1");
}

TEST_F(ResolverAlone, AnsweredQueryDeadlineDoesNotExpireALaterQueryWithItsId) {
    constexpr auto TIMEOUT = 5000ms;
    VpnDnsResolverImpl::set_query_timeout(TIMEOUT);
    start({"10.1.1.1"});
    take = [](const Bytes &query) {
        return int(query.size());
    };
    std::map<uint32_t, std::chrono::steady_clock::time_point> settled;
    // Notes when each resolution settled, inside its handler, so the time the test thread needs to
    // wake up does not count.
    after_result = [&](uint32_t id) {
        settled.emplace(id, std::chrono::steady_clock::now());
    };
    uint64_t flow = resolve_on_accepted_flow("first.test", 1u << RT_A);
    ASSERT_EQ(reads.size(), 1u);
    loop.run([&] {
        Bytes answer = answer_a(reads[0], "192.0.2.1");
        resolver->send(flow, answer.data(), answer.size());
        ASSERT_EQ(results.size(), 1u);
    });
    // The process-wide 16-bit query ids go round once, well within the time-out.
    for (int i = 1; i < 65536; ++i) {
        dns_message::make_query("filler.test", false);
    }
    // Taken before the query is sent, so the time measured cannot come out shorter than the real
    // wait.
    auto sent = std::chrono::steady_clock::now();
    uint32_t again = 0;
    loop.run([&] {
        again = *resolver->resolve(VDRQ_FOREGROUND, "again.test", 1u << RT_A, &on_result, this);
    });
    loop.run([] {});
    ASSERT_EQ(reads.size(), 2u);
    ASSERT_EQ(id_of(reads[1]), id_of(reads[0]));
    std::optional<std::chrono::steady_clock::time_point> at;
    ASSERT_TRUE(waiter.wait(
            loop,
            [&] {
                if (auto it = settled.find(again); it != settled.end()) {
                    at = it->second;
                }
                return at.has_value();
            },
            TIMEOUT + 60000ms));
    // Its own full time-out, not what was left of the first query's.
    EXPECT_GE(*at - sent, TIMEOUT);
    after_result = {};
}

TEST_F(ResolverAlone, QueryIdComingRoundWhileInFlightIsDrawnAgainAndAnswersMatchTheirQuestion) {
    // Far longer than the wrap takes.
    VpnDnsResolverImpl::set_query_timeout(600000ms);
    start({"10.1.1.1"});
    take = [](const Bytes &query) {
        return int(query.size());
    };
    uint64_t flow = resolve_on_accepted_flow("first.test", 1u << RT_A);
    ASSERT_EQ(reads.size(), 1u);
    // The process-wide 16-bit query ids go round once while first.test waits for its answer.
    for (int i = 1; i < 65536; ++i) {
        dns_message::make_query("filler.test", false);
    }
    uint32_t second = 0;
    loop.run([&] {
        second = *resolver->resolve(VDRQ_FOREGROUND, "second.test", 1u << RT_A, &on_result, this);
    });
    loop.run([] {});
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_NE(id_of(reads[1]), id_of(reads[0]));
    loop.run([&] {
        // An answer with first.test's id to another question settles nothing.
        Bytes other = answer_a(reads[1], "198.51.100.9");
        // The first two bytes are the id, so this message has the id of first.test but the
        // question of second.test. It is taken in full, yet must settle neither.
        other[0] = reads[0][0];
        other[1] = reads[0][1];
        EXPECT_EQ(resolver->send(flow, other.data(), other.size()), int(other.size()));
        EXPECT_TRUE(results.empty());
        // Letters of the name in another case still answer it.
        Bytes answer = answer_a(reads[1], "198.51.100.2");
        // Offsets 12 to 17 are the length byte 6, which `toupper` leaves as it is, and the letters
        // "secon", so the name becomes "SECONd.test".
        std::transform(answer.begin() + 12, answer.begin() + 18, answer.begin() + 12, [](uint8_t c) {
            return uint8_t(std::toupper(c));
        });
        resolver->send(flow, answer.data(), answer.size());
    });
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, second);
    const auto *addresses = std::get_if<std::vector<SocketAddress>>(&results[0].second);
    ASSERT_NE(addresses, nullptr);
    ASSERT_EQ(addresses->size(), 1u);
    EXPECT_EQ((*addresses)[0].host_str(), "198.51.100.2");
    // first.test is still waiting; it fails when its flow closes (or at its time-out).
    loop.run([&] {
        EXPECT_EQ(results.size(), 1u);
        // The failure of first.test must be recorded by the time `run` returns, as no further turn
        // is given before the check.
        resolver->close_connection(flow, false, false);
    });
    ASSERT_EQ(results.size(), 2u);
    EXPECT_NE(results[1].first, second);
    EXPECT_TRUE(std::holds_alternative<std::string>(results[1].second));
}

} // namespace
