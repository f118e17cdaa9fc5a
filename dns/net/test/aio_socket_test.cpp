/*
 * Exercises DNS message framing and the asynchronous socket wrapper against real loopback sockets
 * and a local dnsmasq. Socket work is done in bodies given to loop.run or loop->submit, and
 * outcomes come back to the test thread through a Waiter or through locals read after loop.run has
 * returned. Blocking server calls such as accept_one get their own thread, which is joined before
 * its results are read. Sockets are released inside a loop body, or with the coroutine that owns
 * them, before TearDown releases the factory there.
 */
#include <stdbool.h>

#include <ldns/ldns.h>

#include <algorithm>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "dns/net/aio_socket.h"
#include "dns/net/socket_factory.h"
#include "socket_events.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

// Takes ints so that values such as 0xab can be written without casts; each is reduced to its low
// eight bits.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list) {
        v.push_back(uint8_t(b));
    }
    return v;
}

// The view does not own the bytes, so the vector must outlive every use of it.
Uint8View view(const std::vector<uint8_t> &v) {
    return {v.data(), v.size()};
}

TEST(TcpDnsBuffer, CutsMessagesOutOfTheStream) {
    // One stream cut into chunks, with the expected result. In message, nullopt means that no
    // message is complete yet, while an empty vector is a complete message of length zero.
    struct Case {
        const char *name;
        std::vector<std::vector<uint8_t>> chunks;
        std::vector<uint8_t> left_over; // returned by the last store
        std::optional<std::vector<uint8_t>> message;
    };
    // Each message starts with a two-byte big-endian length. In "surplus", 0x0002 claims ab cd and
    // leaves ef over; in "large length", 0x012c is 1 * 256 + 44 = 300, which shows that the high
    // byte counts.
    std::vector<Case> cases = {
            {"whole", {bytes({0, 2, 0xab, 0xcd})}, {}, bytes({0xab, 0xcd})},
            {"surplus", {bytes({0, 2, 0xab, 0xcd, 0xef})}, bytes({0xef}), bytes({0xab, 0xcd})},
            {"split prefix", {bytes({0}), bytes({2, 0xab, 0xcd})}, {}, bytes({0xab, 0xcd})},
            {"byte by byte", {bytes({0}), bytes({3}), bytes({1}), bytes({2}), bytes({3})}, {}, bytes({1, 2, 3})},
            {"incomplete", {bytes({0}), bytes({3}), bytes({1}), bytes({2})}, {}, std::nullopt},
            {"zero length", {bytes({0, 0})}, {}, std::vector<uint8_t>{}},
            {"zero length and surplus", {bytes({0, 0, 7})}, bytes({7}), std::vector<uint8_t>{}},
            {"large length", {bytes({0x01, 0x2c}), std::vector<uint8_t>(300, 5)}, {}, std::vector<uint8_t>(300, 5)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TcpDnsBuffer buffer;
        Uint8View rest;
        // Only what the last store leaves over is compared; the rest of an earlier chunk is
        // overwritten.
        for (const auto &chunk : c.chunks) {
            rest = buffer.store(view(chunk));
        }
        EXPECT_EQ(std::vector<uint8_t>(rest.begin(), rest.end()), c.left_over);
        EXPECT_EQ(buffer.extract_packet(), c.message);
    }
}

// The buffer holds one message at a time. While {9} waits, all three bytes of the next message are
// handed back; extracting {9} empties the buffer, a second extraction finds nothing, and the same
// three bytes are then accepted.
TEST(TcpDnsBuffer, CompleteMessageTakesNothingMoreUntilExtracted) {
    TcpDnsBuffer buffer;
    auto first = bytes({0, 1, 9});
    EXPECT_TRUE(buffer.store(view(first)).empty());
    auto next = bytes({0, 1, 8});
    EXPECT_EQ(buffer.store(view(next)).size(), 3u);
    EXPECT_EQ(buffer.extract_packet(), bytes({9}));
    EXPECT_FALSE(buffer.extract_packet().has_value());
    EXPECT_TRUE(buffer.store(view(next)).empty());
    EXPECT_EQ(buffer.extract_packet(), bytes({8}));
}

// Builds a recursive query in wire format. The id is set explicitly so that a test can match the
// reply to its query. ldns allocates both the packet and the wire buffer, so the bytes are copied
// out before both are freed; name must be valid domain text.
std::vector<uint8_t> make_query(const char *name, uint16_t id, ldns_rr_type type = LDNS_RR_TYPE_A) {
    ldns_pkt *pkt = nullptr;
    ldns_pkt_query_new_frm_str(&pkt, name, type, LDNS_RR_CLASS_IN, LDNS_RD);
    ldns_pkt_set_id(pkt, id);
    uint8_t *wire = nullptr;
    size_t size = 0;
    ldns_pkt2wire(&wire, pkt, &size);
    std::vector<uint8_t> out(wire, wire + size);
    free(wire);
    ldns_pkt_free(pkt);
    return out;
}

// Returns null for bytes that are not a DNS message; otherwise the caller owns the packet.
ldns_pkt_ptr parse(const std::vector<uint8_t> &wire) {
    ldns_pkt *pkt = nullptr;
    if (ldns_wire2pkt(&pkt, wire.data(), wire.size()) != LDNS_STATUS_OK) {
        return nullptr;
    }
    return ldns_pkt_ptr{pkt};
}

/** The first A record's address text, or "". */
std::string first_a(const ldns_pkt *pkt) {
    ldns_rr_list *answers = ldns_pkt_answer(pkt);
    for (size_t i = 0; answers && i < ldns_rr_list_rr_count(answers); ++i) {
        ldns_rr *rr = ldns_rr_list_rr(answers, i);
        // Records of other types, such as a CNAME ahead of the address, are passed over.
        if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_A) {
            // ldns_rdf2str allocates the text, so it is copied and then freed.
            char *text = ldns_rdf2str(ldns_rr_rdf(rr, 0));
            std::string s = text;
            free(text);
            return s;
        }
    }
    return "";
}

