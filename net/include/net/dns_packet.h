#pragma once

// Building and reading DNS messages without knowing the DNS library. Stateless except the
// query-id counter; nothing here throws or logs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/defs.h"

struct ldns_struct_pkt;
struct ldns_struct_rdf;
struct ldns_struct_buffer;

namespace qv {

enum DnsRecordType {
    RT_A = 0,    ///< type A (1)
    RT_AAAA = 1, ///< type AAAA (28)
};

struct LdnsPktDeleter {
    void operator()(ldns_struct_pkt *pkt) const;
};
using LdnsPktPtr = std::unique_ptr<ldns_struct_pkt, LdnsPktDeleter>;

struct LdnsBufferDeleter {
    void operator()(ldns_struct_buffer *buf) const;
};
using LdnsBufferPtr = std::unique_ptr<ldns_struct_buffer, LdnsBufferDeleter>;

struct DnsQueryRequest {
    DnsRecordType type;
    std::string name;
};

struct DnsQuery {
    uint16_t id;
    Uint8Vector wire;
};

/** The query, or the error text. */
using DnsMakeQueryResult = std::variant<DnsQuery, std::string>;

/** A query (QR clear) with at least one question. */
struct DnsParsedQuery {
    uint16_t id;
    /** From the first question; absent for types other than A and AAAA. */
    std::optional<DnsRecordType> type;
    /** The first question's name, exactly as sent, without the final dot. */
    std::string name;
};

struct DnsAnswerAddress {
    Uint8Vector address; ///< 4 or 16 bytes
    uint32_t ttl;
};

/** A response with RCODE 0 and at least one question. */
struct DnsParsedResponse {
    uint16_t id;
    std::optional<DnsRecordType> type;
    /** Owner names of A, AAAA, SVCB and HTTPS answers and both ends of CNAME answers, each
     * once (exact comparison), in first-seen order. */
    std::vector<std::string> names;
    /** A and AAAA answers, in order. */
    std::vector<DnsAnswerAddress> addresses;
    /** The parsed message, kept for changing and writing it back. */
    LdnsPktPtr packet;
};

/** A query without a question, or a response with an error RCODE or without a question. */
struct DnsParsedOther {
    uint16_t id;
};

/** Alternative 3: the bytes are no DNS message (the library's text for the failure). */
using DnsParseResult = std::variant<DnsParsedQuery, DnsParsedResponse, DnsParsedOther, std::string>;

/**
 * One recursive query (RD only, class IN, no EDNS) for `name` (a final dot is optional; ""
 * asks for the root). The id comes from a process-wide counter that starts at 1 and wraps.
 * @return the error text for a name that is no domain name (a label over 63 bytes, a name
 *         over 255 bytes, an empty label).
 */
DnsMakeQueryResult dns_make_query(const DnsQueryRequest &request);

/** Parses a query or a response. */
DnsParseResult dns_parse_response(Uint8View wire);

/**
 * Removes the "ech" parameter (key 5) from every SVCB and HTTPS answer. A record whose
 * parameters are malformed is left as it is.
 * @return true when anything was removed.
 */
bool dns_remove_ech_param(ldns_struct_pkt *packet);

/** The packet in wire form (see `dns_buffer_bytes`), or null on failure. */
LdnsBufferPtr dns_packet_to_wire(const ldns_struct_pkt *packet);

/** The bytes written into a buffer of `dns_packet_to_wire`. */
Uint8View dns_buffer_bytes(const ldns_struct_buffer *buffer);

/** Parses wire bytes into a packet; null on any error. */
LdnsPktPtr dns_parse_packet(Uint8View wire);

/** Presentation form of a domain name without the final dot; the root gives "". */
std::string dns_name_to_text(const ldns_struct_rdf *name);

} // namespace qv
