// The outbound proxies driven through byte pipes: each socket a proxy makes is a fake whose
// events the test injects and whose sent bytes it reads, so replies can be split, padded or
// malformed at will. Routing of the factory and proxied sockets run on a real loop.

#include <deque>
#include <memory>

#include <gtest/gtest.h>

#include "dns/net/aio_socket.h"
#include "dns/net/direct_oproxy.h"
#include "dns/net/http_oproxy.h"
#include "dns/net/proxied_socket.h"
#include "dns/net/socket_factory.h"
#include "dns/net/socks_oproxy.h"
#include "dns/net/tcp_stream.h"
#include "dns/net/udp_socket.h"
#include "proxy_test_utils.h"
#include "socket_events.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

// A socket without a network behind it. It records what the proxy does to it and passes on events
// only when the test calls connected(), receive() or close(), so a test alone decides the order of
// events. It puts itself on the list given by its maker and takes itself off when destroyed, which
// is how tests see that a proxy has freed a socket. That list must outlive the socket.
class FakeSocket : public Socket {
public:
    FakeSocket(utils::TransportProtocol proto, bool secure, std::vector<FakeSocket *> *alive)
            : Socket("FakeSocket", {proto, {}, false}, {})
            , secure(secure)
            , m_alive(alive) {
        m_alive->push_back(this);
    }
    ~FakeSocket() override {
        std::erase(*m_alive, this);
    }
    // A fixed descriptor number. The direct proxy test compares it with what the proxy returns for
    // an id, which shows that the question reached this socket.
    std::optional<int> get_fd() const override {
        return 42;
    }
    // Only stores the parameters and reports success; no event follows by itself. The peer is
    // copied out of the pointer so that the test can read it after the call. Until this or
    // set_callbacks() has run there are no handlers to call, so a test must connect through the
    // proxy before it injects events.
    Error<SocketError> connect(ConnectParameters params) override {
        peer = *params.peer;
        callbacks = params.callbacks;
        timeout = params.timeout;
        return {};
    }
    // Keeps the data twice: joined in `sent` for checks of the byte stream, and call by call in
    // `pieces` for checks of datagram boundaries. Two sends of 10 and 100 bytes would give the
    // same `sent` as one of 110, but two pieces.
    Error<SocketError> send(Uint8View data) override {
        sent.insert(sent.end(), data.begin(), data.end());
        pieces.emplace_back(data.begin(), data.end());
        return {};
    }
    bool set_timeout(std::chrono::microseconds t) override {
        timeout = t;
        return true;
    }
    // Handlers can be replaced after connect(); events injected later go to the new ones.
    Error<SocketError> set_callbacks(Callbacks cbs) override {
        callbacks = cbs;
        return {};
    }

    void connected() {
        callbacks.on_connected(callbacks.arg);
    }
    void receive(std::string_view bytes) {
        callbacks.on_read(callbacks.arg, {reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()});
    }
    void receive(const std::vector<uint8_t> &bytes) {
        callbacks.on_read(callbacks.arg, {bytes.data(), bytes.size()});
    }
    // A null error stands for an orderly end of stream, any other for a failure. The handler may
    // make the proxy destroy this very socket, so the object must not be used afterwards unless
    // the test knows that it still lives.
    void close(Error<SocketError> error) {
        callbacks.on_close(callbacks.arg, std::move(error));
    }
    std::string sent_text() const {
        return std::string(sent.begin(), sent.end());
    }
    /** Sent bytes taken out. */
    std::vector<uint8_t> take_sent() {
        pieces.clear();
        return std::exchange(sent, {});
    }

    // Whether the proxy asked for secure socket parameters, that is, for TLS on the way to the
    // proxy.
    bool secure;
    AddressVariant peer;
    Callbacks callbacks;
    std::optional<std::chrono::microseconds> timeout;
    std::vector<uint8_t> sent;
    std::vector<std::vector<uint8_t>> pieces;
    std::optional<SecureSocketParameters> secure_parameters;

private:
    // Not owned: the list of the FakeNet that made this socket.
    std::vector<FakeSocket *> *m_alive;
};

/** The proxies' socket maker: fake sockets, newest last. */
struct FakeNet {
    std::vector<FakeSocket *> sockets;
    std::vector<std::optional<SecureSocketParameters>> secure;

    // A plain function with an opaque argument, as the proxy's parameters ask for; `arg` is the
    // FakeNet set in parameters(). The socket registers itself in its constructor, so nothing is
    // added to `sockets` here.
    static std::unique_ptr<Socket> make(void *arg, utils::TransportProtocol proto, std::optional<SecureSocketParameters> s) {
        auto *self = static_cast<FakeNet *>(arg);
        self->secure.push_back(s);
        return std::make_unique<FakeSocket>(proto, s.has_value(), &self->sockets);
    }
    // Hands out `this` as the argument of make(), so the FakeNet must stay where it is and outlive
    // the proxy. Without a bootstrapper the proxy cannot resolve a host name of its server.
    OutboundProxy::Parameters parameters(SocketFactory::ProxyBootstrapper *bootstrapper = nullptr) {
        return {nullptr, bootstrapper, &FakeNet::make, this};
    }
    // Needs at least one living socket. Take the reference right after the connect it belongs to:
    // a later connect makes another socket the last one. The reference itself stays good while its
    // socket lives, however the list changes.
    FakeSocket &last() {
        return *sockets.back();
    }
};

// Takes ints so that numbers above 127 and character literals can be mixed in one list without
// narrowing errors; each is cut to its low 8 bits.
std::vector<uint8_t> proxy_bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) {
        out.push_back(uint8_t(b));
    }
    return out;
}

EventLoop *const LOOP = reinterpret_cast<EventLoop *>(0x1000); // the fakes never touch it

// Proxies are locals of the test bodies, so they and their sockets are gone before the members
// here are destroyed. That order matters, as a dying socket still writes to `net`.
class ProxyPipeTest : public ::testing::Test {
protected:
    // By default a TCP connect with a 5 s time-out. The proxy gets the callbacks of `ev`, so `ev`
    // must live at least as long as the connection.
    OutboundProxy::ConnectParameters params(AddressVariant peer, ProxyEvents &ev,
            utils::TransportProtocol proto = utils::TP_TCP, std::optional<std::chrono::microseconds> timeout = 5s) {
        return {LOOP, proto, std::move(peer), ev.callbacks(), timeout, {}};
    }
    ProxyEvents &new_events() {
        return events.emplace_back();
    }

    // A deque, because adding at its end leaves references to earlier elements valid. Tests hold
    // several of them at once, and a vector would move the elements when it grows.
    std::deque<ProxyEvents> events;
    FakeNet net;
};

