/*
 * Runs TLS client sockets made by a SocketFactory against a local openssl server process and
 * checks ALPN, session resumption, pins, name checks, group fallback and destruction from inside a
 * callback. Most tests go through fetch_status, which connects, sends one GET, waits for the close
 * and drops the socket, so its result is either the whole status page or an empty string. Sockets
 * are created, used and destroyed inside loop.run, while the waiting happens on the test thread.
 * Sessions carry over between connections that share a TlsSessionCache, so the order of
 * connections within a test decides whether "New" or "Reused" is expected.
 */
#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "dns/net/aio_socket.h"
#include "dns/net/coro.h"
#include "dns/net/secured_socket.h"
#include "dns/net/socket_factory.h"
#include "dns/net/tcp_stream.h"
#include "socket_events.h"
#include "tls_test_utils.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

/** `openssl s_server -www` with the test chain; answers a GET with a status page naming "New" or "Reused". */
class SServer {
public:
    // Choosing a free port and listening on it are separate steps, so another process may take the
    // port in between. That is why up to five attempts are made, each with a new port and a new
    // process. If none of them prints ACCEPT, m_ready stays false and the test stops at its
    // ready() assertion.
    explicit SServer(const TestPki &pki) {
        for (int attempt = 0; attempt < 5 && !m_ready; ++attempt) {
            m_port = free_tcp_port();
            m_process = std::make_unique<PeerProcess>(std::vector<std::string>{"openssl", "s_server", "-accept",
                    "127.0.0.1:" + std::to_string(m_port), "-cert", pki.file("leaf.pem"), "-key", pki.file("leaf.key"),
                    "-cert_chain", pki.file("int.pem"), "-alpn", "h2,http/1.1", "-www"});
            m_ready = m_process->wait_output("ACCEPT");
        }
    }
    bool ready() const {
        return m_ready;
    }
    SocketAddress address() const {
        return SocketAddress("127.0.0.1", m_port);
    }

private:
    std::unique_ptr<PeerProcess> m_process;
    uint16_t m_port = 0;
    bool m_ready = false;
};

// The sockets hold raw pointers to the recorders in `all_events`, and the members are destroyed in
// reverse order of declaration. Keep `loop` first, then the factory, the recorders and the
// sockets, so that whatever is pointed to goes last.
class SecuredSocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki = new TestPki;
    }
    static void TearDownTestSuite() {
        delete pki;
    }
    void SetUp() override {
        // A failure here skips the test body, but TearDown still runs and then clears an empty
        // list.
        ASSERT_TRUE(pki->ok);
        // Returning nullopt accepts the chain, so a handshake that fails in these tests was
        // stopped by some other check. The counters are atomic because the test thread reads what
        // this callback writes.
        auto verifier = std::make_unique<ApplicationVerifier>([this](CertificateVerificationEvent event) {
            ++verify_calls;
            chain_size = event.chain.size();
            return std::nullopt;
        });
        factory = std::make_unique<SocketFactory>(
                SocketFactory::Parameters{*loop, nullptr, nullptr, std::move(verifier), false, {}});
    }
    // Sockets go away on the loop thread while the loop and the factory still exist; leaving them
    // to the member destructors would destroy them on the test thread.
    void TearDown() override {
        loop.run([&] {
            sockets.clear();
        });
    }

    /** A TLS connection to `peer`, returned with the events it reports. */
    SocketEvents &connect(const SocketAddress &peer, SecureSocketParameters secure) {
        // The recorder lives on the heap because the socket keeps its address as the callback
        // argument. Growth of the vector moves the pointers but not the recorders.
        auto events = std::make_unique<SocketEvents>();
        SocketEvents &ev = *events;
        all_events.push_back(std::move(events));
        loop.run([&] {
            auto socket = factory->make_secured_socket({utils::TP_TCP, {}, false}, std::move(secure));
            AddressVariant addr = peer;
            ASSERT_FALSE(socket->connect({loop.get(), &addr, ev.callbacks(), 10s}));
            sockets.push_back(std::move(socket));
        });
        return ev;
    }
    Socket &last() {
        return *sockets.back();
    }

    /** One GET over a new connection; the server's status page (empty when it did not connect). */
    std::string fetch_status(const SocketAddress &peer, SecureSocketParameters secure, SocketEvents **out = nullptr) {
        SocketEvents &ev = connect(peer, std::move(secure));
        // Set before the waiting, so the caller can inspect the events of a connection that
        // failed. The recorder stays in `all_events` until the test ends, long after its socket is
        // dropped.
        if (out != nullptr) {
            *out = &ev;
        }
        // A close also satisfies wait_connected, so `connected == 0` is what tells a failed
        // handshake from a finished one. A wait that runs out ends here too.
        if (!ev.wait_connected() || ev.connected == 0) {
            drop_last();
            return {};
        }
        Socket *socket = &last();
        loop.run([&] {
            std::string_view get = "GET / HTTP/1.0\r\n\r\n";
            EXPECT_FALSE(socket->send({reinterpret_cast<const uint8_t *>(get.data()), get.size()}));
        });
        // The server ends the connection after its page, so the close marks the page as complete.
        EXPECT_TRUE(ev.wait_closed());
        drop_last(); // the server serves one connection at a time
        auto bytes = ev.received();
        return std::string(bytes.begin(), bytes.end());
    }
    // The ALPN result has to be read before the pop, since it is asked from the socket itself.
    // Both steps run in one loop call.
    void drop_last() {
        loop.run([&] {
            alpn_of_last = sockets.back()->get_alpn();
            sockets.pop_back();
        });
    }
    // Belongs to the socket dropped last, including one whose handshake failed.
    std::optional<std::string> alpn_of_last;

    static inline TestPki *pki = nullptr;
    RunningLoop loop;
    std::atomic<int> verify_calls{0};
    std::atomic<size_t> chain_size{0};
    std::unique_ptr<SocketFactory> factory;
    std::vector<std::unique_ptr<SocketEvents>> all_events;
    std::vector<std::unique_ptr<Socket>> sockets;
};

