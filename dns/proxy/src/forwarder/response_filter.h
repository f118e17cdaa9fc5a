#pragma once

// Post-processing of an upstream's answer: the DNSSEC flag and scrub, the response filter
// passes over the names and addresses of the answer, and the SVCB/HTTPS parameter removal.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/logger.h"
#include "dns/net/coro.h"
#include "dns/net/ldns_pkt_ptr.h"
#include "dns/proxy/dnsproxy_settings.h"
#include "dns/upstream/dns_message_info.h"
#include "request_filter.h"

namespace qv::dns {

/**
 * The event's `dnssec` value for an upstream answer: DNSSEC OK is on and the answer holds an
 * RRSIG in its answer or authority section. When the forwarder set DO itself (`do_added`),
 * the DNSSEC records the client did not ask for are removed from `answer`.
 */
bool finalize_dnssec_log_logic(const Logger &log, const DnsProxySettings &settings, ldns_pkt *answer, bool do_added);

/** The ECH flag of a message: its own override when set, else the settings'. */
bool block_ech_of(const DnsProxySettings &settings, const DnsMessageInfo *info);

/** AAAA synthesis for an answer without AAAA records: a synthesised answer or none. */
using Dns64Step = std::function<coro::Task<std::optional<ldns_pkt_ptr>>(const ldns_pkt *request)>;

/**
 * Post-processes the NOERROR answer in `context.response`. A returned answer replaces it
 * completely, with the event finalized and its block reason set; none: go on with the
 * context's response, which may have been replaced (`dns64`, may be empty) or edited (ECH, h3).
 */
coro::Task<std::optional<ldns_pkt_ptr>> handle_response(FilterEnv env, FilterContext &context,
        std::optional<int32_t> upstream_id, std::string_view domain, uint16_t qtype, const DnsMessageInfo *info,
        Dns64Step dns64);

/** Matches the target of a CNAME record of the answer. */
coro::Task<std::optional<ldns_pkt_ptr>> apply_cname_filter(FilterEnv env, FilterContext &context, const ldns_rr *record);

/** Matches the address of an A or AAAA record of the answer. */
coro::Task<std::optional<ldns_pkt_ptr>> apply_ip_filter(FilterEnv env, FilterContext &context, const ldns_rr *record);

/** Matches the query name as an HTTPS query, then each address hint of the answer. */
coro::Task<std::optional<ldns_pkt_ptr>> apply_https_filter(
        FilterEnv env, FilterContext &context, const ldns_rr *record, std::string_view domain);

} // namespace qv::dns
