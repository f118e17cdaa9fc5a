#pragma once

// Cutting UDP answers to the size the client can take (RFC 1035, RFC 6891): the wire size
// that ldns will write is estimated with its name compression, whole records are dropped
// from the end of the message until it fits, TC is set and the counts follow.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/dns_wire.h"

// ldns's types, declared without ldns's headers (they redefine bool in C++).
typedef struct ldns_struct_rr_list ldns_rr_list;

namespace qv::dns {

/** The smallest limit an answer is cut to, whatever the client offers. */
constexpr uint16_t MIN_UDP_PAYLOAD_SIZE = 512;
/** The most a UDP datagram over IPv4 carries (65,535 less the IP and UDP headers). */
constexpr uint16_t MAX_UDP_PAYLOAD_SIZE = 65507;

/**
 * The names written so far that later names may point to: the message writer's own table,
 * so that the estimate and the bytes written follow one rule. Lives for one estimate.
 */
using SuffixTable = DnsSuffixTable;

/**
 * Bytes the name takes when written at `offset`: without a table its full length; with one,
 * 1 for the root, 2 for a name already written (a pointer), else its first label plus the
 * rest. Every suffix not yet known is remembered when it starts below 0x4000.
 */
size_t compressed_name_size(const ldns_rdf *name, SuffixTable *table, size_t offset);

/**
 * Bytes the record takes when written at `offset` in `section` (0 question, 1 answer,
 * 2 authority, 3 additional). Names in the rdata of types that ldns writes uncompressed count
 * in full and are not remembered.
 */
size_t record_wire_size(const ldns_rr *rr, int section, SuffixTable *table, size_t offset);

/**
 * Adds the records of `list` to `total` while they fit in `limit`.
 * @return the number of leading records that fit; when one does not, `total` becomes `limit`
 */
size_t fit_records(const ldns_rr_list *list, int section, SuffixTable &table, size_t limit, size_t &total);

/**
 * Drops records from the end of the message until its estimated wire size is at most
 * `max_size` (raised to 512). The OPT record counts as what it carries, at least 15 bytes.
 * Sets TC when anything was dropped (it is never cleared) and sets the four counts.
 * @return whether records were dropped
 */
bool truncate_message(ldns_pkt *message, uint16_t max_size);

/** What `truncate_udp_response` did. */
struct UdpTruncation {
    bool truncated = false;
    bool request_has_edns = false;
    /** The request's EDNS payload size or 512, before the 512 floor. */
    uint16_t client_size = 0;

    /** "Truncated response (edns: <bool>, max size: <client_size>)": the caption of the dump. */
    std::string caption() const;
};

/**
 * Cuts an answer that goes back over UDP to what `request` (in its current form) offers:
 * its EDNS payload size (at most what one datagram carries), 512 without EDNS. The caller
 * passes UDP answers only.
 */
UdpTruncation truncate_udp_response(ldns_pkt *answer, const ldns_pkt *request);

} // namespace qv::dns
