/*
 * Tests the network helpers: splitting and joining host and port, turning text into socket
 * addresses, asking sockets for their addresses, binding to an interface, and reading DNS servers
 * from a resolver file. Parsing is checked with tables, the socket calls with real loopback
 * sockets. The resolver tests compare both the servers returned and the warnings logged for
 * skipped entries. Those warnings are gathered through the process-wide log callback, so a capture
 * object must exist before the call under test and two must not overlap.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/logger.h"
#include "common/net_utils.h"

using qv::SocketAddress;
using qv::utils::NetUtilsError;

namespace {

// When `error` is set only the code is compared, and `host` and `port` are left empty. Otherwise
// both must match exactly.
struct SplitCase {
    std::string_view text;
    bool require_brackets;
    bool forbid_empty_port;
    std::optional<NetUtilsError> error;
    std::string_view host;
    std::string_view port;
};

/** Collects the lines of the "NET_UTILS" logger while alive. */
class NetUtilsLogCapture {
public:
    // The callback keeps `this`, so the object has to stay in place; its mutex member already
    // rules out copying and moving. Lines are not filtered by logger name, so output from another
    // logger would upset the exact comparisons below. Each entry is the level name, a blank and
    // the text.
    NetUtilsLogCapture() {
        qv::Logger::set_callback([this](qv::LogLevel level, std::string_view text) {
            std::scoped_lock l(m_mutex);
            m_lines.emplace_back(fmt::format("{} {}", qv::log_level_name(level), text));
        });
    }
    // The destructor body runs before the members are destroyed, so the callback is taken out
    // while the mutex and the vector still exist.
    ~NetUtilsLogCapture() {
        qv::Logger::set_callback(nullptr);
    }
    // Returns a copy made under the lock, so the caller can compare it while logging goes on.
    std::vector<std::string> lines() {
        std::scoped_lock l(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The tests take c_str() of the returned temporary inside a call. That pointer is valid only until
// the end of the full expression and must not be stored.
std::string data_path(std::string_view name) {
    return fmt::format("{}/resolv/{}", VELMORA_TEST_DATA_DIR, name);
}

} // namespace

TEST(NetUtils, SplitHostPort) {
    using E = NetUtilsError;
    // An empty port is an error only if a colon is there and the flag forbids it; without a colon
    // the port is just empty. Two or more colons outside brackets make the whole text the host, so
    // "2001:db8::1:53" has no port. After the closing bracket only a colon or the end may follow,
    // and "[a]]:1" shows that an earlier bracket belongs to the host. The "IPV4" error code also
    // covers names such as "resolver:".
    const SplitCase cases[] = {
            {"", true, true, {}, "", ""},
            {"resolver:853", false, false, {}, "resolver", "853"},
            {"192.168.5.7", false, false, {}, "192.168.5.7", ""},
            {"192.168.5.7:", false, false, {}, "192.168.5.7", ""},
            {"192.168.5.7:", false, true, E::EMPTY_PORT_AFTER_IPV4, "", ""},
            {"resolver:", false, true, E::EMPTY_PORT_AFTER_IPV4, "", ""},
            {":53", false, false, {}, "", "53"},
            {"[2001:db8::1]:443", true, true, {}, "2001:db8::1", "443"},
            {"[2001:db8::1]", true, true, {}, "2001:db8::1", ""},
            {"[2001:db8::1]:", false, false, {}, "2001:db8::1", ""},
            {"[2001:db8::1]:", false, true, E::EMPTY_PORT_AFTER_IPV6, "", ""},
            {"[2001:db8::1", false, false, E::MISSING_CLOSING_BRACKET, "", ""},
            {"[2001:db8::1]x", false, false, E::MISSING_CLOSING_BRACKET, "", ""},
            {"[", false, false, E::MISSING_CLOSING_BRACKET, "", ""},
            {"[]", false, false, {}, "", ""},
            {"[a]]:1", false, false, {}, "a]", "1"},
            {"2001:db8::1", false, false, {}, "2001:db8::1", ""},
            {"2001:db8::1", true, false, E::IPV6_NOT_IN_BRACKETS, "", ""},
            {"2001:db8::1:53", false, false, {}, "2001:db8::1:53", ""},
    };
    for (const auto &c : cases) {
        auto r = qv::utils::split_host_port(c.text, c.require_brackets, c.forbid_empty_port);
        if (c.error) {
            ASSERT_TRUE(r.has_error()) << c.text;
            EXPECT_EQ(r.error()->code, *c.error) << c.text;
            // The code alone describes a split error, so no extra message is attached.
            EXPECT_TRUE(r.error()->message.empty());
        } else {
            ASSERT_TRUE(r.has_value()) << c.text;
            EXPECT_EQ(r->first, c.host) << c.text;
            EXPECT_EQ(r->second, c.port) << c.text;
        }
    }
}

TEST(NetUtils, ErrorTexts) {
    auto r = qv::utils::split_host_port("[::1", false, false);
    ASSERT_TRUE(r.has_error());
    // description() gives the text that belongs to the code, while str() also names the function
    // in which the error arose.
    EXPECT_EQ(r.error()->description(), "IPv6 address contains `[` but not contains `]`");
    EXPECT_THAT(r.error()->str(), testing::StartsWith("Error at qv::utils::split_host_port:"));
    EXPECT_EQ(qv::ErrorCodeText<NetUtilsError>{}(NetUtilsError::IF_INDEXTONAME_FAILED), "if_indextoname() error");
    EXPECT_EQ(qv::ErrorCodeText<NetUtilsError>{}(NetUtilsError::EMPTY_PORT_AFTER_IPV4),
            "Port after colon is empty in IPv4 address");
}

TEST(NetUtils, JoinHostPort) {
    EXPECT_EQ(qv::utils::join_host_port("2001:db8::1", "53"), "[2001:db8::1]:53");
    EXPECT_EQ(qv::utils::join_host_port("resolver", "53"), "resolver:53");
    // Brackets are added because the host contains a colon, without looking for brackets that are
    // already there. Callers must pass the bare host.
    EXPECT_EQ(qv::utils::join_host_port("[::1]", "53"), "[[::1]]:53");
}

TEST(NetUtils, TextToSocketAddress) {
    struct Case {
        std::string_view text;
        std::string_view str; // "" means the empty address
    };
    // The port may start with a blank or a plus sign, but the rest must be digits up to the end
    // and the value must fit into 0 to 65535. Without a port the result has port 0. Too many
    // digits, a lone blank or trailing letters spoil the whole address. A host name also gives the
    // empty address, as names are not looked up here.
    const Case cases[] = {
            {"192.168.5.7:+80", "192.168.5.7:80"},
            {"192.168.5.7: 80", "192.168.5.7:80"},
            {"192.168.5.7", "192.168.5.7:0"},
            {"[2001:db8::1]:53", "[2001:db8::1]:53"},
            {"192.168.5.7:-1", ""},
            {"192.168.5.7:70000", ""},
            {"192.168.5.7:80x", ""},
            {"192.168.5.7: ", ""},
            {"192.168.5.7:99999999999999999999999", ""},
            {"[::1", ""},
            {"name:53", ""},
    };
    for (const auto &c : cases) {
        SocketAddress addr = qv::utils::text_to_socket_address(c.text);
        EXPECT_EQ(addr.valid() ? addr.str() : "", c.str) << c.text;
    }
}

TEST(NetUtils, AddrToStr) {
    const uint8_t bytes[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // One byte longer than an IPv4 address, so that the same array serves as a good input of 4
    // bytes and a bad one of 5. The family is chosen by length alone: 4 or 16 bytes are formatted,
    // and the other lengths tried give an empty string.
    const uint8_t v4[5] = {192, 168, 5, 7, 1};
    EXPECT_EQ(qv::utils::addr_to_str({v4, 4}), "192.168.5.7");
    EXPECT_EQ(qv::utils::addr_to_str({v4, 5}), "");
    EXPECT_EQ(qv::utils::addr_to_str({}), "");
    EXPECT_EQ(qv::utils::addr_to_str({bytes, 16}), "2001:db8::1");
    EXPECT_TRUE(qv::utils::is_eagain(EAGAIN));
    EXPECT_FALSE(qv::utils::is_eagain(EINTR));
}

TEST(NetUtils, PeerAndLocalAddress) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Port 0 lets the kernel pick a free port, so the test cannot clash with a port in use. The
    // chosen one is read back with get_local_address and used for the connection.
    SocketAddress loopback("127.0.0.1", 0);
    ASSERT_EQ(0, bind(listener, loopback.c_sockaddr(), loopback.c_socklen()));
    ASSERT_EQ(0, listen(listener, 1));
    auto local = qv::utils::get_local_address(listener);
    ASSERT_TRUE(local.has_value());
    EXPECT_TRUE(local->is_loopback());
    // A listening socket has no peer, so the query fails and the result is empty.
    EXPECT_FALSE(qv::utils::get_peer_address(listener).has_value());

    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    // The kernel completes the connection through the listen backlog, so connect returns without
    // anyone calling accept.
    ASSERT_EQ(0, connect(client, local->c_sockaddr(), local->c_socklen()));
    EXPECT_EQ(qv::utils::get_peer_address(client), local);
    close(client);
    close(listener);

    // Another family: present but empty.
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    // A failed query gives no value, whereas a working one for a family other than IP gives an
    // address that is not valid. Callers therefore have to check both.
    auto unix_peer = qv::utils::get_peer_address(fds[0]);
    ASSERT_TRUE(unix_peer.has_value());
    EXPECT_FALSE(unix_peer->valid());
    close(fds[0]);
    close(fds[1]);
    EXPECT_FALSE(qv::utils::get_local_address(-1).has_value());
}

TEST(NetUtils, BindSocketToInterface) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);

