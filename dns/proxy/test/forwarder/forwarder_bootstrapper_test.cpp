/*
 * Checks that the bootstrapper resolves a proxy's host name through the given resolvers, and that
 * its callback stays silent once the owner is gone. Lookups start and the bootstrapper is
 * destroyed on the event loop, while the test thread waits for results. A shared guard stands for
 * the forwarder's lifetime.
 */
#include <gtest/gtest.h>

#include "forwarder_test_utils.h"
#include "forwarder/proxy_bootstrapper.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

class ProxyBootstrapperTest : public ::testing::Test {
protected:
    // The reset runs on the loop while all members still exist: `result` and `calls`, which the
    // callback uses, are destroyed before `bootstrapper` would be.
    ~ProxyBootstrapperTest() override {
        loop.run([this] {
            bootstrapper.reset();
        });
    }

    /** Starts a lookup of `host` on the loop; the result of `resolve`. */
    bool resolve(std::string host, std::vector<std::string> bootstrap) {
        return loop.run([&] {
            return bootstrapper->resolve(host, bootstrap, 2000ms, {}, [this](std::optional<SocketAddress> address) {
                ++calls;
                result.set(address);
            });
        });
    }

    RunningLoop loop;
    std::shared_ptr<bool> guard = std::make_shared<bool>(true);
    std::unique_ptr<ProxyBootstrapper> bootstrapper = std::make_unique<ProxyBootstrapper>(
            *loop, std::make_unique<DefaultVerifier>(), false, false, false, guard);
    std::atomic<int> calls{0};
    Waiter<std::optional<SocketAddress>> result;
};

TEST_F(ProxyBootstrapperTest, ResolvesTheProxyName) {
    Unbound unbound({"socks.test. A 127.0.0.5"});
    ASSERT_TRUE(unbound.running());
    ASSERT_TRUE(resolve("socks.test", {unbound.address()}));
    // The outer optional tells whether the callback came, the inner one whether it brought an
    // address.
    std::optional<std::optional<SocketAddress>> address = result.wait();
    ASSERT_TRUE(address.has_value() && address->has_value());
    EXPECT_EQ((*address)->host_str(), "127.0.0.5");
}

TEST_F(ProxyBootstrapperTest, NoResolversMeansNoLookup) {
    EXPECT_FALSE(resolve("socks.test", {}));
    // An empty task gives work already queued on the loop a turn, so a wrong callback would be
    // counted.
    loop.run([] {});
    EXPECT_EQ(calls, 0);
}

TEST_F(ProxyBootstrapperTest, AnswerAfterTheForwarderEndedCallsNothing) {
    Unbound unbound({"socks.test. A 127.0.0.5"});
    ASSERT_TRUE(unbound.running());
    LogCapture logs;
    std::vector<std::string> bootstrap{unbound.address()};
    ASSERT_TRUE(loop.run([&] {
        bool started = bootstrapper->resolve("socks.test", bootstrap, 2000ms, {}, [this](std::optional<SocketAddress>) {
            ++calls;
        });
        // Dropped in the same loop task that starts the lookup, so no answer can be handled before
        // the guard is gone.
        guard.reset();
        return started;
    }));
    ASSERT_TRUE(logs.wait_for("Resolved address: 127.0.0.5"));
    loop.run([] {}); // the waiter is answered in the same turn as that line
    EXPECT_EQ(calls, 0);
}

TEST_F(ProxyBootstrapperTest, DestroyedWhileLookingUpCallsNothing) {
    Waiter<bool> asked;
    FakeUdpDnsServer silent([&](const Uint8Vector &, const FakeUdpDnsServer::Send &) {
        asked.set(true);
    });
    ASSERT_TRUE(resolve("socks.test", {silent.address()}));
    // The query has reached the silent server, so the lookup is certainly under way when the
    // bootstrapper is destroyed.
    ASSERT_TRUE(asked.wait());
    loop.run([this] {
        bootstrapper.reset();
    });
    EXPECT_EQ(calls, 0);
}

} // namespace
