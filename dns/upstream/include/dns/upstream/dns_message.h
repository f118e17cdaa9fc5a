#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/defs.h"
#include "common/error.h"
#include "common/socket_address.h"
#include "dns/net/ldns_pkt_ptr.h"
#include "dns/upstream/upstream.h"

// DNS message helpers over ldns, kept in one translation unit (ldns's headers redefine bool in C++).
namespace qv::dns::message {

/** Record types the upstreams ask for. */
enum QueryType : uint16_t {
    QT_A = 1,
    QT_AAAA = 28,
};

/** Wire form of `pkt`; DE_ENCODE_ERROR with ldns's text on failure. */
Result<Uint8Vector, DnsError> encode(const ldns_pkt *pkt);
/** A packet from its wire form; DE_DECODE_ERROR with ldns's text on failure. */
Result<ldns_pkt_ptr, DnsError> decode(Uint8View wire);
/** A packet, or null when the bytes are not a DNS message. */
ldns_pkt_ptr try_decode(Uint8View wire);

uint16_t id(const ldns_pkt *pkt);
void set_id(ldns_pkt *pkt, uint16_t id);
bool truncated(const ldns_pkt *pkt);
uint16_t answer_count(const ldns_pkt *pkt);
/** The owner name of the first question ("example.org."), or nothing without one. */
std::optional<std::string> first_question_name(const ldns_pkt *pkt);

/**
 * Whether `reply` asks what `query` asked: the same number of questions, each with the same
 * name (letter case aside), type and class.
 */
bool same_question(const ldns_pkt *query, const ldns_pkt *reply);
/** `same_question` over wire forms; true when either does not decode (there is nothing to compare). */
bool same_question(Uint8View query, Uint8View reply);
/**
 * Whether a reply read from a connection answers `query`: `same_question` over the wire forms,
 * or a reply without a question whose RCODE is not NOERROR (servers refuse or reject a query
 * without echoing it). For streams only: a connection has no off-path sender to forge such a
 * reply, while over UDP the question is part of what a forger must guess (RFC 5452).
 */
bool answers_on_connection(Uint8View query, Uint8View reply);

/** A query for `name` of `type`, class IN, recursion desired; null when the name is not a domain name. */
ldns_pkt_ptr make_query(std::string_view name, QueryType type, uint16_t id);
/** A random 16-bit query id (ldns's generator). */
uint16_t random_id();

/** One address record of the answer section: its bytes, or the record's text when they are not an address. */
struct AnswerAddress {
    Uint8Vector bytes;
    std::string text;
};
/** The A and AAAA records of the answer section, in order; other records are skipped. */
std::vector<AnswerAddress> answer_addresses(const ldns_pkt *pkt);

} // namespace qv::dns::message
