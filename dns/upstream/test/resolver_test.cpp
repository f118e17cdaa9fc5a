/*
 * Tests the resolver that turns a host name into socket addresses through a plain upstream, or
 * takes a numeric host as it is. The fixture builds, runs and destroys the resolver on the
 * environment's loop, while the test thread waits for the results. One group of cases checks which
 * upstream addresses init() accepts; the others send A and AAAA queries to Unbound or to a fake
 * UDP server that delays, omits or counts replies per family. Resolved addresses carry port 853,
 * which the fixture passes in for every host.
 */
#include <gtest/gtest.h>

#include "common/text_utils.h"
#include "dns/upstream/resolver.h"
#include "dns/upstream/stamp/server_stamp.h"
#include "upstream_test_utils.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

std::string stamp_text(uint8_t proto, std::string_view address, std::string_view host) {
    Uint8Vector bin{proto, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(address.size())};
    bin.insert(bin.end(), address.begin(), address.end());
    if (proto != SPT_PLAIN) {
        bin.push_back(0);
        bin.push_back(uint8_t(host.size()));
        bin.insert(bin.end(), host.begin(), host.end());
        if (proto == SPT_DOH) {
            bin.push_back(0);
        }
    }
    return "sdns://" + utils::encode_to_base64({bin.data(), bin.size()}, true);
}

class ResolverTest : public ::testing::Test {
protected:
    // Construction does not judge the address: a refused one still yields an object, and the error
    // comes from init(), which is left to the test.
    std::unique_ptr<Resolver> make(const std::string &address, bool ipv6 = false, Millis timeout = 2000ms) {
        UpstreamOptions options;
        options.address = address;
        return env.loop.run([&] {
            return std::make_unique<Resolver>(options, env.config(timeout, ipv6));
        });
    }
    // The lambda refers to this call's parameters, which stay alive because run_coro returns once
    // the result is there.
    Resolver::ResolveResult resolve(Resolver &resolver, std::string host, Millis timeout = 2000ms) {
        auto body = [&]() {
            return resolver.resolve(host, 853, timeout);
        };
        return run_coro(env.loop, body);
    }
    // Destroys the resolver on the loop, where it was also created, and leaves the caller's
    // pointer null.
    void drop(std::unique_ptr<Resolver> &resolver) {
        env.loop.run([&] {
            resolver.reset();
        });
    }

    UpstreamEnv env;
};

// Only numeric addresses need no resolving of their own. "tcp://" is stripped with its
// slashes (the plain upstream reads it); other schemes such as "udp:" are refused.
TEST_F(ResolverTest, AcceptsOnlyNumericAddresses) {
    struct Case {
        std::string address;
        bool accepted;
    };
    // For stamps it is the server address that counts, not the host name: an empty address or a
    // bare ":853" leaves nothing to connect to without a lookup, so these are refused although
    // they carry a host.
    const Case cases[] = {
            {"192.0.2.53", true},
            {"192.0.2.53:5353", true},
            {"[2001:db8::53]:53", true},
            {"2001:db8::53", true},
            {"tls://192.0.2.53", true},
            {"https://192.0.2.53/dns-query", true},
            {"h3://[2001:db8::53]:443/dns-query", true},
            {"tcp://192.0.2.53:53", true},
            {"tcp:192.0.2.53", false},
            {"udp://192.0.2.53", false},
            {"quic://192.0.2.53", false},
            {"dns.example", false},
            {"tls://dns.example", false},
            {"", false},
            {"system://", true},
            {stamp_text(SPT_PLAIN, "192.0.2.53:53", ""), true},
            {stamp_text(SPT_DOH, "192.0.2.53", "dns.example"), true},
            {stamp_text(SPT_DOH, "", "dns.example"), false},
            {stamp_text(SPT_TLS, ":853", "dns.example"), false},
            {"sdns://garbage", false},
    };
    for (const Case &c : cases) {
        auto resolver = make(c.address);
        Error<Resolver::ResolverError> error = resolver->init();
        // A null error means success, hence the negation.
        EXPECT_EQ(!error, c.accepted) << c.address;
        if (c.accepted) {
            EXPECT_EQ(resolver->address(), c.address); // a stamp stays a stamp
        } else {
            EXPECT_EQ(error->description(), "Invalid resolver address");
        }
        drop(resolver);
    }
}

TEST_F(ResolverTest, NumericHostIsAnsweredWithoutAQuery) {
    auto resolver = make("system://");
    auto numeric = resolve(*resolver, "192.0.2.7");
    ASSERT_TRUE(numeric.has_value());
    EXPECT_EQ(numeric->at(0).str(), "192.0.2.7:853");
    // a name needs an upstream, which this address cannot give
    auto name = resolve(*resolver, "dns.example");
    ASSERT_TRUE(name.has_error());
    EXPECT_EQ(name.error()->code, Resolver::RE_UPSTREAM_CREATE_FAILED);
    drop(resolver);
}

