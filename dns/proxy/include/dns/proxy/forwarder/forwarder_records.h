#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/logger.h"
#include "dns/net/ldns_pkt_ptr.h"
#include "dns/upstream/dns_message_info.h"
#include "dns/upstream/upstream.h"

// ldns's record list, declared without ldns's headers (they redefine bool in C++).
typedef struct ldns_struct_rr_list ldns_rr_list;

// The records that travel with one DNS message through the forwarder.
namespace qv::dns {

/** Why the forwarder itself made or replaced an answer. */
enum BlockReason : int32_t {
    BR_NONE = 0, ///< no reason; also every answer from cache or upstream
    BR_CANARY_DOMAIN = 1,
    BR_DDR = 2,
    BR_IPV6 = 3,
    BR_QUERY_RULE = 4,
    BR_RESPONSE_CNAME = 5,
    BR_RESPONSE_IP = 6,
    BR_RESPONSE_HTTPS = 7,
};

/** The record of one processed query, reported through `DnsProxyEvents::on_request_processed`. */
struct QueryProcessedEvent {
    /** Question name with its trailing dot; empty without a request or question. */
    std::string domain;
    /** Question type mnemonic ("A", "AAAA", ...). */
    std::string type;
    /** Wall clock, milliseconds since the Unix epoch, when the record was made. */
    int64_t start_time_ms = 0;
    /** Wall-clock milliseconds from `start_time_ms` to finalization; the time-out on a time-out. */
    int32_t elapsed_ms = 0;
    /** RCODE mnemonic of the answer ("NOERROR", "SERVFAIL", ...); empty without an answer. */
    std::string status;
    /** Answer section as text: one line "TYPE, field field ..." per record. */
    std::string answer;
    /** Answer section of the upstream's answer when a response filter replaced it. */
    std::string upstream_answer;
    /** Id of the upstream whose answer was used (cached answers too). */
    std::optional<int32_t> upstream_id;
    /** Wire size of the query as received (upstream road only). */
    int32_t bytes_sent = 0;
    /** Wire size of the upstream's answer as received (upstream road only). */
    int32_t bytes_received = 0;
    /** Texts of the filter rules that matched. */
    std::vector<std::string> rules;
    /** Filter id of each entry of `rules`. */
    std::vector<int32_t> filter_list_ids;
    /** The first rule of the last recorded batch is an exception rule. */
    bool allowlisted = false;
    /** Short text of the error that ended the handling; empty when none. */
    std::string error;
    bool cache_hit = false;
    /** DNSSEC OK was on and the upstream's answer carried an RRSIG record. */
    bool dnssec = false;
    BlockReason block_reason = BR_NONE;

    /** A fresh record: everything empty, `start_time_ms` now. */
    static QueryProcessedEvent fresh();
};

/** Wall clock in milliseconds since the Unix epoch. */
int64_t wall_clock_ms();

/**
 * Fills `event` from the request's first question, the answer's RCODE and answer section,
 * the upstream answer's answer section, the upstream id and the error (short text; its long
 * text is logged at DEBUG), and sets `elapsed_ms`. Every pointer may be null, the error empty.
 */
void finalize_processed_event(QueryProcessedEvent &event, const ldns_pkt *request, const ldns_pkt *response,
        const ldns_pkt *upstream_response, std::optional<int32_t> upstream_id, const Error<DnsError> &error);

/**
 * A record list printed as the event's answer text: for each record line with at least four
 * tab-separated fields, "TYPE," then " field" for each field after the type, then "\n".
 * Null gives an empty text.
 */
std::string answer_text(const ldns_rr_list *records);

/**
 * Dumps `message` in presentation form at DEBUG, captioned with the stage; made only when
 * the logger admits DEBUG. `info` (may be null) adds the peer and the protocol.
 */
void log_packet(const Logger &logger, const ldns_pkt *message, std::string_view caption,
        const DnsMessageInfo *info = nullptr);

} // namespace qv::dns
