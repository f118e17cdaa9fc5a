// The VPN core over its real VPN client and pinger against the HTTP/2 test endpoint on
// loopback: ping, connect, listen with a SOCKS listener, bad credentials, stop and reconnect.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint_fixture.h"
#include "vpn/vpn.h"
#include "vpn/vpn_session.h"

using namespace qv;
using namespace qv::test;

namespace {

// Drives the vpn_* calls against a loopback endpoint and checks what the core reports back.
// SetUp() opens the core with on_event() as its handler, parameters() builds the input of
// vpn_connect(), and wait_state() blocks until a given state has been recorded. on_event() answers
// certificate checks itself and appends states and error codes to two parallel vectors, which
// wait_state() reads under the same mutex. One test connects, listens, stops and connects again;
// the other expects a refused login to end the session.
constexpr auto WAIT = std::chrono::seconds(60);

class VpnCoreE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(endpoint.ok());
        VpnSettings settings{};
        settings.handler = {on_event, this};
        vpn = vpn_open(&settings);
        ASSERT_NE(vpn, nullptr);
    }

    void TearDown() override {
        // TearDown() also runs after a fatal failure in SetUp(), when `vpn` may still be null.
        if (vpn != nullptr) {
            vpn_stop(vpn);
            vpn_close(vpn);
        }
    }

    static void on_event(void *arg, VpnEventType what, void *data) {
        auto *self = static_cast<VpnCoreE2e *>(arg);
        switch (what) {
        case VPN_EVENT_VERIFY_CERTIFICATE: {
            auto *event = static_cast<VpnVerifyCertificateEvent *>(data);
            // A null return means the chain verified, which becomes result 0; an error text
            // becomes -1.
            event->result = tls_verify_cert_chain(event->cert, event->chain, self->store.get()) == nullptr ? 0 : -1;
            self->verifications.fetch_add(1);
            break;
        }
        case VPN_EVENT_STATE_CHANGED: {
            auto *event = static_cast<VpnStateChangedEvent *>(data);
            std::scoped_lock l(self->mutex);
            self->states.push_back(event->state);
            // The error sits in a different member for VPN_SS_WAITING_RECOVERY. A connected state
            // pushes 0, so that codes[i] still belongs to states[i].
            if (event->state != VPN_SS_CONNECTED) {
                const VpnError &error = event->state == VPN_SS_WAITING_RECOVERY ? event->waiting_recovery_info.error
                                                                                : event->error;
                self->codes.push_back(error.code);
            } else {
                self->codes.push_back(0);
                // Copied under the lock before the notify, so a test may read it once
                // wait_state(VPN_SS_CONNECTED) has returned.
                self->connected_endpoint = event->connected_info.endpoint->name;
            }
            self->cv.notify_all();
            break;
        }
        default:
            break;
        }
    }

    VpnConnectParameters parameters(const char *password, int retry_mode) {
        // The returned parameters share their pointers with `config`, so they are usable only
        // until the next call replaces it.
        config = AutoVpnUpstreamConfig{};
        VpnUpstreamConfig &c = *config;
        c.location.id = strdup("e2e");
        c.location.endpoints.size = 1;
        c.location.endpoints.data = static_cast<VpnEndpoint *>(std::calloc(1, sizeof(VpnEndpoint)));
        VpnEndpoint &e = c.location.endpoints.data[0];
        e.name = strdup(ENDPOINT_NAME);
        sockaddr_storage address = endpoint.address();
        std::memcpy(&e.address, &address, sizeof(sockaddr_in));
        c.location.relays.data = static_cast<VpnRelay *>(std::calloc(1, sizeof(VpnRelay)));
        c.username = strdup(ENDPOINT_USER);
        c.password = strdup(password);
        c.timeout_ms = 10000;
        return VpnConnectParameters{c, retry_mode, 0};
    }

    /** Waits until `state` is reported; its error code. */
    std::optional<int> wait_state(uint32_t state) {
        std::unique_lock l(mutex);
        // Kept across wakeups, so each recorded state is looked at once per call. Every call
        // starts again at 0 and returns the first match, even one from before the call; a timeout
        // leaves the result empty.
        size_t seen = 0;
        std::optional<int> code;
        cv.wait_for(l, WAIT, [&] {
            for (; seen < states.size(); ++seen) {
                if (states[seen] == state) {
                    code = codes[seen];
                    return true;
                }
            }
            return false;
        });
        return code;
    }

    EndpointIdentity identity;
    TestEndpoint endpoint{identity.id.cert.get(), identity.id.key.get(), ENDPOINT_USER, ENDPOINT_PASSWORD};
    bssl::UniquePtr<X509_STORE> store = identity.pki.store();
    AutoVpnUpstreamConfig config;
    Vpn *vpn = nullptr;
    std::atomic<int> verifications{0};
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<uint32_t> states;
    std::vector<int> codes;
    std::string connected_endpoint;
};

TEST_F(VpnCoreE2e, PingsConnectsListensAndReconnectsAfterStop) {
    VpnConnectParameters p = parameters(ENDPOINT_PASSWORD, 0);
    ASSERT_EQ(vpn_connect(vpn, &p).code, VPN_EC_NOERROR);
    // Comparing with an optional makes a timeout fail just as a nonzero code does.
    ASSERT_EQ(wait_state(VPN_SS_CONNECTED), std::optional<int>(0));
    EXPECT_EQ(connected_endpoint, ENDPOINT_NAME);
    EXPECT_GE(verifications.load(), 1);

    VpnSocksListenerConfig socks{};
    VpnListenerConfig listener_config{};
    ASSERT_EQ(vpn_listen(vpn, vpn_create_socks_listener(vpn, &socks), &listener_config).code, VPN_EC_NOERROR);
    SockAddrStorage listening = vpn_get_socks_listen_address(vpn);
    EXPECT_EQ(listening.sa.sa_family, AF_INET);
    EXPECT_NE(listening.sin.sin_port, 0);
    // listener_config set no timeout, so the default must have been filled in.
    EXPECT_EQ(vpn_get_listener_config(vpn).timeout_ms, VpnClient::DEFAULT_LISTENER_TIMEOUT_MS);

    vpn_stop(vpn);
    {
        // Without clearing, the next wait_state() would find the first session's VPN_SS_CONNECTED
        // and pass at once. It has to happen before the second vpn_connect(), or new states could
        // be lost.
        std::scoped_lock l(mutex);
        states.clear();
        codes.clear();
    }
    ASSERT_EQ(vpn_connect(vpn, &p).code, VPN_EC_NOERROR);
    EXPECT_EQ(wait_state(VPN_SS_CONNECTED), std::optional<int>(0));
}

TEST_F(VpnCoreE2e, BadCredentialsEndTheSessionEvenWithUnlimitedRecovery) {
    // Set before vpn_connect(), so the first login attempt already meets it.
    endpoint.switches.auth_failure_status = 407;
    VpnConnectParameters p = parameters("wrong", 1);
    ASSERT_EQ(vpn_connect(vpn, &p).code, VPN_EC_NOERROR);
    // Other states reported earlier are skipped; what counts is that the session ends in this one,
    // with the login error as its code.
    EXPECT_EQ(wait_state(VPN_SS_DISCONNECTED), std::optional<int>(VPN_EC_AUTH_REQUIRED));
}

} // namespace
