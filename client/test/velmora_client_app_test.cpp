/*
 * Checks the client application's helpers that turn the command line, endpoint texts, route output
 * and connection events into settings or text. The tests call them directly, without connecting;
 * parse() and config_with() make the inputs for the command line test, where the config plays the
 * part of what a file gave. Where a helper reports a change or a refusal through the log,
 * LogCapture holds that text for the check.
 */
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "client/velmora_client.h"
#include "client/velmora_client_app.h"
#include "client_test_support.h"

using namespace qv;
using qv::test::client::LogCapture;

namespace {

cxxopts::ParseResult parse(std::vector<std::string> args) {
    static cxxopts::Options options = make_cmd_options();
    // The program name must go in before the pointers are taken: the insert may move the strings
    // that argv points into.
    args.insert(args.begin(), "velmora_client");
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    return options.parse(int(argv.size()), argv.data());
}

VelmoraConfig config_with(LogLevel level, bool skip) {
    VelmoraConfig config;
    config.loglevel = level;
    config.endpoint.skip_verification = skip;
    return config;
}

} // namespace

TEST(VelmoraClientApp, CommandLineOverridesOnlyWhatIsGiven) {
    // file_level and file_skip are the config before the call, level and skip what it must hold
    // after. An empty logged or not_logged means that nothing is checked.
    struct Case {
        std::vector<std::string> args;
        LogLevel file_level;
        bool file_skip;
        bool ok;
        LogLevel level;
        bool skip;
        std::string logged;
        std::string not_logged;
    };
    // An option equal to the config's value succeeds but logs no overwrite, and a missing option
    // leaves the value alone. An unknown level fails the call and leaves LOG_LEVEL_INFO in place.
    const Case cases[] = {
            {{}, LOG_LEVEL_DEBUG, false, true, LOG_LEVEL_DEBUG, false, "", "overwritten"},
            {{"-c", "x.toml"}, LOG_LEVEL_WARN, true, true, LOG_LEVEL_WARN, true, "", "overwritten"},
            {{"-s"}, LOG_LEVEL_INFO, false, true, LOG_LEVEL_INFO, true,
                    "apply_cmd_args: Skip verification value was overwritten: old=false, new=true", ""},
            {{"-s"}, LOG_LEVEL_INFO, true, true, LOG_LEVEL_INFO, true, "", "overwritten"},
            {{"-l", "debug"}, LOG_LEVEL_DEBUG, false, true, LOG_LEVEL_DEBUG, false, "", "overwritten"},
            {{"--loglevel", "trace"}, LOG_LEVEL_INFO, false, true, LOG_LEVEL_TRACE, false,
                    "apply_cmd_args: Log Level value was overwritten: old=LOG_LEVEL_INFO, new=LOG_LEVEL_TRACE", ""},
            {{"-l", "verbose"}, LOG_LEVEL_INFO, false, false, LOG_LEVEL_INFO, false,
                    "apply_cmd_args: Unexpected log level: verbose", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        LogCapture log;
        VelmoraConfig config = config_with(c.file_level, c.file_skip);
        EXPECT_EQ(apply_cmd_args(config, parse(c.args)), c.ok);
        EXPECT_EQ(config.loglevel, c.level);
        EXPECT_EQ(config.endpoint.skip_verification, c.skip);
        if (!c.logged.empty()) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        }
        // An empty text has to be skipped, as searching for it gives 0 and could never equal npos.
        if (!c.not_logged.empty()) {
            EXPECT_EQ(log.text().find(c.not_logged), std::string::npos) << log.text();
        }
    }
}

TEST(VelmoraClientApp, UsageNamesOptionsDefaultsAndExitCodes) {
    std::string usage = usage_text(make_cmd_options());
    // The pieces are searched for one by one, so the layout between them may change; the last one
    // looks for exit code 2 with its padding.
    for (const char *text : {"Velmora client", "Simple console client", "Skip verify certificate", "Config file name.",
                 "velmora_client.toml", "Logging level. Possible values: error, warn, info, debug, trace.",
                 "Print usage", "--config", "--loglevel", "--help", "Exit codes", "  2  "}) {
        EXPECT_NE(usage.find(text), std::string::npos) << text << "\n" << usage;
    }
}

TEST(VelmoraClientApp, RouteDevice) {
    // The text is cut at single spaces, and the piece after the first dev is the name. Two spaces
    // leave an empty piece there and a tab does not separate, so both give no device. With several
    // routes the first dev wins: tun0, not eth1.
    EXPECT_EQ(find_route_device("default via 192.168.1.1 dev eth0 proto dhcp metric 100 \n"), "eth0");
    EXPECT_EQ(find_route_device("default via 10.0.0.1 dev  wlp2s0 proto static"), std::nullopt)
            << "an empty piece after dev is no name";
    EXPECT_EQ(find_route_device("default dev tun0 scope link \ndefault via 1.1.1.1 dev eth1"), "tun0");
    EXPECT_EQ(find_route_device("default via 1.1.1.1 dev\teth1"), std::nullopt);
    EXPECT_EQ(find_route_device("blackhole default"), std::nullopt);
    EXPECT_EQ(find_route_device("default via 1.2.3.4 dev"), std::nullopt);
    EXPECT_EQ(find_route_device(""), std::nullopt);
}