// The text is looked for in the cause, not in the outer error, whose code must be SE_TLS_ERROR. A
// null error or one without a cause gives false.
bool caused_by(const Error<SocketError> &error, std::string_view text) {
    return error && error->code == SE_TLS_ERROR && error->cause && error->cause->description().find(text) != std::string::npos;
}

TEST_F(SecuredSocketTest, NegotiatesAlpnAndResumesTheSecondConnection) {
    SServer server(*pki);
    ASSERT_TRUE(server.ready());
    TlsSessionCache cache(server.address().str());
    std::string first = fetch_status(server.address(), {&cache, "localhost", {"h2"}, {}, false});
    EXPECT_NE(first.find("New, TLSv1.3"), std::string::npos) << first;
    EXPECT_EQ(alpn_of_last, "h2");
    // The cache starts empty, so this is a full handshake and the verifier is asked once.
    EXPECT_EQ(verify_calls, 1);
    // The leaf and the intermediate that the server was given with -cert_chain.
    EXPECT_EQ(chain_size, 2u);

    // The ALPN list differs from the first call and the session is still resumed, so the offered
    // protocols do not keep sessions apart.
    std::string second = fetch_status(server.address(), {&cache, "localhost", {"h2", "http/1.1"}, {}, false});
    EXPECT_NE(second.find("Reused, TLSv1.3"), std::string::npos) << second;
    EXPECT_EQ(verify_calls, 1); // a resumed session is not verified again
}

// The session-cache key carries the pins: a connection with other pins must not resume a
// session checked under the first ones (resumption would skip its pin check).
TEST_F(SecuredSocketTest, OtherPinsDoNotResumeAndFailTheirCheck) {
    SServer server(*pki);
    ASSERT_TRUE(server.ready());
    // Cache, host name and ALPN list are the same in all three connections below, which leaves the
    // pins as the one difference between them.
    TlsSessionCache cache(server.address().str());
    CertFingerprints good{pki->spki_pin("leaf.pem")};
    CertFingerprints wrong{pki->spki_pin("stranger.pem")};

    std::string first = fetch_status(server.address(), {&cache, "localhost", {}, good, false});
    ASSERT_NE(first.find("New,"), std::string::npos) << first;

    SocketEvents *ev = nullptr;
    EXPECT_EQ(fetch_status(server.address(), {&cache, "localhost", {}, wrong, false}, &ev), "");
    ASSERT_TRUE(ev->wait_closed());
    // A pin mismatch ends the handshake itself, so on_connected never runs for this socket.
    EXPECT_EQ(ev->connected, 0);
    EXPECT_TRUE(caused_by(ev->first_close(), "TLS handshake failed")) << ev->first_close()->str();

    // the session made under the right pins is still there for them
    std::string again = fetch_status(server.address(), {&cache, "localhost", {}, good, false});
    EXPECT_NE(again.find("Reused,"), std::string::npos) << again;
}