TEST(HttpOProxyReply, StatusLineOfHttp1With2xxAccepts) {
    // The status line decides (HTTP/1.x, 2xx): tinyproxy answers with HTTP/1.0.
    const std::pair<std::string_view, bool> cases[] = {
            {"HTTP/1.1 200 Connection established\r\n\r\n", true},
            {"HTTP/1.1 200 OK\r\n\r\n", true},
            {"HTTP/1.1 200 OK\r\nProxy-agent: x\r\n\r\n", true},
            {"HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n", true},
            {"HTTP/1.1 200 Connection Established\r\n\r\n", true},
            {"HTTP/1.1 204\r\n\r\n", true},
            {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false},
            {"HTTP/1.1 301 Moved\r\n\r\n", false},
            {"HTTP/2 200\r\n\r\n", false},
            {"HTTP/1.1 2000 X\r\n\r\n", false},
            {"HTTP/1.1 200OK\r\n\r\n", false},
            {"ICY 200 OK\r\n\r\n", false},
            {"\r\n\r\n", false},
    };
    for (auto [head, accepted] : cases) {
        EXPECT_EQ(HttpOProxy::is_successful_reply(head), accepted) << head;
    }
}

TEST_F(ProxyPipeTest, HttpConnectRequestAndAHeadInPieces) {
    struct Case {
        AddressVariant peer;
        std::optional<OutboundProxyAuthInfo> auth;
        std::string request;
    };
    // An IPv6 peer needs brackets in the request line and in Host, otherwise its colons would run
    // into the port. The second case has a colon inside the password; Basic credentials allow
    // that, as only the first colon separates user from password.
    const Case cases[] = {
            {SocketAddress("2001:db8::1", 443), std::nullopt,
                    "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]\r\n\r\n"},
            {NamePort{"dns.example", 853}, OutboundProxyAuthInfo{"user", "pa:ss"},
                    "CONNECT dns.example:853 HTTP/1.1\r\nHost: dns.example\r\n"
                    "Proxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n\r\n"},
    };
    for (const Case &c : cases) {
        OutboundProxySettings settings{HTTP_CONNECT, "192.0.2.10", 3128, {}, c.auth};
        HttpOProxy proxy(&settings, net.parameters());
        ProxyEvents &ev = new_events();
        uint32_t id = proxy.connect(params(c.peer, ev)).value();
        FakeSocket &s = net.last();
        EXPECT_FALSE(s.secure);
        EXPECT_EQ(address_variant_str(s.peer), "variant(192.0.2.10:3128)");
        EXPECT_EQ(s.timeout, 5s);
        s.connected();
        // `successful` counts that the proxy server was reached, `connected` lists the ids whose
        // tunnel is open. Here the first is reported already, while the second has to wait for the
        // reply.
        EXPECT_EQ(ev.successful, 1);
        EXPECT_EQ(s.sent_text(), c.request);

        // an empty read is no end of stream
        s.receive(std::string_view{});
        std::string head = "HTTP/1.0 200 Connection established\r\n\r\n";
        // One byte for each read and the final line feed held back: the proxy has to collect the
        // head across reads and must report nothing while the empty line is incomplete.
        for (char ch : head.substr(0, head.size() - 1)) {
            s.receive(std::string_view(&ch, 1));
        }
        EXPECT_TRUE(ev.connected.empty());
        EXPECT_TRUE(ev.closes.empty());
        // the last byte of the head, and tunnel bytes behind it
        s.receive(std::string_view("\nearly"));
        EXPECT_EQ(ev.connected, std::vector<uint32_t>{id});
        ASSERT_EQ(ev.chunks.size(), 1u);
        EXPECT_EQ(std::string(ev.chunks[0].begin(), ev.chunks[0].end()), "early");

        // Drops the CONNECT request from the record, so that the check below sees the tunnelled
        // byte alone. Once the tunnel is up, data goes out without any framing.
        s.take_sent();
        uint8_t ping[] = {'p'};
        EXPECT_FALSE(proxy.send(id, {ping, 1}));
        EXPECT_EQ(s.sent_text(), "p");
        // The end of stream is passed on with its null error, but the connection stays registered.
        // Only close_connection() removes the id, after which a send on it is answered with an
        // error.
        s.close(nullptr);
        ASSERT_EQ(ev.closes.size(), 1u);
        EXPECT_FALSE(ev.closes[0]);
        proxy.close_connection(id);
        EXPECT_EQ(proxy.send(id, {ping, 1})->code, SE_NONEXISTENT_CONNECTION_ID);
    }
}

TEST_F(ProxyPipeTest, HttpConnectRefusalsAndClosesWhileConnecting) {
    OutboundProxySettings settings{HTTPS_CONNECT, "proxy.example", 443, {}, {}};
    HttpOProxy proxy(&settings, net.parameters());
    // an unresolved name and no bootstrapper: nothing to connect to
    ProxyEvents &unresolved = new_events();
    // The failure is returned by connect() itself, so there is no id and no callback to wait for.
    EXPECT_EQ(proxy.connect(params(SocketAddress("192.0.2.1", 53), unresolved)).error()->code, SE_PROXY_ERROR);

    OutboundProxySettings by_ip{HTTPS_CONNECT, "192.0.2.10", 443, {}, {}};
    HttpOProxy tls_proxy(&by_ip, net.parameters());
    ProxyEvents &refused = new_events();
    uint32_t id = tls_proxy.connect(params(NamePort{"dns.example", 853}, refused)).value();
    FakeSocket &s = net.last();
    // An assertion that stops the test, because the next check dereferences the secure parameters,
    // which are absent for a plain socket.
    ASSERT_TRUE(s.secure);
    // the proxy's certificate is checked against the proxy's address
    EXPECT_EQ(net.secure.back()->server_name, "192.0.2.10");
    s.connected();
    // The body behind the head must not reach the owner as tunnel data: the refusal is reported as
    // one close, and `connected` stays empty.
    s.receive(std::string_view("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\nnope!"));
    ASSERT_EQ(refused.closes.size(), 1u);
    EXPECT_EQ(refused.closes[0]->code, SE_BAD_PROXY_REPLY);
    EXPECT_TRUE(refused.connected.empty());
    // data after the refusal is in the wrong state, a later end of stream closes again
    s.receive(std::string_view("x"));
    ASSERT_EQ(refused.closes.size(), 2u);
    EXPECT_EQ(refused.closes[1]->code, SE_INVALID_CONNECTION_STATE);
    tls_proxy.close_connection(id);

    ProxyEvents &closing = new_events();
    uint32_t id2 = tls_proxy.connect(params(NamePort{"dns.example", 853}, closing)).value();
    // Closing a connection that is still connecting is reported through `failed` with a null
    // error, not through `closes`. An owner that waits for the outcome of its connect thus hears
    // of it even when it gave up itself.
    tls_proxy.close_connection(id2);
    ASSERT_EQ(closing.failed.size(), 1u);
    EXPECT_FALSE(closing.failed[0]);
    EXPECT_TRUE(closing.closes.empty());

    ProxyEvents &failing = new_events();
    tls_proxy.connect(params(NamePort{"dns.example", 853}, failing)).value();
    // The socket breaks before it ever connected. Both events come with the same error: `failed`
    // for the attempt to reach the proxy and `closes` for the connection.
    net.last().close(make_error(SE_CONNECTION_REFUSED));
    ASSERT_EQ(failing.failed.size(), 1u);
    EXPECT_EQ(failing.failed[0]->code, SE_CONNECTION_REFUSED);
    ASSERT_EQ(failing.closes.size(), 1u);
    EXPECT_EQ(failing.closes[0]->code, SE_CONNECTION_REFUSED);
    // The failed connection above was never closed by the test and still holds its socket. This
    // call frees it, which the empty list proves.
    tls_proxy.close_all_connections();
    EXPECT_TRUE(net.sockets.empty());
}

