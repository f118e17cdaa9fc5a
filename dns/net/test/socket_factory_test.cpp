/*
 * Checks how a socket factory picks a socket class by protocol, when it binds a descriptor to an
 * interface, and how a refusal by the creation hook reaches the caller of connect. The fixture's
 * hook records its arguments in `hook_calls` and returns the error stored there, so a test scripts
 * a refusal by setting `answer`. The last test compares fixed error and address texts and needs no
 * loop or factory.
 */
#include <memory>

#include <gtest/gtest.h>

#include "dns/net/socket_factory.h"
#include "dns/net/tcp_stream.h"
#include "dns/net/udp_socket.h"
#include "socket_events.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

struct HookCalls {
    int count = 0;
    SocketAddress last_peer;
    IfIdVariant last_interface;
    // Returned from each hook call; the default null lets the descriptor through.
    Error<SocketError> answer;
};

class SocketFactoryTest : public ::testing::Test {
protected:
    // Without a hook the factory receives an empty function. The hook captures the fixture and
    // reads `answer` when called, so the answer can still be changed after the factory is made.
    std::unique_ptr<SocketFactory> make_factory(bool with_hook, bool route_resolver = false) {
        SocketFactory::OnSocketCreated hook;
        if (with_hook) {
            hook = [this](int, const SocketAddress &peer, const IfIdVariant &iface) {
                ++hook_calls.count;
                hook_calls.last_peer = peer;
                hook_calls.last_interface = iface;
                return hook_calls.answer;
            };
        }
        return std::make_unique<SocketFactory>(
                SocketFactory::Parameters{*loop, nullptr, nullptr, nullptr, route_resolver, std::move(hook)});
    }

    RunningLoop loop;
    HookCalls hook_calls;
};

TEST_F(SocketFactoryTest, MakesADirectSocketPerProtocol) {
    auto factory = make_factory(false);
    loop.run([&] {
        // The order matters: the id check below expects the UDP socket to be the very next one
        // made after this.
        auto tcp = factory->make_socket({utils::TP_TCP, {}, false});
        auto udp = factory->make_socket({utils::TP_UDP, std::string("lo"), true});
        ASSERT_TRUE(tcp && udp);
        EXPECT_NE(dynamic_cast<TcpStream *>(tcp.get()), nullptr);
        EXPECT_NE(dynamic_cast<UdpSocket *>(udp.get()), nullptr);
        EXPECT_EQ(tcp->get_protocol(), utils::TP_TCP);
        EXPECT_EQ(udp->get_protocol(), utils::TP_UDP);
        // one process-wide counter for every kind of socket
        EXPECT_EQ(udp->get_id(), tcp->get_id() + 1);
        EXPECT_EQ(tcp->get_peer().family(), 0);
        // No descriptor exists before connect, and the peer's family is still 0.
        EXPECT_FALSE(tcp->get_fd().has_value());
        EXPECT_FALSE(tcp->get_alpn().has_value());
        EXPECT_FALSE(udp->get_alpn().has_value());
        // An unknown protocol value yields a null pointer, not an error object.
        EXPECT_EQ(factory->make_socket({utils::TransportProtocol(7), {}, false}), nullptr);
        EXPECT_EQ(factory->get_outbound_proxy_settings(), nullptr);
        EXPECT_EQ(factory->get_certificate_verifier(), nullptr);
        factory->deinit();
    });
}

