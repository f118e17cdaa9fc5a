/*
 * Parses configuration text and checks what build_config makes of it: values it takes over,
 * wrongly typed values it drops or replaces by a default, and values for which it returns nothing.
 * The text helpers wrap a test's keys around one valid endpoint table, so that a test varies
 * little else. An empty result says only that the file was refused, so the reason is read from the
 * log. The log callback is process-wide, which means that captures must not overlap.
 */
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../net/test/tls_test_support.h"
#include "client/velmora_config.h"
#include "net/cert_verify.h"

using namespace qv;

namespace {

/** Collects the log lines while it lives. */
class ConfigLogCapture {
public:
    // The callback keeps `this`, so the object has to stay where it was built; the mutex member
    // already rules out copying and moving.
    ConfigLogCapture() {
        Logger::set_callback([this](LogLevel level, std::string_view text) {
            std::lock_guard l(m_mutex);
            // The text arrives as a view, so it is copied in order to outlast the logging call.
            m_lines.push_back({level, std::string(text)});
        });
    }
    // Removes the callback before the members it uses are destroyed. It sets null and does not
    // bring back an earlier callback, so ending an inner capture would silence an outer one too.
    ~ConfigLogCapture() {
        Logger::set_callback(nullptr);
    }
    // The needle must lie within a single logged line. Without a level, a line of any level
    // matches.
    bool has(std::string_view needle, std::optional<LogLevel> level = std::nullopt) {
        std::lock_guard l(m_mutex);
        for (const auto &[lvl, text] : m_lines) {
            if (text.find(needle) != std::string::npos && (!level || *level == lvl)) {
                return true;
            }
        }
        return false;
    }
    std::string all() {
        std::lock_guard l(m_mutex);
        std::string out;
        for (const auto &line : m_lines) {
            out += line.second + "\n";
        }
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<LogLevel, std::string>> m_lines;
};

// Ends with the endpoint table still open: keys appended directly after it become endpoint keys,
// until the next table header.
constexpr const char *ENDPOINT = R"(
[endpoint]
hostname = "vpn.example"
addresses = ["192.0.2.1:443"]
username = "u"
password = "p"
upstream_protocol = "http2"
)";

// The text has to be valid TOML, because parsing comes first and build_config judges only the
// content.
std::optional<VelmoraConfig> build(const std::string &text) {
    toml::table root = toml::parse(text);
    return build_config(root);
}

// The keys go between the endpoint table and the listener header. Placed after the header, they
// would become listener keys.
std::string with_endpoint_keys(const std::string &endpoint_keys, const std::string &listener = "[listener.tun]\n") {
    return "vpn_mode = \"general\"\n" + std::string(ENDPOINT) + endpoint_keys + "\n" + listener;
}

// In TOML a key after a table header belongs to that table, so top-level keys have to come before
// the endpoint text.
std::string with_top(const std::string &top, const std::string &listener = "[listener.tun]\n") {
    return "vpn_mode = \"general\"\n" + top + "\n" + ENDPOINT + "\n" + listener;
}

// With no keys this yields an empty TUN table, which is enough to select that listener with its
// defaults.
std::string with_tun(const std::string &tun_keys) {
    return with_top("", "[listener.tun]\n" + tun_keys + "\n");
}

} // namespace