// The head is collected up to its cap only: a proxy that never sends the empty line cannot
// make the connection hold more.
TEST_F(ProxyPipeTest, HttpConnectResponseHeadIsCapped) {
    constexpr size_t MAX = HttpOProxy::MAX_RESPONSE_HEAD_SIZE;
    OutboundProxySettings settings{HTTP_CONNECT, "192.0.2.10", 3128, {}, {}};
    HttpOProxy proxy(&settings, net.parameters());
    const std::string status = "HTTP/1.1 200 OK\r\nX: ";
    struct Case {
        std::string reply;
        bool accepted;
    };
    // The sizes sit right at the limit. The first reply is filled up so that status, padding and
    // the 4 bytes of the line ends make exactly MAX bytes; the second has one byte more; the third
    // never ends its header line.
    const Case cases[] = {
            {status + std::string(MAX - status.size() - 4, 'a') + "\r\n\r\n", true},
            {status + std::string(MAX - status.size() - 3, 'a') + "\r\n\r\n", false},
            {status + std::string(2 * MAX, 'a'), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply.size());
        ProxyEvents &ev = new_events();
        uint32_t id = proxy.connect(params(SocketAddress("192.0.2.1", 53), ev)).value();
        FakeSocket &s = net.last();
        s.connected();
        // in reads of 1000 bytes, the last two bytes (of the empty line) apart
        std::string_view reply = c.reply;
        size_t fed = 0;
        // Stops feeding as soon as a close is reported, so `fed` is the number of bytes it took to
        // be refused. With reads of 1000 bytes that number can pass the cap by one read at most.
        auto feed = [&](std::string_view part) {
            for (size_t at = 0; at < part.size() && ev.closes.empty(); at += 1000) {
                std::string_view piece = part.substr(at, 1000);
                s.receive(piece);
                fed += piece.size();
            }
        };
        // The cut falls between the two line ends that close the head, so a search for the empty
        // line must also look at bytes from the read before. For the second reply MAX - 1 bytes go
        // in first, which is still allowed, and the last two make MAX + 1.
        feed(reply.substr(0, reply.size() - 2));
        feed(reply.substr(reply.size() - 2));
        if (c.accepted) {
            EXPECT_EQ(ev.connected, std::vector<uint32_t>{id});
            EXPECT_TRUE(ev.closes.empty());
        } else {
            // refused once the cap is passed, not before
            EXPECT_GE(fed, MAX);
            EXPECT_LE(fed, MAX + 1000);
            EXPECT_TRUE(ev.connected.empty());
            ASSERT_EQ(ev.closes.size(), 1u);
            EXPECT_EQ(ev.closes[0]->code, SE_BAD_PROXY_REPLY);
        }
        proxy.close_connection(id);
    }
}

TEST_F(ProxyPipeTest, Socks5HandshakeInPiecesWithCredentials) {
    OutboundProxySettings settings{SOCKS5, "192.0.2.10", 1080, {}, OutboundProxyAuthInfo{"u", "pw"}};
    SocksOProxy proxy(&settings, net.parameters());
    ProxyEvents &ev = new_events();
    // A name in a SOCKS5 request has a single length byte, so 255 is the most it can hold. The 300
    // characters are cut to that, and the request has 4 + 1 + 255 + 2 = 262 bytes.
    std::string long_name(300, 'a');
    uint32_t id = proxy.connect(params(NamePort{long_name, 853}, ev)).value();
    FakeSocket &s = net.last();
    s.connected();
    // Version 5 and two offered methods: 0 for no authentication and 2 for user and password. The
    // second is offered because the settings hold credentials; without them the greeting is 5, 1,
    // 0.
    EXPECT_EQ(s.take_sent(), proxy_bytes({5, 2, 0, 2}));
    // The two-byte choice of method comes in two reads. One byte is no error yet, the proxy has to
    // wait for the other. Its answer carries the user and the password, each behind its length.
    s.receive(proxy_bytes({5}));
    s.receive(proxy_bytes({2}));
    EXPECT_EQ(s.take_sent(), proxy_bytes({1, 1, 'u', 2, 'p', 'w'}));
    s.receive(proxy_bytes({1, 0}));
    std::vector<uint8_t> request = s.take_sent();
    ASSERT_EQ(request.size(), 4 + 1 + 255 + 2u);
    EXPECT_EQ(std::vector<uint8_t>(request.begin(), request.begin() + 5), proxy_bytes({5, 1, 0, 3, 255}));
    EXPECT_EQ(std::string(request.begin() + 5, request.end() - 2), std::string(255, 'a'));
    // Port 853 in network byte order: 3 * 256 + 0x55 = 853.
    EXPECT_EQ(std::vector<uint8_t>(request.end() - 2, request.end()), proxy_bytes({0x03, 0x55}));
    // a bound address given as a 5-byte name: 12 bytes; two bytes of data follow in the same read
    s.receive(proxy_bytes({5, 0, 0, 3, 5, 'b'}));
    EXPECT_TRUE(ev.connected.empty());
    // The length of the reply depends on its address type: 4 + 1 + 5 + 2 = 12 bytes for this name.
    // Six came in the read before and six are the start of this one, so the two bytes left over
    // belong to the tunnel and must reach the owner, after the connected event.
    s.receive(proxy_bytes({'o', 'u', 'n', 'd', 0, 53, 'h', 'i'}));
    EXPECT_EQ(ev.connected, std::vector<uint32_t>{id});
    ASSERT_EQ(ev.chunks.size(), 1u);
    EXPECT_EQ(ev.chunks[0], proxy_bytes({'h', 'i'}));
}