class AioSocketTest : public ::testing::Test {
protected:
    std::unique_ptr<SocketFactory> make_factory() {
        return std::make_unique<SocketFactory>(SocketFactory::Parameters{*loop, nullptr, nullptr, nullptr, false, {}});
    }
    void TearDown() override {
        // The factory is destroyed on the loop, after anything already running there. A coroutine
        // that has just reported its result therefore finishes unwinding its socket first.
        loop.run([&] {
            factory.reset();
        });
    }

    // Declared before factory because members are initialised in this order and make_factory uses
    // the loop.
    RunningLoop loop;
    std::unique_ptr<SocketFactory> factory = make_factory();
};

// What one exchange produced. reply stays empty when the connect failed, which tells "never
// received" apart from a receive that ended in an error.
struct ExchangeOutcome {
    Error<SocketError> connect_error;
    Error<SocketError> send_error;
    std::optional<Result<std::vector<uint8_t>, SocketError>> reply;
};

// Connects, sends one query and waits for one reply. The address and the query are taken by value
// so that they live in the coroutine frame, while loop, factory and done are plain pointers that
// must outlive it. With a timeout of 200ms the connect still gets 5s, and only the receive is held
// to 200ms.
coro::Task<void> exchange(EventLoop *loop, SocketFactory *factory, utils::TransportProtocol proto, SocketAddress server,
        std::vector<uint8_t> query, std::chrono::microseconds timeout, Waiter<std::shared_ptr<ExchangeOutcome>> *done) {
    auto outcome = std::make_shared<ExchangeOutcome>();
    AioSocket socket(factory->make_socket({proto, {}, false}));
    AddressVariant peer = server;
    // A short receive time-out must not cut the connect on a loaded machine.
    outcome->connect_error = co_await socket.connect({loop, &peer, std::max<std::chrono::microseconds>(timeout, 5s)});
    if (!outcome->connect_error) {
        outcome->send_error = socket.send_dns_packet(view(query));
        outcome->reply = co_await socket.receive_dns_packet(timeout);
    }
    done->set(outcome);
}