TEST(VelmoraConfig, MinimalFileGivesDefaults) {
    auto config = build(with_top(""));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->loglevel, LOG_LEVEL_INFO);
    EXPECT_EQ(config->vpn_mode, VPN_MODE_GENERAL);
    EXPECT_FALSE(config->killswitch_enabled);
    EXPECT_EQ(config->killswitch_allow_ports, "");
    EXPECT_FALSE(config->post_quantum_group_enabled);
    EXPECT_EQ(config->exclusions, "");
    EXPECT_FALSE(config->ssl_session_cache_path.has_value());
    EXPECT_TRUE(config->dns_upstreams.empty());
    ASSERT_EQ(config->endpoint.addresses.size(), 1u);
    EXPECT_EQ(config->endpoint.addresses[0].hostname, "vpn.example");
    EXPECT_EQ(config->endpoint.addresses[0].address, "192.0.2.1:443");
    EXPECT_EQ(config->endpoint.upstream_protocol, VPN_UP_HTTP2);
    EXPECT_FALSE(config->endpoint.upstream_fallback_protocol.has_value());
    EXPECT_TRUE(config->endpoint.has_ipv6);
    EXPECT_FALSE(config->endpoint.skip_verification);
    // A null store is what makes the client ask its verify callable instead of checking the chain
    // itself.
    EXPECT_EQ(config->endpoint.ca_store, nullptr);
    const auto *tun = std::get_if<VelmoraConfig::TunSettings>(&config->listener);
    ASSERT_NE(tun, nullptr);
    EXPECT_EQ(tun->mtu_size, 1500u);
    EXPECT_TRUE(tun->change_system_dns);
    EXPECT_FALSE(tun->netns.has_value());
    EXPECT_TRUE(tun->included_routes.empty());
    EXPECT_TRUE(tun->excluded_routes.empty());
    EXPECT_EQ(tun->bound_if, "");
}

TEST(VelmoraConfig, TopLevelCoercions) {
    auto config = build(with_top(R"(
loglevel = 3
killswitch_enabled = 7
killswitch_allow_ports = [53, "x", -1, 443]
post_quantum_group_enabled = true
ssl_session_cache_path = ""
exclusions = ["alpha", "", 7, "10.0.0.0/8"]
dns_upstreams = ["tls://1.1.1.1", "", 3, "8.8.8.8"]
name = "ignored"
)"));
    ASSERT_TRUE(config.has_value());
    // An integer gives the same level as a missing key, whereas an unknown string such as "Debug"
    // makes build_config refuse the whole file.
    EXPECT_EQ(config->loglevel, LOG_LEVEL_INFO);
    // Integers count as booleans here: 7 is nonzero and so true.
    EXPECT_TRUE(config->killswitch_enabled);
    // Integers are joined with "|" and the string "x" is dropped. The port range is not checked at
    // this stage, so -1 is kept.
    EXPECT_EQ(config->killswitch_allow_ports, "53|-1|443");
    EXPECT_TRUE(config->post_quantum_group_enabled);
    // A key that is present but empty differs from a missing one: it holds "" here, while the
    // minimal file leaves no value.
    ASSERT_TRUE(config->ssl_session_cache_path.has_value());
    EXPECT_EQ(*config->ssl_session_cache_path, "");
    // Each kept entry is followed by a space, the last one included, hence the trailing blank. The
    // empty string and the integer are dropped.
    EXPECT_EQ(config->exclusions, "alpha 10.0.0.0/8 ");
    EXPECT_EQ(config->dns_upstreams, (std::vector<std::string>{"tls://1.1.1.1", "8.8.8.8"}));

    // An empty port array gives the same empty text as a missing key, and an unknown key such as
    // vpn_mode2 does not make the file fail.
    config = build(with_top("loglevel = \"debug\"\nkillswitch_allow_ports = []\nvpn_mode2 = 1"));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->loglevel, LOG_LEVEL_DEBUG);
    EXPECT_EQ(config->killswitch_allow_ports, "");
}