    // No interface has this index: fails before any setsockopt.
    auto err = qv::utils::bind_socket_to_if(fd, AF_INET, uint32_t{0x7ffffff0});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, NetUtilsError::IF_INDEXTONAME_FAILED);
    // The message is the error number in parentheses followed by its text, so the pattern works
    // whatever the number is.
    EXPECT_THAT(err->message, testing::MatchesRegex("\\([0-9]+\\) .+"));

    err = qv::utils::bind_socket_to_if(fd, AF_INET, "nosuchif0");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, NetUtilsError::BIND_FAILED);
    // Compared only up to the opening parenthesis, since the system error behind it can depend on
    // the rights of the process.
    EXPECT_THAT(err->message, testing::StartsWith(fmt::format("fd {} to interface nosuchif0: (", fd)));

    // The cast selects the overload that takes a name rather than an index. A null name has to
    // come back as an ordinary bind error.
    err = qv::utils::bind_socket_to_if(fd, AF_INET, static_cast<const char *>(nullptr));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, NetUtilsError::BIND_FAILED);

    // The failure cases above run for any user; only the successful binds are skipped. The
    // descriptor is closed first because GTEST_SKIP returns from the test.
    if (geteuid() != 0) {
        close(fd);
        GTEST_SKIP() << "binding to an interface needs root";
    }
    ASSERT_FALSE(qv::utils::bind_socket_to_if(fd, AF_INET, "lo"));
    char name[IF_NAMESIZE] = {};
    // getsockopt reads the buffer size from `len` and overwrites it with the length of the name,
    // so it has to be set again before the second query.
    socklen_t len = sizeof(name);
    ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len));
    EXPECT_STREQ(name, "lo");

    int fd6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd6, 0);
    // Uses the overload with an index, which looks up the interface name first. Reading the option
    // back as "lo" proves that the index was turned into the right name.
    ASSERT_FALSE(qv::utils::bind_socket_to_if(fd6, AF_INET6, if_nametoindex("lo")));
    len = sizeof(name);
    ASSERT_EQ(0, getsockopt(fd6, SOL_SOCKET, SO_BINDTODEVICE, name, &len));
    EXPECT_STREQ(name, "lo");
    close(fd6);
    close(fd);
}