TEST_F(AioSocketTest, ARecordOverUdpAndTcpFromDnsmasq) {
    Dnsmasq dnsmasq({"--host-record=target.test,192.0.2.1"});
    ASSERT_TRUE(dnsmasq.running());
    // The same checks serve both protocols because the received message comes without the TCP
    // length prefix.
    for (auto proto : {utils::TP_UDP, utils::TP_TCP}) {
        SCOPED_TRACE(proto);
        Waiter<std::shared_ptr<ExchangeOutcome>> done;
        loop->submit([&] {
            coro::run_detached(exchange(loop.get(), factory.get(), proto, SocketAddress("127.0.0.1", dnsmasq.port()),
                    make_query("target.test.", 4321), 5s, &done));
        });
        auto outcome = done.wait();
        ASSERT_TRUE(outcome.has_value());
        const ExchangeOutcome &o = **outcome;
        ASSERT_FALSE(o.connect_error) << o.connect_error->str();
        ASSERT_FALSE(o.send_error);
        ASSERT_TRUE(o.reply.has_value());
        ASSERT_TRUE(o.reply->has_value()) << o.reply->error()->str();
        auto pkt = parse(o.reply->value());
        ASSERT_TRUE(pkt);
        EXPECT_EQ(ldns_pkt_id(pkt.get()), 4321);
        EXPECT_EQ(first_a(pkt.get()), "192.0.2.1");
    }
}

TEST_F(AioSocketTest, ReceiveTimesOutWhenNoAnswerComes) {
    // A UDP port where nothing answers: the port-unreachable replies are only logged.
    Waiter<std::shared_ptr<ExchangeOutcome>> done;
    loop->submit([&] {
        // The 200ms bound the receive alone. The connect must succeed here, or reply would be
        // empty and the check below would fail.
        coro::run_detached(exchange(loop.get(), factory.get(), utils::TP_UDP, unused_loopback_port(),
                make_query("target.test.", 1), 200ms, &done));
    });
    auto outcome = done.wait();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE((*outcome)->reply.has_value());
    ASSERT_FALSE((*outcome)->reply->has_value());
    EXPECT_EQ((*outcome)->reply->error()->code, SE_TIMED_OUT);
}

// Sends two queries over one socket and accepts only the reply with id 2. The filter returns null
// to reject a message and keep waiting, or the parsed packet to end the receive with it. Each
// message offered is recorded by its id, or as 0 if it does not parse.
coro::Task<void> filtered_exchange(EventLoop *loop, SocketFactory *factory, SocketAddress server,
        Waiter<std::shared_ptr<Result<ldns_pkt_ptr, SocketError>>> *done, std::vector<uint16_t> *offered) {
    AioSocket socket(factory->make_socket({utils::TP_UDP, {}, false}));
    AddressVariant peer = server;
    if (auto error = co_await socket.connect({loop, &peer, 5s})) {
        done->set(std::make_shared<Result<ldns_pkt_ptr, SocketError>>(error));
        co_return;
    }
    // The query is a temporary that dies with this statement, so the send has to keep its own
    // copy, as UdpSocket::send does.
    socket.send_dns_packet(view(make_query("target.test.", 1)));
    socket.send_dns_packet(view(make_query("target.test.", 2)));
    auto result = co_await socket.receive_dns_packet_filtered(5s, [offered](std::vector<uint8_t> wire) {
        ldns_pkt_ptr pkt = parse(wire);
        offered->push_back(pkt ? ldns_pkt_id(pkt.get()) : 0);
        return (pkt && ldns_pkt_id(pkt.get()) == 2) ? std::move(pkt) : nullptr;
    });
    done->set(std::make_shared<Result<ldns_pkt_ptr, SocketError>>(std::move(result)));
}

TEST_F(AioSocketTest, FilteredReceiveSkipsRejectedMessages) {
    Dnsmasq dnsmasq({"--host-record=target.test,192.0.2.1"});
    ASSERT_TRUE(dnsmasq.running());
    Waiter<std::shared_ptr<Result<ldns_pkt_ptr, SocketError>>> done;
    std::vector<uint16_t> offered;
    loop->submit([&] {
        coro::run_detached(
                filtered_exchange(loop.get(), factory.get(), SocketAddress("127.0.0.1", dnsmasq.port()), &done, &offered));
    });
    auto result = done.wait();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE((*result)->has_value()) << (*result)->error()->str();
    EXPECT_EQ(ldns_pkt_id((*result)->value().get()), 2);
    EXPECT_EQ(first_a((*result)->value().get()), "192.0.2.1");
    // dnsmasq may answer in either order; every message up to the accepted one was offered
    EXPECT_EQ(offered.back(), 2);
}