TEST_F(SecuredSocketTest, RefusesAMismatchedNameAndAcceptsAnIpLiteral) {
    SServer server(*pki);
    ASSERT_TRUE(server.ready());
    TlsSessionCache cache(server.address().str() + "/names");

    SocketEvents *ev = nullptr;
    EXPECT_EQ(fetch_status(server.address(), {&cache, "other.example", {}, {}, false}, &ev), "");
    ASSERT_TRUE(ev->wait_closed());
    EXPECT_TRUE(caused_by(ev->first_close(), "TLS handshake failed"));
    EXPECT_EQ(verify_calls, 0); // the host name is checked before the application is asked

    // an empty name sends no SNI and matches nothing
    EXPECT_EQ(fetch_status(server.address(), {&cache, "", {}, {}, false}, &ev), "");

    // Neither attempt above completed a handshake, so there is no session to resume and the page
    // must say "New".
    std::string by_ip = fetch_status(server.address(), {&cache, "127.0.0.1", {}, {}, false});
    EXPECT_NE(by_ip.find("New,"), std::string::npos) << by_ip;
}

TEST_F(SecuredSocketTest, PostQuantumFallsBackToClassicGroupsWithOneWarning) {
    SServer server(*pki);
    ASSERT_TRUE(server.ready());
    // Capturing starts before the first connection, because two connections are expected to log a
    // single warning and it may come with the first.
    LogCapture logs(LOG_LEVEL_WARN);
    TlsSessionCache cache(server.address().str() + "/pq");
    for (int i = 0; i < 2; ++i) {
        std::string page = fetch_status(server.address(), {&cache, "localhost", {}, {}, true});
        EXPECT_NE(page.find("TLSv1.3"), std::string::npos) << page;
    }
    EXPECT_EQ(logs.count("Failed to set post-quantum groups, continuing with defaults"), 1u);
}

TEST_F(SecuredSocketTest, ConnectedOnlyWhenTheHandshakeCompletes) {
    // This peer accepts TCP but never speaks TLS, which holds the client between the two stages.
    TcpListener listener;
    TlsSessionCache cache("silent-peer");
    SocketEvents &ev = connect(listener.address(), {&cache, "localhost", {}, {}, false});
    int fd = listener.accept_one();
    ASSERT_GE(fd, 0);
    // the ClientHello arrives, yet the peer never answers
    auto hello = read_exactly(fd, 5);
    // A TLS record begins with a five-byte header, and a first byte of 0x16 marks a handshake
    // record. Having it here proves that TCP is up and the handshake has begun.
    ASSERT_EQ(hello.size(), 5u);
    EXPECT_EQ(hello[0], 0x16);
    loop.run([&] {
        EXPECT_EQ(ev.connected, 0);
        uint8_t byte = 'x';
        // Application data is refused until the handshake completes, and the refusal comes back
        // from send rather than through on_close. The empty send below is accepted in the same
        // state.
        Error<SocketError> error = last().send({&byte, 1});
        EXPECT_TRUE(caused_by(error, "Invalid state"));
        EXPECT_FALSE(last().send({}));
    });
    // Closing the peer breaks off the handshake, which must be reported as a close with no
    // on_connected before it.
    close(fd);
    ASSERT_TRUE(ev.wait_closed());
    EXPECT_EQ(ev.connected, 0);
}

// The status page comes in records far larger than one 512-byte piece of plaintext.
TEST_F(SecuredSocketTest, OnReadMayDestroyTheSocketMidDelivery) {
    SServer server(*pki);
    ASSERT_TRUE(server.ready());
    TlsSessionCache cache(server.address().str() + "/destroy");
    // Owns the socket whose callbacks it receives, so that on_read can destroy that socket during
    // the call.
    struct Reader {
        std::unique_ptr<Socket> socket;
        Waiter<size_t> first_piece;
        Waiter<bool> connected;
        int reads = 0;
        static void on_connected(void *arg) {
            static_cast<Reader *>(arg)->connected.set(true);
        }
        static void on_read(void *arg, Uint8View data) {
            auto *self = static_cast<Reader *>(arg);
            if (data.empty()) {
                return; // records without application data, such as session tickets
            }
            ++self->reads;
            self->socket.reset();
            // Set after the reset, so the test thread wakes when the socket is already gone. The
            // size belongs to the view itself, so no plaintext is touched after the destruction.
            self->first_piece.set(data.size());
        }
        static void on_close(void *, Error<SocketError>) {
        }
    } reader;
    loop.run([&] {
        reader.socket = factory->make_secured_socket({utils::TP_TCP, {}, false}, {&cache, "localhost", {}, {}, false});
        AddressVariant addr = server.address();
        ASSERT_FALSE(reader.socket->connect({loop.get(), &addr,
                {&Reader::on_connected, &Reader::on_read, &Reader::on_close, &reader}, 10s}));
    });
    ASSERT_TRUE(reader.connected.wait());
    loop.run([&] {
        std::string_view get = "GET / HTTP/1.0\r\n\r\n";
        EXPECT_FALSE(reader.socket->send({reinterpret_cast<const uint8_t *>(get.data()), get.size()}));
    });
    // A full piece means the delivery was cut short with plaintext still to come. The single read
    // counted below shows that none of the rest was delivered after the socket went.
    EXPECT_EQ(reader.first_piece.wait(), TlsCodec::READ_CHUNK_SIZE);
    loop.run([&] {
        EXPECT_EQ(reader.reads, 1);
        EXPECT_EQ(reader.socket, nullptr);
    });
}

