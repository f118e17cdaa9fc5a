/*
 * Checks qv::SocketAddress, a value holding an IPv4 or IPv6 address with a port, or nothing at
 * all. Addresses are built from text, raw socket records and plain bytes, then read back as text,
 * bytes and records; input that does not parse yields the empty address, with family and port 0.
 * Further tests cover conversion between IPv4 and its IPv6-mapped form, ordering, and hashing. The
 * last test runs the free functions on raw records against live loopback sockets, so it needs a
 * host with IPv6 loopback.
 */
#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/socket_address.h"

using qv::SocketAddress;

namespace {

// One input with the outcome expected from it. The text is a string_view so that a case can hold
// an embedded NUL and still be passed with its full length.
struct HostCase {
    std::string_view text;
    int family; // 0: the empty address
    std::string_view host; // host_str(false) of the result
};

} // namespace

TEST(SocketAddress, HostTextParsing) {
    // Octets are read as decimal, so "005" is 5, and a leading plus or space is accepted, but a
    // trailing space or dot is not. A zone may be an index or an interface name and must exist on
    // the host. Brackets are refused here, although the constructor taking host and port in one
    // text accepts them.
    const HostCase cases[] = {
            {"192.168.5.7", AF_INET, "192.168.5.7"},
            {"192.168.005.007", AF_INET, "192.168.5.7"},
            {"+192.168. 5.7", AF_INET, "192.168.5.7"},
            {"192.168.5.256", 0, ""},
            {"192.168.5", 0, ""},
            {"192.168.5.7 ", 0, ""},
            {"192.168.5.7.", 0, ""},
            {"-1.2.3.4", 0, ""},
            {"::1", AF_INET6, "::1"},
            {"::ffff:192.168.5.7", AF_INET6, "::ffff:192.168.5.7"},
            {"2001:db8::1", AF_INET6, "2001:db8::1"},
            {"fe80::1%1", AF_INET6, "fe80::1%lo"},
            {"fe80::1%lo", AF_INET6, "fe80::1%lo"},
            {"fe80::1%nosuchif0", 0, ""},
            {"[::1]", 0, ""},
            {"example.com", 0, ""}, // never resolved
            {"localhost", 0, ""},
            {"", 0, ""},
            {std::string_view{"1.2.3.4\0x", 9}, 0, ""},
            // 46 characters: a valid zone-suffixed address, but too long.
            {"fe80:1111:2222:3333:4444:5555:6666:7777%123456", 0, ""},
    };
    for (const auto &c : cases) {
        SocketAddress addr(c.text, 80);
        EXPECT_EQ(addr.family(), c.family) << c.text;
        EXPECT_EQ(addr.valid(), c.family != 0) << c.text;
        EXPECT_EQ(addr.host_str(), c.host) << c.text;
        // A failed parse drops the port that was passed in as well, so 80 reads back as 0.
        EXPECT_EQ(addr.port(), c.family != 0 ? 80 : 0) << c.text;
    }
}

TEST(SocketAddress, ZoneGivesScopeId) {
    // The numeric zone is an interface index. Printing it as "lo" relies on the loopback interface
    // having index 1, as is usual on Linux.
    SocketAddress addr("fe80::1%1", 0);
    ASSERT_TRUE(addr.is_ipv6());
    EXPECT_EQ(reinterpret_cast<const sockaddr_in6 *>(addr.c_sockaddr())->sin6_scope_id, 1u);
    EXPECT_EQ(addr.str(), "[fe80::1%lo]:0");
    // The scope id takes part in equality.
    EXPECT_NE(addr, SocketAddress("fe80::1", 0));
}

