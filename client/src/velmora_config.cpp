/*
 * Converts a parsed TOML table into a VelmoraConfig and checks the values on the way.
 * build_config() walks the root keys and hands the endpoint and listener tables to their own
 * builders; a rejected value is logged and ends the build with nothing, so a caller never gets a
 * half-filled configuration. The helpers that read booleans, strings and lists treat a wrong type
 * like an absent key, and it is up to their callers to insist on a value.
 */
#include "client/velmora_config.h"

#include <array>
#include <cmath>
#include <limits>
#include <sstream>
#include <unordered_map>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "common/cidr_range.h"
#include "net/cert_verify.h"
#include "vpn/vpn_dns_validate.h"

namespace qv {

static const Logger g_config_logger{"VELMORA_CLIENT"};

namespace {

/** The value as written in the file, for messages; "(none)" for an absent key. */
std::string node_text(const toml::node *node) {
    if (node == nullptr) {
        return "(none)";
    }
    // A string is returned bare, because streaming the node would put TOML quotes around it.
    if (const auto *s = node->as_string()) {
        return s->get();
    }
    std::ostringstream out;
    node->visit([&out](const auto &n) {
        out << n;
    });
    return out.str();
}

/** A boolean, or an integer (non-zero is true); anything else keeps `fallback`. */
bool read_bool(const toml::node *node, bool fallback) {
    if (node == nullptr) {
        return fallback;
    }
    if (const auto *b = node->as_boolean()) {
        return b->get();
    }
    // So 0 is false while 1 and -1 are true; a float or the string "true" ends at the fallback.
    if (const auto *i = node->as_integer()) {
        return i->get() != 0;
    }
    return fallback;
}

/** The text of a string node; nothing for an absent key or another type. */
std::optional<std::string> read_string(const toml::node *node) {
    if (node != nullptr) {
        if (const auto *s = node->as_string()) {
            return s->get();
        }
    }
    return std::nullopt;
}

/** Every non-empty string element in array order; other elements are skipped. */
std::vector<std::string> read_string_list(const toml::node *node) {
    std::vector<std::string> out;
    if (const toml::array *arr = node != nullptr ? node->as_array() : nullptr) {
        for (const toml::node &element : *arr) {
            if (const auto *s = element.as_string(); s != nullptr && !s->get().empty()) {
                out.push_back(s->get());
            }
        }
    }
    return out;
}

// Names match exactly and in lower case, so "HTTP2" gives nothing. Both callers turn nothing into
// an error; the one for the fallback protocol filters out the empty string first.
std::optional<VpnUpstreamProtocol> parse_protocol(std::string_view name) {
    if (name == "http2") {
        return VPN_UP_HTTP2;
    }
    if (name == "http3") {
        return VPN_UP_HTTP3;
    }
    if (name == "auto") {
        return VPN_UP_AUTO;
    }
    return std::nullopt;
}

/**
 * `mtu_size`: absent or a non-numeric type gives the default; a number must be an integer
 * from MIN_TUN_MTU to MAX_TUN_MTU (a boolean is no MTU), else nothing.
 */
std::optional<uint32_t> read_mtu(const toml::node *node) {
    if (node == nullptr) {
        return DEFAULT_TUN_MTU;
    }
    std::optional<double> value;
    if (const auto *i = node->as_integer()) {
        int64_t v = i->get();
        // The range is checked on the 64-bit value, before the cast: 4294968796 would otherwise
        // narrow to 1500.
        if (v >= MIN_TUN_MTU && v <= MAX_TUN_MTU) {
            return uint32_t(v);
        }
        return std::nullopt;
    }
    if (const auto *f = node->as_floating_point()) {
        double v = f->get();
        // 1500.0 is taken as 1500 and 1500.5 fails the floor test. NaN and infinity have to be
        // dropped before the cast, which is undefined for them.
        if (std::isfinite(v) && v == std::floor(v) && v >= MIN_TUN_MTU && v <= MAX_TUN_MTU) {
            return uint32_t(v);
        }
        return std::nullopt;
    }
    if (node->is_boolean()) {
        return std::nullopt;
    }
    // Strings, arrays and tables end here, so a quoted "1500" gives the default as well.
    return DEFAULT_TUN_MTU;
}

/** Every route must be a network or an address; logs the first that is not. */
bool check_routes(std::string_view key, const std::vector<std::string> &routes, const char *func) {
    // An empty list passes, as nothing in it can be wrong.
    for (const std::string &route : routes) {
        CidrRange range(route);
        if (!range.valid()) {
            QV_LOG_(g_config_logger, LOG_LEVEL_ERROR, "{}: Invalid network in {}: \"{}\" ({})", func, key, route,
                    range.get_error());
            return false;
        }
    }
    return true;
}

// Reads the first certificate of the text into a new store; further ones are ignored. Text that
// does not parse gives null and a warning.
X509StorePtr load_certificate(const std::string &pem) {
    // The BIO reads straight from the memory of `pem` without copying it, so `pem` must stay
    // unchanged until parsing is done.
    bssl::UniquePtr<BIO> bio{BIO_new_mem_buf(pem.data(), int(pem.size()))};
    bssl::UniquePtr<X509> cert{bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr};
    if (!cert) {
        warnlog(g_config_logger, "Failed to parse certificate, ensure it is in PEM format");
        return nullptr;
    }
    X509StorePtr store{tls_create_ca_store()};
    if (!store) {
        warnlog(g_config_logger, "Failed to create CA store");
        return nullptr;
    }
    // The store takes its own reference, so `cert` may release its one at the end of the scope.
    X509_STORE_add_cert(store.get(), cert.get());
    return store;
}

// Fills `endpoint` key by key, so after false it can be partly filled and must be dropped. The
// hostname, addresses, user name, password and upstream protocol are required; the remaining keys
// have defaults. An empty string counts as present for the hostname, user name and password.
bool build_endpoint(const toml::table &table, VelmoraConfig::EndpointSettings &endpoint) {
    std::optional<std::string> hostname = read_string(table.get("hostname"));
    if (!hostname.has_value()) {
        return false;
    }
    // Pairs each address with the one hostname, so two addresses give two entries with the same
    // name. The list is a temporary that lives as long as the loop, hence its strings can be moved
    // out.
    for (std::string &address : read_string_list(table.get("addresses"))) {
        endpoint.addresses.push_back({*hostname, std::move(address)});
    }
    // An absent key, a value that is no array and a list of nothing but empty strings are all
    // caught here.
    if (endpoint.addresses.empty()) {
        errlog(g_config_logger, "Endpoint addresses are invalid or not specified");
        return false;
    }
    std::optional<std::string> username = read_string(table.get("username"));
    if (!username.has_value()) {
        errlog(g_config_logger, "Username is not specified");
        return false;
    }
    endpoint.username = std::move(*username);
    std::optional<std::string> password = read_string(table.get("password"));
    if (!password.has_value()) {
        errlog(g_config_logger, "Password is not specified");
        return false;
    }
    endpoint.password = std::move(*password);
    endpoint.skip_verification = read_bool(table.get("skip_verification"), false);
    endpoint.anti_dpi = read_bool(table.get("anti_dpi"), false);
    // Unlike the two switches above, this one is on unless the file turns it off.
    endpoint.has_ipv6 = read_bool(table.get("has_ipv6"), true);

    // With verification skipped the certificate key is not read at all, and `ca_store` keeps its
    // initial value. An absent or empty certificate leaves it alone too.
    if (!endpoint.skip_verification) {
        if (std::optional<std::string> pem = read_string(table.get("certificate")); pem.has_value() && !pem->empty()) {
            endpoint.ca_store = load_certificate(*pem);
        }
    }

    const toml::node *protocol_node = table.get("upstream_protocol");
    std::optional<std::string> protocol_name = read_string(protocol_node);
    std::optional<VpnUpstreamProtocol> protocol = protocol_name ? parse_protocol(*protocol_name) : std::nullopt;
    // Covers an absent key, a value that is no string and an unknown name; the message shows
    // "(none)" for the first.
    if (!protocol.has_value()) {
        errlog(g_config_logger, "Unexpected endpoint upstream protocol value: {}", node_text(protocol_node));
        return false;
    }
    endpoint.upstream_protocol = *protocol;

    // The fallback is optional: absent, empty or of another type leaves it unset. A non-empty
    // unknown name is still an error, so that a typo does not pass unnoticed.
    if (std::optional<std::string> fallback = read_string(table.get("upstream_fallback_protocol"));
            fallback.has_value() && !fallback->empty()) {
        std::optional<VpnUpstreamProtocol> parsed = parse_protocol(*fallback);
        if (!parsed.has_value()) {
            errlog(g_config_logger, "Unexpected endpoint upstream fallback protocol value: {}", *fallback);
            return false;
        }
        endpoint.upstream_fallback_protocol = parsed;
    }

    // Splits at the first slash: "aabb/ffff" gives the value "aabb" and the mask "ffff", and
    // "aabb" leaves the mask unset. "aabb/" is rejected, since a slash announces a mask. Any
    // further slash stays in the mask.
    if (std::optional<std::string> random = read_string(table.get("client_random")); random.has_value()) {
        size_t slash = random->find('/');
        if (slash == std::string::npos) {
            endpoint.client_random = std::move(*random);
        } else {
            endpoint.client_random = random->substr(0, slash);
            endpoint.client_random_mask = random->substr(slash + 1);
            if (endpoint.client_random_mask.empty()) {
                errlog(g_config_logger, "Invalid client_random format: mask can't be empty");
                return false;
            }
        }
    }
    return true;
}

// Chooses between the two listener types by which table is present; both or neither is an error.
// `listener` is assigned only when the chosen table has been read in full, so false leaves it
// untouched.
bool build_listener_config(const toml::table &table, VelmoraConfig::Listener &listener) {
    const toml::table *socks = table.get_as<toml::table>("socks");
    // A socks table without a string address counts as absent, so a tun table beside it is still
    // accepted.
    if (socks != nullptr && !read_string(socks->get("address")).has_value()) {
        socks = nullptr;
    }
    const toml::table *tun = table.get_as<toml::table>("tun");
    if (socks != nullptr && tun != nullptr) {
        errlog(g_config_logger, "Several listener types are specified simultaneously");
        return false;
    }
    if (socks != nullptr) {
        VelmoraConfig::SocksSettings settings;
        // The address was found to be a string above, so value_or() merely unwraps it here.
        settings.address = read_string(socks->get("address")).value_or("");
        settings.username = read_string(socks->get("username")).value_or("");
        settings.password = read_string(socks->get("password")).value_or("");
        // The assignment also selects the alternative of the variant, which later code asks for by
        // type.
        listener = std::move(settings);
        return true;
    }
    if (tun == nullptr) {
        errlog(g_config_logger, "Listener type is not specified or unexpected");
        return false;
    }
    VelmoraConfig::TunSettings settings;
    settings.bound_if = read_string(tun->get("bound_if")).value_or("");
    const toml::node *mtu_node = tun->get("mtu_size");
    std::optional<uint32_t> mtu = read_mtu(mtu_node);
    if (!mtu.has_value()) {
        errlog(g_config_logger, "Invalid MTU size: {}, expected an integer from {} to {}", node_text(mtu_node), MIN_TUN_MTU,
                MAX_TUN_MTU);
        return false;
    }
    settings.mtu_size = *mtu;
    settings.change_system_dns = read_bool(tun->get("change_system_dns"), true);
    // Stays optional: an absent key is nothing, whereas an empty string is kept as a value.
    settings.netns = read_string(tun->get("netns"));
    settings.included_routes = read_string_list(tun->get("included_routes"));
    settings.excluded_routes = read_string_list(tun->get("excluded_routes"));
    // The second list is not looked at when the first fails, so one message names the first bad
    // route.
    if (!check_routes("included_routes", settings.included_routes, __func__)
            || !check_routes("excluded_routes", settings.excluded_routes, __func__)) {
        return false;
    }
    listener = std::move(settings);
    return true;
}

} // namespace

// Names are matched exactly, in lower case. The map is built once, and its keys view string
// literals, which live as long as the program.
std::optional<LogLevel> parse_log_level(std::string_view name) {
    static const std::unordered_map<std::string_view, LogLevel> LEVELS = {
            {"error", LOG_LEVEL_ERROR},
            {"warn", LOG_LEVEL_WARN},
            {"info", LOG_LEVEL_INFO},
            {"debug", LOG_LEVEL_DEBUG},
            {"trace", LOG_LEVEL_TRACE},
    };
    auto it = LEVELS.find(name);
    if (it == LEVELS.end()) {
        return std::nullopt;
    }
    return it->second;
}

// The level is the index into the array, so the order of the names must follow the values of
// LogLevel from 0 up. A level outside the array gives an empty text.
std::string_view log_level_setting_name(LogLevel level) {
    static constexpr std::array<std::string_view, 5> NAMES = {
            "LOG_LEVEL_ERROR", "LOG_LEVEL_WARN", "LOG_LEVEL_INFO", "LOG_LEVEL_DEBUG", "LOG_LEVEL_TRACE"};
    if (level < 0 || size_t(level) >= NAMES.size()) {
        return "";
    }
    return NAMES[size_t(level)];
}

std::optional<VelmoraConfig> build_config(const toml::table &root) {
    VelmoraConfig config;

    // An absent key or one that is no string keeps the default level; a string has to be a known
    // name.
    if (const auto *level = root.get_as<std::string>("loglevel")) {
        std::optional<LogLevel> parsed = parse_log_level(level->get());
        if (!parsed.has_value()) {
            errlog(g_config_logger, "Unexpected log level: {}", level->get());
            return std::nullopt;
        }
        config.loglevel = *parsed;
    }

    const toml::node *mode_node = root.get("vpn_mode");
    std::optional<std::string> mode = read_string(mode_node);
    // An empty optional equals no string, so an absent or non-string mode falls through to the
    // error: the mode has no default.
    if (mode == "general") {
        config.vpn_mode = VPN_MODE_GENERAL;
    } else if (mode == "selective") {
        config.vpn_mode = VPN_MODE_SELECTIVE;
    } else {
        errlog(g_config_logger, "Unexpected VPN mode: {}", node_text(mode_node));
        return std::nullopt;
    }

    config.killswitch_enabled = read_bool(root.get("killswitch_enabled"), false);

    if (const toml::array *ports = root.get_as<toml::array>("killswitch_allow_ports")) {
        for (const toml::node &element : *ports) {
            if (const auto *i = element.as_integer()) {
                // The separator goes before every port but the first added, so [80, "x", 443]
                // gives "80|443" with no empty field for the skipped element.
                if (!config.killswitch_allow_ports.empty()) {
                    config.killswitch_allow_ports += '|';
                }
                config.killswitch_allow_ports += std::to_string(i->get());
            }
        }
    }

    config.post_quantum_group_enabled = read_bool(root.get("post_quantum_group_enabled"), false);
    config.ssl_session_cache_path = read_string(root.get("ssl_session_cache_path"));

    // Each entry is followed by a blank, the last one too: ["one", "two"] becomes "one two ".
    for (const std::string &entry : read_string_list(root.get("exclusions"))) {
        config.exclusions += entry;
        config.exclusions += ' ';
    }
    config.dns_upstreams = read_string_list(root.get("dns_upstreams"));
    // A typo here would fail every connection later, in the DNS handler's start.
    for (const std::string &upstream : config.dns_upstreams) {
        if (vpn_validate_dns_upstream(upstream.c_str()) != VPN_EC_NOERROR) {
            errlog(g_config_logger, "Invalid DNS upstream in dns_upstreams: \"{}\"", upstream);
            return std::nullopt;
        }
    }

    const toml::node *endpoint_node = root.get("endpoint");
    // Null for an absent key as well as for another type. The message tells them apart: `endpoint
    // = 5` is reported as 5, an absent one as "(none)".
    const toml::table *endpoint = endpoint_node != nullptr ? endpoint_node->as_table() : nullptr;
    if (endpoint == nullptr) {
        errlog(g_config_logger, "Endpoint configuration is not a table: {}", node_text(endpoint_node));
        return std::nullopt;
    }
    if (!build_endpoint(*endpoint, config.endpoint)) {
        errlog(g_config_logger, "Failed to parse endpoint part of the config");
        return std::nullopt;
    }

    const toml::node *listener_node = root.get("listener");
    const toml::table *listener = listener_node != nullptr ? listener_node->as_table() : nullptr;
    if (listener == nullptr) {
        errlog(g_config_logger, "Listener configuration is not a table: {}", node_text(listener_node));
        return std::nullopt;
    }
    if (!build_listener_config(*listener, config.listener)) {
        errlog(g_config_logger, "Failed to parse listener part of the config");
        return std::nullopt;
    }
    return config;
}

} // namespace qv