TEST_F(ProxyPipeTest, Socks5AddressesAndBadReplies) {
    OutboundProxySettings settings{SOCKS5, "192.0.2.10", 1080, {}, {}};
    SocksOProxy proxy(&settings, net.parameters());
    struct Case {
        AddressVariant peer;
        std::vector<uint8_t> request;
    };
    // The address type follows the peer: 1 with 4 bytes for IPv4, 4 with 16 bytes for IPv6. An
    // IPv4-mapped IPv6 address is unwrapped first, so the second case gives the same bytes as the
    // first.
    const Case cases[] = {
            {SocketAddress("192.0.2.1", 53), proxy_bytes({5, 1, 0, 1, 192, 0, 2, 1, 0, 53})},
            {SocketAddress("::ffff:192.0.2.1", 53), proxy_bytes({5, 1, 0, 1, 192, 0, 2, 1, 0, 53})},
            {SocketAddress("2001:db8::1", 853),
                    proxy_bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x03, 0x55})},
    };
    for (const Case &c : cases) {
        ProxyEvents &ev = new_events();
        uint32_t id = proxy.connect(params(c.peer, ev)).value();
        FakeSocket &s = net.last();
        s.connected();
        EXPECT_EQ(s.take_sent(), proxy_bytes({5, 1, 0}));
        s.receive(proxy_bytes({5, 0}));
        EXPECT_EQ(s.take_sent(), c.request);
        // The bound address in the reply is all zero. For a TCP tunnel it has no use, so it must
        // not stand in the way of success.
        s.receive(proxy_bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(ev.connected, std::vector<uint32_t>{id});
        proxy.close_connection(id);
    }

    // All of these answer the greeting, which offered method 0 alone. The reply to it is exactly
    // two bytes, and the proxy has not been asked for anything that could follow, so a third byte
    // is an error and not early data.
    const std::vector<uint8_t> bad[] = {
            proxy_bytes({5, 0xff}),                         // no acceptable method
            proxy_bytes({5, 2}),                            // user/password that was not offered
            proxy_bytes({4, 0}),                            // version
            proxy_bytes({5, 0, 0}),                         // too long
    };
    for (const auto &reply : bad) {
        ProxyEvents &ev = new_events();
        uint32_t id = proxy.connect(params(SocketAddress("192.0.2.1", 53), ev)).value();
        net.last().connected();
        net.last().receive(reply);
        ASSERT_EQ(ev.closes.size(), 1u);
        EXPECT_EQ(ev.closes[0]->code, SE_BAD_PROXY_REPLY);
        proxy.close_connection(id);
    }
}

TEST_F(ProxyPipeTest, Socks4RepliesAndPeers) {
    OutboundProxySettings settings{SOCKS4, "192.0.2.10", 1080, {}, {}};
    SocksOProxy proxy(&settings, net.parameters());
    // The bad replies below all end with the same error code. The captured log lines tell which
    // check refused them, so the capture must start before the first connect and take in debug
    // messages.
    LogCapture logs(LOG_LEVEL_DEBUG);

    ProxyEvents &ok = new_events();
    uint32_t id = proxy.connect(params(SocketAddress("::ffff:192.0.2.1", 53), ok)).value();
    FakeSocket &s = net.last();
    s.connected();
    // Version 4, command 1, then port and address, in the reverse order of SOCKS5, and a user name
    // ended by a zero byte. The mapped peer is again sent as plain IPv4.
    EXPECT_EQ(s.take_sent(), proxy_bytes({4, 1, 0, 53, 192, 0, 2, 1, 't', 'a', 'r', 's', 'e', 'l', 0}));
    // Seven of the eight bytes of a granting reply, one for each read; 90 is the code for granted.
    // The connection must stay undecided until the eighth byte arrives below.
    for (uint8_t b : proxy_bytes({0, 90, 0, 0, 0, 0, 0})) {
        s.receive(std::vector<uint8_t>{b});
    }
    EXPECT_TRUE(ok.connected.empty());
    s.receive(proxy_bytes({0}));
    EXPECT_EQ(ok.connected, std::vector<uint32_t>{id});

    struct Bad {
        std::vector<uint8_t> reply;
        const char *log;
    };
    // A reply has exactly 8 bytes and starts with 0, not with the protocol version 4. Unlike the
    // HTTP and SOCKS5 tunnels, bytes right behind it are refused even though the code says
    // granted.
    const Bad bad[] = {
            {proxy_bytes({0, 90, 0, 0, 0, 0, 0, 0, 1}), "Too long: 9 bytes"},
            {proxy_bytes({0, 91, 0, 0, 0, 0, 0, 0}), "Bad command: 91"},
            {proxy_bytes({4, 90, 0, 0, 0, 0, 0, 0}), "Malformed version number: 4"},
    };
    for (const Bad &b : bad) {
        ProxyEvents &ev = new_events();
        proxy.connect(params(SocketAddress("192.0.2.1", 53), ev)).value();
        net.last().connected();
        net.last().receive(b.reply);
        ASSERT_EQ(ev.closes.size(), 1u);
        EXPECT_EQ(ev.closes[0]->code, SE_BAD_PROXY_REPLY);
        EXPECT_TRUE(logs.contains(b.log)) << b.log;
    }

    // SOCKS4 requests carry only an IPv4 address, so an IPv6 peer or a name cannot be sent. This
    // shows once the proxy server is reached: connect() still returns an id, then the connection
    // is closed without a byte sent.
    for (AddressVariant peer : {AddressVariant{SocketAddress("2001:db8::1", 53)}, AddressVariant{NamePort{"a.example", 53}}}) {
        ProxyEvents &ev = new_events();
        proxy.connect(params(peer, ev)).value();
        net.last().connected();
        EXPECT_TRUE(net.last().sent.empty());
        ASSERT_EQ(ev.closes.size(), 1u);
        EXPECT_EQ(ev.closes[0]->code, SE_INVALID_SOCKET_PARAMETERS);
        EXPECT_EQ(ev.closes[0]->message, "Unsupported peer address: " + address_variant_str(peer));
    }
    // Ids are handed out in sequence, and failed connections use theirs up: three bad replies and
    // two unsupported peers took id + 1 to id + 5.
    EXPECT_EQ(proxy.connect(params(SocketAddress("192.0.2.1", 53), new_events())).value(), id + 6);
}