TEST(SocketAddress, HostAndPortTextParsing) {
    struct Case {
        std::string_view text;
        std::string_view str; // "" means the empty address
    };
    // The port takes digits only, up to 65535, with leading zeros allowed; a missing or blank one
    // means 0. A bare "::1" is read whole as an IPv6 host, not as a host with port 1, so an IPv6
    // address needs brackets to carry a port.
    const Case cases[] = {
            {"192.168.5.7:80", "192.168.5.7:80"},
            {"192.168.5.7:65535", "192.168.5.7:65535"},
            {"192.168.5.7:00080", "192.168.5.7:80"},
            {"192.168.5.7", "192.168.5.7:0"},
            {"192.168.5.7:", "192.168.5.7:0"},
            {"[::1]:443", "[::1]:443"},
            {"[::1]", "[::1]:0"},
            {"::1", "[::1]:0"},
            {"fe80::1%1", "[fe80::1%lo]:0"},
            {"192.168.5.7:65536", ""},
            {"192.168.5.7:+80", ""},
            {"192.168.5.7: 80", ""},
            {"192.168.5.7:0x50", ""},
            {"192.168.5.7:99999999999999999999", ""},
            {"[::1", ""},
            {"[[::1]]:53", ""},
            {"host:53", ""},
    };
    for (const auto &c : cases) {
        SocketAddress addr(c.text);
        EXPECT_EQ(addr.valid(), !c.str.empty()) << c.text;
        // The empty address prints as ":0", not as "", so the text is compared for valid results
        // only.
        if (addr.valid()) {
            EXPECT_EQ(addr.str(), c.str) << c.text;
        }
    }
}

TEST(SocketAddress, RawRecordAndBytes) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // The record holds the port in network byte order, while port() and str() use host order.
    sin.sin_port = htons(53);
    inet_pton(AF_INET, "10.1.2.3", &sin.sin_addr);
    SocketAddress v4(reinterpret_cast<sockaddr *>(&sin));
    EXPECT_EQ(v4.str(), "10.1.2.3:53");
    EXPECT_EQ(v4.c_socklen(), sizeof(sockaddr_in));
    // The record comes back byte for byte, padding included, which works because sin was zeroed at
    // the start.
    EXPECT_EQ(0, memcmp(v4.c_sockaddr(), &sin, sizeof(sin)));

    {
        sockaddr other{};
        other.sa_family = AF_UNIX;
        EXPECT_FALSE(SocketAddress(&other).valid());
        // The cast gives the null a type, so the raw record constructor is chosen.
        EXPECT_FALSE(SocketAddress(static_cast<const sockaddr *>(nullptr)).valid());
    }

    const uint8_t b4[] = {192, 168, 5, 7};
    const uint8_t b5[] = {192, 168, 5, 7, 1};
    const uint8_t b16[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The byte count decides the family: 4 gives IPv4, 16 gives IPv6, and 5 or 0 gives the empty
    // address.
    EXPECT_EQ(SocketAddress(qv::Uint8View{b4, 4}, 80).str(), "192.168.5.7:80");
    EXPECT_FALSE(SocketAddress(qv::Uint8View{b5, 5}, 80).valid());
    EXPECT_FALSE(SocketAddress(qv::Uint8View{}, 80).valid());
    SocketAddress v6(qv::Uint8View{b16, 16}, 443);
    EXPECT_EQ(v6.str(), "[2001:db8::1]:443");
    EXPECT_EQ(v6.c_socklen(), sizeof(sockaddr_in6));

    // IpAddress round trip
    EXPECT_EQ(SocketAddress(v6.address(), 443), v6);
    EXPECT_EQ(SocketAddress(v4.address(), 53), v4);
    EXPECT_FALSE(SocketAddress(qv::IpAddress{}, 1).valid());
    EXPECT_EQ(SocketAddress().address().index(), 0u);
}

