/*
 * Checks the SOCKS5 message parsing and building functions without sockets. Most tests hand a
 * connection state, credentials and the bytes received so far to socks5_negotiate() through run(),
 * then check the returned step: what to do, how many bytes it used or still needs, the next state
 * and the reply. The messages are written out byte by byte, so the expected values do not come
 * from the code under test. The last two tests cover the reply builder and the header in front of
 * relayed UDP datagrams.
 */
#include "net/socks5_protocol.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace qv;

namespace {

// Without credentials the negotiation asks for no login; with them it insists on one.
const Socks5Credentials NO_CREDENTIALS{};
const Socks5Credentials CREDENTIALS{"alice", "secret"};

// Takes ints so that table values such as a method number need no cast; each is cut to its low 8
// bits.
Uint8Vector octets(std::initializer_list<int> list) {
    Uint8Vector out;
    for (int b : list) {
        out.push_back(uint8_t(b));
    }
    return out;
}

Uint8Vector cat(Uint8Vector a, std::string_view text) {
    a.insert(a.end(), text.begin(), text.end());
    return a;
}

Uint8Vector cat(Uint8Vector a, const Uint8Vector &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs a step over an exactly sized heap copy, so reading past the message trips ASan.
Socks5Step run(int state, const Socks5Credentials &credentials, const Uint8Vector &data, uint16_t local_port = 1080) {
    // For an empty message this is still a valid array of length zero, so the step can be run with
    // nothing received.
    auto copy = std::make_unique<uint8_t[]>(data.size());
    std::copy(data.begin(), data.end(), copy.get());
    // The copy is freed on return, so the step has to own the reply, host and application name
    // that tests read from it afterwards.
    return socks5_negotiate(state, credentials, Uint8View(copy.get(), data.size()), local_port);
}

// Borrows the vector's memory, so the vector has to outlive the view.
Uint8View view(const Uint8Vector &v) {
    return {v.data(), v.size()};
}

// Each length goes into one byte, so neither string may be longer than 255. "alice" and "secret"
// make 1 + 1 + 5 + 1 + 6 = 14 bytes.
Uint8Vector user_password(std::string_view user, std::string_view password) {
    Uint8Vector out{SOCKS5_AUTH_VERSION, uint8_t(user.size())};
    out = cat(out, user);
    out.push_back(uint8_t(password.size()));
    return cat(out, password);
}

} // namespace

TEST(Socks5Protocol, GreetingChoosesMethod) {
    // 0x80 and 0x82 are the private twins of 0x00 and 0x02 and win even when the client lists them
    // later. With credentials set, an offer of 0x00 alone is refused with 0xff, so a client cannot
    // skip the login.
    struct Case {
        const char *name;
        bool with_credentials;
        Uint8Vector greeting;
        int method;
        Socks5ConnState next;
    } cases[] = {
            {"no auth", false, octets({5, 1, 0x00}), 0x00, S5CONNS_WAITING_REQUEST},
            {"private twin wins", false, octets({5, 2, 0x00, 0x80}), 0x80, S5CONNS_WAITING_REQUEST},
            {"password", true, octets({5, 2, 0x00, 0x02}), 0x02, S5CONNS_WAITING_USERNAME_PASSWORD},
            {"private password twin", true, octets({5, 3, 0x02, 0x00, 0x82}), 0x82, S5CONNS_WAITING_USERNAME_PASSWORD},
            {"password needed", true, octets({5, 1, 0x00}), 0xff, S5CONNS_FAILED},
            {"no acceptable", false, octets({5, 2, 0x01, 0x02}), 0xff, S5CONNS_FAILED},
            {"no methods", false, octets({5, 0}), 0xff, S5CONNS_FAILED},
            {"socks4", false, octets({4, 1, 0x00}), 0xff, S5CONNS_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Socks5Step step = run(S5CONNS_IDLE, c.with_credentials ? CREDENTIALS : NO_CREDENTIALS, c.greeting);
        ASSERT_EQ(step.action, Socks5Step::REPLY);
        EXPECT_EQ(step.next_state, c.next);
        EXPECT_EQ(step.reply, octets({5, c.method}));
        // `consumed` is not checked on failure, where no further message is parsed.
        if (c.next != S5CONNS_FAILED) {
            EXPECT_EQ(step.consumed, c.greeting.size());
        }
    }
}

TEST(Socks5Protocol, UsernamePassword) {
    // "secre" is a true prefix of the password: a comparison over just the received length would
    // let it in.
    struct Case {
        const char *name;
        Uint8Vector message;
        bool ok;
    } cases[] = {
            {"match", user_password("alice", "secret"), true},
            {"wrong password", user_password("alice", "secreT"), false},
            {"password prefix", user_password("alice", "secre"), false},
            {"wrong user", user_password("bob", "secret"), false},
            {"empty", user_password("", ""), false},
            {"bad version", [] {
                 Uint8Vector m = user_password("alice", "secret");
                 m[0] = 5;
                 return m;
             }(),
                    false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Socks5Step step = run(S5CONNS_WAITING_USERNAME_PASSWORD, CREDENTIALS, c.message);
        ASSERT_EQ(step.action, Socks5Step::REPLY);
        // A rejected login is consumed whole too.
        EXPECT_EQ(step.consumed, c.message.size());
        EXPECT_EQ(step.next_state, c.ok ? S5CONNS_WAITING_REQUEST : S5CONNS_FAILED);
        // The login result starts with version 1, that of the login exchange and not of SOCKS5; 0
        // means success.
        EXPECT_EQ(step.reply, octets({1, c.ok ? 0 : 1}));
    }
}

// PLEN sits behind UNAME: before ULEN + 3 bytes the step cannot know the full length and
// must ask for that many first instead of reading PLEN past the end.
TEST(Socks5Protocol, UsernamePasswordLengthIsLearntInSteps) {
    Uint8Vector message = user_password("alice", "secret");
    // With one byte even ULEN is missing, so the step asks for the two that include it.
    EXPECT_EQ(run(S5CONNS_WAITING_USERNAME_PASSWORD, CREDENTIALS, octets({1})).need, 2u);
    // From 2 to 7 bytes ULEN is known but PLEN is not, so the need is version, ULEN, five bytes of
    // name and PLEN: 8.
    for (size_t n = 2; n < 5 + 3; ++n) {
        Socks5Step step = run(S5CONNS_WAITING_USERNAME_PASSWORD, CREDENTIALS, Uint8Vector(message.begin(), message.begin() + n));
        ASSERT_EQ(step.action, Socks5Step::WAIT) << n;
        EXPECT_EQ(step.need, 5u + 3) << n;
    }
    // From 8 bytes on PLEN is there and the need becomes the full 5 + 3 + 6 = 14.
    for (size_t n = 5 + 3; n < message.size(); ++n) {
        Socks5Step step = run(S5CONNS_WAITING_USERNAME_PASSWORD, CREDENTIALS, Uint8Vector(message.begin(), message.begin() + n));
        ASSERT_EQ(step.action, Socks5Step::WAIT) << n;
        EXPECT_EQ(step.need, message.size()) << n;
    }
}

TEST(Socks5Protocol, RequestDestinations) {
    // Address types 0xf1, 0xf3 and 0xf4 are types 1, 3 and 4 with a length byte and an application
    // name before the address. In "app + ipv6" the address is split across two pieces: 15 zeros
    // and the 1 that opens the last group, which makes ::1, port 53.
    struct Case {
        const char *name;
        Uint8Vector request;
        Socks5Step::Action action;
        int kind;
        std::string address; // host text or socket address text
        uint16_t port;
        std::string app;
    } cases[] = {
            {"ipv4", octets({5, 1, 0, 1, 192, 0, 2, 1, 0, 80}), Socks5Step::CONNECT, Socks5Destination::ADDRESS,
                    "192.0.2.1:80", 80, ""},
            {"ipv6", cat(cat(octets({5, 1, 0, 4}), octets({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})),
                             octets({1, 0xbb})),
                    Socks5Step::CONNECT, Socks5Destination::ADDRESS, "[2001:db8::1]:443", 443, ""},
            {"host", cat(cat(octets({5, 1, 0, 3, 9}), "localhost"), octets({0x1f, 0x90})), Socks5Step::CONNECT,
                    Socks5Destination::HOST_NAME, "localhost", 8080, ""},
            {"app + ipv4", cat(cat(octets({5, 1, 0, 0xf1, 4}), "curl"), octets({10, 0, 0, 1, 0, 22})),
                    Socks5Step::CONNECT, Socks5Destination::ADDRESS, "10.0.0.1:22", 22, "curl"},
            {"app + host", cat(cat(cat(octets({5, 1, 0, 0xf3, 4}), "curl"), cat(octets({11}), "example.org")),
                                   octets({0x01, 0xbb})),
                    Socks5Step::CONNECT, Socks5Destination::HOST_NAME, "example.org", 443, "curl"},
            {"app + ipv6", cat(cat(cat(octets({5, 1, 0, 0xf4, 3}), "app"), Uint8Vector(15, 0)), octets({1, 0, 53})),
                    Socks5Step::CONNECT, Socks5Destination::ADDRESS, "[::1]:53", 53, "app"},
            {"udp associate", octets({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), Socks5Step::UDP_ASSOCIATE,
                    Socks5Destination::ADDRESS, "0.0.0.0:0", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Socks5Step step = run(S5CONNS_WAITING_REQUEST, NO_CREDENTIALS, c.request);
        ASSERT_EQ(step.action, c.action);
        EXPECT_EQ(step.consumed, c.request.size());
        // 6 is TCP. A UDP associate names no protocol, so it stays 0.
        EXPECT_EQ(step.protocol, c.action == Socks5Step::CONNECT ? 6 : 0);
        EXPECT_EQ(step.destination.kind, c.kind);
        EXPECT_EQ(step.destination.port, c.port);
        if (c.kind == Socks5Destination::HOST_NAME) {
            EXPECT_EQ(step.destination.host, c.address);
        } else {
            EXPECT_EQ(step.destination.address.str(), c.address);
        }
        EXPECT_EQ(step.app_name, c.app);

        // Every strict prefix waits, asking for more than it has and no more than the whole.
        for (size_t n = 0; n < c.request.size(); ++n) {
            Socks5Step partial = run(S5CONNS_WAITING_REQUEST, NO_CREDENTIALS,
                    Uint8Vector(c.request.begin(), c.request.begin() + n));
            ASSERT_EQ(partial.action, Socks5Step::WAIT) << n;
            // A need not above `n` would leave a caller that reads up to `need` stuck without
            // progress; one above the whole length would make it wait for bytes the client never
            // sends.
            EXPECT_GT(partial.need, n);
            EXPECT_LE(partial.need, c.request.size());
        }
    }
}

TEST(Socks5Protocol, RequestFailures) {
    struct Case {
        const char *name;
        Uint8Vector request;
        Uint8Vector reply;
    } cases[] = {
            // Failure replies echo the request's address when it arrived whole; BND.PORT is ours (1080).
            {"bind", octets({5, 2, 0, 1, 192, 0, 2, 1, 0, 80}), octets({5, 7, 0, 1, 192, 0, 2, 1, 0x04, 0x38})},
            {"bind with host", cat(cat(octets({5, 2, 0, 3, 2}), "ab"), octets({0, 80})),
                    cat(cat(octets({5, 7, 0, 3, 2}), "ab"), octets({0x04, 0x38}))},
            {"bad version", octets({4, 1, 0, 1}), octets({5, 1, 0, 1, 0, 0, 0, 0, 0x04, 0x38})},
            {"unknown command", octets({5, 9, 0, 1}), octets({5, 7, 0, 1, 0, 0, 0, 0, 0x04, 0x38})},
            {"reserved byte", octets({5, 1, 1, 1, 1, 2, 3, 4, 0, 80}), octets({5, 1, 0, 1, 1, 2, 3, 4, 0x04, 0x38})},
            {"unknown address type", octets({5, 1, 0, 2}), octets({5, 8, 0, 1, 0, 0, 0, 0, 0x04, 0x38})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Socks5Step step = run(S5CONNS_WAITING_REQUEST, NO_CREDENTIALS, c.request);
        ASSERT_EQ(step.action, Socks5Step::REPLY);
        EXPECT_EQ(step.next_state, S5CONNS_FAILED);
        EXPECT_EQ(step.reply, c.reply);
    }
}

TEST(Socks5Protocol, Replies) {
    // An IPv4-mapped IPv6 address goes out as plain IPv4, type 1. The port comes from the last
    // argument, not from the address, whose port is 0 here.
    EXPECT_EQ(socks5_make_reply(0, SocketAddress("::ffff:127.0.0.1", 0), 0x1234),
            octets({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34}));
    Uint8Vector v6 = socks5_make_reply(5, SocketAddress("::1", 0), 1);
    // 4 + 16 + 2 bytes. The address fills bytes 4 to 19, so the final 1 of ::1 is byte 19.
    ASSERT_EQ(v6.size(), 22u);
    EXPECT_EQ(v6[3], 4);
    EXPECT_EQ(v6[19], 1);
    EXPECT_EQ(socks5_make_reply(4, "host", 80), cat(cat(octets({5, 4, 0, 3, 4}), "host"), octets({0, 80})));
}

TEST(Socks5Protocol, UdpHeader) {
    Uint8Vector v4 = octets({0, 0, 0, 1, 198, 51, 100, 7, 0, 53, 'x'});
    Socks5UdpHeader header = socks5_parse_udp_header(view(v4));
    ASSERT_EQ(header.status, Socks5UdpHeader::OK);
    // The payload byte 'x' is not counted, so the length is also the offset at which the payload
    // starts.
    EXPECT_EQ(header.length, 10u);
    EXPECT_EQ(header.destination.str(), "198.51.100.7:53");
    EXPECT_EQ(socks5_make_udp_header(header.destination), Uint8Vector(v4.begin(), v4.begin() + 10));

    // This datagram ends with its header: an empty payload is valid and must not count as too
    // short.
    Uint8Vector v6 = socks5_make_udp_header(SocketAddress("2001:db8::7", 5353));
    Socks5UdpHeader parsed = socks5_parse_udp_header(view(v6));
    ASSERT_EQ(parsed.status, Socks5UdpHeader::OK);
    EXPECT_EQ(parsed.destination.str(), "[2001:db8::7]:5353");

    // "address cut" has 9 of the 10 bytes an IPv4 header needs. "host name" is complete and still
    // refused, because the parser takes IP destinations here.
    struct Case {
        const char *name;
        Uint8Vector datagram;
        Socks5UdpHeader::Status status;
    } cases[] = {
            {"short", octets({0, 0, 0}), Socks5UdpHeader::TOO_SHORT},
            {"address cut", octets({0, 0, 0, 1, 1, 2, 3, 4, 0}), Socks5UdpHeader::TOO_SHORT},
            {"reserved", octets({0, 1, 0, 1, 1, 2, 3, 4, 0, 53}), Socks5UdpHeader::BAD_RESERVED},
            {"fragment", octets({0, 0, 1, 1, 1, 2, 3, 4, 0, 53}), Socks5UdpHeader::FRAGMENTED},
            {"host name", cat(cat(octets({0, 0, 0, 3, 1}), "a"), octets({0, 53})), Socks5UdpHeader::UNSUPPORTED_TYPE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(socks5_parse_udp_header(view(c.datagram)).status, c.status);
    }
}
