/*
 * Tests how a bootstrapper turns an upstream's host name into socket addresses, using local DNS
 * servers that answer, stay silent or return nothing useful. The fixture creates, queries and
 * destroys each bootstrapper through the environment's event loop, while the test body checks
 * results on its own thread. The cases cover numeric addresses that need no resolver, storing and
 * removing results, racing resolvers, total failure, sharing of a running resolution, and
 * destruction with requests pending.
 */
#include <gtest/gtest.h>

#include "dns/net/parallel.h"
#include "dns/upstream/bootstrapper.h"
#include "upstream_test_utils.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

using Result = Bootstrapper::ResolveResult;

// Addresses are sorted as text, so expectations do not depend on the order in which the resolver
// returned them. An error yields its description instead, which lets one string comparison cover
// both outcomes.
std::string text_of(const Result &r) {
    if (r.error) {
        return r.error->description();
    }
    std::vector<std::string> texts;
    for (const SocketAddress &a : r.addresses) {
        texts.push_back(a.str());
    }
    std::sort(texts.begin(), texts.end());
    return fmt::format("{}", fmt::join(texts, " "));
}

class BootstrapperTest : public ::testing::Test {
protected:
    std::unique_ptr<Bootstrapper> make(std::string_view address, std::vector<std::string> bootstrap,
            bool ipv6 = false, Millis timeout = 3000ms) {
        // The list and the config are kept in the fixture so that they outlive this call. The next
        // make() replaces both, so a test that makes several bootstrappers drops each one before
        // making another.
        m_bootstrap = std::move(bootstrap);
        m_config.emplace(env.config(timeout, ipv6));
        return env.loop.run([&] {
            return std::make_unique<Bootstrapper>(
                    Bootstrapper::Params{address, 853, m_bootstrap, timeout, *m_config, {}});
        });
    }
    // Blocks the test thread until the coroutine has finished on the loop, which is why the lambda
    // may capture the parameter by reference.
    Result get(Bootstrapper &b) {
        auto body = [&]() -> coro::Task<Result> {
            co_return co_await b.get();
        };
        return run_coro(env.loop, body);
    }
    // The reset runs through the loop, like the construction, so destruction cannot interleave
    // with other work there.
    void drop(std::unique_ptr<Bootstrapper> &b) {
        env.loop.run([&] {
            b.reset();
        });
    }

    // Declared first and so destroyed last, after the config that was made from it.
    UpstreamEnv env;
    std::vector<std::string> m_bootstrap;
    std::optional<UpstreamFactoryConfig> m_config;
};

TEST_F(BootstrapperTest, NumericServersAndEmptyLists) {
    LogCapture logs(LOG_LEVEL_WARN);
    struct Case {
        const char *address;
        std::vector<std::string> bootstrap;
        bool ipv6;
        const char *init_error; // "" for success
        const char *ready;      // answer of try_get_ready_result, "" for none
    };
    // A numeric address is ready at once, with port 853 unless it names its own. A host name with
    // a usable resolver starts with no ready result, and one without any resolver has an error
    // ready. Port 99999 does not fit in 16 bits, yet init() is expected to succeed; the last check
    // of the test shows 853 used in its place.
    const Case cases[] = {
            {"192.0.2.1", {}, false, "", "192.0.2.1:853"},
            {"192.0.2.1:5353", {}, false, "", "192.0.2.1:5353"},
            {"[2001:db8::1]:8853", {}, false, "", "[2001:db8::1]:8853"},
            {"dns.example", {}, false, "Failed to create any resolver", "Empty bootstrap list"},
            // IPv6 resolvers are skipped silently without IPv6
            {"dns.example", {"[2001:db8::53]:53", "2001:db8::54"}, false, "Failed to create any resolver",
                    "Empty bootstrap list"},
            {"dns.example", {"[2001:db8::53]:53"}, true, "", ""},
            {"dns.example", {"resolver.example"}, false, "Failed to create any resolver", "Empty bootstrap list"},
            {"dns.example:99999", {"192.0.2.53"}, false, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        auto b = make(c.address, c.bootstrap, c.ipv6);
        auto error = b->init();
        EXPECT_EQ(error ? error->description() : "", c.init_error);
        auto ready = b->try_get_ready_result();
        EXPECT_EQ(ready.has_value() ? text_of(*ready) : "", c.ready);
        if (ready.has_value()) {
            EXPECT_EQ(ready->time_elapsed.count(), 0);
        }
        drop(b);
    }
    // Exactly one, although three cases end without a resolver: the warning belongs to the empty
    // list, the skipped IPv6 servers log nothing, and the host name given as a resolver gets the
    // message checked next.
    EXPECT_EQ(logs.count("create_resolvers: [dns.example] Got empty or invalid list of servers for bootstrapping"), 1u);
    EXPECT_EQ(logs.count("create_resolvers: [dns.example] Failed to create resolver 'resolver.example':"), 1u);
    EXPECT_FALSE(logs.contains("2001:db8::54"));
    EXPECT_EQ(make("dns.example:99999", {"192.0.2.53"})->address(), "dns.example:853");
}

TEST_F(BootstrapperTest, ResolvesStoresAndResolvesAgainAfterRemoval) {
    Unbound unbound({"dot.test. A 192.0.2.1", "dot.test. A 192.0.2.2"});
    ASSERT_TRUE(unbound.running());
    auto b = make("dot.test:8853", {unbound.address()});
    ASSERT_FALSE(b->init());
    EXPECT_FALSE(b->try_get_ready_result().has_value());
    Result first = get(*b);
    EXPECT_EQ(text_of(first), "192.0.2.1:8853 192.0.2.2:8853");
    EXPECT_EQ(first.server_name, "dot.test");
    EXPECT_EQ(first.time_elapsed.count() % 1000, 0);

    auto stored = b->try_get_ready_result();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(text_of(*stored), text_of(first));
    // Removing every address empties the store, so the next get() has to ask the server again and
    // finds the same two.
    for (const SocketAddress &a : first.addresses) {
        env.loop.run([&] {
            b->remove_resolved(a);
        });
    }
    EXPECT_FALSE(b->try_get_ready_result().has_value());
    EXPECT_EQ(text_of(get(*b)), "192.0.2.1:8853 192.0.2.2:8853");
    drop(b);
}

TEST_F(BootstrapperTest, FirstGoodAnswerWinsAndRepeatsAreDropped) {
    UdpPeer dead; // never answers
    FakeUdpDnsServer live([](const Uint8Vector &q, FakeUdpDnsServer::Send send) {
        send(make_reply(q, {{192, 0, 2, 8}, {192, 0, 2, 8}, {192, 0, 2, 9}}));
    });
    // The silent server comes first and the time-out is 20 s, so finishing within 10 s shows that
    // the live answer ended the wait.
    auto b = make("dns.example", {dead.address().str(), live.address()}, false, 20000ms);
    ASSERT_FALSE(b->init());
    auto start = std::chrono::steady_clock::now();
    Result r = get(*b);
    EXPECT_EQ(text_of(r), "192.0.2.8:853 192.0.2.9:853");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s); // the dead one is not waited for
    drop(b);
}

