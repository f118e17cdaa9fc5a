#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <stdbool.h> // before ldns, which defines bool in C++ otherwise

#include <ldns/ldns.h>

#include "dns/proxy/forwarder/response_truncation.h"

namespace qv::dns {

namespace {

constexpr size_t HEADER_SIZE = 12;
// Owner (root), type, class, TTL, rdata length.
constexpr size_t OPT_FIXED_SIZE = 11;
// The least an OPT record is counted as.
constexpr size_t OPT_MIN_SIZE = 15;

// What ldns writes as the OPT record's rdata: the structured option list when there is
// one, else the raw option data.
size_t opt_rdata_size(const ldns_pkt *message) {
    if (message->_edns_list != nullptr) {
        return ldns_edns_option_list_get_options_size(message->_edns_list);
    }
    const ldns_rdf *data = ldns_pkt_edns_data(message);
    return data != nullptr ? ldns_rdf_size(data) : 0;
}

} // namespace

size_t compressed_name_size(const ldns_rdf *name, SuffixTable *table, size_t offset) {
    return table != nullptr ? table->name_size(name, offset) : ldns_rdf_size(name);
}

size_t record_wire_size(const ldns_rr *rr, int section, SuffixTable *table, size_t offset) {
    return dns_record_size(rr, section, table, offset);
}

size_t fit_records(const ldns_rr_list *list, int section, SuffixTable &table, size_t limit, size_t &total) {
    size_t count = list != nullptr ? ldns_rr_list_rr_count(list) : 0;
    for (size_t i = 0; i < count; ++i) {
        const ldns_rr *rr = ldns_rr_list_rr(list, i);
        total += rr != nullptr ? record_wire_size(rr, section, &table, total) : 0;
        if (total > limit) {
            total = limit;
            return i;
        }
        if (total == limit) {
            return i + 1;
        }
    }
    return count;
}

bool truncate_message(ldns_pkt *message, uint16_t max_size) {
    size_t limit = std::max(max_size, MIN_UDP_PAYLOAD_SIZE);
    size_t total = HEADER_SIZE;
    if (ldns_pkt_edns(message)) {
        // Padding, cookies and extended errors count: a fixed 15 would let them overflow the limit.
        total += std::max(OPT_MIN_SIZE, OPT_FIXED_SIZE + opt_rdata_size(message));
    }
    if (const ldns_rr *tsig = ldns_pkt_tsig(message); tsig != nullptr) {
        total += record_wire_size(tsig, LDNS_SECTION_ADDITIONAL, nullptr, 0);
    }

    SuffixTable table;
    const std::array<ldns_rr_list *, 4> sections = {
            ldns_pkt_question(message), ldns_pkt_answer(message), ldns_pkt_authority(message), ldns_pkt_additional(message)};
    const std::array<uint16_t, 4> counts = {
            ldns_pkt_qdcount(message), ldns_pkt_ancount(message), ldns_pkt_nscount(message), ldns_pkt_arcount(message)};
    std::array<size_t, 4> kept{};
    bool dropped = false;
    for (int s = 0; s < 4; ++s) {
        kept[s] = limit < total ? 0 : fit_records(sections[s], s, table, limit, total);
        if (ldns_rr_list *list = sections[s]; list != nullptr) {
            while (ldns_rr_list_rr_count(list) > kept[s]) {
                ldns_rr_free(ldns_rr_list_pop_rr(list));
            }
        }
        dropped |= kept[s] != counts[s];
    }
    ldns_pkt_set_tc(message, ldns_pkt_tc(message) || dropped);
    ldns_pkt_set_qdcount(message, uint16_t(kept[0]));
    ldns_pkt_set_ancount(message, uint16_t(kept[1]));
    ldns_pkt_set_nscount(message, uint16_t(kept[2]));
    ldns_pkt_set_arcount(message, uint16_t(kept[3]));
    return dropped;
}

std::string UdpTruncation::caption() const {
    return fmt::format("Truncated response (edns: {}, max size: {})", request_has_edns, client_size);
}

UdpTruncation truncate_udp_response(ldns_pkt *answer, const ldns_pkt *request) {
    UdpTruncation result;
    result.request_has_edns = ldns_pkt_edns(request);
    result.client_size = result.request_has_edns ? ldns_pkt_edns_udp_size(request) : MIN_UDP_PAYLOAD_SIZE;
    // A larger size would let through an answer that no datagram can carry: it would not go out.
    result.truncated = truncate_message(answer, std::min(result.client_size, MAX_UDP_PAYLOAD_SIZE));
    return result;
}

} // namespace qv::dns
