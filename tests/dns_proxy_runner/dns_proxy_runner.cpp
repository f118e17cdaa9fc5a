// velmora_dns_proxy_runner: starts one DNS proxy and prints, one a line,
//   listener <udp|tcp> <address> <port>
// and then "ready". Reads commands from standard input: "reapply" (the same settings again,
// filters too; prints "reapplied <0|1> <code>" and the listener lines again) and "quit"
// (or end of input): stops the proxy, prints "stopped" and exits with 0. A failed start
// prints "init failed: <code> <text>" and exits with 2. Test tooling only.
//
// TOML keys: upstreams, fallbacks (lists of addresses), dns_cache_size, upstream_timeout_ms,
// custom_blocking_ipv4, optimistic_cache, enable_dnssec_ok, block_ech, rules (a list of rule
// lines, one in-memory filter list), and [[listeners]] tables with address, port, protocol
// ("udp"/"tcp"), persistent, idle_timeout_ms and fd. Command-line options add to the file's values;
// --rules-file adds a filter list read from a file (the engine keeps offsets into it).

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include <cxxopts.hpp>
#include <toml++/toml.h>

#include "common/logger.h"
#include "dns/proxy/dnsproxy.h"

using namespace qv;
using namespace qv::dns;

namespace {

// The caller chooses the id. read_config and main both pass a running counter, so upstreams and
// fallbacks share one number sequence.
UpstreamOptions upstream(std::string address, int32_t id) {
    UpstreamOptions options;
    options.address = std::move(address);
    options.id = id;
    return options;
}

// Matches exact lower-case names only, so "UDP" gives nullopt. The two callers treat nullopt
// differently: read_config stores protocol -1 and carries on, while parse_listener rejects the
// whole text.
std::optional<utils::TransportProtocol> protocol_of(std::string_view text) {
    if (text == "udp") {
        return utils::TP_UDP;
    }
    if (text == "tcp") {
        return utils::TP_TCP;
    }
    return std::nullopt;
}

// Lays the file's values over what settings already holds: the lists are appended to, and scalar
// keys replace the current value. Returns false only when parsing throws, and at that point
// neither settings nor rules has been touched.
bool read_config(const std::string &path, DnsProxySettings &settings, std::vector<std::string> &rules) {
    toml::table root;
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        std::cerr << "bad config: " << e.description() << "\n";
        return false;
    }
    // One counter runs through both lists. Two upstreams and one fallback get ids 1, 2 and 3, and
    // main works out the next free id from the list sizes.
    int32_t id = 1;
    if (auto *list = root["upstreams"].as_array()) {
        for (auto &item : *list) {
            // An item that is not a string is added as an empty address and still uses up an id,
            // so the list size and the ids stay in step.
            settings.upstreams.push_back(upstream(item.value_or(std::string{}), id++));
        }
    }
    if (auto *list = root["fallbacks"].as_array()) {
        for (auto &item : *list) {
            settings.fallbacks.push_back(upstream(item.value_or(std::string{}), id++));
        }
    }
    if (auto *list = root["rules"].as_array()) {
        for (auto &item : *list) {
            rules.push_back(item.value_or(std::string{}));
        }
    }
    // Here and in the lines below, the current value is the fallback, so a key that is missing or
    // of an unusable type leaves the setting as it was.
    settings.dns_cache_size = root["dns_cache_size"].value_or(settings.dns_cache_size);
    settings.upstream_timeout = Millis{root["upstream_timeout_ms"].value_or(int64_t(settings.upstream_timeout.count()))};
    settings.custom_blocking_ipv4 = root["custom_blocking_ipv4"].value_or(settings.custom_blocking_ipv4);
    settings.optimistic_cache = root["optimistic_cache"].value_or(settings.optimistic_cache);
    settings.enable_dnssec_ok = root["enable_dnssec_ok"].value_or(settings.enable_dnssec_ok);
    settings.block_ech = root["block_ech"].value_or(settings.block_ech);
    if (auto *list = root["listeners"].as_array()) {
        for (auto &item : *list) {
            const toml::table *t = item.as_table();
            // Entries that are not tables are skipped without an error, and the remaining
            // listeners are still read.
            if (t == nullptr) {
                continue;
            }
            ListenerSettings l;
            l.address = (*t)["address"].value_or(std::string("127.0.0.1"));
            l.port = uint16_t((*t)["port"].value_or(0));
            std::string proto = (*t)["protocol"].value_or(std::string("udp"));
            // An unknown name goes through as an unknown protocol for the proxy to refuse.
            l.protocol = protocol_of(proto).value_or(utils::TransportProtocol(-1));
            l.persistent = (*t)["persistent"].value_or(false);
            l.idle_timeout = Millis{(*t)["idle_timeout_ms"].value_or(int64_t(0))};
            // Real descriptors are never negative, so -1 marks a listener without an inherited
            // one.
            l.fd = (*t)["fd"].value_or(-1);
            settings.listeners.push_back(l);
        }
    }
    return true;
}