TEST(VelmoraConfig, EndpointCoercions) {
    struct Case {
        std::string keys;
        std::string random;
        std::string mask;
        std::optional<VpnUpstreamProtocol> fallback;
    };
    // client_random is cut at the first slash: "a/b/c" gives the value "a" and the mask "b/c", and
    // "/ff00" gives only a mask. A slash with nothing behind it is refused, see "empty mask" in
    // RejectedFiles. For the fallback protocol, an empty string or an integer counts as absent,
    // while an unknown name is refused.
    const Case cases[] = {
            {"client_random = \"ab12\"", "ab12", "", std::nullopt},
            {"client_random = \"/ff00\"", "", "ff00", std::nullopt},
            {"client_random = \"a/b/c\"", "a", "b/c", std::nullopt},
            {"client_random = 5", "", "", std::nullopt},
            {"upstream_fallback_protocol = \"\"", "", "", std::nullopt},
            {"upstream_fallback_protocol = 1", "", "", std::nullopt},
            {"upstream_fallback_protocol = \"http3\"", "", "", VPN_UP_HTTP3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        auto config = build(with_endpoint_keys(c.keys));
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(config->endpoint.client_random, c.random);
        EXPECT_EQ(config->endpoint.client_random_mask, c.mask);
        EXPECT_EQ(config->endpoint.upstream_fallback_protocol, c.fallback);
    }

    auto config = build(R"(
vpn_mode = "selective"
[endpoint]
hostname = "alpha|beta"
addresses = ["192.0.2.1:443", "", 5, "|10.0.0.1:443"]
username = "u"
password = ""
upstream_protocol = "auto"
skip_verification = 1
anti_dpi = true
has_ipv6 = 0
custom_sni = "x"
dns_upstreams = ["ignored"]
[listener.socks]
address = "127.0.0.1:1080"
username = 3
)");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->vpn_mode, VPN_MODE_SELECTIVE);
    // Of the four entries the empty string and the integer are dropped, so the one starting with
    // "|" moves to index 1. Each kept address gets a copy of the endpoint's hostname.
    ASSERT_EQ(config->endpoint.addresses.size(), 2u);
    EXPECT_EQ(config->endpoint.addresses[1].hostname, "alpha|beta");
    // The leading "|" is passed on untouched, as is the one inside the hostname; neither is split
    // here.
    EXPECT_EQ(config->endpoint.addresses[1].address, "|10.0.0.1:443");
    // An empty password is accepted; only a missing one makes the file fail.
    EXPECT_EQ(config->endpoint.password, "");
    EXPECT_EQ(config->endpoint.upstream_protocol, VPN_UP_AUTO);
    EXPECT_TRUE(config->endpoint.skip_verification);
    EXPECT_TRUE(config->endpoint.anti_dpi);
    EXPECT_FALSE(config->endpoint.has_ipv6);
    // The key is read at the top level only, so the list inside the endpoint table has no effect.
    EXPECT_TRUE(config->dns_upstreams.empty());
    const auto *socks = std::get_if<VelmoraConfig::SocksSettings>(&config->listener);
    ASSERT_NE(socks, nullptr);
    EXPECT_EQ(socks->address, "127.0.0.1:1080");
    // The integer 3 is not turned into "3": a username of the wrong type ends up empty, just like
    // the missing password.
    EXPECT_EQ(socks->username, "");
    EXPECT_EQ(socks->password, "");
}

TEST(VelmoraConfig, TunCoercions) {
    struct Case {
        std::string keys;
        uint32_t mtu;
        bool change_dns;
    };
    // Both ends of the MTU range, 1280 and 65535, are allowed, and RejectedFiles holds 1279 and
    // 65536. A float passes if it is whole, so 1400.0 gives 1400 while 1400.5 is refused. A string
    // is not converted: "9000" leaves the default 1500, and "no" leaves change_system_dns true.
    const Case cases[] = {
            {"", 1500, true},
            {"mtu_size = 1400", 1400, true},
            {"mtu_size = 1400.0", 1400, true},
            {"mtu_size = 1280", 1280, true},
            {"mtu_size = 65535", 65535, true},
            {"mtu_size = \"9000\"", 1500, true},
            {"change_system_dns = 0", 1500, false},
            {"change_system_dns = false", 1500, false},
            {"change_system_dns = \"no\"", 1500, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        auto config = build(with_tun(c.keys));
        ASSERT_TRUE(config.has_value());
        const auto &tun = std::get<VelmoraConfig::TunSettings>(config->listener);
        EXPECT_EQ(tun.mtu_size, c.mtu);
        EXPECT_EQ(tun.change_system_dns, c.change_dns);
    }

    auto config = build(with_tun(R"(
bound_if = "eth0"
netns = ""
included_routes = ["0.0.0.0/0", "", 1, "::/0"]
excluded_routes = ["10.0.0.0/8", "192.0.2.7"]
)"));
    ASSERT_TRUE(config.has_value());
    // This refers into `config`, so it must not be used after `config` is assigned again below.
    const auto &tun = std::get<VelmoraConfig::TunSettings>(config->listener);
    EXPECT_EQ(tun.bound_if, "eth0");
    // An empty netns is kept as a value, unlike a missing one.
    ASSERT_TRUE(tun.netns.has_value());
    EXPECT_EQ(*tun.netns, "");
    // Unusable entries are dropped and the rest keep their order. Only a non-empty string that is
    // not a network makes the file fail.
    EXPECT_EQ(tun.included_routes, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
    // An address without a prefix is valid and stays as written; no "/32" is added.
    EXPECT_EQ(tun.excluded_routes, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.7"}));

    // A SOCKS table without an address does not count; the TUN table beside it is taken.
    config = build(with_top("", "[listener.socks]\nport = 1\n[listener.tun]\n"));
    ASSERT_TRUE(config.has_value());
    EXPECT_TRUE(std::holds_alternative<VelmoraConfig::TunSettings>(config->listener));
}

TEST(VelmoraConfig, RejectedFiles) {
    struct Case {
        std::string name;
        std::string text;
        // Each text has to occur in some line logged as an error. Further lines do not matter, so
        // a row may list only part of what is logged.
        std::vector<std::string> messages;
    };
    // A failing listener or endpoint is logged twice: first the precise cause by the inner
    // function, then this general line by build_config. Rows that list both check that the failure
    // is passed upwards.
    const std::string listener_failed = "build_config: Failed to parse listener part of the config";
    const std::string endpoint_failed = "build_config: Failed to parse endpoint part of the config";
    // A missing value is reported as "(none)". "bad protocol" swaps the seven characters of
    // "http2" with its quotes for "h2"; the position comes from a second, equal string. For the
    // MTU, the logged number has to be the one in the file: 4294967296 cut to 32 bits would be 0
    // and the message would be wrong. A boolean MTU is refused, although a string merely gives the
    // default. A SOCKS table without an address counts as no listener, hence the same message as
    // for an unknown type.
    const Case cases[] = {
            {"bad loglevel", with_top("loglevel = \"Debug\""), {"build_config: Unexpected log level: Debug"}},
            {"no vpn_mode", std::string(ENDPOINT) + "[listener.tun]\n", {"build_config: Unexpected VPN mode: (none)"}},
            {"bad vpn_mode", "vpn_mode = \"all\"\n" + std::string(ENDPOINT) + "[listener.tun]\n",
                    {"build_config: Unexpected VPN mode: all"}},
            {"vpn_mode int", "vpn_mode = 1\n" + std::string(ENDPOINT) + "[listener.tun]\n",
                    {"build_config: Unexpected VPN mode: 1"}},
            {"no endpoint", "vpn_mode = \"general\"\n[listener.tun]\n",
                    {"build_config: Endpoint configuration is not a table: (none)"}},
            {"endpoint string", "vpn_mode = \"general\"\nendpoint = \"x\"\n[listener.tun]\n",
                    {"build_config: Endpoint configuration is not a table: x"}},
            {"no hostname",
                    "vpn_mode = \"general\"\n[endpoint]\naddresses=[\"1.2.3.4:1\"]\nusername=\"u\"\npassword=\"p\"\n"
                    "upstream_protocol=\"http2\"\n[listener.tun]\n",
                    {endpoint_failed}},
            {"empty addresses",
                    "vpn_mode = \"general\"\n[endpoint]\nhostname=\"h\"\naddresses=[\"\", 4]\nusername=\"u\"\n"
                    "password=\"p\"\nupstream_protocol=\"http2\"\n[listener.tun]\n",
                    {"build_endpoint: Endpoint addresses are invalid or not specified", endpoint_failed}},
            {"no username",
                    "vpn_mode = \"general\"\n[endpoint]\nhostname=\"h\"\naddresses=[\"1.2.3.4:1\"]\npassword=\"p\"\n"
                    "upstream_protocol=\"http2\"\n[listener.tun]\n",
                    {"build_endpoint: Username is not specified", endpoint_failed}},
            {"no password",
                    "vpn_mode = \"general\"\n[endpoint]\nhostname=\"h\"\naddresses=[\"1.2.3.4:1\"]\nusername=\"u\"\n"
                    "upstream_protocol=\"http2\"\n[listener.tun]\n",
                    {"build_endpoint: Password is not specified", endpoint_failed}},
            {"no protocol",
                    "vpn_mode = \"general\"\n[endpoint]\nhostname=\"h\"\naddresses=[\"1.2.3.4:1\"]\nusername=\"u\"\n"
                    "password=\"p\"\n[listener.tun]\n",
                    {"build_endpoint: Unexpected endpoint upstream protocol value: (none)", endpoint_failed}},
            {"bad protocol", with_endpoint_keys("").replace(with_endpoint_keys("").find("\"http2\""), 7, "\"h2\""),
                    {"build_endpoint: Unexpected endpoint upstream protocol value: h2"}},
            {"bad fallback", with_endpoint_keys("upstream_fallback_protocol = \"tcp\""),
                    {"build_endpoint: Unexpected endpoint upstream fallback protocol value: tcp", endpoint_failed}},
            {"empty mask", with_endpoint_keys("client_random = \"ab12/\""),
                    {"build_endpoint: Invalid client_random format: mask can't be empty", endpoint_failed}},
            {"no listener", "vpn_mode = \"general\"\n" + std::string(ENDPOINT),
                    {"build_config: Listener configuration is not a table: (none)"}},
            {"both listeners", with_top("", "[listener.socks]\naddress = \"127.0.0.1:1\"\n[listener.tun]\n"),
                    {"build_listener_config: Several listener types are specified simultaneously", listener_failed}},
            {"no listener type", with_top("", "[listener]\nhttp = {}\n"),
                    {"build_listener_config: Listener type is not specified or unexpected", listener_failed}},
            {"socks without address", with_top("", "[listener.socks]\nusername = \"u\"\n"),
                    {"Listener type is not specified or unexpected"}},
            {"mtu 0", with_tun("mtu_size = 0"), {"build_listener_config: Invalid MTU size: 0", listener_failed}},
            {"mtu true", with_tun("mtu_size = true"), {"Invalid MTU size: true"}},
            {"mtu -1", with_tun("mtu_size = -1"), {"Invalid MTU size: -1"}},
            {"mtu 2^32-1", with_tun("mtu_size = 4294967295"), {"Invalid MTU size: 4294967295"}},
            {"mtu 2^32", with_tun("mtu_size = 4294967296"), {"Invalid MTU size: 4294967296"}},
            {"mtu 1279", with_tun("mtu_size = 1279"), {"Invalid MTU size: 1279"}},
            {"mtu 65536", with_tun("mtu_size = 65536"), {"Invalid MTU size: 65536"}},
            {"mtu fraction", with_tun("mtu_size = 1400.5"), {"Invalid MTU size: 1400.5"}},
            {"bad included route", with_tun("included_routes = [\"10.0.0.0/8\", \"10.0.0.0/40\"]"),
                    {"build_listener_config: Invalid network in included_routes: \"10.0.0.0/40\"", listener_failed}},
            {"bad excluded route", with_tun("excluded_routes = [\"example.org\"]"),
                    {"build_listener_config: Invalid network in excluded_routes: \"example.org\""}},
            {"bad dns upstream", with_top("dns_upstreams = [\"tls://1.1.1.1\", \"bogus://upstream\"]"),
                    {"build_config: Invalid DNS upstream in dns_upstreams: \"bogus://upstream\""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each row, made before the build, so that a message from an earlier
        // row cannot satisfy this one.
        ConfigLogCapture log;
        EXPECT_FALSE(build(c.text).has_value());
        for (const std::string &message : c.messages) {
            EXPECT_TRUE(log.has(message, LOG_LEVEL_ERROR)) << message << "\n" << log.all();
        }
    }
}

TEST(VelmoraConfig, LogLevelNames) {
    EXPECT_EQ(parse_log_level("error"), LOG_LEVEL_ERROR);
    EXPECT_EQ(parse_log_level("warn"), LOG_LEVEL_WARN);
    EXPECT_EQ(parse_log_level("info"), LOG_LEVEL_INFO);
    EXPECT_EQ(parse_log_level("debug"), LOG_LEVEL_DEBUG);
    EXPECT_EQ(parse_log_level("trace"), LOG_LEVEL_TRACE);
    // Names must match exactly, including case, and there is no fallback here; INFO for a missing
    // key is build_config's choice.
    EXPECT_FALSE(parse_log_level("Info").has_value());
    EXPECT_FALSE(parse_log_level("verbose").has_value());
    EXPECT_FALSE(parse_log_level("").has_value());
    // Not the inverse of parse_log_level: it returns the enumerator's spelling, not the "warn"
    // used in the file.
    EXPECT_EQ(log_level_setting_name(LOG_LEVEL_WARN), "LOG_LEVEL_WARN");
    // A value without a name gives an empty string, so a caller has to be ready for one.
    EXPECT_EQ(log_level_setting_name(LogLevel(7)), "");
}

namespace {

// The memory BIO owns the bytes and is freed on return, so they are copied into the string first.
// They are not null-terminated, which is why the length is passed.
std::string pem_of(X509 *cert) {
    bssl::UniquePtr<BIO> bio{BIO_new(BIO_s_mem())};
    PEM_write_bio_X509(bio.get(), cert);
    const uint8_t *data = nullptr;
    size_t len = 0;
    BIO_mem_contents(bio.get(), &data, &len);
    return std::string(reinterpret_cast<const char *>(data), len);
}

// A literal multi-line string keeps the line breaks PEM needs and processes no escapes. TOML drops
// the newline right after the opening quotes, so the value is exactly `text`, which must not
// itself contain three single quotes.
std::string toml_string(const std::string &text) {
    return "'''\n" + text + "'''";
}

} // namespace

TEST(VelmoraConfig, CertificateAddsOnlyTheFirstToTheSystemStore) {
    tlstest::Pki first("First CA");
    tlstest::Pki second("Second CA");
    auto first_leaf = first.issue("a", tlstest::CertParams("vpn.example", "DNS:vpn.example"));
    auto second_leaf = second.issue("b", tlstest::CertParams("vpn.example", "DNS:vpn.example"));
    // The order matters: the first CA in the text is the one expected to be trusted.
    std::string pems = pem_of(first.ca.get()) + pem_of(second.ca.get());

    auto config = build(with_endpoint_keys("certificate = " + toml_string(pems)));
    ASSERT_TRUE(config.has_value());
    ASSERT_NE(config->endpoint.ca_store, nullptr);
    // Borrowed from `config`; the next assignment to `config` frees the store.
    X509_STORE *store = config->endpoint.ca_store.get();
    // Null means the chain was accepted; otherwise the result is an error. Each leaf has its own
    // issuer, so the refusal of the second one shows that the second CA was not added.
    EXPECT_EQ(tls_verify_cert_chain(first_leaf.cert.get(), nullptr, store), nullptr);
    EXPECT_NE(tls_verify_cert_chain(second_leaf.cert.get(), nullptr, store), nullptr);

    // With skip_verification in the file the key is not read at all.
    config = build(with_endpoint_keys("skip_verification = true\ncertificate = " + toml_string(pems)));
    ASSERT_TRUE(config.has_value());
    // The store stays null although the certificate is valid. In CertificateCheckOrder, skipping
    // without a store sends a DNS upstream's certificate to the callable.
    EXPECT_EQ(config->endpoint.ca_store, nullptr);

    ConfigLogCapture log;
    config = build(with_endpoint_keys("certificate = \"not a certificate\""));
    // An unreadable certificate does not make the file fail, unlike a bad route or DNS upstream:
    // it leaves a warning and no store.
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->endpoint.ca_store, nullptr);
    EXPECT_TRUE(log.has("load_certificate: Failed to parse certificate, ensure it is in PEM format", LOG_LEVEL_WARN));
}
