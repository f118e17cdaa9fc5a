/*
 * Turns an upstream's host name into socket addresses by asking the bootstrap resolvers in
 * parallel, and keeps the addresses of the last successful lookup. try_get_ready_result answers at
 * once from a numeric address or the kept ones; when it has nothing, add_waiter queues a callback
 * and starts do_resolve. complete_waiters then hands the outcome to the whole queue, whichever
 * lookup produced it. The destructor fails the queue and drops m_shutdown_guard, which tells a
 * lookup still in flight not to touch the object.
 */
#include "dns/upstream/bootstrapper.h"

#include <array>
#include <charconv>
#include <unordered_set>

#include "common/net_utils.h"
#include "dns/net/parallel.h"

namespace qv {

std::string ErrorCodeText<dns::Bootstrapper::BootstrapperError>::operator()(
        dns::Bootstrapper::BootstrapperError code) const {
    // Indexed by the numeric value of the code, so the order here must follow the enum's.
    static constexpr std::array<const char *, 5> TEXTS = {
            "Failed to create any resolver",
            "Empty bootstrap list",
            "Failed to resolve host",
            "Bootstrapping this server is temporary disabled due to many failures",
            "Shutting down",
    };
    if (size_t(code) < TEXTS.size()) {
        return TEXTS[size_t(code)];
    }
    return fmt::format("Unknown bootstrapper error: {}", int(code));
}

namespace dns {

static constexpr auto COALESCE_WINDOW = std::chrono::milliseconds(500);

Bootstrapper::Bootstrapper(const Params &params)
        : m_timeout(params.timeout)
        , m_shutdown_guard(std::make_shared<bool>(true)) {
    m_resolvers.reserve(params.bootstrap.size());
    create_resolvers(params);
    auto split = utils::split_host_port(params.address_string);
    if (split.has_value()) {
        auto [host, port] = *split;
        m_server_name = host;
        uint32_t value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The whole text has to be a number in range: "853" gives 853, while "", "53x" and "70000"
        // fall back to the default port.
        bool port_ok = !port.empty() && ec == std::errc{} && end == port.data() + port.size() && value <= 65535;
        m_server_port = port_ok ? uint16_t(value) : params.default_port;
    }
}

void Bootstrapper::create_resolvers(const Params &params) {
    for (const std::string &entry : params.bootstrap) {
        // Without IPv6 a server given by an IPv6 address is left out; an entry that does not split
        // into host and port is kept, and init() below decides on it.
        if (!params.upstream_config.ipv6_available) {
            auto split = utils::split_host_port(entry);
            if (split.has_value() && utils::is_valid_ip6(split->first)) {
                continue;
            }
        }
        UpstreamOptions options;
        options.address = entry;
        options.outbound_interface = params.outbound_interface;
        auto resolver = std::make_unique<Resolver>(std::move(options), params.upstream_config);
        // One bad entry is logged and dropped, so the remaining servers still serve.
        if (auto error = resolver->init()) {
            QV_LOG_(m_log, LOG_LEVEL_WARN, "{}: [{}] Failed to create resolver '{}':\n{}", "create_resolvers",
                    params.address_string, entry, error->str());
            continue;
        }
        m_resolvers.push_back(std::move(resolver));
    }
    if (params.bootstrap.empty() && !SocketAddress(params.address_string).valid()) {
        QV_LOG_(m_log, LOG_LEVEL_WARN, "{}: [{}] Got empty or invalid list of servers for bootstrapping",
                "create_resolvers", params.address_string);
    }
}

// Waiters get BE_SHUTTING_DOWN while the members are still alive; resetting the guard afterwards
// makes the weak copy held by do_resolve expire.
Bootstrapper::~Bootstrapper() {
    if (m_shutdown_guard) {
        complete_waiters(ResolveResult{{}, m_server_name, {}, make_error(BE_SHUTTING_DOWN)});
    }
    m_shutdown_guard.reset();
}

// A numeric server address needs no resolver, so the error comes only when the address is a name
// and no resolver could be created.
Error<Bootstrapper::BootstrapperError> Bootstrapper::init() {
    if (!m_resolvers.empty() || SocketAddress(m_server_name, m_server_port).valid()) {
        return {};
    }
    return make_error(BE_NO_RESOLVERS);
}

// Order matters: a numeric address wins over everything, then the kept addresses, and only then
// does a lack of resolvers become an error. Nothing means that a lookup is needed.
std::optional<Bootstrapper::ResolveResult> Bootstrapper::try_get_ready_result() const {
    if (SocketAddress numeric(m_server_name, m_server_port); numeric.valid()) {
        return ResolveResult{{numeric}, m_server_name, {}, {}};
    }
    if (!m_resolved.empty()) {
        return ResolveResult{m_resolved, m_server_name, {}, {}};
    }
    if (m_resolvers.empty()) {
        return ResolveResult{{}, m_server_name, {}, make_error(BE_EMPTY_BOOTSTRAP)};
    }
    return std::nullopt;
}

// Joins a lookup started at most 500 ms ago, otherwise starts another. With waiters at 0, 300 and
// 700 ms and no answer yet, the second joins the first lookup and the third starts a new one; the
// first to finish completes all three.
void Bootstrapper::add_waiter(std::function<void(ResolveResult)> callback) {
    bool had_waiters = !m_waiters.empty();
    Clock::time_point now = Clock::now();
    // Queued before the lookup starts, so that one finishing at once still finds this waiter.
    m_waiters.push_back({std::move(callback), now});
    if (had_waiters && now - m_resolve_start <= COALESCE_WINDOW) {
        return;
    }
    m_resolve_start = now;
    coro::run_detached(do_resolve());
}

coro::Task<void> Bootstrapper::do_resolve() {
    // Taken before the wait, because `this` may be gone when the coroutine resumes.
    std::weak_ptr<bool> guard = m_shutdown_guard;
    std::vector<coro::Task<Resolver::ResolveResult>> tasks;
    tasks.reserve(m_resolvers.size());
    for (const auto &resolver : m_resolvers) {
        tasks.push_back(resolver->resolve(m_server_name, m_server_port, m_timeout));
    }
    // The condition may outlive the bootstrapper: it keeps copies of what it logs.
    auto last_error = std::make_shared<Error<Resolver::ResolverError>>();
    auto condition = [log = m_log, name = m_server_name, last_error](const Resolver::ResolveResult &result) {
        if (result.has_value()) {
            return true;
        }
        QV_LOG_(log, LOG_LEVEL_DEBUG, "{}: [{}] Failed to resolve host: {}", "operator()", name, result.error()->str());
        *last_error = result.error();
        return false;
    };
    std::optional<Resolver::ResolveResult> accepted = co_await parallel::any_of_cond(std::move(tasks), condition);
    // No member may be read before this check.
    if (guard.expired()) {
        co_return;
    }
    // Resolvers may repeat an address; the set removes duplicates and does not keep their order.
    std::unordered_set<SocketAddress, SocketAddressHash> unique;
    if (accepted.has_value()) {
        // A failure seen before the accepted answer must not turn the success into an error.
        last_error->reset();
        unique.insert(accepted->value().begin(), accepted->value().end());
    }
    ResolveResult answer{{}, m_server_name, {}, {}};
    answer.addresses.reserve(unique.size());
    for (const SocketAddress &address : unique) {
        QV_LOG_(m_log, LOG_LEVEL_DEBUG, "{}: [{}] Resolved address: {}", "do_resolve", m_server_name, address.str());
        answer.addresses.push_back(address);
    }
    if (*last_error) {
        answer.error = make_error((*last_error)->code == Resolver::RE_SHUTTING_DOWN ? BE_SHUTTING_DOWN : BE_RESOLVE_FAILED,
                "", *last_error);
    } else if (!accepted.has_value()) {
        // no resolver at all
        answer.error = make_error(BE_RESOLVE_FAILED);
    }
    complete_waiters(answer);
}

// A failed lookup leaves the kept addresses as they were; a successful one replaces them.
void Bootstrapper::complete_waiters(const ResolveResult &result) {
    if (!result.error) {
        m_resolved = result.addresses;
    }
    // The queue is emptied first, so a callback that adds a waiter puts it in the new queue and
    // does not disturb this loop.
    std::deque<Waiter> waiters = std::exchange(m_waiters, {});
    for (Waiter &waiter : waiters) {
        ResolveResult copy = result;
        // Measured from each waiter's own request, so those that joined late report a shorter
        // time.
        copy.time_elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - waiter.requested);
        waiter.callback(std::move(copy));
    }
}

// Once the last kept address is removed, try_get_ready_result no longer answers from them and a
// name has to be looked up again.
void Bootstrapper::remove_resolved(const SocketAddress &address) {
    std::erase(m_resolved, address);
}

std::string Bootstrapper::address() const {
    return fmt::format("{}:{}", m_server_name, m_server_port);
}

} // namespace dns
} // namespace qv