/** The control connection up to the UDP ASSOCIATE request; returns it. */
FakeSocket &associate(FakeNet &net, size_t index) {
    FakeSocket &control = *net.sockets[index];
    control.connected();
    EXPECT_EQ(control.take_sent(), proxy_bytes({5, 1, 0}));
    control.receive(proxy_bytes({5, 0}));
    // 0.0.0.0:0: the client's UDP address is not known to the client itself
    EXPECT_EQ(control.take_sent(), proxy_bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    return control;
}

TEST_F(ProxyPipeTest, EachUdpConnectionHasAnAssociationOfItsOwn) {
    OutboundProxySettings settings{SOCKS5_UDP, "192.0.2.10", 1080, {}, {}};
    SocksOProxy proxy(&settings, net.parameters());
    // Two bits are set, for TCP and UDP: with this protocol both transports go through the proxy.
    EXPECT_EQ(proxy.get_supported_transports().to_ulong(), 3u);
    ProxyEvents &a = new_events();
    ProxyEvents &b = new_events();
    uint32_t id_a = proxy.connect(params(SocketAddress("192.0.2.1", 53), a, utils::TP_UDP)).value();
    uint32_t id_b = proxy.connect(params(SocketAddress("2001:db8::1", 53), b, utils::TP_UDP)).value();
    // a control connection each: a server takes an association's client port from its first datagram
    ASSERT_EQ(net.sockets.size(), 2u);
    for (size_t i : {0, 1}) {
        EXPECT_EQ(address_variant_str(net.sockets[i]->peer), "variant(192.0.2.10:1080)");
    }
    FakeSocket &control_a = associate(net, 0);
    FakeSocket &control_b = associate(net, 1);
    EXPECT_EQ(a.successful, 1);
    EXPECT_EQ(b.successful, 1);

    // relay 0.0.0.0: the proxy's own address; each connection to its own association's relay
    control_a.receive(proxy_bytes({5, 0, 0, 1, 0, 0, 0, 0, 0x13, 0x88}));
    ASSERT_EQ(net.sockets.size(), 3u);
    FakeSocket &relay_a = net.last();
    EXPECT_EQ(address_variant_str(relay_a.peer), "variant(192.0.2.10:5000)");
    EXPECT_TRUE(b.connected.empty());
    control_b.receive(proxy_bytes({5, 0, 0, 1, 0, 0, 0, 0, 0x13, 0x89}));
    ASSERT_EQ(net.sockets.size(), 4u);
    FakeSocket &relay_b = net.last();
    EXPECT_EQ(address_variant_str(relay_b.peer), "variant(192.0.2.10:5001)");
    // Only the relay's own connect completes the UDP connection for its owner. The accepted
    // association alone does not, so `connected` is filled here and not before.
    relay_a.connected();
    relay_b.connected();
    EXPECT_EQ(a.connected, std::vector<uint32_t>{id_a});
    EXPECT_EQ(b.connected, std::vector<uint32_t>{id_b});

    // Each datagram gets a header of 10 bytes for an IPv4 peer: two reserved bytes, fragment
    // number 0, type 1, 4 address bytes and the port. 10 + 100 = 110 bytes must leave in a single
    // send, since on UDP a second send would be a datagram of its own.
    std::vector<uint8_t> payload(100, 0xab);
    EXPECT_FALSE(proxy.send(id_a, {payload.data(), payload.size()}));
    EXPECT_TRUE(relay_b.sent.empty());
    ASSERT_EQ(relay_a.pieces.size(), 1u);
    ASSERT_EQ(relay_a.sent.size(), 110u);
    EXPECT_EQ(std::vector<uint8_t>(relay_a.sent.begin(), relay_a.sent.begin() + 10),
            proxy_bytes({0, 0, 0, 1, 192, 0, 2, 1, 0, 53}));

    // received datagrams lose exactly their header; short, fragmented or odd ones are dropped
    std::vector<uint8_t> v4 = proxy_bytes({0, 0, 0, 1, 192, 0, 2, 1, 0, 53, 'A'});
    std::vector<uint8_t> v6 = proxy_bytes({0, 0, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53, 'B'});
    std::vector<uint8_t> name = proxy_bytes({0, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 53, 'C'});
    // Five datagrams to drop, then three to keep: shorter than the fixed part, fragment number 1,
    // cut off inside the IPv4 address, a name length of 40 with one byte behind it, and the
    // unknown type 7. The good headers have 10, 22 and 11 bytes. A dropped datagram must not close
    // the connection, or the good ones would not come through.
    for (const auto &d : {proxy_bytes({0, 0, 0}), proxy_bytes({0, 0, 1, 1, 192, 0, 2, 1, 0, 53, 'x'}), proxy_bytes({0, 0, 0, 1, 192, 0}),
                 proxy_bytes({0, 0, 0, 3, 40, 'h'}), proxy_bytes({0, 0, 0, 7, 1, 2, 3, 4, 5, 6, 7}), v4, v6, name}) {
        relay_a.receive(d);
    }
    ASSERT_EQ(a.chunks.size(), 3u);
    EXPECT_EQ(a.chunks[0], proxy_bytes({'A'}));
    EXPECT_EQ(a.chunks[1], proxy_bytes({'B'}));
    EXPECT_EQ(a.chunks[2], proxy_bytes({'C'}));

    // a time-out of the established control connection changes nothing
    control_a.close(make_error(SE_TIMED_OUT));
    EXPECT_TRUE(a.closes.empty() && b.closes.empty());
    // data from the server on it ends that association and its UDP connection only
    control_a.receive(proxy_bytes({1, 2, 3}));
    ASSERT_EQ(a.closes.size(), 1u);
    EXPECT_EQ(a.closes[0]->code, SE_UDP_ASSOCIATION_TERMINATED);
    // The outer error says that the association has ended, its cause says why. The cast is needed
    // because a cause is held by its general type, which has no code of this kind.
    auto *cause = dynamic_cast<ErrorImpl<SocketError> *>(a.closes[0]->cause.get());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->code, SE_UNEXPECTED_DATA);
    EXPECT_EQ(cause->message, "Unexpected data (3 bytes) on UDP association connection");
    EXPECT_TRUE(b.closes.empty());
    // Both sockets of the first association are gone without a call to close_connection(), while
    // the other pair is untouched. `control_a` and `relay_a` must not be used from here on.
    EXPECT_EQ(net.sockets, (std::vector<FakeSocket *>{&control_b, &relay_b}));
    // closing a UDP connection closes its control connection with it, quietly
    proxy.close_connection(id_b);
    EXPECT_TRUE(net.sockets.empty());
    EXPECT_TRUE(b.closes.empty());
}

TEST_F(ProxyPipeTest, UdpAssociationEndsOnATooLongReplyOrWithItsConnection) {
    OutboundProxySettings settings{SOCKS5_UDP, "192.0.2.10", 1080, {}, {}};
    SocksOProxy proxy(&settings, net.parameters());
    ProxyEvents &a = new_events();
    proxy.connect(params(SocketAddress("192.0.2.1", 53), a, utils::TP_UDP)).value();
    FakeSocket &control = associate(net, 0);
    // An IPv4 reply has 10 bytes and this one has 12. On the control connection nothing may follow
    // the reply, so the association ends before a relay socket is made.
    control.receive(proxy_bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x13, 0x88, 0, 0}));
    ASSERT_EQ(a.closes.size(), 1u);
    EXPECT_EQ(a.closes[0]->code, SE_UDP_ASSOCIATION_TERMINATED);
    auto *cause = dynamic_cast<ErrorImpl<SocketError> *>(a.closes[0]->cause.get());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->code, SE_BAD_PROXY_REPLY);
    EXPECT_TRUE(net.sockets.empty());

    // a new association; closing its UDP connection closes it quietly
    ProxyEvents &b = new_events();
    uint32_t id_b = proxy.connect(params(SocketAddress("192.0.2.1", 53), b, utils::TP_UDP)).value();
    // Index 0 again, because the sockets of the first association have been destroyed and the list
    // started anew.
    FakeSocket &control2 = associate(net, 0);
    control2.receive(proxy_bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x13, 0x88}));
    ASSERT_EQ(net.sockets.size(), 2u);
    EXPECT_EQ(address_variant_str(net.sockets[1]->peer), "variant(127.0.0.1:5000)");
    net.sockets[1]->connected();
    proxy.close_connection(id_b);
    EXPECT_TRUE(net.sockets.empty());
    EXPECT_TRUE(b.closes.empty());
    EXPECT_TRUE(b.failed.empty());
}

