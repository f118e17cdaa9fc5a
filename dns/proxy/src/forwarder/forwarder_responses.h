#pragma once

#include <cstdint>

#include "dns/net/ldns_pkt_ptr.h"

typedef struct ldns_struct_rr ldns_rr;

// Answers the forwarder makes itself. None of them carries an EDNS record.
namespace qv::dns {

/**
 * The response skeleton: the request's id and question section, QR, RD and RA set, opcode
 * QUERY, RCODE NOERROR; the other sections empty.
 */
ldns_pkt_ptr create_response_by_request(const ldns_pkt *request);

/** The skeleton with `rcode`. */
ldns_pkt_ptr create_response_with_rcode(const ldns_pkt *request, uint8_t rcode);

/**
 * The negative-answer SOA for the first question's name: TTL `ttl`, RNAME "hostmaster."
 * joined with the name (alone when they do not join), SERIAL now + 100500, the given RETRY.
 */
ldns_rr *create_soa_record(const ldns_pkt *request, uint32_t ttl, uint32_t retry);

/** The skeleton with RCODE NOERROR and the SOA in the authority section. */
ldns_pkt_ptr create_nodata_response(const ldns_pkt *request, uint32_t ttl, uint32_t retry);

/** The skeleton with RCODE NXDOMAIN and the SOA in the authority section. */
ldns_pkt_ptr create_nxdomain_response(const ldns_pkt *request, uint32_t ttl, uint32_t retry);

/** Header only: `id`, QR set, RCODE FORMERR, every other bit and count zero. */
ldns_pkt_ptr create_format_error_response(uint16_t id);

/**
 * The EDNS that an answer may carry back to one client (RFC 6891 section 7, RFC 3225 section
 * 3): an OPT record only when its request had one, the DO bit only when the request set it.
 * Taken from the request as received, before the forwarder adds DO for the upstream.
 */
struct ClientEdns {
    bool edns = false;
    bool dnssec_ok = false;

    static ClientEdns of(const ldns_pkt *request);
    /** Whether `apply` would change `answer`. */
    [[nodiscard]] bool changes(const ldns_pkt *answer) const;
    /**
     * Removes the answer's OPT record (flags, options and all) when the client sent none, and
     * clears DO when the client did not set it. Never adds an OPT record or DO; the payload
     * size of a kept OPT record stays as it is.
     */
    void apply(ldns_pkt *answer) const;
};

} // namespace qv::dns
