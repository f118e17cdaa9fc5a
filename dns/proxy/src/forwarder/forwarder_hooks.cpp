// Steps of the request path that other components fill in. Until then each passes the
// message through as it is.

#include <stdbool.h>

#include <ldns/ldns.h>

#include "dns/proxy/forwarder/response_truncation.h"
#include "forwarder_internal.h"
#include "response_filter.h"

namespace qv::dns {

FilterEnv DnsForwarder::filter_env() {
    return FilterEnv{*m_settings, m_filter_manager->filter_handle, m_log,
            [this](std::string_view domain, ldns_pkt *request, bool retransmitted) {
                return do_upstreams_exchange(domain, request, retransmitted, nullptr);
            },
            m_shutdown_guard};
}

// Request filtering: a blocking or rewritten answer, or none to go on.
coro::Task<std::optional<ldns_pkt_ptr>> DnsForwarder::apply_filter(FilteringContext &context) {
    return dns::apply_filter(filter_env(), context);
}

// Post-processing of an upstream answer: a replacement answer, or none (the context's
// response may have been edited in place).
coro::Task<std::optional<ldns_pkt_ptr>> DnsForwarder::handle_response(FilteringContext &context, Upstream *upstream,
        std::string_view domain, uint16_t qtype, const DnsMessageInfo *info) {
    std::optional<int32_t> upstream_id = upstream != nullptr ? std::optional{upstream->options().id} : std::nullopt;
    return dns::handle_response(filter_env(), context, upstream_id, domain, qtype, info, {});
}

// Whether the answer counts as DNSSEC-signed for the event; strips the DNSSEC records
// from the answer when the forwarder itself asked for them.
bool DnsForwarder::finalize_dnssec_log_logic(ldns_pkt *response, bool do_added) {
    return dns::finalize_dnssec_log_logic(m_log, *m_settings, response, do_added);
}

// Cuts a UDP answer to the client's size.
void DnsForwarder::truncate_udp_response(ldns_pkt *response, const ldns_pkt *request, const DnsMessageInfo *info) {
    if (info == nullptr || info->proto != utils::TP_UDP || info->transparent) {
        return;
    }
    UdpTruncation truncation = dns::truncate_udp_response(response, request);
    if (truncation.truncated && Logger::is_enabled(m_log, LOG_LEVEL_DEBUG)) {
        log_packet(m_log, response, truncation.caption());
    }
}

DnsForwarder::CachedAnswer DnsForwarder::cache_lookup(const ldns_pkt *request, bool block_ech) {
    ResponseCache::CacheResult found = m_cache.get(request, block_ech);
    CachedAnswer cached{std::move(found.response), found.upstream_id, found.expired, std::move(found.key)};
    if (cached.key.empty() && m_cache.capacity() != 0 && ldns_pkt_get_opcode(request) == LDNS_PACKET_QUERY) {
        // Not looked up (EDNS options and the like), but its answer may still be stored. That of
        // another opcode never is, whatever opcode the upstream put in it: the key would be the
        // one of a QUERY for the name.
        cached.key = ResponseCache::make_key(request, block_ech);
    }
    return cached;
}

bool DnsForwarder::cache_put(const std::string &key, ldns_pkt_ptr &response, std::optional<int32_t> upstream_id) {
    return m_cache.put(key, response, upstream_id);
}

void DnsForwarder::cache_erase(const std::string &key) {
    m_cache.erase(key);
}

void DnsForwarder::cache_set_capacity(size_t capacity) {
    m_cache.set_capacity(capacity);
}

void DnsForwarder::cache_clear() {
    m_cache.clear();
}

coro::Task<std::optional<ldns_pkt_ptr>> DnsForwarder::process_response(FilteringContext &context, Upstream *upstream,
        std::string_view domain, uint16_t qtype, const DnsMessageInfo *info) {
    std::weak_ptr<bool> guard = m_shutdown_guard;
    std::optional<ldns_pkt_ptr> replaced = co_await handle_response(context, upstream, domain, qtype, info);
    if (guard.expired() || replaced.has_value()) {
        co_return replaced;
    }
    co_return co_await dns64_synthesize(context, upstream, info);
}

coro::Task<std::optional<ldns_pkt_ptr>> DnsForwarder::dns64_synthesize(
        FilteringContext &context, Upstream *upstream, const DnsMessageInfo *info) {
    // The type asked, not `context.qtype`: the response passes over a CNAME have set that to CNAME.
    if (!m_settings->dns64.has_value() || query_type(context.request) != LDNS_RR_TYPE_AAAA
            || upstream == nullptr
            || (info != nullptr && info->transparent) || context.response == nullptr) {
        co_return std::nullopt;
    }
    const ldns_rr_list *answer = ldns_pkt_answer(context.response.get());
    for (size_t i = 0; i < ldns_rr_list_rr_count(answer); ++i) {
        if (ldns_rr_get_type(ldns_rr_list_rr(answer, i)) == LDNS_RR_TYPE_AAAA) {
            co_return std::nullopt;
        }
    }
    std::weak_ptr<bool> guard = m_shutdown_guard;
    // Held by this frame: the forwarder may be gone when the synthesis resumes.
    std::shared_ptr<dns64::State> state = m_dns64_state;
    if (state->prefixes.empty()) {
        co_return std::nullopt;
    }
    Logger log = m_log;
    // Held by this frame too: deinit ends the A query through it.
    std::shared_ptr<coro::Cancellation> stop = m_stop_exchanges;
    std::optional<ldns_pkt_ptr> a_answer = co_await dns64::query_a_answer(upstream, context.request, log, stop.get());
    if (guard.expired() || !a_answer.has_value()) {
        co_return std::nullopt;
    }
    // The A answer is matched as it would be for an A query: a blocked CNAME target or IPv4
    // address does not come through inside an IPv6 one.
    const ldns_rr_list *records = ldns_pkt_answer(a_answer->get());
    for (size_t i = 0; i < ldns_rr_list_rr_count(records); ++i) {
        const ldns_rr *record = ldns_rr_list_rr(records, i);
        std::optional<ldns_pkt_ptr> blocked;
        BlockReason reason = BR_NONE;
        if (ldns_rr_get_type(record) == LDNS_RR_TYPE_CNAME) {
            blocked = co_await apply_cname_filter(filter_env(), context, record);
            reason = BR_RESPONSE_CNAME;
        } else if (ldns_rr_get_type(record) == LDNS_RR_TYPE_A) {
            blocked = co_await apply_ip_filter(filter_env(), context, record);
            reason = BR_RESPONSE_IP;
        } else {
            continue;
        }
        if (guard.expired()) {
            co_return std::nullopt;
        }
        if (blocked.has_value()) {
            context.event.block_reason = reason;
            finalize_event(context.event, context.request, blocked->get(), context.response.get(),
                    upstream->options().id, {});
            co_return blocked;
        }
    }
    ldns_pkt_ptr synthesized = dns64::synthesize_aaaa_response(context.request, a_answer->get(), state->prefixes, log);
    if (synthesized == nullptr) {
        co_return std::nullopt;
    }
    context.response = std::move(synthesized);
    log_packet(m_log, context.response.get(), "DNS64 synthesized response");
    co_return std::nullopt;
}

// Starts the Pref64 discovery of the settings' DNS64 servers.
void DnsForwarder::dns64_start_discovery() {
    m_dns64_state = std::make_shared<dns64::State>();
    coro::run_detached(dns64::discover_dns64_prefixes(
            m_shutdown_guard, *m_loop, m_socket_factory.get(), *m_settings->dns64, m_dns64_state, m_stop_exchanges));
}

void DnsForwarder::dns64_stop() {
    if (m_dns64_state != nullptr) {
        m_dns64_state->discovery_upstream.reset();
    }
}

} // namespace qv::dns
