// The client object over a real VPN core, without an endpoint: the failing connect steps,
// the outbound interface, the certificate order and the event plumbing.

#include <atomic>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../net/test/tls_test_support.h"
#include "client/velmora_client.h"
#include "net/network_manager.h"
#include "client_test_support.h"

using namespace qv;
using qv::test::client::LogCapture;

namespace {

// Builds clients from small configurations, drives them through connect, disconnect and direct
// calls of their event handler, then checks the returned errors, the log text and the counters.
// The callbacks write into a Calls object that they hold by reference, so it has to be declared
// before the client and thereby outlive it. Its counters are atomic, which lets a callback run on
// a thread other than the test's. The outbound interface index is held outside the client and has
// to be put back by a test that sets it.
struct Calls {
    std::atomic<int> verify{0};
    std::atomic<int> state{0};
    std::atomic<int> protect{0};
    std::atomic<int> info{0};
};

VpnCallbacks callbacks(Calls &calls) {
    VpnCallbacks c;
    c.protect_socket = [&calls](SocketProtectEvent *) {
        ++calls.protect;
    };
    c.verify_certificate = [&calls](VpnVerifyCertificateEvent *e) {
        ++calls.verify;
        // 42 differs from the store's 0 and -1, so a test that reads it back knows this callable
        // gave the answer.
        e->result = 42;
    };
    c.state_changed = [&calls](VpnStateChangedEvent *) {
        ++calls.state;
    };
    c.connection_info = [&calls](VpnConnectionInfoEvent *) {
        ++calls.info;
    };
    return c;
}

VelmoraConfig base_config() {
    VelmoraConfig config;
    config.loglevel = LOG_LEVEL_DEBUG;
    config.endpoint.username = "u";
    config.endpoint.password = "p";
    // A closed loopback port: pings fail at once, nothing leaves the machine.
    config.endpoint.addresses = {{"vpn.example", "127.0.0.1:9"}};
    return config;
}

VelmoraConfig socks_config() {
    VelmoraConfig config = base_config();
    VelmoraConfig::SocksSettings socks;
    // Port 0 lets the system pick a free port, so the listener cannot collide with one already
    // running on the machine.
    socks.address = "127.0.0.1:0";
    config.listener = socks;
    return config;
}

// The interface text is not looked up here. An unknown name or a number passes through unchanged
// and is judged later, by connect or protect_socket.
VelmoraConfig tun_config(std::string bound_if) {
    VelmoraConfig config = base_config();
    VelmoraConfig::TunSettings tun;
    tun.bound_if = std::move(bound_if);
    config.listener = tun;
    return config;
}

// F_GETFD only reads the descriptor's flags and fails on a closed one. The answer is about the
// number: if something else opened a file in the meantime and got the same number, it would count
// as open.
bool fd_is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

} // namespace

TEST(VelmoraClient, ConnectFailuresLeaveNoCore) {
    struct Case {
        std::string name;
        VelmoraConfig config;
        // True passes the pipe's read end as a TunFd; false uses AutoSetup.
        bool with_fd;
        std::string error;
        // Text expected somewhere in the log; empty means the log is not checked for this row.
        std::string logged;
    };
    Case cases[] = {
            {"unknown interface", tun_config("nosuchif0"), false, "Failed to set outbound interface",
                    "set_outbound_interface: Unknown interface name: nosuchif0. Use 'ifconfig' to see possible values"},
            {"index zero", tun_config("0"), false, "Failed to set outbound interface", "Unknown interface name: 0"},
            {"index too large", tun_config("4294967296"), false, "Failed to set outbound interface",
                    "Unknown interface name: 4294967296"},
            {"index past the largest int", tun_config("2147483648"), false, "Failed to set outbound interface",
                    "Unknown interface name: 2147483648"},
            {"largest 32-bit index", tun_config("4294967295"), false, "Failed to set outbound interface",
                    "Unknown interface name: 4294967295"},
            {"socks with a descriptor", socks_config(), true, "Failed to create listener",
                    "make_socks_listener: Socks listener can only be created with `AutoSetup` setting!"},
            {"only relays", socks_config(), false, "Failed to initiate endpoint connection: ", ""},
    };
    // The last row reuses the SOCKS configuration and then has its only address replaced by one
    // starting with "|". The index counts rows from zero, so a row inserted before "only relays"
    // must move it too.
    cases[6].config.endpoint.addresses = {{"vpn.example", "|127.0.0.1:9"}};
    // The reference is not const because each row's configuration is moved into its client; a row
    // can be used only once.
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Calls calls;
        int fds[2] = {-1, -1};
        // A pipe supplies a real descriptor without a tunnel device. Only its read end is kept.
        ASSERT_EQ(pipe(fds), 0);
        close(fds[1]);
        VelmoraClient client(std::move(c.config), callbacks(calls));
        VelmoraClient::ListenerSettings settings = VelmoraClient::AutoSetup{};
        if (c.with_fd) {
            settings = VelmoraClient::TunFd{fds[0]};
        }
        Error<VelmoraClient::ConnectResultError> error = client.connect(settings);
        ASSERT_TRUE(error);
        EXPECT_NE(error->str().find(c.error), std::string::npos) << error->str();
        // Searching backwards from position 0 can match only at the very start, so this is a
        // "starts with" test.
        EXPECT_EQ(error->str().rfind("Error at ", 0), 0u) << error->str();
        EXPECT_EQ(client.core(), nullptr);
        if (!c.logged.empty()) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        }
        if (c.with_fd) {
            // Passing TunFd hands over the descriptor even when connect fails, so the client
            // closes it. Closing it here as well could hit an unrelated file that got the same
            // number.
            EXPECT_FALSE(fd_is_open(fds[0])) << "the unused descriptor was not closed";
        } else {
            // In these rows the client was not given the descriptor, so the test still owns it.
            close(fds[0]);
        }
        client.disconnect(); // nothing left to do
    }
}

