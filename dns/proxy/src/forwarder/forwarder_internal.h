#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dns/proxy/filter/dns_filter_manager.h"
#include "dns/proxy/forwarder/dns_forwarder.h"
#include "dns/proxy/dnsproxy_events.h"
#include "dns/proxy/dnsproxy_settings.h"
#include "request_filter.h"

namespace qv::dns {

inline constexpr uint32_t MINSTD_MULTIPLIER = 16807;
inline constexpr uint32_t MINSTD_MODULUS = 2147483647;

/** The browser vendor's name that tells its browsers to leave their own DNS-over-HTTPS off. */
inline constexpr std::string_view DOH_CANARY_DOMAIN = "use-application-dns.net.";
/** The special-use name of resolver discovery (RFC 9462). */
inline constexpr std::string_view DDR_DOMAIN = "_dns.resolver.arpa.";

/** What request filtering and the response passes share about one query. */
struct DnsForwarder::FilteringContext : FilterContext {
    using FilterContext::FilterContext;
};

/**
 * A cache lookup: the answer (null on a miss), the upstream that gave it, whether it has
 * expired, and the key of the request as received (empty with the cache off).
 */
struct DnsForwarder::CachedAnswer {
    ldns_pkt_ptr response;
    std::optional<int32_t> upstream_id;
    bool expired = false;
    std::string key;
};

/** Counts one coroutine of the request path for as long as its frame lives; loop thread only. */
class PendingWork {
public:
    explicit PendingWork(std::shared_ptr<size_t> count)
            : m_count(std::move(count)) {
        ++*m_count;
    }
    ~PendingWork() {
        --*m_count;
    }
    PendingWork(const PendingWork &) = delete;
    PendingWork &operator=(const PendingWork &) = delete;

private:
    std::shared_ptr<size_t> m_count;
};

/**
 * One step of the weighted choice: each weight divided by its upstream's average round trip
 * in milliseconds, an average under 1 ms counted as 1 ms.
 */
void divide_by_averages(std::vector<double> &weights, const std::vector<Millis> &averages);

/**
 * The weighted draw over `weights` (each > 0): `u` in [0, 1) picks the first index whose
 * running share of the total is not below it; the last running share is exactly 1.
 */
size_t weighted_index(const std::vector<double> &weights, double u);

/** A uniform real in [0, 1) from two consecutive MINSTD values (each in 1 .. 2^31 - 2). */
double uniform_from_minstd(uint32_t x1, uint32_t x2);

} // namespace qv::dns
