/*
 * Checks `test_upstream` against loopback peers, comparing whole error descriptions, so rewording
 * a message in the library breaks these tests. Offline cases stop at building the upstream, while
 * online ones also need a reply that carries answers.
 */
#include <gtest/gtest.h>

#include "dns/upstream/upstream_utils.h"
#include "upstream_test_utils.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

// Folds "no error" into "OK", so success and failure compare as plain text.
std::string check(const std::string &address, bool offline, Millis timeout = 2000ms) {
    UpstreamOptions options;
    options.address = address;
    auto error = test_upstream(options, timeout, true, {}, offline);
    return error ? error->description() : "OK";
}

TEST(TestUpstream, OfflineOnlyCreatesTheUpstream) {
    // No server is started for this port, so "OK" shows that offline mode needs no reply.
    SocketAddress nobody = unused_loopback_port();
    EXPECT_EQ(check(nobody.str(), true), "OK");
    // Offline mode still runs the factory, so unsupported schemes and malformed addresses are
    // reported.
    EXPECT_EQ(check("system://", true), "Upstream factory error. SystemUpstream is only supported on Apple platforms: "
                                        "System resolver is not supported on this platform");
    EXPECT_EQ(check("udp://exa mple", true), "Upstream factory error. Error initializing upstream. Passed server "
                                             "address is not valid: Invalid URL");
}

TEST(TestUpstream, OnlineAsksForIpv4onlyArpa) {
    Unbound with_answer({});
    Unbound refusing({}, false);
    // Stops here if a server did not start, before that could pass for an upstream error.
    ASSERT_TRUE(with_answer.running() && refusing.running());
    EXPECT_EQ(check(with_answer.address(), false), "OK");
    EXPECT_EQ(check("tcp://" + with_answer.address(), false), "OK");
    // a reply without answers (REFUSED here) is not a working upstream
    EXPECT_EQ(check(refusing.address(), false), "DNS upstream returned reply with wrong number of answers");
    UdpPeer silent;
    // This case waits out its whole timeout, hence 300 ms instead of the default 2000.
    EXPECT_EQ(check(silent.address().str(), false, 300ms),
            "Upstream exchange error. Timed out: Timed out while waiting for DNS reply via UDP");
}

} // namespace
