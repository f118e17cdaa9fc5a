/*
 * Turns a host name into socket addresses by asking one configured DNS server whose own address
 * must already be numeric. The constructor checks that address and blanks it when it is unusable,
 * and init() reports the blank as an error, so init() belongs before resolve(). A resolve() call
 * builds its own upstream through UpstreamFactory, sends the A query and, where IPv6 is available,
 * the AAAA query side by side, and merges the answers into one list. The shutdown guard is the one
 * piece of state that links the destructor to a resolve() still waiting for replies.
 */
#include "dns/upstream/resolver.h"

#include <array>
#include <chrono>

#include "dns/net/parallel.h"
#include "dns/upstream/dns_message.h"
#include "dns/upstream/stamp/server_stamp.h"
#include "dns/upstream/upstream_factory.h"

namespace qv {

// The code is used directly as an index, so the texts must stay in the order of the enum values. A
// negative code becomes a huge size_t and takes the fallback text, as does one past the end.
std::string ErrorCodeText<dns::Resolver::ResolverError>::operator()(dns::Resolver::ResolverError code) const {
    static constexpr std::array<const char *, 5> TEXTS = {
            "Invalid resolver address",
            "Failed to create upstream",
            "Failed to talk to upstream",
            "No addresses received for host",
            "Shutting down",
    };
    if (size_t(code) < TEXTS.size()) {
        return TEXTS[size_t(code)];
    }
    return fmt::format("Unknown resolver error: {}", int(code));
}

namespace dns {

using Clock = std::chrono::steady_clock;

namespace {

// Schemes whose numeric address a resolver may speak to. "tcp://" goes with its slashes:
// the plain upstream reads "tcp:" only as a URL, so "tcp:" + address would never work.
constexpr std::array<std::string_view, 4> NUMERIC_TEST_PREFIXES = {"tls://", "https://", "h3://", "tcp://"};

// Removes at most one known scheme and cuts at the first slash, so a URL path does not spoil the
// check. With no slash, find() returns npos and substr() keeps the whole text. What is left must
// parse as an IP address, with or without a port, so a host name fails.
bool is_numeric_address(std::string_view address) {
    for (std::string_view prefix : NUMERIC_TEST_PREFIXES) {
        if (address.substr(0, prefix.size()) == prefix) {
            address.remove_prefix(prefix.size());
            break;
        }
    }
    address = address.substr(0, address.find('/'));
    return SocketAddress(address).valid();
}

// Picks the part of a stamp that says where the server is. An undecodable stamp is logged and
// gives nullopt, which the caller turns into an empty address.
std::optional<std::string> get_address_from_stamp(const Logger &log, std::string_view text) {
    ServerStamp::FromStringResult stamp = ServerStamp::from_string(text);
    if (stamp.has_error()) {
        QV_LOG_(log, LOG_LEVEL_WARN, "{}: Failed to create stamp from url ({}): {}", "get_address_from_stamp", text,
                stamp.error()->str());
        return std::nullopt;
    }
    switch (stamp->proto) {
    case SPT_PLAIN:
    case SPT_DNSCRYPT:
        return stamp->server_addr_str;
    case SPT_DOH:
    case SPT_TLS:
    case SPT_DOQ:
        // These protocols may leave the server address out and carry just a provider name. The
        // name then has to pass the numeric check in its place, so a stamp holding a bare host
        // name is refused.
        return stamp->server_addr_str.empty() ? stamp->provider_name : stamp->server_addr_str;
    }
    QV_LOG_(log, LOG_LEVEL_WARN, "{}: Unknown stamp protocol type: {}", "get_address_from_stamp", int(stamp->proto));
    return std::nullopt;
}

} // namespace

// m_log has to be initialised before m_options, because it reads options.address, which the move
// into m_options takes away.
Resolver::Resolver(UpstreamOptions options, UpstreamFactoryConfig config)
        : m_log(fmt::format("Resolver {}", options.address))
        , m_upstream_config(config)
        , m_options(std::move(options))
        , m_shutdown_guard(std::make_shared<bool>(true)) {
    // An unusable address is stored as an empty string, since a constructor has no result to
    // return. init() looks for exactly that.
    m_options.address = get_server_address(m_options.address);
}

Resolver::~Resolver() {
    QV_LOG_(m_log, LOG_LEVEL_TRACE, "{}: ", "~Resolver");
    // Dropping the sole lasting strong reference makes the weak_ptr held by a waiting resolve()
    // expire, which is how that coroutine learns that the object is gone.
    m_shutdown_guard.reset();
}

std::string Resolver::get_server_address(const std::string &address) const {
    if (address.size() > 6 && address.starts_with("sdns://")) {
        std::optional<std::string> decoded = get_address_from_stamp(m_log, address);
        if (!decoded.has_value()) {
            QV_LOG_(m_log, LOG_LEVEL_WARN, "{}: Failed to parse DNS stamp", "get_server_address");
            return {};
        }
        QV_LOG_(m_log, LOG_LEVEL_DEBUG, "{}: Stamp '{}' decoded into '{}'", "get_server_address", address, *decoded);
        if (is_numeric_address(*decoded)) {
            // The stamp text itself is kept, not the decoded address: the factory decodes it again
            // and needs the protocol, hashes and path that the bare address lacks.
            return address;
        }
        QV_LOG_(m_log, LOG_LEVEL_WARN, "{}: Resolver address must be a valid ip address", "get_server_address");
        return {};
    }
    if (address.size() >= 9 && address.starts_with("system://")) {
        return address;
    }
    if (is_numeric_address(address)) {
        return address;
    }
    QV_LOG_(m_log, LOG_LEVEL_WARN, "{}: Resolver address must be a valid ip address", "get_server_address");
    return {};
}

Error<Resolver::ResolverError> Resolver::init() {
    if (m_options.address.empty()) {
        QV_LOG_(m_log, LOG_LEVEL_ERROR, "{}: [{}] {}", "init", m_options.address, "Failed to get server address");
        return make_error(RE_INVALID_ADDRESS);
    }
    return {};
}

coro::Task<Resolver::ResolveResult> Resolver::resolve(std::string_view host_view, int32_t port, Millis timeout) const {
    // Everything used after a wait is copied first: the resolver may be gone by then.
    std::weak_ptr<bool> guard = m_shutdown_guard;
    std::string host{host_view};
    std::string address = m_options.address;
    Logger log = m_log;
    QV_LOG_(log, LOG_LEVEL_TRACE, "{}: [{}] Resolve {}:{}", "resolve", address, host, port);

    // A host that is already an IP address is returned with the requested port, and no upstream is
    // created or asked.
    if (SocketAddress numeric(host, uint16_t(port)); numeric.valid()) {
        co_return std::vector<SocketAddress>{numeric};
    }

    Clock::time_point start = Clock::now();
    ldns_pkt_ptr query_a = message::make_query(host, message::QT_A, message::random_id());
    if (query_a == nullptr) {
        co_return make_error(RE_EXCHANGE_FAILED, fmt::format("Could not resolve {}", host));
    }
    UpstreamFactoryConfig config = m_upstream_config;
    // The caller's timeout replaces the stored one in this copy alone. A timeout of 0 does not
    // mean no wait: the UpstreamFactory constructor changes it to its default of 5000 ms.
    config.timeout = timeout;
    UpstreamFactory factory(config);
    UpstreamFactory::CreateResult upstream = factory.create_upstream(m_options);
    if (upstream.has_error()) {
        QV_LOG_(log, LOG_LEVEL_DEBUG, "{}: [{}] {}", "resolve", address,
                fmt::format("Failed to create upstream: {}", upstream.error()->str()));
        co_return make_error(RE_UPSTREAM_CREATE_FAILED, "", upstream.error());
    }
    QV_LOG_(log, LOG_LEVEL_TRACE, "{}: [{}] Trying to get A/AAAA records for {}", "resolve", address, host);

    // Declared outside the if block because the exchange task holds a raw pointer to the packet,
    // which must outlive the co_await below.
    ldns_pkt_ptr query_aaaa;
    std::vector<coro::Task<ExchangeResult>> exchanges;
    exchanges.push_back((*upstream)->exchange(query_a.get(), nullptr));
    if ((*upstream)->config().ipv6_available) {
        query_aaaa = message::make_query(host, message::QT_AAAA, message::random_id());
        exchanges.push_back((*upstream)->exchange(query_aaaa.get(), nullptr));
    }
    std::vector<ExchangeResult> replies = co_await parallel::all_of(std::move(exchanges));
    // This check must come before anything that would touch a member. The code after it works on
    // locals, and replies that arrive after destruction are discarded.
    if (guard.expired()) {
        co_return make_error(RE_SHUTTING_DOWN);
    }

    std::vector<SocketAddress> addresses;
    // One failed query does not spoil the other: if A yields two addresses and AAAA fails, the two
    // are returned and the error is dropped. With no address at all, a failed exchange outranks an
    // empty answer.
    Error<ResolverError> last_error;
    for (ExchangeResult &reply : replies) {
        if (reply.has_error()) {
            QV_LOG_(log, LOG_LEVEL_DEBUG, "{}: [{}] Failed to talk to upstream for host '{}' (elapsed:{}):\n{}",
                    "resolve", address, host,
                    std::chrono::duration_cast<Millis>(Clock::now() - start).count(), reply.error()->str());
            last_error = make_error(RE_EXCHANGE_FAILED, fmt::format("Could not resolve {}", host), reply.error());
            continue;
        }
        if (message::answer_count(reply->get()) == 0) {
            continue;
        }
        for (const message::AnswerAddress &record : message::answer_addresses(reply->get())) {
            SocketAddress socket_address({record.bytes.data(), record.bytes.size()}, uint16_t(port));
            if (!socket_address.valid()) {
                QV_LOG_(log, LOG_LEVEL_DEBUG, "{}: Got invalid ip address from server: {}", "socket_address_from_reply",
                        record.text);
                continue;
            }
            // Addresses follow the order of the queries, so those from the A reply come before
            // those from the AAAA reply.
            addresses.push_back(socket_address);
        }
    }
    if (!addresses.empty()) {
        co_return addresses;
    }
    if (last_error) {
        co_return last_error;
    }
    // Reached when the exchanges succeeded but their replies held no usable address record.
    co_return make_error(RE_NO_ADDRESSES, fmt::format("Could not resolve {}", host));
}

} // namespace dns
} // namespace qv
