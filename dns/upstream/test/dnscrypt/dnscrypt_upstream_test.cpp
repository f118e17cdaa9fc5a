#include <gtest/gtest.h>

#include <condition_variable>

#include "dns/upstream/dnscrypt/dnscrypt_client.h"
#include "dns/upstream/dnscrypt/dnscrypt_upstream.h"
#include "dnscrypt/dnscrypt_sodium.h"
#include "dnscrypt_test_utils.h"

using namespace qv;
using namespace qv::dns;
using namespace qv::dns::dnscrypt;
using namespace qv::dns::test;

namespace {

/** Waits until the wall clock has passed second `t`. */
void wait_until_after(int64_t t) {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock l(mutex);
    never.wait_until(l, std::chrono::system_clock::from_time_t(std::time_t(t + 1)) + std::chrono::milliseconds(5),
            [t] {
                return now_seconds() > t;
            });
}

class DnscryptUpstreamTest : public ::testing::Test {
protected:
    UpstreamPtr make(const std::string &stamp, Millis timeout = Millis{2000}) {
        UpstreamOptions options;
        options.address = stamp;
        auto created = env.create(options, timeout);
        if (created.has_error()) {
            ADD_FAILURE() << created.error()->str();
            return nullptr;
        }
        return *created;
    }

    /** Runs the exchanges of `queries` on `upstream` at once. */
    std::vector<ExchangeResult> together(const UpstreamPtr &upstream, const std::vector<const ldns_pkt *> &queries) {
        auto results = std::make_shared<std::vector<std::optional<ExchangeResult>>>(queries.size());
        auto done = std::make_shared<Waiter<bool>>();
        auto left = std::make_shared<size_t>(queries.size());
        struct Run {
            static coro::Task<void> one(coro::Task<ExchangeResult> task, std::shared_ptr<std::vector<std::optional<ExchangeResult>>> out,
                    size_t i, std::shared_ptr<size_t> left, std::shared_ptr<Waiter<bool>> done) {
                (*out)[i].emplace(co_await task);
                if (--*left == 0) {
                    done->set(true);
                }
            }
        };
        env.loop->submit([&, results, done, left] {
            for (size_t i = 0; i < queries.size(); ++i) {
                coro::run_detached(Run::one(upstream->exchange(queries[i], nullptr), results, i, left, done));
            }
        });
        EXPECT_TRUE(done->wait().has_value());
        std::vector<ExchangeResult> out;
        for (auto &r : *results) {
            out.push_back(std::move(*r));
        }
        return out;
    }