TEST_F(AioSocketTest, DnsPacketFramingOnTcpAndUdp) {
    TcpListener listener;
    // 300 bytes need both bytes of the length prefix. The values count up and wrap after 255, so
    // lost or shifted bytes would show in the comparison.
    std::vector<uint8_t> message(300);
    for (size_t i = 0; i < message.size(); ++i) {
        message[i] = uint8_t(i);
    }
    std::vector<uint8_t> tcp_bytes;
    // accept_one and the read block, so they run beside the loop. 302 is the two-byte prefix plus
    // the 300-byte message.
    std::thread server([&] {
        int fd = listener.accept_one();
        tcp_bytes = read_exactly(fd, 302);
        close(fd);
    });
    SocketEvents events;
    auto tcp = factory->make_socket({utils::TP_TCP, {}, false});
    loop.run([&] {
        AddressVariant peer = listener.address();
        tcp->connect({loop.get(), &peer, events.callbacks(), 5s});
        // Sent in the same loop body as the connect, so the stream must accept data before its
        // connection is reported.
        EXPECT_FALSE(send_dns_packet(tcp.get(), view(message)));
    });
    server.join();
    ASSERT_EQ(tcp_bytes.size(), 302u);
    EXPECT_EQ(tcp_bytes[0], 0x01);
    EXPECT_EQ(tcp_bytes[1], 0x2c);
    EXPECT_EQ(std::vector<uint8_t>(tcp_bytes.begin() + 2, tcp_bytes.end()), message);

    // Port 0 lets the system choose a free port, which is then read back from the socket. This end
    // is a plain socket, so it sees the datagram exactly as sent: 300 bytes with no prefix.
    int udp_fd = socket(AF_INET, SOCK_DGRAM, 0);
    SocketAddress any("127.0.0.1", 0);
    bind(udp_fd, any.c_sockaddr(), any.c_socklen());
    SocketAddress udp_peer = TcpListener::local_address(udp_fd);
    auto udp = factory->make_socket({utils::TP_UDP, {}, false});
    loop.run([&] {
        AddressVariant peer = udp_peer;
        udp->connect({loop.get(), &peer, events.callbacks(), 5s});
        EXPECT_FALSE(send_dns_packet(udp.get(), view(message)));
        // too long for the two-byte prefix: refused rather than sent with a wrong length
        std::vector<uint8_t> huge(70000);
        EXPECT_TRUE(send_dns_packet(tcp.get(), view(huge)));
    });
    std::vector<uint8_t> datagram = read_exactly(udp_fd, 300);
    EXPECT_EQ(datagram, message);
    close(udp_fd);
    loop.run([&] {
        tcp.reset();
        udp.reset();
    });
}

TEST_F(AioSocketTest, SecondOperationIsRefusedWhileOneIsInProgress) {
    // The log is how the test sees the time-out that is set after connecting: 7 * 86400 = 604800
    // seconds, or 604800000000µs.
    LogCapture log;
    TcpListener listener;
    auto aio = std::make_unique<AioSocket>(factory->make_socket({utils::TP_TCP, {}, false}));
    Waiter<Error<SocketError>> connected;
    std::optional<Error<SocketError>> refused;
    // Both operations start in one body. The loop cannot report the connect in between, so the
    // receive is sure to find it still in progress.
    loop.run([&] {
        AddressVariant peer = listener.address();
        aio->connect({loop.get(), &peer, 5s}, [&](Error<SocketError> e) {
            connected.set(e);
        });
        aio->receive({}, std::nullopt, [&](Error<SocketError> e) {
            refused = e;
        });
    });
    ASSERT_TRUE(refused.has_value());
    ASSERT_TRUE(*refused);
    EXPECT_EQ((*refused)->description(), "Async operation in progress");
    auto c = connected.wait();
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(*c);
    // connected: the connect's time-out gave way to 7 days
    EXPECT_TRUE(log.contains("set_timeout(): 604800000000µs"));
    loop.run([&] {
        aio.reset();
    });
}

// Sending on an unconnected socket is enough to get a log line with the id. Only the difference
// between the two ids is checked, since other sockets may have taken ids before.
TEST_F(AioSocketTest, IdsCountUpPerAsyncSocket) {
    LogCapture log;
    loop.run([&] {
        AioSocket a(factory->make_socket({utils::TP_UDP, {}, false}));
        AioSocket b(factory->make_socket({utils::TP_UDP, {}, false}));
        a.send({});
        b.send({});
    });
    auto lines = log.lines();
    std::vector<uint64_t> ids;
    for (const auto &line : lines) {
        unsigned long long id;
        // The result is 1 only if the text up to the id matches and a number follows, so unrelated
        // log lines are skipped.
        if (sscanf(line.c_str(), "AioSocket send: [id=%llu] send(): 0", &id) == 1) {
            ids.push_back(id);
        }
    }
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[1], ids[0] + 1);
}

