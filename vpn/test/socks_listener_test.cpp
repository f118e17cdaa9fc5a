/*
 * Runs a SocksListener on an event loop and talks to it from the test thread over loopback
 * sockets, with hand-written SOCKS5 bytes or curl. Behind the listener stands either a
 * ScriptedHandler, which records events and gives preset answers, or a DirectTunnel, which relays
 * to real servers. Calls into the listener and the tunnel's counters go through loop.run, and the
 * tests read results right after it, so it has to finish the work before returning. Recorded
 * events cross to the test thread under the handler's mutex.
 */
#include "vpn/socks_listener.h"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "../../net/test/socks5_test_client.h"
#include "socks_direct_tunnel.h"
#include "socks_test_peers.h"
#include "vpn/vpn_client.h"

using namespace qv;
using namespace qv::test;

namespace {

VpnSocksListenerConfig config_for(const char *address = nullptr, const char *username = nullptr,
        const char *password = nullptr) {
    VpnSocksListenerConfig config;
    if (address != nullptr) {
        config.address = sockaddr_from_str(address);
    }
    config.username = username;
    config.password = password;
    return config;
}

/** Records client events; answers connect requests and reads as told. */
struct ScriptedHandler {
    struct Event {
        ClientEvent what;
        uint64_t id;
        // A copy of the bytes, so the test thread can compare them after the callback has
        // returned. Empty for events other than reads.
        Uint8Vector data;
    };

    ClientHandler handler() {
        return {&ScriptedHandler::on_event, this};
    }

    static void on_event(void *arg, ClientEvent what, void *data) {
        auto *self = static_cast<ScriptedHandler *>(arg);
        // Reads the id straight from the start of the event data, which relies on the id being the
        // first member of the event structs handled here.
        Event e{what, *static_cast<uint64_t *>(data), {}};
        // With no answer set the request is left pending, and the listener pointer is not needed.
        if (what == CLIENT_EVENT_CONNECT_REQUEST && self->answer) {
            self->listener->complete_connect_request(e.id, *self->answer);
        } else if (what == CLIENT_EVENT_CONNECTION_ACCEPTED) {
            self->listener->turn_read(e.id, true);
        } else if (what == CLIENT_EVENT_READ) {
            auto *read = static_cast<ClientReadEvent *>(data);
            e.data.assign(read->data, read->data + read->length);
            read->result = self->on_read ? self->on_read(*read) : int(read->length);
        }
        {
            // Recorded after the event has been handled, so a test woken by wait knows the answer
            // or read result has been given. The lock is not held during the handling above, which
            // calls into the listener and on_read.
            std::scoped_lock l(self->mutex);
            self->events.push_back(std::move(e));
        }
        self->cv.notify_all();
    }