TEST_F(SocketFactoryTest, PrepareFdBindsOnlyNonLoopbackPeers) {
    auto factory = make_factory(true, true);
    struct Case {
        const char *peer;
        IfIdVariant iface;
        bool ok;
    };
    // One descriptor per address family, since the peers below are of both kinds; they are reused
    // over all cases.
    int fd4 = socket(AF_INET, SOCK_DGRAM, 0);
    int fd6 = socket(AF_INET6, SOCK_DGRAM, 0);
    for (const Case &c : {
                 // The interfaces named here are meant not to exist, so success for a loopback
                 // peer shows that the bind was skipped, also for the IPv4-mapped form. The same
                 // interface with a non-loopback peer must fail, and monostate names no interface,
                 // so there is nothing to bind.
                 Case{"127.0.0.1", std::string("nonexistent0"), true},
                 Case{"127.3.2.1", uint32_t(999999), true},
                 Case{"::1", std::string("nonexistent0"), true},
                 Case{"::ffff:127.0.0.1", std::string("nonexistent0"), true},
                 Case{"192.0.2.1", std::string("nonexistent0"), false},
                 Case{"192.0.2.1", uint32_t(999999), false},
                 Case{"2001:db8::1", std::string("nonexistent0"), false},
                 Case{"192.0.2.1", std::monostate{}, true},
         }) {
        SCOPED_TRACE(c.peer);
        SocketAddress peer(c.peer, 53);
        int before = hook_calls.count;
        auto error = factory->prepare_fd(peer.is_ipv6() ? fd6 : fd4, peer, c.iface);
        // The hook runs exactly once per case, whether the bind succeeds, fails or is skipped.
        EXPECT_EQ(hook_calls.count, before + 1);
        EXPECT_EQ(hook_calls.last_peer, peer);
        // The hook sees the requested interface even where a loopback peer makes the factory
        // ignore it.
        EXPECT_EQ(hook_calls.last_interface, c.iface);
        if (c.ok) {
            EXPECT_FALSE(error) << error->str();
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, SE_BIND_TO_IF_FAILED);
        std::string text = error->str();
        EXPECT_NE(text.find(": Failed to bind socket to interface\nCaused by: "), std::string::npos) << text;
        // The system's text is checked for interfaces given by name; for an index just the outer
        // message is.
        if (std::holds_alternative<std::string>(c.iface)) {
            EXPECT_NE(text.find("No such device"), std::string::npos) << text;
        }
    }
    close(fd4);
    close(fd6);
}

TEST_F(SocketFactoryTest, HookRefusalFailsTheConnectSynchronously) {
    auto factory = make_factory(true);
    hook_calls.answer = make_error(SE_GENERIC_ERROR, "not this one");
    TcpListener listener;
    for (auto proto : {utils::TP_TCP, utils::TP_UDP}) {
        SCOPED_TRACE(proto);
        // No interface is given, so nothing has to be bound and -1 can stand as the descriptor.
        // The hook's error comes back unchanged.
        EXPECT_EQ(factory->prepare_fd(-1, listener.address(), {}), hook_calls.answer);
        SocketEvents events;
        auto error = loop.run([&] {
            // Local to the lambda, so the refused socket is also destroyed on the loop thread.
            auto s = factory->make_socket({proto, {}, false});
            AddressVariant peer = listener.address();
            return s->connect({loop.get(), &peer, events.callbacks(), 1s});
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, SE_PREPARE_ERROR);
        // Three levels show up in the text: connect's own code, the failed preparation, and the
        // hook's message as the cause.
        EXPECT_NE(error->str().find(": Error preparing socket: Failed to prepare descriptor: Error at "),
                std::string::npos)
                << error->str();
        EXPECT_NE(error->str().find("not this one"), std::string::npos);
        // The failure is connect's return value, so no callback may report it a second time.
        EXPECT_EQ(events.connected + events.close_count(), 0u);
    }
}

TEST(SocketError, CodeTexts) {
    EXPECT_EQ(ErrorCodeText<SocketError>{}(SE_GENERIC_ERROR), "Sockets error");
    EXPECT_EQ(ErrorCodeText<SocketError>{}(SE_ALREADY_CONNECTED), "Socket slready connected");
    EXPECT_EQ(ErrorCodeText<SocketError>{}(SE_TIMED_OUT), "Timed out");
    EXPECT_EQ(ErrorCodeText<SocketError>{}(SE_ASYNC_OPERATION_IN_PROGRESS), "Async operation in progress");
    EXPECT_EQ(ErrorCodeText<SocketError>{}(SE_INVALID_SOCKET_PARAMETERS), "Invalid socket parameters");
    // An IPv6 address is put in brackets to keep its colons apart from the port; a host name is
    // printed as it is.
    EXPECT_EQ(address_variant_str(SocketAddress("::1", 53)), "variant([::1]:53)");
    EXPECT_EQ(address_variant_str(NamePort{"dns.test", 853}), "variant(dns.test:853)");
}

} // namespace