// Destroying the socket with a receive pending completes it with an error, not with the
// empty error that would read as an empty message received.
TEST_F(AioSocketTest, DestroyWithPendingReceiveCompletesWithAnError) {
    LogCapture log(LOG_LEVEL_DEBUG);
    TcpListener listener;
    int server_fd = -1;
    std::thread server([&] {
        server_fd = listener.accept_one();
    });
    auto aio = std::make_unique<AioSocket>(factory->make_socket({utils::TP_TCP, {}, false}));
    Waiter<Error<SocketError>> connected;
    loop.run([&] {
        AddressVariant peer = listener.address();
        aio->connect({loop.get(), &peer, 5s}, [&](Error<SocketError> e) {
            connected.set(e);
        });
    });
    ASSERT_TRUE(connected.wait().has_value());
    // Joining makes server_fd final before this thread goes on to use it.
    server.join();
    int calls = 0;
    Error<SocketError> got;
    // Set from inside the completion: true if the stream's destructor has already logged by then,
    // which means the completion runs after the underlying stream is gone.
    bool stream_gone_first = false;
    loop.run([&] {
        aio->receive({}, std::nullopt, [&](Error<SocketError> e) {
            ++calls;
            got = e;
            stream_gone_first = log.contains("TcpStream ~TcpStream: ");
        });
        aio.reset();
        // a completion function is called inside the destructor
        EXPECT_EQ(calls, 1);
    });
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code, SE_GENERIC_ERROR);
    EXPECT_TRUE(stream_gone_first);
    close(server_fd);
}

// Watches a coroutine from outside. The coroutine keeps a copy of alive in its frame, so a use
// count of 2 means that the frame exists and 1 means that it has been destroyed.
struct AwaitProbe {
    bool resumed = false;
    Error<SocketError> error;
    std::shared_ptr<int> alive = std::make_shared<int>(0);
};

coro::Task<void> await_receive(AioSocket *aio, AwaitProbe *probe) {
    auto keep = probe->alive;
    probe->error = co_await aio->receive({}, std::nullopt);
    probe->resumed = true;
}

// Unlike await_receive, this frame owns its socket, so destroying the frame destroys the socket
// while its receive is pending.
coro::Task<void> await_own_socket(
        EventLoop *loop, SocketFactory *factory, SocketAddress server, AwaitProbe *probe, Waiter<bool> *connected) {
    auto keep = probe->alive;
    AioSocket aio(factory->make_socket({utils::TP_TCP, {}, false}));
    AddressVariant peer = server;
    co_await aio.connect({loop, &peer, 5s});
    // The coroutine runs on into the receive without giving up the loop, so a loop body run after
    // this signal finds it suspended there.
    connected->set(true);
    probe->error = co_await aio.receive({}, std::nullopt);
    probe->resumed = true;
}