// The coroutine ends right after its connect: its frame, and the socket with it, goes away
// inside the user's `on_connected`, in the middle of the read that finished the handshake.
coro::Task<void> connect_and_end(EventLoop *loop, SocketFactory *factory, TlsSessionCache *cache, SocketAddress server,
        Waiter<Error<SocketError>> *connected) {
    // The socket is a local of the coroutine, so the end of the coroutine destroys it.
    AioSocket aio(factory->make_secured_socket({utils::TP_TCP, {}, false}, {cache, "localhost", {}, {}, false}));
    // Kept in the coroutine frame because connect receives a pointer to it and the coroutine is
    // suspended meanwhile.
    AddressVariant peer = server;
    connected->set(co_await aio.connect({loop, &peer, 10s}));
}

TEST_F(SecuredSocketTest, OnConnectedMayDestroyTheSocket) {
    SServer server(*pki);
    ASSERT_TRUE(server.ready());
    TlsSessionCache cache(server.address().str() + "/connect-and-end");
    for (int round = 0; round < 2; ++round) { // a full handshake, then a resumed one
        Waiter<Error<SocketError>> connected;
        loop.run([&] {
            coro::run_detached(connect_and_end(loop.get(), factory.get(), &cache, server.address(), &connected));
        });
        std::optional<Error<SocketError>> error = connected.wait();
        ASSERT_TRUE(error.has_value());
        EXPECT_FALSE(*error) << (*error)->str();
        // The result is set before the coroutine frame is torn down. This empty call waits for the
        // loop thread to finish that before `connected` and the next round's socket come into
        // play.
        loop.run([] {});
    }
}

TEST(TlsCodecTest, RefusesAnEmptyAlpnNameAndEverythingWithoutAVerifier) {
    TlsSessionCache cache("codec");
    // Before connect there is nothing to send and no session to read from, so both directions
    // answer TLS_INVALID_STATE.
    TlsCodec codec(nullptr, &cache, {});
    EXPECT_FALSE(codec.want_send());
    EXPECT_FALSE(codec.is_connected());
    EXPECT_EQ(codec.read_decrypted().error()->code, TlsCodec::TLS_INVALID_STATE);
    EXPECT_EQ(codec.send_encrypted().error()->code, TlsCodec::TLS_INVALID_STATE);
    // ALPN names are length-prefixed and may not be empty, so one empty entry fails the list even
    // beside a valid "h2".
    auto error = codec.connect("localhost", {"h2", ""}, false);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Failed to set ALPN protocols");

    TlsCodec plain(nullptr, &cache, {});
    ASSERT_FALSE(plain.connect("localhost", {"h2"}, false));
    EXPECT_TRUE(plain.want_send()); // the ClientHello
    // Unlike the socket's send, the codec refuses even an empty write before the handshake is
    // complete.
    EXPECT_EQ(plain.write_decrypted({}).error()->code, TlsCodec::TLS_INVALID_STATE);
}

TEST_F(SecuredSocketTest, WithoutVerifierEveryHandshakeFails) {
    SServer server(*pki);
    ASSERT_TRUE(server.ready());
    // The fourth parameter is the verifier, null here, so the fixture's accepting one plays no
    // part.
    SocketFactory bare({*loop, nullptr, nullptr, nullptr, false, {}});
    TlsSessionCache cache(server.address().str() + "/bare");
    SocketEvents ev;
    std::unique_ptr<Socket> socket;
    loop.run([&] {
        socket = bare.make_secured_socket({utils::TP_TCP, {}, false}, {&cache, "localhost", {}, {}, false});
        AddressVariant addr = server.address();
        ASSERT_FALSE(socket->connect({loop.get(), &addr, ev.callbacks(), 10s}));
    });
    ASSERT_TRUE(ev.wait_closed());
    EXPECT_TRUE(caused_by(ev.first_close(), "TLS handshake failed"));
    // The socket must go on the loop thread, before the cache, the factory and the recorder it
    // uses leave scope.
    loop.run([&] {
        socket.reset();
    });
}

} // namespace