TEST(SystemDnsServers, StubResolverFileGivesNothing) {
    NetUtilsLogCapture capture;
    auto r = qv::utils::retrieve_system_dns_servers(data_path("stub.conf").c_str());
    // A file in which no entry can be used is not an error: the result has a value and its list is
    // empty.
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->main.empty());
    // ElementsAre demands exactly these lines in this order, so a changed wording or an additional
    // warning fails the test. The stub address is printed with the port 53 that was added to it.
    EXPECT_THAT(capture.lines(),
            testing::ElementsAre("WARN NET_UTILS retrieve_system_dns_servers: Skipping invalid address: #",
                    "WARN NET_UTILS retrieve_system_dns_servers: Skipping potential route loop address: 127.0.0.53:53",
                    "WARN NET_UTILS retrieve_system_dns_servers: Skipping invalid address: options",
                    "WARN NET_UTILS retrieve_system_dns_servers: Skipping invalid address: search"));
}

TEST(SystemDnsServers, MixedResolverFile) {
    NetUtilsLogCapture capture;
    auto r = qv::utils::retrieve_system_dns_servers(data_path("mixed.conf").c_str());
    ASSERT_TRUE(r.has_value());
    // A link-local address keeps its scope only if the interface exists on the machine:
    // "fe80::1%lo" is accepted, while the scope "nosuchif0" is refused below.
    std::vector<std::string> addresses;
    for (const auto &server : r->main) {
        addresses.push_back(server.address);
        EXPECT_FALSE(server.resolved_host.has_value());
    }
    // Every server is kept, not only the first three.
    EXPECT_THAT(addresses,
            testing::ElementsAre("192.0.2.53", "192.0.2.54", "fe80::1%lo", "2001:db8::35", "203.0.113.1",
                    "203.0.113.2", "203.0.113.9", "203.0.113.10"));
    const std::string prefix = "WARN NET_UTILS retrieve_system_dns_servers: ";
    EXPECT_THAT(capture.lines(),
            testing::ElementsAre(prefix + "Skipping invalid address: #", prefix + "Skipping invalid address: fe80::1%nosuchif0",
                    prefix + "Skipping invalid address: [::1]", prefix + "Skipping potential route loop address: [::1]:53",
                    prefix + "Skipping invalid address: ", prefix + "Skipping invalid address: garbage",
                    prefix + "Skipping invalid address: nameserver", prefix + "Skipping invalid address: 10.0.0.1:53"));
}