// While one owner is being told of the end, it may close other connections and free their owners.
// The proxy must therefore not go on with a list of callbacks taken beforehand: it could call into
// an owner that no longer exists.
TEST_F(ProxyPipeTest, UdpAssociationEndCallsNoOwnerThatAnotherOneFreed) {
    OutboundProxySettings settings{SOCKS5_UDP, "192.0.2.10", 1080, {}, {}};
    SocksOProxy proxy(&settings, net.parameters());
    // Told of the end, an owner closes the other connection and frees that one's owner.
    struct Owner {
        SocksOProxy *proxy = nullptr;
        uint32_t other_id = 0;
        std::unique_ptr<Owner> *other = nullptr;
        int *closes = nullptr;
        // `self` stays alive during the call, as it frees only the other owner. The other
        // connection is closed first, so that the proxy has no reason left to call that owner when
        // it is freed.
        static void on_close(void *arg, Error<SocketError>) {
            auto *self = static_cast<Owner *>(arg);
            ++*self->closes;
            self->proxy->close_connection(self->other_id);
            self->other->reset();
        }
    };
    int closes = 0;
    std::unique_ptr<Owner> owners[2] = {std::make_unique<Owner>(), std::make_unique<Owner>()};
    uint32_t ids[2];
    for (int i = 0; i < 2; ++i) {
        OutboundProxy::Callbacks cbs{};
        cbs.on_close = &Owner::on_close;
        cbs.arg = owners[i].get();
        ids[i] = proxy.connect({LOOP, utils::TP_UDP, SocketAddress("192.0.2.1", 53), cbs, 5s, {}}).value();
    }
    // A second pass, since each owner needs the id of the other one's connection and both ids are
    // known only now. The owners are assigned in place: their addresses were given to the proxy as
    // callback arguments and must not change.
    for (int i = 0; i < 2; ++i) {
        *owners[i] = Owner{&proxy, ids[1 - i], &owners[1 - i], &closes};
    }
    FakeSocket &control = associate(net, 0);
    control.receive(proxy_bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x13, 0x88}));
    // Two control connections and the relay of the first association. The second connection is
    // still waiting for its server when it is closed by the other one's owner.
    ASSERT_EQ(net.sockets.size(), 3u);
    control.receive(proxy_bytes({1, 2, 3}));
    EXPECT_EQ(closes, 1);
    // Compares two flags, so exactly one owner must be gone, whichever was told first. With
    // `closes` at 1 this shows that the freed owner was not called.
    EXPECT_NE(owners[0] == nullptr, owners[1] == nullptr);
    EXPECT_TRUE(net.sockets.empty());
}

TEST_F(ProxyPipeTest, BootstrapOnceForWaitingConnects) {
    OutboundProxySettings settings{HTTP_CONNECT, "proxy.example", 3128, {"192.0.2.53"}, {}};
    ManualBootstrapper bootstrapper;
    auto proxy = std::make_unique<HttpOProxy>(&settings, net.parameters(&bootstrapper));
    auto &calls = *bootstrapper.calls;

    ProxyEvents &e1 = new_events();
    ProxyEvents &e2 = new_events();
    ProxyEvents &e3 = new_events();
    proxy->connect(params(NamePort{"a.example", 443}, e1, utils::TP_TCP, std::nullopt)).value();
    proxy->connect(params(NamePort{"a.example", 443}, e2)).value();
    // Two connects are waiting but only one resolution runs, with the time-out of the connect that
    // started it. That one had none, so the largest count of microseconds is used:
    // 9'223'372'036'854'775'807 us cut to whole milliseconds gives the number below.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].host, "proxy.example");
    EXPECT_EQ(calls[0].timeout.count(), 9'223'372'036'854'775);
    // No address means that the resolution failed. Both waiting connects are told in this call,
    // through `closes` and not `failed`, as no socket was ever made for them.
    calls[0].done(std::nullopt);
    for (ProxyEvents *ev : {&e1, &e2}) {
        ASSERT_EQ(ev->closes.size(), 1u);
        EXPECT_EQ(ev->closes[0]->code, SE_PROXY_ERROR);
        EXPECT_EQ(ev->closes[0]->message, "Bootstrap failure");
        EXPECT_TRUE(ev->failed.empty());
    }
    EXPECT_TRUE(net.sockets.empty());

    // the next connect resolves again; a connect closed while waiting is never started
    uint32_t waiting = proxy->connect(params(NamePort{"a.example", 443}, e3)).value();
    ProxyEvents &e4 = new_events();
    proxy->connect(params(NamePort{"b.example", 443}, e4)).value();
    proxy->close_connection(waiting);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].timeout, 5000ms);
    // Port 1 in the result is a decoy: only the address is taken from the resolution, and the port
    // comes from the settings, as the 3128 below shows.
    calls[1].done(SocketAddress("192.0.2.10", 1));
    ASSERT_EQ(net.sockets.size(), 1u);
    EXPECT_EQ(address_variant_str(net.last().peer), "variant(192.0.2.10:3128)");
    // The connect that was closed while waiting gets no event at all, neither when it was closed
    // nor now. This differs from closing one that already has a socket, which is reported as
    // failed.
    EXPECT_TRUE(e3.closes.empty() && e3.failed.empty());
    // resolved for good
    proxy->connect(params(NamePort{"c.example", 443}, new_events())).value();
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(net.sockets.size(), 2u);
    proxy.reset();

    // deinit tells the waiting connect; a completion arriving afterwards finds no proxy
    proxy = std::make_unique<HttpOProxy>(&settings, net.parameters(&bootstrapper));
    ProxyEvents &e5 = new_events();
    proxy->connect(params(NamePort{"a.example", 443}, e5)).value();
    proxy->deinit();
    ASSERT_EQ(e5.closes.size(), 1u);
    EXPECT_EQ(e5.closes[0]->message, "Proxy has been destroyed");
    proxy.reset();
    // The completion handler outlives the proxy that passed it on. It has to notice this by itself
    // instead of reaching into freed memory, and the owner must not be told a second time.
    calls.back().done(SocketAddress("192.0.2.10", 1));
    EXPECT_EQ(e5.closes.size(), 1u);
    // a resolution that cannot start: FailedBootstrapClosesWaitingSocketsOutsideTheirConnect
}

