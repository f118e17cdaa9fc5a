/*
 * Builds the replies the forwarder makes itself and trims EDNS from answers for clients that did
 * not ask for it. The builders stack: create_response_by_request echoes the request,
 * create_nodata_response adds an SOA to that packet, and create_nxdomain_response then changes its
 * response code. ClientEdns is taken from a request with `of` and later run over an answer with
 * `apply`. A packet owns the lists and records put into it, so names and lists borrowed from the
 * request are cloned first.
 */
#include <stdbool.h>

#include <ctime>

#include <ldns/ldns.h>

#include "forwarder_responses.h"

namespace qv::dns {

namespace {

// The primary-server name of every SOA the proxy makes up.
constexpr const char *SOA_MNAME = "fake-for-negative-caching.velmora.invalid.";
constexpr uint32_t SOA_SERIAL_OFFSET = 100500;
constexpr uint32_t SOA_REFRESH = 1800;
constexpr uint32_t SOA_EXPIRE = 604800;
constexpr uint32_t SOA_MINIMUM = 86400;

ldns_rdf *int32_rdf(ldns_rdf_type type, uint32_t value) {
    return ldns_native2rdf_int32(type, value);
}

} // namespace

ldns_pkt_ptr create_response_by_request(const ldns_pkt *request) {
    ldns_pkt_ptr response{ldns_pkt_new()};
    ldns_pkt_set_id(response.get(), ldns_pkt_id(request));
    ldns_pkt_set_qr(response.get(), true);
    ldns_pkt_set_rd(response.get(), true);
    ldns_pkt_set_ra(response.get(), true);
    ldns_pkt_set_opcode(response.get(), LDNS_PACKET_QUERY);
    ldns_pkt_set_rcode(response.get(), LDNS_RCODE_NOERROR);
    ldns_rr_list *question = ldns_pkt_question(request);
    if (question != nullptr && ldns_rr_list_rr_count(question) > 0) {
        // ldns_pkt_new has already allocated an empty question list and the setter only swaps the
        // pointer, so the old list would leak if it were not freed here.
        ldns_rr_list_free(ldns_pkt_question(response.get()));
        ldns_pkt_set_question(response.get(), ldns_rr_list_clone(question));
    }
    // Swapping the list does not touch the header count, so it is set separately.
    ldns_pkt_set_qdcount(response.get(), ldns_pkt_qdcount(request));
    return response;
}

ldns_pkt_ptr create_response_with_rcode(const ldns_pkt *request, uint8_t rcode) {
    ldns_pkt_ptr response = create_response_by_request(request);
    ldns_pkt_set_rcode(response.get(), rcode);
    return response;
}

// The caller owns the result until it pushes it into a packet. The fields must be pushed in SOA
// wire order, because ldns knows them by position only.
ldns_rr *create_soa_record(const ldns_pkt *request, uint32_t ttl, uint32_t retry) {
    const ldns_rr *question = ldns_rr_list_rr(ldns_pkt_question(request), 0);
    ldns_rr *soa = ldns_rr_new();
    ldns_rr_set_owner(soa, question != nullptr ? ldns_rdf_clone(ldns_rr_owner(question)) : ldns_dname_new_frm_str("."));
    ldns_rr_set_class(soa, LDNS_RR_CLASS_IN);
    ldns_rr_set_type(soa, LDNS_RR_TYPE_SOA);
    ldns_rr_set_ttl(soa, ttl);
    ldns_rr_push_rdf(soa, ldns_dname_new_frm_str(SOA_MNAME));
    // In wire form this is 12 bytes. With example.org (13 bytes) the join takes 12 + 13 - 1 = 24,
    // since one root label is dropped; the longest question name that still fits has 244 bytes,
    // giving exactly 255.
    ldns_rdf *rname = ldns_dname_new_frm_str("hostmaster.");
    // ldns joins names past the 255-byte limit; such a name could not be written out.
    if (question != nullptr
            && (ldns_rdf_size(rname) + ldns_rdf_size(ldns_rr_owner(question)) - 1 > LDNS_MAX_DOMAINLEN
                    || ldns_dname_cat(rname, ldns_rr_owner(question)) != LDNS_STATUS_OK)) {
        ldns_rdf_deep_free(rname);
        rname = ldns_dname_new_frm_str("hostmaster.");
    }
    ldns_rr_push_rdf(soa, rname);
    ldns_rr_push_rdf(soa, int32_rdf(LDNS_RDF_TYPE_INT32, uint32_t(std::time(nullptr)) + SOA_SERIAL_OFFSET));
    ldns_rr_push_rdf(soa, int32_rdf(LDNS_RDF_TYPE_PERIOD, SOA_REFRESH));
    ldns_rr_push_rdf(soa, int32_rdf(LDNS_RDF_TYPE_PERIOD, retry));
    ldns_rr_push_rdf(soa, int32_rdf(LDNS_RDF_TYPE_PERIOD, SOA_EXPIRE));
    ldns_rr_push_rdf(soa, int32_rdf(LDNS_RDF_TYPE_PERIOD, SOA_MINIMUM));
    return soa;
}

ldns_pkt_ptr create_nodata_response(const ldns_pkt *request, uint32_t ttl, uint32_t retry) {
    ldns_pkt_ptr response = create_response_by_request(request);
    // The packet takes over the record and raises its authority count.
    ldns_pkt_push_rr(response.get(), LDNS_SECTION_AUTHORITY, create_soa_record(request, ttl, retry));
    return response;
}

ldns_pkt_ptr create_nxdomain_response(const ldns_pkt *request, uint32_t ttl, uint32_t retry) {
    ldns_pkt_ptr response = create_nodata_response(request, ttl, retry);
    ldns_pkt_set_rcode(response.get(), LDNS_RCODE_NXDOMAIN);
    return response;
}

ldns_pkt_ptr create_format_error_response(uint16_t id) {
    ldns_pkt_ptr response{ldns_pkt_new()};
    ldns_pkt_set_id(response.get(), id);
    ldns_pkt_set_qr(response.get(), true);
    ldns_pkt_set_rcode(response.get(), LDNS_RCODE_FORMERR);
    return response;
}

ClientEdns ClientEdns::of(const ldns_pkt *request) {
    bool edns = ldns_pkt_edns(request);
    return ClientEdns{edns, edns && ldns_pkt_edns_do(request)};
}

bool ClientEdns::changes(const ldns_pkt *answer) const {
    if (!ldns_pkt_edns(answer)) {
        return false;
    }
    // Has to stay in step with the branches of `apply`. For a client with EDNS but no DO, an
    // answer with DO gives true and one without it gives false.
    return !edns || (!dnssec_ok && ldns_pkt_edns_do(answer));
}

void ClientEdns::apply(ldns_pkt *answer) const {
    if (!ldns_pkt_edns(answer)) {
        return;
    }
    if (edns) {
        if (!dnssec_ok) {
            ldns_pkt_set_edns_do(answer, false);
        }
        return;
    }
    // ldns_pkt_edns reports a record if the size, the extended code, the data, the DO bit (kept in
    // Z) or the presence flag is set, so clearing the flag alone would not remove it.
    ldns_pkt_set_edns_udp_size(answer, 0);
    ldns_pkt_set_edns_extended_rcode(answer, 0);
    ldns_pkt_set_edns_version(answer, 0);
    ldns_pkt_set_edns_z(answer, 0);
    // Freed pointers are nulled as well, or freeing the packet would release them a second time.
    ldns_rdf_deep_free(ldns_pkt_edns_data(answer));
    ldns_pkt_set_edns_data(answer, nullptr);
    ldns_edns_option_list_deep_free(answer->_edns_list);
    answer->_edns_list = nullptr;
    answer->_edns_present = false;
}

} // namespace qv::dns