    UpstreamEnv env;
    ldns_pkt_ptr query = query_a("a.test.", 0x6161);
};

TEST_F(DnscryptUpstreamTest, FetchesLazilyAndReusesTheCertificate) {
    FakeDnscryptServer server({TestCert{}});
    ASSERT_TRUE(server.bound());
    LogCapture log;
    UpstreamPtr upstream = make(server.stamp());
    ASSERT_NE(upstream, nullptr);
    EXPECT_EQ(upstream->options().address, server.address());
    EXPECT_EQ(server.cert_queries(), 0);

    for (int i = 1; i <= 2; ++i) {
        ExchangeResult r = env.exchange(upstream, query.get());
        ASSERT_TRUE(r.has_value()) << r.error()->str();
        EXPECT_EQ(message::id(r->get()), 0x6161);
        EXPECT_EQ(message::answer_count(r->get()), 1);
        EXPECT_EQ(server.cert_queries(), 1);
    }
    EXPECT_EQ(log.count("DNScrypt upstream exchange: [24929] Started"), 2u);
    EXPECT_EQ(log.count("DNScrypt upstream exchange: [24929] Finished"), 2u);
    env.drop(upstream);
}

TEST_F(DnscryptUpstreamTest, ConcurrentExchangesEachFetch) {
    FakeDnscryptServer server({TestCert{}});
    ASSERT_TRUE(server.bound());
    UpstreamPtr upstream = make(server.stamp());
    ldns_pkt_ptr second = query_a("b.test.", 0x6262);
    std::vector<ExchangeResult> results = together(upstream, {query.get(), second.get()});
    ASSERT_TRUE(results[0].has_value()) << results[0].error()->str();
    ASSERT_TRUE(results[1].has_value()) << results[1].error()->str();
    EXPECT_EQ(message::id(results[1]->get()), 0x6262);
    EXPECT_EQ(server.cert_queries(), 2);
    // one of the two fetches is held now
    EXPECT_TRUE(env.exchange(upstream, query.get()).has_value());
    EXPECT_EQ(server.cert_queries(), 2);
    env.drop(upstream);
}

TEST_F(DnscryptUpstreamTest, FetchesAgainAfterExpiry) {
    int64_t now = now_seconds();
    TestCert short_lived = TestCert::make(X_SALSA_20_POLY_1305, 9, now - 10, now + 1, 's');
    TestCert long_lived = TestCert::make(X_CHACHA_20_POLY_1305, 3, now - 10, now + 3600, 'l');
    FakeDnscryptServer server({short_lived, long_lived});
    ASSERT_TRUE(server.bound());
    UpstreamPtr upstream = make(server.stamp());
    ASSERT_TRUE(env.exchange(upstream, query.get()).has_value());
    if (now_seconds() > short_lived.not_after) {
        GTEST_SKIP() << "the first exchange came after the short certificate's end";
    }
    EXPECT_EQ(server.last_magic_tag(), 's');
    wait_until_after(short_lived.not_after);

    // the refetch fails: the expired state stays and the next exchange tries again
    server.set_certs({short_lived});
    ExchangeResult failed = env.exchange(upstream, query.get());
    ASSERT_TRUE(failed.has_error());
    EXPECT_EQ(failed.error()->code, DE_HANDSHAKE_ERROR);
    EXPECT_EQ(failed.error()->message, "Failed to fetch certificate info from " + server.address());
    EXPECT_EQ(cause_code<Client::DialError>(*failed.error()), Client::DIAL_CERT_FETCH_ERROR);
    EXPECT_NE(failed.error()->description().find("Error fetching DNSCrypt cert. No usable certificate found"),
            std::string::npos);
    EXPECT_EQ(server.cert_queries(), 2);

    server.set_certs({short_lived, long_lived});
    ExchangeResult r = env.exchange(upstream, query.get());
    ASSERT_TRUE(r.has_value()) << r.error()->str();
    EXPECT_EQ(server.last_magic_tag(), 'l');
    EXPECT_EQ(server.cert_queries(), 3);
    env.drop(upstream);
}

TEST_F(DnscryptUpstreamTest, TruncatedAnswersAndIds) {
    enum Mode { UDP_TC, BOTH_TC, UDP_TC_TCP_OTHER_ID, OTHER_ID, SILENT };
    std::atomic<Mode> mode{UDP_TC};
    FakeDnscryptServer server({TestCert{}}, [&](const Uint8Vector &q, utils::TransportProtocol proto) -> std::optional<Uint8Vector> {
        bool udp = proto == utils::TP_UDP;
        switch (mode.load()) {
        case UDP_TC:
            return make_reply(q, {Ipv4Address{192, 0, 2, 3}}, std::nullopt, udp);
        case BOTH_TC:
            return make_reply(q, {}, std::nullopt, true);
        case UDP_TC_TCP_OTHER_ID:
            return make_reply(q, {}, udp ? std::nullopt : std::optional<uint16_t>(1), udp);
        case OTHER_ID:
            return make_reply(q, {}, uint16_t(2));
        case SILENT:
            return std::nullopt;
        }
        return std::nullopt;
    });
    ASSERT_TRUE(server.bound());
    LogCapture log;
    UpstreamPtr upstream = make(server.stamp(), Millis{1000});

    ExchangeResult retried = env.exchange(upstream, query.get());
    ASSERT_TRUE(retried.has_value()) << retried.error()->str();
    EXPECT_FALSE(message::truncated(retried->get()));
    EXPECT_EQ(message::answer_count(retried->get()), 1);
    EXPECT_EQ(server.udp_queries(), 1);
    EXPECT_EQ(server.tcp_queries(), 1);
    EXPECT_TRUE(log.contains("apply_exchange: [24929] Truncated message was received, retrying over TCP"));

    mode = BOTH_TC;
    ExchangeResult truncated = env.exchange(upstream, query.get());
    ASSERT_TRUE(truncated.has_value()) << truncated.error()->str();
    EXPECT_TRUE(message::truncated(truncated->get()));
    EXPECT_EQ(server.tcp_queries(), 2);

    for (Mode m : {UDP_TC_TCP_OTHER_ID, OTHER_ID}) {
        mode = m;
        ExchangeResult mismatch = env.exchange(upstream, query.get());
        ASSERT_TRUE(mismatch.has_error());
        EXPECT_EQ(mismatch.error()->code, DE_REPLY_ID_MISMATCH);
    }
    EXPECT_EQ(server.tcp_queries(), 3);

    mode = SILENT;
    ExchangeResult silent = env.exchange(upstream, query.get());
    ASSERT_TRUE(silent.has_error());
    EXPECT_EQ(silent.error()->code, DE_INTERNAL_ERROR);
    EXPECT_EQ(cause_code<DnsError>(*silent.error()), DE_NESTED_DNS_ERROR);
    EXPECT_EQ(server.tcp_queries(), 3);
    EXPECT_EQ(server.cert_queries(), 1);
    env.drop(upstream);
}

TEST_F(DnscryptUpstreamTest, FailedFetches) {
    FakeDnscryptServer server({TestCert{}});
    ASSERT_TRUE(server.bound());

    // a stamp long enough to carry no provider name: init succeeds, the exchange does not
    UpstreamPtr unnamed = make(dnscrypt_stamp("[0:0:0:0:0:0:0:1]:53535", server.provider.public_key(), ""));
    ASSERT_NE(unnamed, nullptr);
    ExchangeResult no_name = env.exchange(unnamed, query.get());
    ASSERT_TRUE(no_name.has_error());
    EXPECT_EQ(no_name.error()->code, DE_HANDSHAKE_ERROR);
    EXPECT_EQ(cause_code<Client::DialError>(*no_name.error()), Client::DIAL_EMPTY_PROVIDER_NAME);
    env.drop(unnamed);

    server.set_truncate_certs(true);
    UpstreamPtr upstream = make(server.stamp());
    ExchangeResult truncated = env.exchange(upstream, query.get());
    ASSERT_TRUE(truncated.has_error());
    EXPECT_EQ(truncated.error()->code, DE_HANDSHAKE_ERROR);
    const ErrorImpl<Client::DialError> *dial = cause_of<Client::DialError>(*truncated.error());
    ASSERT_NE(dial, nullptr);
    const ErrorImpl<ServerInfo::FetchError> *fetch = cause_of<ServerInfo::FetchError>(*dial);
    ASSERT_NE(fetch, nullptr);
    EXPECT_EQ(fetch->code, ServerInfo::FE_DNS_REQUEST_FAILED);
    EXPECT_EQ(cause_code<DnsError>(*fetch), DE_TRUNCATED_RESPONSE);
    EXPECT_EQ(server.cert_queries(), 1);
    EXPECT_EQ(server.tcp_queries(), 0);

    // without libsodium set up nothing is sent
    dnscrypt::sodium_initialized() = false;
    ExchangeResult uninitialised = env.exchange(upstream, query.get());
    dnscrypt::sodium_initialized() = true;
    ASSERT_TRUE(uninitialised.has_error());
    EXPECT_EQ(uninitialised.error()->code, DE_INTERNAL_ERROR);
    EXPECT_EQ(server.cert_queries(), 1);
    env.drop(upstream);
}

TEST_F(DnscryptUpstreamTest, DestroyedWhileWaiting) {
    std::atomic<bool> answer{true};
    FakeDnscryptServer server({TestCert{}}, [&](const Uint8Vector &q, utils::TransportProtocol) -> std::optional<Uint8Vector> {
        if (!answer) {
            return std::nullopt;
        }
        return make_reply(q, {});
    });
    ASSERT_TRUE(server.bound());
    UpstreamPtr upstream = make(server.stamp(), Millis{1000});
    ASSERT_TRUE(env.exchange(upstream, query.get()).has_value());

    answer = false;
    // the error code, or -1 for a reply
    auto result = std::make_shared<Waiter<int>>();
    struct Run {
        static coro::Task<void> one(coro::Task<ExchangeResult> task, std::shared_ptr<Waiter<int>> out) {
            ExchangeResult r = co_await task;
            out->set(r.has_error() ? int(r.error()->code) : -1);
        }
    };
    env.loop.run([&] {
        coro::run_detached(Run::one(upstream->exchange(query.get(), nullptr), result));
    });
    ASSERT_TRUE(server.wait_for([&] {
        return server.udp_queries() == 2;
    }));
    env.drop(upstream);
    EXPECT_EQ(result->wait(), std::optional<int>(DE_SHUTTING_DOWN));
}

} // namespace