TEST_F(BootstrapperTest, EveryResolverFailing) {
    FakeUdpDnsServer empty([](const Uint8Vector &q, FakeUdpDnsServer::Send send) {
        // A well-formed reply with no addresses must count as a failure of that resolver, not as
        // an empty success.
        send(make_reply(q, {}));
    });
    auto b = make("dns.example", {empty.address(), "system://"});
    Result r = get(*b);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, Bootstrapper::BE_RESOLVE_FAILED);
    EXPECT_TRUE(r.addresses.empty());
    EXPECT_FALSE(b->try_get_ready_result().has_value()); // nothing stored
    drop(b);
}

// Requests within 500 ms of the start of a resolution share it; a later one starts another.
TEST_F(BootstrapperTest, WaitersWithinHalfASecondShareOneResolution) {
    std::mutex mutex;
    std::vector<std::pair<Uint8Vector, FakeUdpDnsServer::Send>> held;
    FakeUdpDnsServer delayed([&](const Uint8Vector &q, FakeUdpDnsServer::Send send) {
        std::scoped_lock l(mutex);
        held.emplace_back(q, send);
        // Holding the first query until the second arrives keeps the first resolution unfinished
        // throughout, so the third request could have joined it if only completion mattered.
        if (held.size() == 2) { // both resolutions asked: answer them
            for (auto &[query, reply] : held) {
                reply(make_reply(query, {{192, 0, 2, 3}}));
            }
        }
    });
    auto b = make("slow.example", {delayed.address()}, false, 20000ms);
    std::vector<Result> results;
    auto one = [&]() -> coro::Task<bool> {
        // Results arrive in completion order, which does not matter because all three are expected
        // to be equal.
        results.push_back(co_await b->get());
        co_return true;
    };
    auto body = [&]() -> coro::Task<bool> {
        std::vector<coro::Task<bool>> tasks;
        auto state = std::make_shared<parallel::AllOfSharedState<bool>>();
        state->add(one());
        co_await env.loop->co_sleep(100ms);
        state->add(one());
        co_await env.loop->co_sleep(500ms);
        state->add(one()); // 600 ms after the first resolution began
        // The tasks refer to locals of this test, so all must finish before it goes on.
        co_await state->wait();
        co_return true;
    };
    run_coro(env.loop, body);
    ASSERT_EQ(results.size(), 3u);
    for (const Result &r : results) {
        EXPECT_EQ(text_of(r), "192.0.2.3:853");
    }
    // Three requests, two queries: those at 0 and 100 ms share the first resolution, while the one
    // at 600 ms is past the 500 ms limit and starts the second.
    EXPECT_EQ(delayed.queries(), 2);
    drop(b);
}

TEST_F(BootstrapperTest, DestructionAnswersWaitersWithShuttingDown) {
    UdpPeer silent;
    auto b = make("dns.example", {silent.address().str()}, false, 20000ms);
    Waiter<std::string> first;
    Waiter<std::string> second;
    auto wait_on = [&](Waiter<std::string> &w) -> coro::Task<void> {
        Result r = co_await b->get();
        // Once resumed, the coroutine touches just its own result and the waiter, not the
        // bootstrapper, which is being destroyed by then.
        w.set(text_of(r));
    };
    env.loop.run([&] {
        coro::run_detached(wait_on(first));
        coro::run_detached(wait_on(second));
    });
    // Receiving the query proves that the resolution is under way, so the drop below hits requests
    // that are really waiting. The peer never replies, and the 20 s time-out leaves destruction as
    // the expected way for them to end.
    ASSERT_FALSE(silent.receive().first.empty());
    drop(b);
    EXPECT_EQ(first.wait(), "Shutting down");
    EXPECT_EQ(second.wait(), "Shutting down");
}

} // namespace
