#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "dns/net/ldns_pkt_ptr.h"
#include "dns/proxy/filter/dnsfilter.h"
#include "dns/proxy/dnsproxy_error.h"
#include "dns/proxy/dnsproxy_settings.h"

namespace qv::dns {

/**
 * The two filtering engines of one DNS proxy: the main engine of the configured lists, which
 * request filtering matches directly through `filter` and `filter_handle`, and the fallback
 * filter of the fallback-domain patterns, asked through `apply_fallback_filter`.
 *
 * Threads: `init` and `deinit` run while nothing matches; the engines may then be matched from
 * any thread. The handles do not change between `init` and `deinit`.
 */
class DnsFilterManager {
public:
    /** {true, empty} success, {true, error} success with a warning, {false, error} failure. */
    using InitResult = DnsProxyInitResult;

    DnsFilterManager() = default;
    DnsFilterManager(const DnsFilterManager &) = delete;
    DnsFilterManager &operator=(const DnsFilterManager &) = delete;

    /**
     * Builds the main engine from `settings.filter_params` and, when `settings.fallback_domains`
     * is not empty, the fallback filter from those patterns.
     * @return success, with the main engine's warning if any (MEM_LIMIT_REACHED or
     *         NON_UNIQUE_FILTER_ID); failure with the main engine's FILTER_LOAD_ERROR, or with
     *         FALLBACK_FILTER_INIT_ERROR (its cause the engine's error). After a failure both
     *         handles are null.
     */
    InitResult init(const DnsProxySettings &settings);

    /** Destroys both engines; harmless when `init` failed or was never called, and when repeated. */
    void deinit();

    /**
     * Whether `hostname`, queried with the type of the first question of `request`, matches a
     * fallback pattern (a blocking or an exception rule alike). False without a fallback
     * filter. `request` must have at least one question.
     */
    bool apply_fallback_filter(std::string_view hostname, const ldns_pkt *request) const;

    /**
     * The fallback filter's lists: one in-memory list (id 0) of the rules "|pattern^", or
     * "pattern^" when the only '*' is the first character, one a line. Empty, bad (a character
     * outside letters, digits and "_-.*") and trailing-wildcard patterns are skipped; no limit.
     */
    static DnsFilter::EngineParams make_fallback_filter_params(const std::vector<std::string> &patterns);

    Logger log{"dns_filter_manager"};
    DnsFilter filter;
    DnsFilter::Handle filter_handle;
    DnsFilter::Handle fallback_filter_handle;
};

} // namespace qv::dns
