// Steps of the request path that other components fill in. Until then each passes the
// message through as it is.

#include "forwarder_internal.h"

namespace qv::dns {

// Request filtering: a blocking or rewritten answer, or none to go on.
coro::Task<std::optional<ldns_pkt_ptr>> DnsForwarder::apply_filter(FilteringContext &) {
    co_return std::nullopt;
}

// Post-processing of an upstream answer: a replacement answer, or none (the context's
// response may have been edited in place).
coro::Task<std::optional<ldns_pkt_ptr>> DnsForwarder::handle_response(
        FilteringContext &, Upstream *, std::string_view, uint16_t, const DnsMessageInfo *) {
    co_return std::nullopt;
}

// Whether the answer counts as DNSSEC-signed for the event; strips the DNSSEC records
// from the answer when the forwarder itself asked for them.
bool DnsForwarder::finalize_dnssec_log_logic(ldns_pkt *, bool) {
    return false;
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