TEST_F(AioSocketTest, AwaitingCoroutineIsResumedAfterTheDestructorOrNotAtAll) {
    TcpListener listener;
    std::vector<int> server_fds;
    std::thread server([&] {
        // Two connections from the loop below and one from the frame that owns its socket.
        for (int i = 0; i < 3; ++i) {
            server_fds.push_back(listener.accept_one());
        }
    });

    // The socket is owned outside the awaiting frame: resumed on a later turn, with an error,
    // whether it was connected through the async socket or before it was wrapped.
    for (bool connected_before : {false, true}) {
        SCOPED_TRACE(connected_before);
        std::unique_ptr<AioSocket> aio;
        SocketEvents raw_events;
        Waiter<Error<SocketError>> connected;
        loop.run([&] {
            AddressVariant peer = listener.address();
            auto raw = factory->make_socket({utils::TP_TCP, {}, false});
            // The raw socket is connected with callbacks of its own and handed over at once, so
            // the wrapper receives a socket whose connect has already begun.
            if (connected_before) {
                ASSERT_FALSE(raw->connect({loop.get(), &peer, raw_events.callbacks(), 5s}));
                aio = std::make_unique<AioSocket>(std::move(raw));
                return;
            }
            aio = std::make_unique<AioSocket>(std::move(raw));
            aio->connect({loop.get(), &peer, 5s}, [&](Error<SocketError> e) {
                connected.set(e);
            });
        });
        if (connected_before) {
            ASSERT_TRUE(raw_events.wait_connected());
            ASSERT_EQ(raw_events.connected, 1);
        } else {
            ASSERT_TRUE(connected.wait().has_value());
        }
        AwaitProbe outside;
        // The coroutine runs until it suspends in the receive, and then its socket is destroyed.
        // It must not resume inside the destructor, where its code would run against a
        // half-destroyed socket.
        loop.run([&] {
            coro::run_detached(await_receive(aio.get(), &outside));
            aio.reset();
            EXPECT_FALSE(outside.resumed);
        });
        // An empty body gives the loop another turn, by the end of which the coroutine must have
        // resumed.
        loop.run([] {});
        EXPECT_TRUE(outside.resumed);
        ASSERT_TRUE(outside.error);
        EXPECT_EQ(outside.error->code, SE_GENERIC_ERROR);
        EXPECT_EQ(outside.alive.use_count(), 1); // the detached frame is gone
    }

    // The awaiting frame owns the socket: destroying the frame cancels the completion.
    AwaitProbe inside;
    Waiter<bool> inside_connected;
    auto task = await_own_socket(loop.get(), factory.get(), listener.address(), &inside, &inside_connected);
    // Takes the frame over from the task, so the test must destroy it by hand.
    auto handle = task.release();
    loop.run([&] {
        handle.resume();
    });
    ASSERT_TRUE(inside_connected.wait().has_value());
    loop.run([&] {
        handle.destroy();
    });
    // Extra turns give a wrongly queued resume the chance to show itself; it would run on a
    // destroyed frame.
    for (int i = 0; i < 3; ++i) {
        loop.run([] {});
    }
    EXPECT_FALSE(inside.resumed);
    EXPECT_EQ(inside.alive.use_count(), 1);
    server.join();
    for (int fd : server_fds) {
        close(fd);
    }
}

TEST_F(AioSocketTest, RefusedConnectAndOrderlyCloseOfAReceive) {
    TcpListener listener;
    std::thread server([&] {
        int fd = listener.accept_one();
        // The prefix promises five bytes and only two follow. The literal is split because
        // "\x05ab" would be read as one long hex escape, and the size is given because the data
        // begins with a zero byte.
        send(fd, "\x00\x05" "ab", 4, MSG_NOSIGNAL); // a message cut short by the close
        close(fd);
    });
    struct Outcome {
        Error<SocketError> refused;
        std::optional<Result<std::vector<uint8_t>, SocketError>> reply;
    };
    Waiter<std::shared_ptr<Outcome>> done;
    // Captures nothing: parameters are copied into the coroutine frame, while captures would stay
    // in the lambda object.
    auto body = [](EventLoop *loop, SocketFactory *factory, SocketAddress good,
                        Waiter<std::shared_ptr<Outcome>> *done) -> coro::Task<void> {
        auto outcome = std::make_shared<Outcome>();
        {
            AioSocket refused(factory->make_socket({utils::TP_TCP, {}, false}));
            AddressVariant peer = unused_loopback_port();
            outcome->refused = co_await refused.connect({loop, &peer, 5s});
        }
        AioSocket aio(factory->make_socket({utils::TP_TCP, {}, false}));
        AddressVariant peer = good;
        co_await aio.connect({loop, &peer, 5s});
        outcome->reply = co_await aio.receive_dns_packet(5s);
        done->set(outcome);
    };
    loop->submit([&] {
        coro::run_detached(body(loop.get(), factory.get(), listener.address(), &done));
    });
    auto outcome = done.wait();
    server.join();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE((*outcome)->refused);
    EXPECT_EQ((*outcome)->refused->code, SE_CONNECTION_REFUSED);
    // an orderly close before the message was complete: success with no bytes
    ASSERT_TRUE((*outcome)->reply.has_value());
    ASSERT_TRUE((*outcome)->reply->has_value());
    EXPECT_TRUE((*outcome)->reply->value().empty());
}

} // namespace