TEST(VelmoraClient, NumericBoundIfIsAnInterfaceIndex) {
    Calls calls;
    VelmoraClient client(tun_config("1"), callbacks(calls));
    // Without a descriptor the TUN listener is fed through process_client_packets.
    Error<VelmoraClient::ConnectResultError> error = client.connect(VelmoraClient::NoTunFd{});
    EXPECT_FALSE(error) << error->str();
    // The text "1" ends up as index 1. The table above holds the refused numbers: "0", 2147483648,
    // which no longer fits a signed 32-bit int, and larger ones.
    EXPECT_EQ(vpn_network_manager_get_outbound_interface(), 1);
    EXPECT_NE(client.core(), nullptr);
    client.notify_network_change(VPN_NS_NOT_CONNECTED);
    client.notify_network_change(VPN_NS_CONNECTED);
    client.disconnect();
    EXPECT_EQ(client.core(), nullptr);
    // A second disconnect and a late network change have to be harmless once the core is gone.
    client.disconnect();
    client.notify_network_change(VPN_NS_NOT_CONNECTED);
    EXPECT_FALSE(client.process_client_packets(nullptr, 0));
    // Puts the shared index back to 0, so that interface 1 does not carry over into tests that run
    // later in the same process.
    vpn_network_manager_set_outbound_interface(0);
}