TEST(SocketAddress, Queries) {
    SocketAddress empty;
    EXPECT_FALSE(empty.valid());
    EXPECT_EQ(empty.c_socklen(), 0u);
    EXPECT_EQ(empty.port(), 0);
    EXPECT_EQ(empty.str(), ":0");
    EXPECT_EQ(empty.host_str(true), "");
    EXPECT_TRUE(empty.addr().empty());
    // Setting a port on the empty address has no effect, which keeps its port at 0 and all empty
    // addresses equal.
    empty.set_port(80);
    EXPECT_FALSE(empty.valid());
    EXPECT_EQ(empty.port(), 0);

    SocketAddress v6("::1", 53);
    EXPECT_EQ(v6.str(), "[::1]:53");
    EXPECT_EQ(v6.host_str(false), "::1");
    EXPECT_EQ(v6.host_str(true), "[::1]");
    EXPECT_EQ(SocketAddress("2001:db8::1", 443).str(), "[2001:db8::1]:443");
    // The width applies to the whole text: nine characters are padded with three spaces to reach
    // twelve.
    EXPECT_EQ(fmt::format("{:>12}|", SocketAddress("1.2.3.4", 5)), "   1.2.3.4:5|");

    SocketAddress mapped("::ffff:192.168.5.7", 5);
    // A mapped address answers yes to both family queries although its family is AF_INET6. Code
    // that needs the record layout must therefore go by family(), not by is_ipv4().
    EXPECT_TRUE(mapped.is_ipv4());
    EXPECT_TRUE(mapped.is_ipv6());
    EXPECT_TRUE(mapped.is_ipv4_mapped());
    EXPECT_EQ(mapped.addr().size(), 16u);
    EXPECT_EQ(mapped.addr_unmapped(), SocketAddress("192.168.5.7", 0).addr());
    EXPECT_EQ(mapped.to_ipv4_unmapped(), SocketAddress("192.168.5.7", 5));
    EXPECT_EQ(mapped.socket_family_cast(AF_INET), SocketAddress("192.168.5.7", 5));
    EXPECT_EQ(SocketAddress("192.168.5.7", 5).to_ipv4_mapped(), mapped);
    EXPECT_EQ(SocketAddress("192.168.5.7", 5).socket_family_cast(AF_INET6), mapped);
    // An IPv6 address that is not mapped has no IPv4 form, so the conversion gives the empty
    // address instead of a truncated one.
    EXPECT_FALSE(SocketAddress("2001:db8::1", 5).to_ipv4_unmapped().valid());
    EXPECT_FALSE(SocketAddress("2001:db8::1", 5).socket_family_cast(AF_UNIX).valid());
    EXPECT_FALSE(empty.to_ipv4_mapped().valid());
    EXPECT_FALSE(SocketAddress("2001:db8::1", 5).is_ipv4());
    EXPECT_FALSE(SocketAddress("1.2.3.4", 5).is_ipv6());

    for (auto text : {"127.255.0.1", "::1", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(SocketAddress(text, 0).is_loopback()) << text;
    }
    for (auto text : {"::ffff:0.0.0.1", "128.0.0.1", "::2", ""}) {
        EXPECT_FALSE(SocketAddress(text, 0).is_loopback()) << text;
    }
    for (auto text : {"0.0.0.0", "::", "::ffff:0.0.0.0"}) {
        EXPECT_TRUE(SocketAddress(text, 0).is_any()) << text;
    }
    for (auto text : {"0.0.0.1", "::1", ""}) {
        EXPECT_FALSE(SocketAddress(text, 0).is_any()) << text;
    }
}

TEST(SocketAddress, EqualityIsSymmetricAndOrderIsStrict) {
    SocketAddress empty;
    SocketAddress a("192.168.5.7", 80);
    SocketAddress a_other_port("192.168.5.7", 81);
    SocketAddress mapped("::ffff:192.168.5.7", 80);
    SocketAddress v6("::1", 80);

    EXPECT_TRUE(empty == SocketAddress());
    EXPECT_FALSE(empty == a);
    EXPECT_FALSE(a == empty);
    EXPECT_FALSE(a == a_other_port);
    // The same host in mapped form is a different address; callers wanting them equal must convert
    // one side first.
    EXPECT_FALSE(a == mapped);
    EXPECT_TRUE(a == SocketAddress("192.168.5.7:80"));

    // A strict weak order: family, then port, then address.
    EXPECT_FALSE(empty < empty);
    EXPECT_TRUE(empty < a);
    EXPECT_FALSE(a < empty);
    EXPECT_TRUE(a < a_other_port);
    EXPECT_TRUE(SocketAddress("200.0.0.1", 80) < a_other_port);
    EXPECT_TRUE(a < v6);
    // Six entries with a given twice leave five.
    std::set<SocketAddress> ordered{v6, a, empty, a_other_port, mapped, a};
    EXPECT_EQ(ordered.size(), 5u);

    std::unordered_set<SocketAddress> hashed{v6, a, empty, a_other_port, mapped, SocketAddress("192.168.5.7:80")};
    EXPECT_EQ(hashed.size(), 5u);
    EXPECT_EQ(hashed.count(SocketAddress("[::1]:80")), 1u);
    // Equal addresses built separately must hash alike, and both hash types must agree.
    EXPECT_EQ(qv::SocketAddressHash{}(a), std::hash<SocketAddress>{}(SocketAddress("192.168.5.7", 80)));
}

TEST(SocketAddress, HashHelpers) {
    EXPECT_EQ(qv::hash_pair(0, 0), 16337u);
    EXPECT_EQ(qv::hash_pair(1, 2), 16337u + 31 + 2);
    const uint8_t v4[4] = {1, 0, 0, 0};
    // The first byte counts as the lowest one, as when the four bytes are loaded as an integer on
    // a little-endian host.
    EXPECT_EQ(qv::hash_ip_address(AF_INET, v4), 1u);
    uint8_t v6[16] = {};
    EXPECT_EQ(qv::hash_ip_address(AF_INET6, v6), 16337u);
    EXPECT_EQ(qv::hash_ip_address(AF_UNIX, v6), 0u);
}

TEST(SocketAddress, ValidityTests) {
    EXPECT_TRUE(qv::utils::is_valid_ip4("192.168.5.7"));
    // These checks go by the written form, so mapped text counts as IPv6 only, unlike is_ipv4() on
    // the parsed address.
    EXPECT_FALSE(qv::utils::is_valid_ip4("::ffff:192.168.5.7"));
    EXPECT_TRUE(qv::utils::is_valid_ip6("::ffff:192.168.5.7"));
    EXPECT_FALSE(qv::utils::is_valid_ip6("192.168.5.7"));
    EXPECT_FALSE(qv::utils::is_valid_ip6("[::1]"));
}

TEST(SocketAddress, RawRecordFunctions) {
    qv::SockAddrStorage rec = sockaddr_from_str("[::1]:853");
    EXPECT_EQ(SocketAddress(&rec.sa).str(), "[::1]:853");
    rec = sockaddr_from_str("1.2.3.4:5");
    EXPECT_EQ(SocketAddress(&rec.sa).str(), "1.2.3.4:5");

    const qv::SockAddrStorage zero{};
    // The cast is needed because the entries of the braced list must share one type, and a plain
    // nullptr has its own.
    for (const char *bad : {"bad", "1.2.3.4:70000", static_cast<const char *>(nullptr)}) {
        // Filled with a good address first, so the comparison proves that a failed parse clears
        // the old contents.
        rec = sockaddr_from_str("1.2.3.4:5");
        sockaddr_from_str(bad, &rec);
        EXPECT_EQ(0, memcmp(&rec, &zero, sizeof(rec))) << (bad ? bad : "null");
    }

    int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Port 0 lets the kernel pick a free port, which is then read back from the bound socket.
    SocketAddress any("::1", 0);
    ASSERT_EQ(0, bind(listener, any.c_sockaddr(), any.c_socklen()));
    ASSERT_EQ(0, listen(listener, 1));
    qv::SockAddrStorage local = local_sockaddr_from_fd(listener);
    SocketAddress bound(&local.sa);
    EXPECT_TRUE(bound.is_loopback());
    EXPECT_NE(bound.port(), 0);

    int client = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    // The connection completes in the listen backlog, so no accept call is needed, but listen has
    // to come first.
    ASSERT_EQ(0, connect(client, bound.c_sockaddr(), bound.c_socklen()));
    qv::SockAddrStorage peer = remote_sockaddr_from_fd(client);
    EXPECT_EQ(SocketAddress(&peer.sa), bound);

    // Not connected: all zero.
    peer = remote_sockaddr_from_fd(listener);
    EXPECT_EQ(0, memcmp(&peer, &zero, sizeof(peer)));
    local = local_sockaddr_from_fd(-1);
    EXPECT_EQ(0, memcmp(&local, &zero, sizeof(local)));
    close(client);
    close(listener);
}