TEST(VelmoraClientApp, ConnectionInfoText) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_port = htons(5555);
    inet_pton(AF_INET, "10.1.2.3", &src.sin_addr);
    sockaddr_in6 dst{};
    dst.sin6_family = AF_INET6;
    dst.sin6_port = htons(443);
    inet_pton(AF_INET6, "2001:db8::1", &dst.sin6_addr);

    VpnConnectionInfoEvent event{};
    // The event holds bare pointers, so src and dst have to outlive the calls that read it.
    event.source = reinterpret_cast<sockaddr *>(&src);
    event.destination = reinterpret_cast<sockaddr *>(&dst);
    event.domain = "example.org";
    event.protocol = IPPROTO_TCP;
    event.action = VPN_FCA_TUNNEL;
    // The ports set above do not appear in the text, and only the IPv6 address gets brackets.
    EXPECT_EQ(connection_info_text(event), "TCP, 10.1.2.3 -> example.org([2001:db8::1]). Action: VPN_FCA_TUNNEL");

    event.domain = nullptr;
    event.protocol = IPPROTO_UDP;
    event.action = VPN_FCA_BYPASS;
    // Without a domain the address keeps its parentheses; without a destination, as below, they go
    // away with it.
    EXPECT_EQ(connection_info_text(event), "UDP, 10.1.2.3 -> ([2001:db8::1]). Action: VPN_FCA_BYPASS");

    event.destination = nullptr;
    event.domain = "host.test";
    // The value 7 has no name, so the text ends right after "Action: ".
    event.action = VpnFinalConnectAction(7);
    EXPECT_EQ(connection_info_text(event), "UDP, 10.1.2.3 -> host.test. Action: ");
}

TEST(VelmoraClientApp, EndpointNamesAndRelays) {
    EXPECT_EQ(split_endpoint_hostname("alpha|beta"), (std::pair<std::string, std::string>{"alpha", "beta"}));
    EXPECT_EQ(split_endpoint_hostname("alpha"), (std::pair<std::string, std::string>{"alpha", ""}));
    // Only the first bar splits; later ones belong to the second part.
    EXPECT_EQ(split_endpoint_hostname("a|b|c"), (std::pair<std::string, std::string>{"a", "b|c"}));

    // A leading bar marks a relay and is taken off; the port stays in the address.
    EndpointAddressParts relay = split_endpoint_address("|10.0.0.1:443");
    EXPECT_TRUE(relay.relay);
    EXPECT_EQ(relay.address, "10.0.0.1:443");
    EndpointAddressParts endpoint = split_endpoint_address("[2001:db8::2]:443");
    EXPECT_FALSE(endpoint.relay);
    EXPECT_EQ(endpoint.address, "[2001:db8::2]:443");
}

TEST(VelmoraClientApp, TunExcludedRoutesHoldEndpointsAndRelaysWithoutMarker) {
    VelmoraConfig config;
    VelmoraConfig::TunSettings tun;
    tun.excluded_routes = {"10.0.0.0/8"};
    config.listener = tun;
    config.endpoint.addresses = {
            {"vpn.example", "192.0.2.1:443"}, {"vpn.example", "|198.51.100.7:8443"}, {"vpn.example", "[2001:db8::2]:443"}};
    auto routes = tun_excluded_routes(config);
    ASSERT_TRUE(routes.has_value());
    EXPECT_EQ(*routes, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.1", "198.51.100.7", "2001:db8::2"}));

    LogCapture log;
    // The closing bracket is missing. One unreadable address fails the whole call, though the
    // three before it parse.
    config.endpoint.addresses.push_back({"vpn.example", "[2001:db8::3:443"});
    EXPECT_FALSE(tun_excluded_routes(config).has_value());
    // The search ends at "error=", so the wording of the reason is left open.
    EXPECT_NE(log.text().find("make_tun_listener: Failed to parse endpoint address: address=[2001:db8::3:443, error="),
            std::string::npos)
            << log.text();
}

TEST(VelmoraClientApp, ErrorCodeNames) {
    EXPECT_EQ(vpn_error_code_setting_name(0), "VPN_EC_NOERROR");
    EXPECT_EQ(vpn_error_code_setting_name(5), "VPN_EC_AUTH_REQUIRED");
    EXPECT_EQ(vpn_error_code_setting_name(9), "VPN_EC_FATAL_CONNECTIVITY_ERROR");
    // A code just past 9 or below zero gives an empty text.
    EXPECT_EQ(vpn_error_code_setting_name(10), "");
    EXPECT_EQ(vpn_error_code_setting_name(-1), "");
}