TEST(VelmoraClient, CertificateCheckOrder) {
    tlstest::Pki pki;
    auto leaf = pki.issue("leaf", tlstest::CertParams("vpn.example", "DNS:vpn.example"));
    tlstest::Pki stranger("Stranger CA");
    // Same name as `leaf` but another issuer, so a differing verdict can come only from the chain
    // and not from a name mismatch.
    auto foreign = stranger.issue("foreign", tlstest::CertParams("vpn.example", "DNS:vpn.example"));

    struct Case {
        std::string name;
        bool skip;
        bool store;
        // Borrowed from `leaf` or `foreign`, which outlive the table.
        X509 *cert;
        bool dns_upstream;
        // 100 when the check is skipped, 0 when the store accepts, -1 when it refuses, 42 when the
        // callable answers.
        int result;
        // Zero in every row that has a store: a refusal by the store is final and the callable is
        // not asked for a second opinion.
        int verify_calls;
    };
    const Case cases[] = {
            {"skip wins over a store", true, true, foreign.cert.get(), false, 100, 0},
            {"store accepts", false, true, leaf.cert.get(), false, 0, 0},
            {"store refuses", false, true, foreign.cert.get(), false, -1, 0},
            {"no store: the callable", false, false, leaf.cert.get(), false, 42, 1},
            // Skipping is the endpoint's: a DNS upstream is checked all the same.
            {"skip, DNS upstream: the store refuses", true, true, foreign.cert.get(), true, -1, 0},
            {"skip, DNS upstream: the store accepts", true, true, leaf.cert.get(), true, 0, 0},
            {"skip, DNS upstream, no store: the callable", true, false, leaf.cert.get(), true, 42, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VelmoraConfig config = socks_config();
        config.endpoint.skip_verification = c.skip;
        if (c.store) {
            config.endpoint.ca_store.reset(X509_STORE_new());
            // The store takes its own reference to the certificate, so `pki` keeps its copy. Only
            // this CA is added, which is what makes `foreign` fail.
            X509_STORE_add_cert(config.endpoint.ca_store.get(), pki.ca.get());
        }
        Calls calls;
        VelmoraClient client(std::move(config), callbacks(calls));
        VpnVerifyCertificateEvent event{c.cert, nullptr, 7, c.dns_upstream};
        // The handler is called without a connect, so the check must not depend on a core.
        client.vpn_handler(VPN_EVENT_VERIFY_CERTIFICATE, &event);
        EXPECT_EQ(event.result, c.result);
        EXPECT_EQ(calls.verify.load(), c.verify_calls);
    }
}

TEST(VelmoraClient, EventsReachTheirCallables) {
    Calls calls;
    VpnCallbacks c = callbacks(calls);
    c.connection_info = nullptr; // optional callables may be empty
    VelmoraClient client(socks_config(), std::move(c));
    SocketProtectEvent protect{-1, nullptr, 0};
    client.vpn_handler(VPN_EVENT_PROTECT_SOCKET, &protect);
    VpnStateChangedEvent state{};
    client.vpn_handler(VPN_EVENT_STATE_CHANGED, &state);
    VpnConnectionInfoEvent info{};
    client.vpn_handler(VPN_EVENT_CONNECTION_INFO, &info);
    // These three calls carry a null payload, so the handler has to return without reading it.
    client.vpn_handler(VPN_EVENT_CLIENT_OUTPUT, nullptr);
    client.vpn_handler(VPN_EVENT_TUNNEL_CONNECTION_STATS, nullptr);
    client.vpn_handler(VpnEventType(77), nullptr);
    // Without a core the answer is dropped on the client's own loop.
    VpnTunnelAddress destination{VpnTunnelAddress::HOSTNAME, nullptr, "example.org", 11, 443};
    VpnConnectRequestEvent request{5, 6, nullptr, &destination, nullptr};
    client.vpn_handler(VPN_EVENT_CONNECT_REQUEST, &request);
    // Counted before connect, which may raise events of its own. The info count stays 0 because
    // its callable was emptied above.
    EXPECT_EQ(calls.protect.load(), 1);
    EXPECT_EQ(calls.state.load(), 1);
    EXPECT_EQ(calls.info.load(), 0);

    // With a core, each request is answered with the default action under its application's
    // name, or the program's own when it has none.
    LogCapture log;
    Error<VelmoraClient::ConnectResultError> error = client.connect(VelmoraClient::AutoSetup{});
    ASSERT_FALSE(error) << error->str();
    struct Case {
        uint64_t id;
        const char *app_name;
        const char *answered;
    };
    // The ids differ so that a log line for one request cannot satisfy the wait for the next. A
    // null name and an empty one are treated alike.
    for (Case c : {Case{5, nullptr, "velmora_client"}, Case{6, "", "velmora_client"}, Case{7, "curl", "curl"}}) {
        SCOPED_TRACE(c.id);
        VpnConnectRequestEvent named{c.id, 6, nullptr, &destination, c.app_name};
        client.vpn_handler(VPN_EVENT_CONNECT_REQUEST, &named);
        std::string line = fmt::format("ID={} action=VPN_CA_DEFAULT appname={}", c.id, c.answered);
        // The answer is not given inside the handler call but later on the client's loop, so the
        // test waits for the line instead of searching once.
        EXPECT_TRUE(log.wait_for(line)) << log.text();
    }
    client.disconnect();
}

TEST(VelmoraClient, ProtectSocketBindsToTheTunOutboundInterface) {
    Calls calls;
    VelmoraClient tun(tun_config("nosuchif0"), callbacks(calls));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    SocketProtectEvent event{fd, nullptr, 0};
    tun.protect_socket(&event);
    EXPECT_EQ(event.result, -1);

    VelmoraClient lo(tun_config("lo"), callbacks(calls));
    // The event is reused, so the -1 from the first client is cleared; a handler that wrote only
    // failures would otherwise seem to fail here.
    event.result = 0;
    lo.protect_socket(&event);
    EXPECT_EQ(event.result, 0);

    VelmoraClient socks(socks_config(), callbacks(calls));
    // Binding descriptor -1 would fail, so a result of 0 shows that a SOCKS configuration leaves
    // the socket alone.
    SocketProtectEvent untouched{-1, nullptr, 0};
    socks.protect_socket(&untouched);
    EXPECT_EQ(untouched.result, 0);
    close(fd);
}
