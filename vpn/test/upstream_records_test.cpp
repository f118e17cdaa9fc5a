/*
 * Checks the plain records and helpers around the VPN upstream: address text and equality, event
 * names, copying and defaulting of the upstream configuration, and the naming and removal of
 * buffer files. The tests share no state; each builds its own records on the stack. The buffer
 * file test alone touches the disk, in a temporary directory that it creates and removes itself.
 */
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "vpn/buffer_files.h"
#include "vpn/server_upstream.h"
#include "vpn/tunnel_address.h"
#include "vpn/upstream_config.h"

using namespace qv;
namespace fs = std::filesystem;

namespace {

TEST(TunnelAddress, Text) {
    EXPECT_EQ(tunnel_addr_to_str(NamePort{"example.org", 443}), "example.org:443");
    EXPECT_EQ(tunnel_addr_to_str(NamePort{"_icmp", 0}), "_icmp");
    EXPECT_EQ(tunnel_addr_to_str(SocketAddress("192.0.2.1", 80)), "192.0.2.1:80");
    EXPECT_EQ(tunnel_addr_to_str(SocketAddress("2001:db8::1", 443)), "[2001:db8::1]:443");

    TunnelAddressPair a{SocketAddress("10.0.0.1", 1), NamePort{"x", 1}};
    TunnelAddressPair b{SocketAddress("10.0.0.1", 1), NamePort{"x", 1}};
    EXPECT_EQ(a, b);
    // Equal pairs have to hash alike, or a hash container keyed by the pair would miss its own
    // entries.
    EXPECT_EQ(std::hash<TunnelAddressPair>{}(a), std::hash<TunnelAddressPair>{}(b));
    b.dst = NamePort{"x", 2};
    EXPECT_NE(a, b);
    // The destination holds either a name with a port or a socket address, so a change of kind
    // must count as a difference just as a change of port does.
    b.dst = SocketAddress("0.0.0.0", 0);
    EXPECT_NE(a, b);
}

TEST(ServerEvents, Names) {
    EXPECT_EQ(server_event_name(SERVER_EVENT_SESSION_OPENED), "SERVER_EVENT_SESSION_OPENED");
    EXPECT_EQ(server_event_name(SERVER_EVENT_ECHO_REPLY), "SERVER_EVENT_ECHO_REPLY");
    // A value without a name of its own yields a fixed text, so the result can be logged for any
    // number.
    EXPECT_EQ(server_event_name(ServerEvent(10)), "SERVER_EVENT_UNKNOWN");
}

TEST(VpnUpstreamConfig, CloneDestroyAndDefaults) {
    VpnEndpoint endpoint{};
    endpoint.name = "endpoint.example";
    VpnUpstreamConfig src{};
    src.main_protocol = {1, 4};
    src.location.id = "loc";
    // The field is a pointer with a count. A shallow copy would leave the clone pointing at this
    // local endpoint.
    src.location.endpoints = {&endpoint, 1};
    src.ping_timeout_ms = 1;
    src.username = "user";
    src.password = "pass";
    src.recovery_backoff_factor = 2.0f;
    src.anti_dpi = 1;

    VpnUpstreamConfig copy = vpn_upstream_config_clone(&src);
    EXPECT_EQ(copy.main_protocol.protocol, 1);
    EXPECT_EQ(copy.main_protocol.max_connections, 4u);
    EXPECT_EQ(copy.ping_timeout_ms, 1u);
    EXPECT_EQ(copy.timeout_ms, 0u); // the clone keeps zeros
    EXPECT_EQ(copy.anti_dpi, 1);
    EXPECT_NE(copy.username, src.username);
    EXPECT_STREQ(copy.username, "user");
    EXPECT_STREQ(copy.password, "pass");
    ASSERT_EQ(copy.location.endpoints.size, 1u);
    EXPECT_NE(copy.location.endpoints.data, src.location.endpoints.data);
    EXPECT_STREQ(copy.location.endpoints.data[0].name, "endpoint.example");
    vpn_upstream_config_destroy(&copy);
    EXPECT_EQ(copy.username, nullptr);
    EXPECT_EQ(copy.location.endpoints.data, nullptr);
    vpn_upstream_config_destroy(&copy); // harmless
    vpn_upstream_config_destroy(nullptr);

    VpnUpstreamConfig empty{};
    AutoVpnUpstreamConfig no_strings{vpn_upstream_config_clone(&empty)};
    EXPECT_EQ(no_strings->username, nullptr);
    EXPECT_EQ(no_strings->password, nullptr);

    VpnUpstreamConfig d{};
    // With timeout_ms at zero the connection time-out becomes 30000, and the 50000 given here is
    // then cut to that. The factor 0.5 is not kept either but replaced by 1.3.
    d.health_check_timeout_ms = 50000;
    d.recovery_backoff_factor = 0.5f;
    vpn_upstream_config_fill_defaults(&d);
    EXPECT_EQ(d.ping_timeout_ms, 5000u);
    EXPECT_EQ(d.timeout_ms, 30000u);
    EXPECT_EQ(d.health_check_timeout_ms, 30000u); // at most the connection time-out
    EXPECT_FLOAT_EQ(d.recovery_backoff_factor, 1.3f);
    EXPECT_EQ(d.recovery_time_limit_ms, 10000u);
    VpnUpstreamConfig z{};
    vpn_upstream_config_fill_defaults(&z);
    EXPECT_EQ(z.health_check_timeout_ms, 7000u);
}

TEST(BufferFiles, NameAndCleanUp) {
    // The process id keeps test runs that overlap out of each other's directory.
    fs::path dir = fs::temp_directory_path() / ("velmora-cbuf-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string name = make_buffer_file_name(dir.string(), 42);
    EXPECT_EQ(name.rfind(dir.string() + "/cbuf-", 0), 0u) << name;
    EXPECT_TRUE(name.ends_with("-42.dat")) << name;

    auto touch = [&](const std::string &file) {
        std::ofstream(dir / file) << "x";
    };
    // This file and the next have the prefix and two numbers and are removed. "cbuf-x-7.dat" lacks
    // the first number and "other.dat" the prefix, so both stay.
    touch("cbuf-1700000000-7.dat");
    touch("cbuf-1700000000-8.tmp"); // what follows the second number is not checked
    touch("cbuf-x-7.dat");
    touch("other.dat");
    // A directory stays even when its name matches in full.
    fs::create_directories(dir / "cbuf-1-2.dat");
    fs::create_symlink(dir / "cbuf-1-2.dat", dir / "cbuf-3-4.dat"); // a link to a directory stays
    clean_up_buffer_files(dir.string());
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(dir)) {
        left.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"cbuf-1-2.dat", "cbuf-3-4.dat", "cbuf-x-7.dat", "other.dat"}));
    fs::remove_all(dir);
    clean_up_buffer_files(dir.string()); // a missing directory is no error
}

} // namespace
