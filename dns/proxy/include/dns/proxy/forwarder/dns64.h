#pragma once

// DNS64: NAT64 prefixes (Pref64::/n) discovered through dedicated upstreams (RFC 7050), IPv4
// addresses embedded into them (RFC 6052) and AAAA answers synthesised from A answers.
// Everything runs on the forwarder's event-loop thread; the state needs no lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/defs.h"
#include "common/error.h"
#include "common/logger.h"
#include "dns/net/coro.h"
#include "dns/net/ldns_pkt_ptr.h"
#include "dns/proxy/dnsproxy_settings.h"
#include "dns/upstream/upstream.h"

namespace qv::dns {

class EventLoop;
class SocketFactory;

namespace dns64 {

/** Shared by the forwarder and the discovery task. */
struct State {
    /** Prefixes of 4, 5, 6, 7, 8 or 12 bytes, in discovery order, no duplicates; empty until found. */
    std::vector<Uint8Vector> prefixes;
    /** The upstream discovery is waiting on; empty between exchanges. The forwarder releases it at shutdown. */
    UpstreamPtr discovery_upstream;
};

enum Ipv6SynthError : int32_t {
    INVALID_PREF64 = 0,
    INVALID_IPV4 = 1,
};

/** 16 bytes of IPv6 address or the error. */
using Ipv6SynthResult = Result<Uint8Vector, Ipv6SynthError>;

/**
 * The IPv6 address of `ipv4` in the NAT64 prefix (RFC 6052, section 2.2): the address bytes
 * right behind the prefix, skipping byte 8 (the "u" octet, kept zero).
 * @return INVALID_PREF64 unless the prefix is 4 to 8 bytes, or 12 bytes with byte 8 zero;
 *         INVALID_IPV4 unless `ipv4` is 4 bytes
 */
Ipv6SynthResult synthesize_ipv4_embedded_ipv6_address(Uint8View prefix, Uint8View ipv4);

/** The prefixes the AAAA records of an answer for "ipv4only.arpa." show (RFC 7050, section 3), without duplicates. */
std::vector<Uint8Vector> prefixes_from_answer(const ldns_pkt *answer);

using PrefixesResult = Result<std::vector<Uint8Vector>, DnsError>;

/**
 * Asks `upstream` for the AAAA records of "ipv4only.arpa." (RD only, a random id) and reads
 * the prefixes from the answer. The upstream must outlive the task.
 * @return the prefixes (possibly none), or the exchange's error
 */
coro::Task<PrefixesResult> query_prefixes(const UpstreamPtr &upstream, coro::Cancellation *cancel = nullptr);

/**
 * Discovers the prefixes once, for a detached run (`coro::run_detached`): after each wait of
 * `settings.wait_time` it tries `settings.upstreams` in order until one gives a non-empty
 * list, which replaces `state->prefixes`. Ends on success, after `settings.max_tries`
 * attempts, or when `guard` has expired (checked on the loop, after each wait and after each
 * exchange). Its upstreams use `socket_factory`; the loop and the factory must outlive it.
 * `stop` (may be null) ends an exchange in flight when cancelled. Logs through "DNS64" only.
 */
coro::Task<void> discover_dns64_prefixes(std::weak_ptr<void> guard, EventLoop &loop, SocketFactory *socket_factory,
        Dns64Settings settings, std::shared_ptr<State> state, std::shared_ptr<coro::Cancellation> stop = nullptr);

/**
 * The answer to an AAAA `request` built from `a_answer`, the A answer for the same name:
 * every A record becomes one AAAA record per prefix (same owner, class and TTL), other
 * records are copied in place. Id and RD come from the request, RA and CD from the A answer;
 * the request's question, NOERROR, no authority, additional or EDNS data.
 * @return null when no AAAA record was made; `made` (when given) gets their number
 */
ldns_pkt_ptr synthesize_aaaa_response(const ldns_pkt *request, const ldns_pkt *a_answer,
        const std::vector<Uint8Vector> &prefixes, const Logger &log, size_t *made = nullptr);

/**
 * Asks `upstream` (the one that gave an AAAA answer to `request`) for the A records of the
 * request's name, RD and CD as in the request. The upstream and the request must outlive the task.
 * @return none without a question, on an exchange error or an empty answer (each logged at DEBUG)
 */
coro::Task<std::optional<ldns_pkt_ptr>> query_a_answer(
        Upstream *upstream, const ldns_pkt *request, const Logger &log, coro::Cancellation *cancel = nullptr);

/**
 * `query_a_answer`, then the AAAA answer synthesised from its records.
 * The upstream, the request, the state and the logger must outlive the task.
 * @return none without prefixes, without a question, on an exchange error, an empty A answer
 *         or when nothing could be made (each but the first logged at DEBUG)
 */
coro::Task<std::optional<ldns_pkt_ptr>> try_dns64_aaaa_synthesis(
        const State &state, Upstream *upstream, const ldns_pkt *request, const Logger &log);

} // namespace dns64
} // namespace qv::dns

template <>
struct qv::ErrorCodeText<qv::dns::dns64::Ipv6SynthError> {
    std::string operator()(qv::dns::dns64::Ipv6SynthError code) const;
};