// "udp:127.0.0.1:0", "tcp:[::1]:53" or, for an inherited descriptor, "udp:fd=3".
bool parse_listener(const std::string &text, bool persistent, Millis idle_timeout, ListenerSettings &out) {
    // Splits at the first colon only, because an address has colons of its own: "tcp:[::1]:53"
    // becomes "tcp" and "[::1]:53".
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    std::optional<utils::TransportProtocol> proto = protocol_of(text.substr(0, colon));
    if (!proto) {
        return false;
    }
    // These fields are written before the address is checked, so out may be half filled when the
    // result is false. Use it only after true.
    out.protocol = *proto;
    out.persistent = persistent;
    out.idle_timeout = idle_timeout;
    std::string rest = text.substr(colon + 1);
    // In this form address and port keep the defaults of ListenerSettings. For "fd=3", substr(3)
    // leaves "3".
    if (rest.starts_with("fd=")) {
        out.fd = std::stoi(rest.substr(3));
        return true;
    }
    SocketAddress address(rest);
    if (!address.valid()) {
        return false;
    }
    out.address = address.host_str();
    out.port = address.port();
    return true;
}

// Every protocol other than TCP is printed as udp. Nothing is flushed here, so the caller has to
// flush after its last line.
void print_listeners(const DnsProxySettings &settings) {
    for (const ListenerSettings &l : settings.listeners) {
        std::cout << "listener " << (l.protocol == utils::TP_TCP ? "tcp" : "udp") << " " << l.address << " " << l.port
                  << "\n";
    }
}

} // namespace

