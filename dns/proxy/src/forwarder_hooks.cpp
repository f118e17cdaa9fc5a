// Steps of the request path that other components fill in. Until then each passes the
// message through as it is.

#include "forwarder_internal.h"
#include "response_filter.h"

namespace qv::dns {

// Request filtering: a blocking or rewritten answer, or none to go on.
coro::Task<std::optional<ldns_pkt_ptr>> DnsForwarder::apply_filter(FilteringContext &context) {
    FilterEnv env{*m_settings, m_filter_manager->filter_handle, m_log,
            [this](std::string_view domain, ldns_pkt *request, bool retransmitted) {
                return do_upstreams_exchange(domain, request, retransmitted, nullptr);
            },
            m_shutdown_guard};
    return dns::apply_filter(std::move(env), context);
}

// Post-processing of an upstream answer: a replacement answer, or none (the context's
// response may have been edited in place).
coro::Task<std::optional<ldns_pkt_ptr>> DnsForwarder::handle_response(FilteringContext &context, Upstream *upstream,
        std::string_view domain, uint16_t qtype, const DnsMessageInfo *info) {
    FilterEnv env{*m_settings, m_filter_manager->filter_handle, m_log,
            [this](std::string_view name, ldns_pkt *request, bool retransmitted) {
                return do_upstreams_exchange(name, request, retransmitted, nullptr);
            },
            m_shutdown_guard};
    std::optional<int32_t> upstream_id = upstream != nullptr ? std::optional{upstream->options().id} : std::nullopt;
    return dns::handle_response(std::move(env), context, upstream_id, domain, qtype, info, {});
}

// Whether the answer counts as DNSSEC-signed for the event; strips the DNSSEC records
// from the answer when the forwarder itself asked for them.
bool DnsForwarder::finalize_dnssec_log_logic(ldns_pkt *response, bool do_added) {
    return dns::finalize_dnssec_log_logic(m_log, *m_settings, response, do_added);
}

// Cuts a UDP answer to the client's size.
void DnsForwarder::truncate_udp_response(ldns_pkt *, const ldns_pkt *, const DnsMessageInfo *) {
}

std::optional<DnsForwarder::CachedAnswer> DnsForwarder::cache_lookup(const ldns_pkt *, bool) {
    return std::nullopt;
}

void DnsForwarder::cache_put(const ldns_pkt *, const ldns_pkt *, std::optional<int32_t>, bool) {
}

void DnsForwarder::cache_erase(const ldns_pkt *, bool) {
}

void DnsForwarder::cache_set_capacity(size_t capacity) {
    m_cache_capacity = capacity;
}

void DnsForwarder::cache_clear() {
}

// Starts the Pref64 discovery of the settings' DNS64 servers.
void DnsForwarder::dns64_start_discovery() {
}

void DnsForwarder::dns64_stop() {
}

} // namespace qv::dns