TEST_F(ProxyPipeTest, DirectProxyResetAndUnknownIds) {
    DirectOProxy proxy(net.parameters());
    ProxyEvents &a = new_events();
    ProxyEvents &b = new_events();
    uint32_t id_a = proxy.connect(params(SocketAddress("192.0.2.1", 53), a)).value();
    uint32_t id_b = proxy.connect(params(SocketAddress("192.0.2.2", 53), b, utils::TP_UDP)).value();
    EXPECT_EQ(proxy.get_fd(id_a), 42);
    net.sockets[0]->connected();
    EXPECT_EQ(a.connected, std::vector<uint32_t>{id_a});
    // Closes the connected and the still connecting one alike. The proxy forgets both ids and
    // frees their sockets itself, so the owners need no close_connection() afterwards.
    proxy.reset_connections();
    for (ProxyEvents *ev : {&a, &b}) {
        ASSERT_EQ(ev->closes.size(), 1u);
        EXPECT_EQ(ev->closes[0]->code, SE_PROXY_ERROR);
        EXPECT_EQ(ev->closes[0]->message, "Reset re-routed directly connection");
    }
    uint8_t x = 0;
    EXPECT_EQ(proxy.send(id_a, {&x, 1})->code, SE_NONEXISTENT_CONNECTION_ID);
    EXPECT_EQ(proxy.send(id_b, {&x, 1})->code, SE_NONEXISTENT_CONNECTION_ID);
    EXPECT_FALSE(proxy.get_fd(id_a).has_value());
    EXPECT_TRUE(net.sockets.empty());
}

/** Factory routing and the proxied socket's local rule, on a real loop. */
class ProxyRoutingTest : public ::testing::Test {
protected:
    // The settings are moved into the fixture first, because the factory is given a pointer to
    // them. The call list and the raw pointer to the bootstrapper must be taken before its
    // ownership moves to the factory. A second call puts a new factory with an empty call list in
    // place of the old one.
    void make_factory(OutboundProxySettings s) {
        settings = std::move(s);
        auto boot = std::make_unique<ManualBootstrapper>();
        calls = boot->calls;
        bootstrapper = boot.get();
        loop.run([&] {
            factory = std::make_unique<SocketFactory>(
                    SocketFactory::Parameters{*loop, &settings, std::move(boot), nullptr, false, {}});
        });
    }
    void TearDown() override {
        loop.run([&] {
            factory.reset();
        });
    }
    RunningLoop loop;
    OutboundProxySettings settings;
    std::unique_ptr<SocketFactory> factory;
    // Shared with the bootstrapper, so the recorded calls can be read even when the factory that
    // owned it is gone.
    std::shared_ptr<std::vector<ManualBootstrapper::Call>> calls;
    // Owned by the factory; used only to switch `refuse` while that factory lives.
    ManualBootstrapper *bootstrapper = nullptr;
};

TEST_F(ProxyRoutingTest, FactoryProxiesTheTransportsOfItsProxy) {
    struct Case {
        uint32_t protocol;
        bool tcp_proxied;
        bool udp_proxied;
    };
    // The last entry is a protocol number that the factory does not know. It then makes plain
    // sockets for both transports instead of failing.
    const Case cases[] = {{HTTP_CONNECT, true, false}, {HTTPS_CONNECT, true, false}, {SOCKS4, true, false},
            {SOCKS5, true, false}, {SOCKS5_UDP, true, true}, {7, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.protocol);
        make_factory({OutboundProxyProtocol(c.protocol), "192.0.2.10", 1080, {}, {}});
        loop.run([&] {
            auto tcp = factory->make_socket({utils::TP_TCP, {}, false});
            auto udp = factory->make_socket({utils::TP_UDP, {}, false});
            EXPECT_EQ(dynamic_cast<ProxiedSocket *>(tcp.get()) != nullptr, c.tcp_proxied);
            EXPECT_EQ(dynamic_cast<ProxiedSocket *>(udp.get()) != nullptr, c.udp_proxied);
            EXPECT_EQ(dynamic_cast<UdpSocket *>(udp.get()) != nullptr, !c.udp_proxied);
            // The last socket parameter set to true asks for a direct socket whatever the settings
            // say, so a plain TCP stream is made even where TCP is proxied.
            EXPECT_NE(dynamic_cast<TcpStream *>(factory->make_socket({utils::TP_TCP, {}, true}).get()), nullptr);
            EXPECT_NE(factory->get_fallback_proxy(), nullptr);
            EXPECT_FALSE(factory->make_socket({utils::TransportProtocol(5), {}, false}));
            // After deinit() the outbound proxy is gone but the factory still works: TCP sockets
            // are made as plain streams from then on.
            factory->deinit();
            EXPECT_EQ(factory->get_outbound_proxy(), nullptr);
            EXPECT_NE(dynamic_cast<TcpStream *>(factory->make_socket({utils::TP_TCP, {}, false}).get()), nullptr);
        });
        loop.run([&] {
            factory.reset();
        });
    }
}