// Settings are built up in layers: defaults, then the config file, then the command line. Exit
// code 1 means bad options, config or listener text, 2 a failed start, and 0 help or a normal
// stop.
int main(int argc, char **argv) {
    cxxopts::Options options("velmora_dns_proxy_runner", "Runs one DNS proxy for tests");
    options.add_options()("c,config", "TOML file", cxxopts::value<std::string>())(
            "u,upstream", "upstream address", cxxopts::value<std::vector<std::string>>())(
            "fallback", "fallback upstream address", cxxopts::value<std::vector<std::string>>())(
            "l,listen", "PROTO:ADDRESS:PORT or PROTO:fd=N", cxxopts::value<std::vector<std::string>>())(
            "persistent", "TCP listeners keep connections open")(
            "idle-timeout", "TCP idle time-out in ms", cxxopts::value<int64_t>()->default_value("0"))(
            "cache-size", "response cache entries", cxxopts::value<uint64_t>())(
            "rules-file", "a filter list file", cxxopts::value<std::string>())(
            "log-level", "error, warn, info, debug or trace", cxxopts::value<std::string>()->default_value("warn"))(
            "h,help", "this text");
    cxxopts::ParseResult args;
    try {
        args = options.parse(argc, argv);
    } catch (const std::exception &e) {
        std::cerr << e.what() << "\n" << options.help() << "\n";
        return 1;
    }
    if (args.count("help")) {
        std::cout << options.help() << "\n";
        return 0;
    }
    std::string level = args["log-level"].as<std::string>();
    // Any unlisted name, not just "warn", selects the warning level.
    Logger::set_log_level(level == "error" ? LOG_LEVEL_ERROR
                    : level == "info"      ? LOG_LEVEL_INFO
                    : level == "debug"     ? LOG_LEVEL_DEBUG
                    : level == "trace"     ? LOG_LEVEL_TRACE
                                           : LOG_LEVEL_WARN);

    DnsProxySettings settings = DnsProxySettings::get_default();
    std::vector<std::string> rules;
    if (args.count("config") && !read_config(args["config"].as<std::string>(), settings, rules)) {
        return 1;
    }
    // Carries on the numbering from read_config: with two upstreams and one fallback in the file,
    // the next id is 4. Both loops below share the counter, so this must be computed before they
    // add entries.
    int32_t id = int32_t(settings.upstreams.size() + settings.fallbacks.size()) + 1;
    if (args.count("upstream")) {
        for (const std::string &a : args["upstream"].as<std::vector<std::string>>()) {
            settings.upstreams.push_back(upstream(a, id++));
        }
    }
    if (args.count("fallback")) {
        for (const std::string &a : args["fallback"].as<std::vector<std::string>>()) {
            settings.fallbacks.push_back(upstream(a, id++));
        }
    }
    if (args.count("listen")) {
        for (const std::string &text : args["listen"].as<std::vector<std::string>>()) {
            ListenerSettings l;
            // The persistent and idle-timeout options apply to every listener given on the command
            // line, but not to those from the file, which carry their own values.
            if (!parse_listener(text, args.count("persistent") > 0, Millis{args["idle-timeout"].as<int64_t>()}, l)) {
                std::cerr << "bad listener: " << text << "\n";
                return 1;
            }
            settings.listeners.push_back(l);
        }
    }
    // The option has no default, so the file's cache size survives unless it is given. Unlike the
    // lists above, this value replaces the earlier one.
    if (args.count("cache-size")) {
        settings.dns_cache_size = args["cache-size"].as<uint64_t>();
    }
    // The rules become a single filter with one rule per line: "a" and "b" give "a\nb\n". With no
    // rules, no filter is added.
    if (!rules.empty()) {
        std::string text;
        for (const std::string &r : rules) {
            text += r + "\n";
        }
        settings.filter_params.filters.push_back({.id = 1, .data = text, .in_memory = true});
    }
    // Here data holds the path, not the rule text, as in_memory is false. The fixed id 2 keeps
    // this filter distinct from the in-memory one, so both can be used together.
    if (args.count("rules-file")) {
        settings.filter_params.filters.push_back(
                {.id = 2, .data = args["rules-file"].as<std::string>(), .in_memory = false});
    }

    // By default, writing to a pipe or socket whose other end has closed would kill the process.
    // When the signal is ignored, the write fails with an error instead.
    signal(SIGPIPE, SIG_IGN);
    DnsProxy proxy;
    // Kept so that each reapply passes the settings as first requested, rather than those read
    // back from the proxy.
    DnsProxySettings initial = settings;
    auto [ok, error] = proxy.init(settings, {});
    if (!ok) {
        std::cout << "init failed: " << int(error->code) << " " << error->description() << std::endl;
        return 2;
    }
    // An error can come with a successful start. It is then printed as a warning line before the
    // listener lines, and the run goes on.
    if (error) {
        std::cout << "warning: " << int(error->code) << " " << error->description() << "\n";
    }
    // Printed from the proxy's own settings, not the local copy. "ready" comes last and std::endl
    // flushes, so a reader that sees it already has all the listener lines.
    print_listeners(proxy.get_settings());
    std::cout << "ready" << std::endl;

    std::string line;
    // Unknown commands are ignored without a reply.
    while (std::getline(std::cin, line) && line != "quit") {
        if (line == "reapply") {
            auto [reapplied, reapply_error] = proxy.reapply_settings(initial, true);
            // A code of -1 means that no error was returned, so a plain success reads "reapplied 1
            // -1". After a failure the listener lines still follow and the loop keeps taking
            // commands.
            std::cout << "reapplied " << (reapplied ? 1 : 0) << " " << (reapply_error ? int(reapply_error->code) : -1)
                      << "\n";
            print_listeners(proxy.get_settings());
            std::cout << std::flush;
        }
    }
    // Runs before "stopped" is printed, so that line tells the reader that deinit has returned.
    proxy.deinit();
    std::cout << "stopped" << std::endl;
    return 0;
}