TEST_F(ResolverTest, ResolvesThroughUnbound) {
    Unbound unbound({"dot.test. A 192.0.2.1", "dot.test. A 192.0.2.2", "dot.test. AAAA 2001:db8::1",
            "alias.test. CNAME elsewhere.example."});
    ASSERT_TRUE(unbound.running());
    for (bool ipv6 : {false, true}) {
        auto resolver = make(unbound.address(), ipv6);
        ASSERT_FALSE(resolver->init());
        auto result = resolve(*resolver, "dot.test");
        ASSERT_TRUE(result.has_value()) << result.error()->str();
        std::vector<std::string> texts;
        for (const SocketAddress &a : *result) {
            texts.push_back(a.str());
        }
        // The order of records in an answer is not fixed, so the texts are sorted before
        // comparing.
        std::sort(texts.begin(), texts.end());
        std::vector<std::string> expected{"192.0.2.1:853", "192.0.2.2:853"};
        if (ipv6) {
            // Appending keeps the expected list sorted, since "[" comes after the digits in ASCII.
            expected.push_back("[2001:db8::1]:853");
        }
        EXPECT_EQ(texts, expected);

        // A name that does not exist and an alias whose target has no address in the reply end in
        // the same error.
        for (const char *host : {"missing.test", "alias.test"}) {
            auto none = resolve(*resolver, host);
            ASSERT_TRUE(none.has_error()) << host;
            EXPECT_EQ(none.error()->description(), fmt::format("No addresses received for host: Could not resolve {}", host));
        }
        drop(resolver);
    }
}

TEST_F(ResolverTest, ALateReplyOfOneFamilyIsKeptBesideTheOther) {
    // The A reply waits until the AAAA reply has gone out. Which of the two the resolver
    // takes first depends on whether both were in before it waited, so only the set is fixed.
    std::mutex mutex;
    // Holds the A query and its way back to the client, so that the handler call for the AAAA
    // query can answer both.
    std::optional<std::pair<Uint8Vector, FakeUdpDnsServer::Send>> held_a;
    FakeUdpDnsServer server([&](const Uint8Vector &q, FakeUdpDnsServer::Send send) {
        std::scoped_lock l(mutex);
        if (qtype_of(q) == message::QT_A) {
            held_a.emplace(q, send);
            return;
        }
        // Sixteen bytes make an IPv6 address; the value itself does not matter, as the test merely
        // counts families. If the A query came first, its reply follows here and two addresses
        // result; otherwise one does.
        send(make_reply_records(q, {Uint8Vector(16, 0x20)}));
        if (held_a) {
            held_a->second(make_reply_records(held_a->first, {{192, 0, 2, 4}}));
        }
    });
    auto resolver = make(server.address(), true);
    auto result = resolve(*resolver, "order.test");
    ASSERT_TRUE(result.has_value()) << result.error()->str();
    // the server may see the AAAA query before the A one; then the A reply is never sent
    ASSERT_GE(result->size(), 1u);
    ASSERT_LE(result->size(), 2u);
    size_t v6 = 0;
    for (const auto &address : *result) {
        v6 += address.is_ipv6() ? 1 : 0;
    }
    EXPECT_EQ(v6, 1u);
    drop(resolver);
}

TEST_F(ResolverTest, OneFailedFamilyKeepsTheOtherAndTwoFailuresReportTheLast) {
    // Atomic because the server's handler reads it while the test thread changes it between the
    // two lookups.
    std::atomic<bool> answer_a{true};
    FakeUdpDnsServer server([&](const Uint8Vector &q, FakeUdpDnsServer::Send send) {
        if (qtype_of(q) == message::QT_A && answer_a) {
            send(make_reply_records(q, {{192, 0, 2, 1}, {192, 0, 2, 2}}));
        }
    });
    auto resolver = make(server.address(), true);
    // the unanswered AAAA query runs out its time: the answered A has room on a loaded machine
    auto two = resolve(*resolver, "half.test", 2000ms);
    ASSERT_TRUE(two.has_value()) << two.error()->str();
    EXPECT_EQ(two->size(), 2u);

    // Same resolver and same host as before: now both families go unanswered, and the failure also
    // shows that the earlier addresses are not reused.
    answer_a = false;
    auto failed = resolve(*resolver, "half.test", 300ms);
    ASSERT_TRUE(failed.has_error());
    EXPECT_EQ(failed.error()->description(),
            "Failed to talk to upstream: Could not resolve half.test. Timed out: Timed out while waiting for DNS reply "
            "via UDP");
    drop(resolver);
}

TEST_F(ResolverTest, WithoutIpv6OnlyTheAQueryIsSent) {
    std::atomic<int> aaaa{0};
    FakeUdpDnsServer server([&](const Uint8Vector &q, FakeUdpDnsServer::Send send) {
        if (qtype_of(q) == message::QT_AAAA) {
            ++aaaa;
        }
        send(make_reply_records(q, {{192, 0, 2, 1}}));
    });
    auto resolver = make(server.address(), false);
    auto result = resolve(*resolver, "v4.test");
    ASSERT_TRUE(result.has_value());
    // One query in total and no AAAA among them, so the single query was not of the wrong family.
    EXPECT_EQ(server.queries(), 1);
    EXPECT_EQ(aaaa, 0);
    drop(resolver);
}

} // namespace
