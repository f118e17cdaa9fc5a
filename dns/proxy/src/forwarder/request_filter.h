#pragma once

// Request filtering: matches a query (or a name or address found in its answer) against the
// filter rules and builds the answer of a blocked or rewritten query.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"
#include "dns/net/coro.h"
#include "dns/net/ldns_pkt_ptr.h"
#include "dns/proxy/forwarder/dns_forwarder.h"
#include "dns/proxy/filter/dnsfilter.h"
#include "dns/proxy/dnsproxy_settings.h"
#include "dns/proxy/forwarder/forwarder_records.h"

namespace qv::dns {

/** The type of the request's question; 0 without one. */
uint16_t query_type(const ldns_pkt *request);

/** What the filtering steps need of their forwarder. */
struct FilterEnv {
    /** Resolves a query through the upstreams: (domain, request, retransmitted). */
    using Exchange = std::function<coro::Task<UpstreamExchangeResult>(std::string_view, ldns_pkt *, bool)>;

    const DnsProxySettings &settings;
    const DnsFilter::Handle &filter;
    const Logger &log;
    Exchange exchange;
    /** Expired once the forwarder is gone: nothing above may be touched after a wait then. */
    std::weak_ptr<bool> guard;
};

/** What request filtering and the response passes share about one query. */
struct FilterContext {
    FilterContext(std::string domain, uint16_t qtype, const ldns_pkt *request, ldns_pkt_ptr response,
            QueryProcessedEvent &event, bool retransmitted)
            : domain(std::move(domain))
            , qtype(qtype)
            , request(request)
            , response(std::move(response))
            , event(event)
            , retransmitted(retransmitted) {
    }

    /** The name (or address text) and the type to match; the response passes overwrite them. */
    std::string domain;
    uint16_t qtype = 0;
    const ldns_pkt *request = nullptr;
    /** The upstream's answer once there is one; the response passes may replace or edit it. */
    ldns_pkt_ptr response;
    QueryProcessedEvent &event;
    /** The effective rules of the last pass, added to the matches of the next one. */
    std::vector<DnsFilter::Rule> kept_rules;
    bool retransmitted = false;
    /** When set, the budget the matches draw on together (the passes over one answer); else each its own. */
    DnsFilter::SharedBudget *shared_budget = nullptr;
};

/** An answer builder's outcome: an answer, none, or "build it again once the upstream's answer is in". */
struct BlockingAnswer {
    ldns_pkt_ptr answer;
    bool needs_response = false;
};

/**
 * Matches the context's name and type, records the effective rules in the event and the kept
 * rules, and builds the answer of a blocked or rewritten query. None: not blocked, or (for an
 * HTTPS query before the upstream's answer) its answer needs that answer first.
 */
coro::Task<std::optional<ldns_pkt_ptr>> apply_filter(FilterEnv env, FilterContext &context);

/** An adblock-style rule with the exception property. */
bool is_exception_rule(const DnsFilter::Rule &rule);

/** Exactly "0.0.0.0", "127.0.0.1", "::", "::1", "[::]" and "[::1]". */
bool is_blocking_address_text(std::string_view text);

/** The skeleton plus one A (`type` A) or AAAA record per address text, with the blocked-answer TTL. */
ldns_pkt_ptr create_address_response(
        const ldns_pkt *request, const DnsProxySettings &settings, const std::vector<std::string> &addresses, uint16_t type);

/** The answer of an address blocking mode; `unspecified_only` for UNSPECIFIED_ADDRESS. */
BlockingAnswer create_blocking_address_response(
        const ldns_pkt *request, const ldns_pkt *response, const DnsProxySettings &settings, bool unspecified_only);

/** The answer of hosts rules that give addresses. */
BlockingAnswer create_hosts_rule_response(const ldns_pkt *request, const ldns_pkt *response,
        const DnsProxySettings &settings, const std::vector<std::string> &addresses);

/**
 * The answer of a blocked query: from the rewrite information when there is some (its
 * records are moved out), else by the blocking mode of the deciding rule's kind.
 */
BlockingAnswer create_blocking_response(const ldns_pkt *request, const ldns_pkt *response,
        const DnsProxySettings &settings, const std::vector<const DnsFilter::Rule *> &leftovers,
        std::optional<DnsFilter::ApplyDnsrewriteResult::RewriteInfo> &rewrite);

/**
 * Puts the texts of `rules` not yet in the event in front of its `rules` (in their given
 * order, with their filter ids) and sets `allowlisted` from the first rule. No-op when empty.
 */
void record_matched_rules(QueryProcessedEvent &event, const std::vector<const DnsFilter::Rule *> &rules);

} // namespace qv::dns