    // Finds the nth event of one kind, counting from zero over the whole recording; events are not
    // consumed, so asking again gives the same one. The result is empty if wait_until gives up
    // first.
    std::optional<Event> wait(ClientEvent what, size_t nth = 0) {
        std::optional<Event> found;
        wait_until(mutex, cv, [&] {
            size_t seen = 0;
            for (const Event &e : events) {
                // The counter moves only when the kind matches. For connect, read, read and nth 1,
                // the first read compares 0 and the second compares 1 and is returned.
                if (e.what == what && seen++ == nth) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Looks at the present moment without waiting, so a caller must first make sure that the
    // events it expects have been recorded.
    size_t count(ClientEvent what) {
        std::scoped_lock l(mutex);
        return std::count_if(events.begin(), events.end(), [&](const Event &e) {
            return e.what == what;
        });
    }

    // Must be set before a client connects if answer is set, since on_event uses it unchecked.
    SocksListener *listener = nullptr;
    std::optional<ClientConnectResult> answer;
    std::function<int(ClientReadEvent &)> on_read;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Event> events;
};

/** A VPN client on its own loop with a socket manager, and listeners made on that loop. */
class SocksListenerTest : public ::testing::Test {
protected:
    SocksListenerTest() {
        loop.run([this] {
            // Filled in before the client is built, because the client is handed a pointer to this
            // struct.
            network_manager.socket_manager = socket_manager_create();
            client = std::make_unique<VpnClient>(VpnClientParameters{loop.loop, &network_manager, {}});
        });
    }
    ~SocksListenerTest() override {
        loop.run([this] {
            // The listeners' last closed events still go to the tunnel.
            for (auto &l : listeners) {
                // Runs for listeners whose init failed as well, and a second time for the one
                // CloseConnection has already stopped, so deinit has to accept both.
                l->deinit();
            }
            // Listeners go before the tunnel their handler points to, then the client, and last
            // the socket manager that the tunnel's sockets were created with.
            listeners.clear();
            tunnel.reset();
            client.reset();
            socket_manager_destroy(network_manager.socket_manager);
        });
    }

    /** A new listener, initialised on the loop; its init result goes to `result`. */
    SocksListener *make_listener(const VpnSocksListenerConfig &config, ClientHandler handler, int *result) {
        // The listener is kept even when init fails, so the returned pointer lasts until teardown.
        // Growth of the vector moves the owning pointers, not the listeners.
        SocksListener *listener = nullptr;
        loop.run([&] {
            listeners.push_back(std::make_unique<SocksListener>(config));
            listener = listeners.back().get();
            *result = listener->init(client.get(), handler);
        });
        return listener;
    }

    /** A listener served by the direct tunnel. */
    SocksListener *make_direct(const VpnSocksListenerConfig &config = config_for()) {
        // The tunnel comes first because init needs its handler, and it learns the listener only
        // after init. Use this once per test: a second call would destroy the tunnel that the
        // first listener still points to.
        loop.run([&] {
            tunnel = std::make_unique<DirectTunnel>(client.get());
        });
        int result = -1;
        SocksListener *listener = make_listener(config, tunnel->handler(), &result);
        EXPECT_EQ(result, CLIR_OK);
        loop.run([&] {
            tunnel->set_listener(listener);
        });
        return listener;
    }

    // Gives the bound address as text, for curl's arguments or to be parsed back into a
    // SocketAddress.
    std::string proxy(SocksListener *listener) {
        SocketAddress address;
        loop.run([&] {
            address = listener->listen_address();
        });
        return address.str();
    }

    // Declared first and so destroyed last, after everything that was made on it.
    Socks5LoopThread loop;
    ScriptedHandler h;
    VpnNetworkManager network_manager{};
    std::unique_ptr<VpnClient> client;
    std::unique_ptr<DirectTunnel> tunnel;
    std::vector<std::unique_ptr<SocksListener>> listeners;
};

// With the scripted handler no connection to this address is opened, so nothing has to listen
// there.
const SocketAddress DST("127.0.0.1", 9);

/** Greeting without authentication plus a CONNECT; returns the connected client. */
Fd socks_connect(const SocketAddress &proxy, const SocketAddress &dst = DST) {
    Fd fd = tcp_connect(proxy);
    // The greeting (version 5, one method, no authentication) and the request go out together,
    // without waiting for the method reply. The listener therefore has to keep bytes that arrive
    // ahead of their turn.
    send_all(fd.get(), bytes({5, 1, 0}) + connect_request(dst));
    // Takes just the two bytes of the method reply; the reply to CONNECT stays in the socket for
    // the caller.
    EXPECT_EQ(recv_exact(fd.get(), 2), bytes({5, 0}));
    return fd;
}

} // namespace

TEST_F(SocksListenerTest, InitResults) {
    int result = -1;
    SocksListener *first = make_listener(config_for(), h.handler(), &result);
    EXPECT_EQ(result, CLIR_OK);
    SocketAddress address;
    SocketAddress recorded;
    loop.run([&] {
        address = first->listen_address();
        recorded = client->socks_listener_address;
        // Raw packets are not an input of this listener, so the call must report failure.
        EXPECT_EQ(first->process_client_packets(nullptr, 0), -1);
    });
    EXPECT_TRUE(address.is_loopback());
    EXPECT_EQ(address.host_str(), "127.0.0.1");
    EXPECT_NE(address.port(), 0);
    EXPECT_EQ(recorded, address);

    // The last case needs the first listener still running, as it asks for the very address that
    // one is bound to.
    struct Case {
        const char *name;
        VpnSocksListenerConfig config;
        int result;
    } cases[] = {
            {"user name only", config_for(nullptr, "user"), CLIR_ERROR},
            {"non-loopback without credentials", config_for("192.168.1.10:1080"), CLIR_ERROR},
            {"address in use", config_for(address.str().c_str()), CLIR_ADDR_IN_USE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SocksListener *listener = make_listener(c.config, h.handler(), &result);
        EXPECT_EQ(result, c.result);
        loop.run([&] {
            // A failed init must not leave an address behind that looks usable.
            EXPECT_FALSE(listener->listen_address().valid());
        });
    }
}

// One listener serves the four cases in turn, with the handler's answer changed before each
// connection. The reply codes are those of SOCKS5, for example 4 for host unreachable and 5 for
// connection refused.
TEST_F(SocksListenerTest, ConnectResultsMapToReplyCodes) {
    struct Case {
        ClientConnectResult result;
        uint8_t rep;
    } cases[] = {{CCR_PASS, 0}, {CCR_DROP, 6}, {CCR_REJECT, 5}, {CCR_UNREACH, 4}};
    int result;
    h.listener = make_listener(config_for(), h.handler(), &result);
    SocketAddress address;
    loop.run([&] {
        address = h.listener->listen_address();
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rep);
        loop.run([&] {
            // Set on the loop because the handler reads it there without a lock.
            h.answer = c.result;
        });
        Fd fd = socks_connect(address);
        // Ten bytes: version, reply code, reserved, address type, four bytes of IPv4 address and
        // two of port.
        Uint8Vector reply = recv_exact(fd.get(), 10);
        ASSERT_EQ(reply.size(), 10u);
        EXPECT_EQ(reply[1], c.rep);
    }
}

// Names that would break the CONNECT head or reach the endpoint's own streams are refused
// before anything is asked of the tunnel; a plain name is asked as usual.
TEST_F(SocksListenerTest, HostNamesWithLineBreaksOrPseudoHostsAreRefusedBeforeAnyRequest) {
    int result;
    h.listener = make_listener(config_for(), h.handler(), &result);
    SocketAddress address;
    loop.run([&] {
        address = h.listener->listen_address();
        h.answer = CCR_REJECT;
    });
    struct Case {
        std::string host;
        int requests;
    } cases[] = {
            {"a.example\r\nx-injected: 1", 0},
            {"a.example\n", 0},
            {"_udp2", 0},
            {"_check", 0},
            {"_ICMP", 0},
            {"a.example", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        // Since wait counts from zero, the number of requests so far is also the index of the next
        // one.
        size_t before = h.count(CLIENT_EVENT_CONNECT_REQUEST);
        Fd fd = tcp_connect(address);
        // Address type 3 is a host name: one length byte, the name, then the port, here 80.
        send_all(fd.get(), bytes({5, 1, 0}) + bytes({5, 1, 0, 3, int(c.host.size())}) + c.host + bytes({0, 80}));
        EXPECT_EQ(recv_exact(fd.get(), 2), bytes({5, 0}));
        // The reply names the host it was asked for.
        Uint8Vector reply = recv_exact(fd.get(), 7 + c.host.size());
        // Four head bytes, one length byte, the name and two port bytes. For a.example, with 9
        // characters, that makes 16.
        ASSERT_EQ(reply.size(), 7 + c.host.size());
        // The plain name gets the same code, because the handler rejects it. Only the request
        // count tells a refusal by the listener from one by the handler.
        EXPECT_EQ(reply[1], 5); // connection refused
        if (c.requests > 0) {
            // The handler records the request after answering it, so the reply can reach this
            // thread before the event is in the list.
            ASSERT_TRUE(h.wait(CLIENT_EVENT_CONNECT_REQUEST, before).has_value());
        }
    }
    // Events come in order on the loop: a request for a refused name would be counted by now.
    EXPECT_EQ(h.count(CLIENT_EVENT_CONNECT_REQUEST), 1u);
}

// Ids come from the VPN client's one counter, whichever listener takes them.
TEST_F(SocksListenerTest, IdsComeFromTheClientCounter) {
    // No answer is set, so both requests stay pending; the test needs only the ids they arrive
    // with.
    int result;
    SocksListener *a = make_listener(config_for(), h.handler(), &result);
    SocksListener *b = make_listener(config_for(), h.handler(), &result);
    SocketAddress address_a, address_b;
    loop.run([&] {
        address_a = a->listen_address();
        address_b = b->listen_address();
    });
    Fd first = socks_connect(address_a);
    // Holds back the second connection until the first request is recorded. Otherwise the two
    // listeners could take their ids in either order.
    ASSERT_TRUE(h.wait(CLIENT_EVENT_CONNECT_REQUEST, 0).has_value());
    Fd second = socks_connect(address_b);
    auto r1 = h.wait(CLIENT_EVENT_CONNECT_REQUEST, 0);
    auto r2 = h.wait(CLIENT_EVENT_CONNECT_REQUEST, 1);
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r1->id, 1u);
    EXPECT_EQ(r2->id, 2u);
}

// A read taken only in part (here: not at all) comes again, first, once reading is back on.
TEST_F(SocksListenerTest, UntakenDataIsOfferedAgain) {
    h.answer = CCR_PASS;
    bool refuse = true;
    h.on_read = [&](ClientReadEvent &read) {
        // Only the first read is refused. Returning 0 with reading switched off leaves the three
        // bytes with the listener.
        if (refuse) {
            refuse = false;
            h.listener->turn_read(read.id, false);
            return 0;
        }
        return int(read.length);
    };
    int result;
    h.listener = make_listener(config_for(), h.handler(), &result);
    Fd fd = socks_connect(SocketAddress(proxy(h.listener)));
    ASSERT_EQ(recv_exact(fd.get(), 10).size(), 10u);
    auto accepted = h.wait(CLIENT_EVENT_CONNECTION_ACCEPTED);
    ASSERT_TRUE(accepted.has_value());
    send_all(fd.get(), bytes({'a', 'b', 'c'}));
    auto first = h.wait(CLIENT_EVENT_READ, 0);
    ASSERT_TRUE(first.has_value());
    // Sent while reading is off, so this byte must not overtake the three already waiting.
    send_all(fd.get(), bytes({'d'}));
    loop.run([&] {
        h.listener->turn_read(accepted->id, true);
    });
    auto again = h.wait(CLIENT_EVENT_READ, 1);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(first->data, bytes({'a', 'b', 'c'}));
    // The same bytes lead, whether or not the later ones joined them.
    EXPECT_EQ(Uint8Vector(again->data.begin(), again->data.begin() + 3), bytes({'a', 'b', 'c'}));
}

// The second phase reuses the listener of the first, so its accepted event has index 1 and the
// closed events add up to 2.
TEST_F(SocksListenerTest, CloseConnection) {
    h.answer = CCR_PASS;
    int result;
    h.listener = make_listener(config_for(), h.handler(), &result);
    SocketAddress address(proxy(h.listener));

    // Without grace: a reset and one closed event.
    Fd reset = socks_connect(address);
    ASSERT_EQ(recv_exact(reset.get(), 10).size(), 10u);
    auto accepted = h.wait(CLIENT_EVENT_CONNECTION_ACCEPTED, 0);
    ASSERT_TRUE(accepted.has_value());
    loop.run([&] {
        h.listener->close_connection(accepted->id, false, false);
    });
    int error = 0;
    EXPECT_TRUE(wait_closed(reset.get(), &error));
    // A reset, not an orderly end of stream, is what the client must see.
    EXPECT_EQ(error, ECONNRESET);
    EXPECT_EQ(h.count(CLIENT_EVENT_CONNECTION_CLOSED), 1u);

    // An asynchronous close still pending at deinit is cancelled; the stop closes instead.
    Fd pending = socks_connect(address);
    ASSERT_EQ(recv_exact(pending.get(), 10).size(), 10u);
    auto second = h.wait(CLIENT_EVENT_CONNECTION_ACCEPTED, 1);
    ASSERT_TRUE(second.has_value());
    loop.run([&] {
        // Both calls share one turn of the loop, so the queued close has no chance to run before
        // deinit.
        h.listener->close_connection(second->id, true, true);
        h.listener->deinit();
    });
    EXPECT_TRUE(wait_closed(pending.get()));
    // An empty turn lets work still queued on the loop run first, so a second closed event for
    // this connection would show in the count.
    loop.run([] {});
    EXPECT_EQ(h.count(CLIENT_EVENT_CONNECTION_CLOSED), 2u);
}

TEST_F(SocksListenerTest, CurlFetchesThroughDirectTunnel) {
    SocksTempDir dir;
    write_pattern_file(dir.path() / "small.bin", 100000);
    write_pattern_file(dir.path() / "large.bin", 50 * 1024 * 1024);
    HttpServer http(dir.path());
    // The port stays 0 when the server did not start or its first line could not be read.
    ASSERT_NE(http.port(), 0);
    std::string plain = proxy(make_direct());

    // With --socks5 curl sends an address, while --socks5-hostname passes the name on, so that
    // case goes through the tunnel's own handling of localhost.
    struct Case {
        const char *name;
        std::vector<std::string> proxy_args;
        std::string host;
        const char *file;
    } cases[] = {
            {"socks5", {"--socks5", plain}, "127.0.0.1", "small.bin"},
            {"socks5 with host name", {"--socks5-hostname", plain}, "localhost", "small.bin"},
            {"50 MB", {"--socks5", plain}, "127.0.0.1", "large.bin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path out = dir.path() / "out";
        std::vector<std::string> args = c.proxy_args;
        args.insert(args.end(), {"-o", out.string(), http.url(c.host, c.file)});
        ASSERT_EQ(run_curl(args), 0);
        // Compared as a bool so that a mismatch does not print both files, up to 50 MB each.
        EXPECT_TRUE(read_file(out) == read_file(dir.path() / c.file));
        // Without this, a later case could pass on the output of an earlier one.
        std::filesystem::remove(out);
    }
}

TEST_F(SocksListenerTest, CurlWithCredentials) {
    SocksTempDir dir;
    write_pattern_file(dir.path() / "file.bin", 300000);
    HttpServer http(dir.path());
    ASSERT_NE(http.port(), 0);
    std::string address = proxy(make_direct(config_for(nullptr, "alice", "s3cret")));
    std::filesystem::path out = dir.path() / "out";
    std::string url = http.url("127.0.0.1", "file.bin");

    // A wrong password and missing credentials must both fail, leave no output file and never
    // reach the tunnel, as the zero request count shows.
    EXPECT_NE(run_curl({"--socks5", address, "--proxy-user", "alice:wrong", "-o", out.string(), url}), 0);
    EXPECT_NE(run_curl({"--socks5", address, "-o", out.string(), url}), 0);
    EXPECT_FALSE(std::filesystem::exists(out));
    loop.run([&] {
        EXPECT_EQ(tunnel->connect_requests, 0u);
    });

    // Correct credentials work on the same listener after the two refusals.
    ASSERT_EQ(run_curl({"--socks5-hostname", address, "--proxy-user", "alice:s3cret", "-o", out.string(),
                      http.url("localhost", "file.bin")}),
            0);
    EXPECT_TRUE(read_file(out) == read_file(dir.path() / "file.bin"));
}

TEST_F(SocksListenerTest, UdpAssociateRelaysToEcho) {
    UdpEchoServer echo;
    SocketAddress address(proxy(make_direct()));
    Fd control = tcp_connect(address);
    send_all(control.get(), bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    Uint8Vector reply = recv_exact(control.get(), 12);
    ASSERT_EQ(reply.size(), 12u);
    ASSERT_EQ(reply[3], 0);
    // The first two of the 12 bytes are the method reply, so the reply code is at index 3 and the
    // port at 10 and 11, high byte first. Bytes 156 and 64 give 156 * 256 + 64 = 40000.
    SocketAddress relay("127.0.0.1", uint16_t(reply[10] << 8 | reply[11]));

    // A CONNECT request and a UDP header share their layout from the address type onwards.
    // Overwriting the first three bytes with two reserved zeros and the fragment number turns one
    // into the other.
    auto datagram = [&](std::string_view payload, int frag = 0) {
        Uint8Vector d = connect_request(echo.address());
        d[0] = 0;
        d[1] = 0;
        d[2] = uint8_t(frag);
        return d + payload;
    };
    Fd udp = udp_bind("127.0.0.1");
    Fd stranger = udp_bind("127.0.0.2");
    auto send_to_relay = [&](int fd, const Uint8Vector &d) {
        ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, relay.c_sockaddr(), relay.c_socklen()), ssize_t(d.size()));
    };
    // Neither the fragment nor the stranger's datagram may be relayed. They go first, so a relayed
    // fragment would turn up ahead of the expected echoes.
    send_to_relay(udp.get(), datagram("fragment", 1));
    send_to_relay(stranger.get(), datagram("stranger"));
    for (std::string_view payload : {"first", "second", "third"}) {
        send_to_relay(udp.get(), datagram(payload));
    }
    for (std::string_view payload : {"first", "second", "third"}) {
        // The echo comes back under a header naming the echo server, which is also the destination
        // of the request, so the two datagrams are equal byte for byte.
        EXPECT_EQ(recv_datagram(udp.get()), datagram(payload));
    }
    Uint8Vector nothing(16);
    // Does not block: the stranger sent before the three echoes now received, so an answer to it
    // would be due by this point.
    EXPECT_LT(recv(stranger.get(), nothing.data(), nothing.size(), MSG_DONTWAIT), 0);
    loop.run([&] {
        // Three datagrams to one destination share a single connection, and the dropped ones
        // opened none.
        EXPECT_EQ(tunnel->connect_requests, 1u);
    });

    // Closing the control connection ends the association; the empty turn gives the loop a chance
    // to handle that before teardown.
    control = Fd();
    loop.run([] {});
}

// Every local process shares 127.0.0.1: the relay takes datagrams from the client's own port
// only, the one its request named or else the source of its first datagram.
TEST_F(SocksListenerTest, UdpRelayTakesTheClientPortOnly) {
    UdpEchoServer echo;
    SocketAddress address(proxy(make_direct()));
    auto datagram = [&](std::string_view payload) {
        Uint8Vector d = connect_request(echo.address());
        d[0] = 0;
        d[1] = 0;
        d[2] = 0;
        return d + payload;
    };
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "port named in the request" : "port of the first datagram");
        Fd udp = udp_bind("127.0.0.1");
        Fd other = udp_bind("127.0.0.1");
        // Port 0 leaves the choice open, and the relay then settles on the source of the first
        // datagram.
        uint16_t port = named ? local_address(udp.get()).port() : 0;
        Fd control = tcp_connect(address);
        // The port goes high byte first: 40000 is sent as 156 and 64.
        send_all(control.get(), bytes({5, 1, 0, 5, 3, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff}));
        Uint8Vector reply = recv_exact(control.get(), 12);
        ASSERT_EQ(reply.size(), 12u);
        ASSERT_EQ(reply[1], 0);
        SocketAddress relay("127.0.0.1", uint16_t(reply[10] << 8 | reply[11]));
        auto send_to_relay = [&](int fd, const Uint8Vector &d) {
            ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, relay.c_sockaddr(), relay.c_socklen()), ssize_t(d.size()));
        };
        // Left out when no port is named, because the first datagram would then make the other
        // socket the client.
        if (named) {
            // Before the client's own first datagram: still not the client.
            send_to_relay(other.get(), datagram("early"));
        }
        send_to_relay(udp.get(), datagram("first"));
        // Sent between two valid datagrams, so the relay has to check the source again after it
        // has settled on a client.
        send_to_relay(other.get(), datagram("other"));
        send_to_relay(udp.get(), datagram("second"));
        EXPECT_EQ(recv_datagram(udp.get()), datagram("first"));
        EXPECT_EQ(recv_datagram(udp.get()), datagram("second"));
        Uint8Vector nothing(16);
        EXPECT_LT(recv(other.get(), nothing.data(), nothing.size(), MSG_DONTWAIT), 0);
        control = Fd();
        loop.run([] {});
    }
    loop.run([&] {
        // One request for each of the two associations; datagrams from the other socket added
        // none.
        EXPECT_EQ(tunnel->connect_requests, 2u);
    });
}