TEST_F(ProxyRoutingTest, LocalDestinationsGoDirectAndProxyTimeoutsAreHalved) {
    make_factory({HTTP_CONNECT, "proxy.example", 3128, {}, {}});
    // Nothing listens on this port, so the connects that go direct cannot end up talking to some
    // service on the machine that runs the test.
    uint16_t closed_port = unused_loopback_port().port();
    struct Case {
        AddressVariant peer;
        bool direct;
    };
    const Case cases[] = {
            {NamePort{"localhost", closed_port}, true},
            {NamePort{"localhost6", closed_port}, true},
            {SocketAddress("127.1.2.3", closed_port), true},
            {SocketAddress("::ffff:127.0.0.1", closed_port), true},
            {SocketAddress("0.0.0.0", closed_port), true},
            {SocketAddress("::", closed_port), true},
            {SocketAddress("::1", closed_port), true},
            {NamePort{"LOCALHOST", 53}, false},
            {NamePort{"localhost.", 53}, false},
            {SocketAddress("192.0.2.1", 53), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(address_variant_str(c.peer));
        SocketEvents ev;
        loop.run([&] {
            auto socket = factory->make_socket({utils::TP_TCP, {}, false});
            auto *proxied = dynamic_cast<ProxiedSocket *>(socket.get());
            ASSERT_NE(proxied, nullptr);
            // The route is chosen in connect(), since it depends on the peer. Until then no proxy
            // has a connection for this socket, hence no descriptor.
            EXPECT_FALSE(proxied->get_fd().has_value());
            ASSERT_FALSE(socket->connect({loop.get(), &c.peer, ev.callbacks(), std::nullopt}));
            EXPECT_EQ(proxied->get_proxy() == factory->get_fallback_proxy(), c.direct);
            EXPECT_EQ(proxied->get_proxy() == factory->get_outbound_proxy(), !c.direct);
        });
    }
    // only the three proxied connects waited for the proxy's name (each socket is gone before
    // the next starts); without a caller time-out they get 30 s
    ASSERT_EQ(calls->size(), 3u);
    for (const auto &call : *calls) {
        EXPECT_EQ(call.timeout, 30000ms);
    }

    // with a caller time-out the proxy gets half of it
    make_factory({HTTP_CONNECT, "proxy.example", 3128, {}, {}});
    SocketEvents ev;
    loop.run([&] {
        auto socket = factory->make_socket({utils::TP_TCP, {}, false});
        AddressVariant peer = SocketAddress("192.0.2.1", 53);
        // An odd number of microseconds: half of 5'000'001 is 2'500'000 in whole numbers, which is
        // the 2500 ms that the bootstrapper gets.
        ASSERT_FALSE(socket->connect({loop.get(), &peer, ev.callbacks(), std::chrono::microseconds(5'000'001)}));
        ASSERT_EQ(calls->size(), 1u);
        EXPECT_EQ(calls->front().timeout, 2500ms);
        // deinit tells the waiting socket, which outlives the proxy quietly
        factory->deinit();
        // The socket is still held here after its proxy has gone. Calls on it must fail by
        // themselves, with the stored error or with false, and must not reach for the proxy.
        uint8_t x = 0;
        EXPECT_EQ(socket->send({&x, 1})->message, "Proxy has been destroyed");
        EXPECT_FALSE(socket->set_timeout(1s));
    });
    ASSERT_TRUE(ev.wait_closed());
    EXPECT_EQ(ev.first_close()->message, "Proxy has been destroyed");
}

// A resolution that cannot start is told on a later turn, never inside the socket's
// connect; the owner may destroy its socket in `on_close`, and so another waiting one.
TEST_F(ProxyRoutingTest, FailedBootstrapClosesWaitingSocketsOutsideTheirConnect) {
    make_factory({HTTP_CONNECT, "proxy.example", 3128, {}, {}});
    AddressVariant peer = SocketAddress("192.0.2.1", 53);
    bootstrapper->refuse = true;
    SocketEvents ev;
    std::unique_ptr<Socket> socket;
    // The hook runs inside the socket's own on_close, so the code that called it must not touch
    // the socket after the callback returns.
    ev.on_close_hook = [&] {
        socket.reset();
    };
    loop.run([&] {
        socket = factory->make_socket({utils::TP_TCP, {}, false});
        // Marks the time spent in connect(). A callback that comes while the flag is set would be
        // noted in `called_inside`; an owner could otherwise lose its socket in the middle of its
        // own connect.
        ev.in_call = true;
        EXPECT_FALSE(socket->connect({loop.get(), &peer, ev.callbacks(), std::nullopt}));
        ev.in_call = false;
    });
    ASSERT_TRUE(ev.wait_closed());
    EXPECT_FALSE(ev.called_inside);
    EXPECT_EQ(ev.first_close()->message, "Bootstrap failure");
    // Asked on the loop, because the hook changes `socket` there; a look from the test's thread
    // could race with it.
    EXPECT_EQ(loop.run([&] {
        return socket == nullptr;
    }),
            true);

    // an async connect completes, and its handler may drop the socket
    std::unique_ptr<AioSocket> aio;
    Waiter<Error<SocketError>> done;
    loop.run([&] {
        aio = std::make_unique<AioSocket>(factory->make_socket({utils::TP_TCP, {}, false}));
        aio->connect({loop.get(), &peer, 5s}, [&](Error<SocketError> error) {
            // The handler destroys the object that is calling it, and only then reports. When the
            // wait below ends, the AioSocket is known to be gone.
            aio.reset();
            done.set(std::move(error));
        });
    });
    std::optional<Error<SocketError>> error = done.wait();
    // Two questions in one: whether the handler was called at all, and whether it got an error, as
    // a null one would mean success.
    ASSERT_TRUE(error.has_value() && *error);
    EXPECT_EQ((*error)->message, "Bootstrap failure");

    // a failed resolution: whichever waiting socket hears it first destroys the other one
    bootstrapper->refuse = false;
    // The event records are declared before the sockets and so destroyed after them; the callbacks
    // of a socket never point to a dead record.
    SocketEvents first;
    SocketEvents second;
    std::unique_ptr<Socket> first_socket;
    std::unique_ptr<Socket> second_socket;
    first.on_close_hook = [&] {
        second_socket.reset();
    };
    second.on_close_hook = [&] {
        first_socket.reset();
    };
    loop.run([&] {
        first_socket = factory->make_socket({utils::TP_TCP, {}, false});
        second_socket = factory->make_socket({utils::TP_TCP, {}, false});
        ASSERT_FALSE(first_socket->connect({loop.get(), &peer, first.callbacks(), std::nullopt}));
        ASSERT_FALSE(second_socket->connect({loop.get(), &peer, second.callbacks(), std::nullopt}));
        // Both sockets share this resolution. The refused attempts above are not in the list,
        // because a refusing bootstrapper records no call.
        ASSERT_EQ(calls->size(), 1u);
        calls->front().done(std::nullopt);
        // One close in total: the first to hear of the failure destroys the other, which must drop
        // out of the round that is still being told. The test does not depend on which one comes
        // first.
        EXPECT_EQ(first.close_count() + second.close_count(), 1u);
        first_socket.reset();
        second_socket.reset();
    });

    // A refusal told on a later turn fails only the connects of its own attempt: one whose
    // resolution started after the refused one was closed goes on waiting.
    calls->clear();
    SocketEvents refused;
    SocketEvents later;
    std::unique_ptr<Socket> later_socket;
    loop.run([&] {
        bootstrapper->refuse = true;
        auto refused_socket = factory->make_socket({utils::TP_TCP, {}, false});
        ASSERT_FALSE(refused_socket->connect({loop.get(), &peer, refused.callbacks(), std::nullopt}));
        // The socket goes while the report of its refusal is still pending. That report must not
        // be applied to whoever is waiting when it comes, or `later` below would be closed for a
        // failure that is not its own.
        refused_socket.reset();
        bootstrapper->refuse = false;
        later_socket = factory->make_socket({utils::TP_TCP, {}, false});
        ASSERT_FALSE(later_socket->connect({loop.get(), &peer, later.callbacks(), std::nullopt}));
        EXPECT_EQ(calls->size(), 1u);
    });
    // A separate run, so that the report put off to a later turn has had its turn before the
    // counts are checked. In the run above both would be 0 in any case.
    loop.run([&] {
        EXPECT_EQ(refused.close_count(), 0u);
        EXPECT_EQ(later.close_count(), 0u);
        later_socket.reset();
    });
}

} // namespace