TEST(SystemDnsServers, OwnResolversAndMissingFile) {
    // mkdtemp writes the unique name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char dir_template[] = "/tmp/velmora-resolv-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string path = std::string(dir_template) + "/resolv.conf";
    {
        // The inner scope closes the stream, which flushes the file before it is read.
        std::ofstream out(path);
        for (auto addr : qv::utils::PUBLIC_RESOLVER_ADDRESSES) {
            out << "nameserver " << addr << "\n";
        }
        out << "nameserver 192.0.2.1\n";
    }
    {
        NetUtilsLogCapture capture;
        auto r = qv::utils::retrieve_system_dns_servers(path.c_str());
        ASSERT_EQ(r->main.size(), 1u);
        EXPECT_EQ(r->main[0].address, "192.0.2.1");
        auto lines = capture.lines();
        // One warning is expected for each resolver address, in file order. The count is asserted
        // first because the loop indexes `lines`.
        ASSERT_EQ(lines.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(lines[i],
                    fmt::format("WARN NET_UTILS retrieve_system_dns_servers: Skipping potential route loop address: {}",
                            SocketAddress(qv::utils::PUBLIC_RESOLVER_ADDRESSES[i], 53)));
        }
    }
    // The path no longer exists from here on. The second read must still return a value with three
    // empty lists and log nothing.
    std::filesystem::remove_all(dir_template);
    {
        NetUtilsLogCapture capture;
        auto r = qv::utils::retrieve_system_dns_servers(path.c_str());
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->main.empty() && r->fallback.empty() && r->additional.empty());
        EXPECT_TRUE(capture.lines().empty());
    }
}

TEST(SystemDnsServers, TextForm) {
    qv::SystemDnsServers servers;
    EXPECT_EQ(fmt::format("{}", servers), "main=[], fallback=[]");
    servers.main.push_back({"192.0.2.1", std::nullopt});
    servers.main.push_back({"2001:db8::1", SocketAddress("2001:db8::1", 53)});
    servers.fallback = {"tls://a", "tls://b"};
    servers.additional = {"ignored"};
    // `additional` does not appear in the text, and the port of a resolved host is left out.
    // Servers are separated by semicolons, while fallback entries are quoted and separated by
    // commas.
    EXPECT_EQ(fmt::format("{}", servers),
            "main=[address=192.0.2.1, resolved_host=<none>; address=2001:db8::1, resolved_host=2001:db8::1], "
            "fallback=[\"tls://a\", \"tls://b\"]");
}
