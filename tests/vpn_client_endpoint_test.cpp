// The VPN client's endpoint session over the HTTP/2 multiplexer and over HTTP/3, against the
// test endpoint on loopback: the client's own upstream factory, connector and state machine
// end to end.

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "../vpn/test/tunnel_test_support.h"
#include "endpoint_fixture.h"
#include "vpn/tunnel.h"
#include "vpn/vpn.h"

using namespace qv;
using namespace qv::test;

namespace {

// Opens real endpoint sessions with a VpnClient whose DNS resolver, fake upstream and DNS handler
// are scripted, so that the endpoint path is what gets tested. The fixture creates and drives the
// client inside loop.run(), while on_event() records session events under a mutex and
// wait_session_event() lets the test body block on them. A test checks endpoint.ok() and
// init_error, calls connect() and then waits for event 0. One test opens and closes a session for
// each protocol value; the other lets a health check end a session that has the wrong password.
class VpnClientEndpointTest : public ::testing::Test {
public:
    VpnClientEndpointTest() {
        // The verifier borrows the raw pointer; `store` is declared before `verifier`, so it is
        // destroyed after it.
        verifier.store = store.get();
        loop.run([this] {
            network_manager.socket_manager = socket_manager_create();
            client = std::make_unique<VpnClient>(VpnClientParameters{loop.loop(), &network_manager,
                    {&VpnClientEndpointTest::on_event, this}, {&StoreVerifier::check, &verifier}});
            client->tunnel_companions.vpn_dns_resolver = [] {
                return std::make_shared<ScriptedResolver>();
            };
            client->tunnel_companions.fake_upstream = [](int32_t id) {
                return std::make_shared<ScriptedUpstream>(id, "fake");
            };
            client->tunnel_companions.dns_handler = [](int32_t id, DnsHandlerParameters p) {
                return std::make_shared<ScriptedDnsHandler>(id, std::move(p));
            };
            VpnSettings settings{};
            // Kept instead of asserted, because ASSERT_* returns from the enclosing function and
            // cannot be used in a constructor; the tests check it first.
            init_error = client->init(&settings);
        });
    }
    ~VpnClientEndpointTest() override {
        // The client may already be disconnected here, as it is at the end of both tests. The
        // socket manager goes last because the client was given a pointer to network_manager.
        loop.run([this] {
            client->disconnect();
            client->finalize_disconnect();
            client->deinit();
            client.reset();
            socket_manager_destroy(network_manager.socket_manager);
        });
    }

    VpnError connect(const std::string &password, uint32_t protocol = 0) {
        VpnError e{};
        loop.run([&] {
            EndpointUpstreamSettings settings;
            VpnEndpoint endpoint_record{};
            sockaddr_storage address = endpoint.address();
            memcpy(&endpoint_record.address, &address, sizeof(sockaddr_in));
            endpoint_record.name = ENDPOINT_NAME;
            VpnEndpoint copy{};
            // endpoint_record.name points to a constant, so the owning AutoVpnEndpoint gets a
            // clone and not the record itself.
            vpn_endpoint_clone(&copy, &endpoint_record);
            settings.endpoint = AutoVpnEndpoint(std::move(copy));
            settings.username = ENDPOINT_USER;
            settings.password = password;
            settings.ip_availability = 1;
            settings.protocol.protocol = protocol;
            // Covers only the start of the attempt: a wrong password still gives code 0 here, and
            // the outcome arrives through on_event().
            e = client->connect(std::move(settings), Millis(10000));
        });
        return e;
    }
    /** Session event `nth` the owner got (connected, disconnected or error). */
    std::optional<VpnClientEventType> wait_session_event(size_t nth = 0, int *code = nullptr) {
        std::unique_lock l(mutex);
        // Counts from the fixture's first event, so one that came before this call is found at
        // once. With nth = 1 it needs two recorded events; after 20 seconds without them the
        // result is empty.
        if (!cv.wait_for(l, std::chrono::seconds(20), [&] {
                return events.size() > nth;
            })) {
            return std::nullopt;
        }
        if (code != nullptr) {
            *code = codes[nth];
        }
        return events[nth];
    }

    static void on_event(void *arg, VpnClientEventType what, void *data) {
        auto *self = static_cast<VpnClientEndpointTest *>(arg);
        // Other events are dropped so that `nth` counts session events only.
        if (what != VCE_CONNECTED && what != VCE_DISCONNECTED && what != VCE_ERROR) {
            return;
        }
        {
            std::scoped_lock l(self->mutex);
            self->events.push_back(what);
            // Pushed under the same lock as the event, so codes[i] belongs to events[i]; `data` is
            // read as a VpnError for VCE_ERROR alone.
            self->codes.push_back(what == VCE_ERROR ? static_cast<VpnError *>(data)->code : 0);
        }
        self->cv.notify_all();
    }

    EndpointIdentity ident;
    TestEndpoint endpoint{ident.id.cert.get(), ident.id.key.get(), ENDPOINT_USER, ENDPOINT_PASSWORD};
    bssl::UniquePtr<X509_STORE> store = ident.pki.store();
    StoreVerifier verifier;
    TunnelLoop loop;
    VpnNetworkManager network_manager{};
    // The mutex, cv and vectors below are destroyed before this pointer would be, so the
    // destructor resets the client in its body, while on_event() can still use them.
    std::unique_ptr<VpnClient> client;
    VpnError init_error{};
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<VpnClientEventType> events;
    std::vector<int> codes;
};

class VpnClientEndpointProtocolTest : public VpnClientEndpointTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(VpnClientEndpointProtocolTest, SessionOpens) {
    ASSERT_TRUE(endpoint.ok());
    ASSERT_EQ(init_error.code, 0);
    ASSERT_EQ(connect(ENDPOINT_PASSWORD, GetParam()).code, 0);
    EXPECT_EQ(wait_session_event(), VCE_CONNECTED);
    loop.run([&] {
        EXPECT_TRUE(client->is_connected());
        ASSERT_NE(client->endpoint_upstream, nullptr);
        // Missing settings give protocol 9, which matches neither parameter, so the check fails
        // cleanly.
        EXPECT_EQ(client->endpoint_upstream->protocol_settings.value_or(UpstreamProtocolSettings{9, 0}).protocol,
                GetParam());
        EXPECT_EQ(client->connector, nullptr);
        EXPECT_TRUE(client->tunnel->endpoint_connected());
        // The owner's disconnect ends the session without an event.
        client->disconnect();
        EXPECT_EQ(client->state(), VpnClient::S_DISCONNECTED);
    });
    EXPECT_GT(verifier.calls.load(), 0);
    std::scoped_lock l(mutex);
    EXPECT_EQ(events.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Http2AndHttp3, VpnClientEndpointProtocolTest, ::testing::Values(0u, 1u));

TEST_F(VpnClientEndpointTest, RefusedLoginFoundByTheHealthCheckEndsTheSession) {
    ASSERT_TRUE(endpoint.ok());
    ASSERT_EQ(init_error.code, 0);
    // The session opens before any request carries the credentials.
    ASSERT_EQ(connect("wrong").code, 0);
    ASSERT_EQ(wait_session_event(), VCE_CONNECTED);
    loop.run([&] {
        client->schedule_health_check();
    });
    int code = 0;
    // Index 1, since event 0 was the VCE_CONNECTED awaited above.
    EXPECT_EQ(wait_session_event(1, &code), VCE_ERROR);
    EXPECT_NE(code, 0);
    loop.run([&] {
        EXPECT_EQ(client->state(), VpnClient::S_DISCONNECTED);
    });
}

} // namespace
