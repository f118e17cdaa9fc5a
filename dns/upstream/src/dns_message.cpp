/*
 * Converts DNS messages between wire bytes and ldns packets, builds queries, and reads from
 * packets what the upstreams need. Packets are handed out in ldns_pkt_ptr, which owns them, while
 * functions taking a plain ldns_pkt pointer only borrow it. The question checks decide whether a
 * reply belongs to a query; the overloads on raw bytes decode both sides first and lean towards
 * accepting what cannot be decoded.
 */
#include <stdbool.h>

#include <ldns/ldns.h>

#include "common/dns_wire.h"
#include "dns/upstream/dns_message.h"

namespace qv::dns::message {

Result<Uint8Vector, DnsError> encode(const ldns_pkt *pkt) {
    ldns_buffer *buffer = ldns_buffer_new(64);
    if (buffer == nullptr) {
        return make_error(DE_ENCODE_ERROR, "Out of memory");
    }
    ldns_status status = ldns_status(dns_message_write(buffer, pkt));
    if (status != LDNS_STATUS_OK) {
        ldns_buffer_free(buffer);
        return make_error(DE_ENCODE_ERROR, ldns_get_errorstr_by_id(status));
    }
    const uint8_t *begin = ldns_buffer_begin(buffer);
    // The buffer's position is the number of bytes written; they are copied out before the buffer
    // is freed.
    Uint8Vector wire(begin, begin + ldns_buffer_position(buffer));
    ldns_buffer_free(buffer);
    return wire;
}

Result<ldns_pkt_ptr, DnsError> decode(Uint8View wire) {
    ldns_pkt *pkt = nullptr;
    auto status = ldns_status(dns_message_read(&pkt, wire.data(), wire.size()));
    if (status != LDNS_STATUS_OK) {
        return make_error(DE_DECODE_ERROR, ldns_get_errorstr_by_id(status));
    }
    return ldns_pkt_ptr{pkt};
}

// Like decode, for callers that need no reason: a null pointer stands for any failure.
ldns_pkt_ptr try_decode(Uint8View wire) {
    ldns_pkt *pkt = nullptr;
    if (dns_message_read(&pkt, wire.data(), wire.size()) != LDNS_STATUS_OK) {
        return nullptr;
    }
    return ldns_pkt_ptr{pkt};
}

uint16_t id(const ldns_pkt *pkt) {
    return ldns_pkt_id(pkt);
}

void set_id(ldns_pkt *pkt, uint16_t id) {
    ldns_pkt_set_id(pkt, id);
}

bool truncated(const ldns_pkt *pkt) {
    return ldns_pkt_tc(pkt);
}

uint16_t answer_count(const ldns_pkt *pkt) {
    return ldns_pkt_ancount(pkt);
}

// Gives the name in ldns's text form, which ends with a dot ("example.com."), or nothing when the
// packet has no question.
std::optional<std::string> first_question_name(const ldns_pkt *pkt) {
    const ldns_rr_list *question = ldns_pkt_question(pkt);
    if (question == nullptr || ldns_rr_list_rr_count(question) == 0) {
        return std::nullopt;
    }
    const ldns_rdf *owner = ldns_rr_owner(ldns_rr_list_rr(question, 0));
    if (owner == nullptr) {
        return std::nullopt;
    }
    char *text = ldns_rdf2str(owner);
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string name{text};
    // ldns_rdf2str allocates the text with malloc and leaves it to the caller.
    free(text);
    return name;
}

namespace {

// ldns_dname_compare's equality in one pass (it walks a name once per label): the wire forms
// match ASCII case-insensitively. Length bytes are at most 63, so lowering leaves them be.
bool same_name(const ldns_rdf *a, const ldns_rdf *b) {
    // "Example.com" and "example.COM" both take 13 bytes on the wire and match; names of different
    // sizes cannot.
    size_t size = ldns_rdf_size(a);
    if (size != ldns_rdf_size(b)) {
        return false;
    }
    const uint8_t *x = ldns_rdf_data(a);
    const uint8_t *y = ldns_rdf_data(b);
    auto lower = [](uint8_t c) {
        return c >= 'A' && c <= 'Z' ? uint8_t(c - 'A' + 'a') : c;
    };
    for (size_t i = 0; i < size; ++i) {
        if (lower(x[i]) != lower(y[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

// Questions are compared pairwise in order by type, class and name. Two packets without questions
// match; differing counts do not.
bool same_question(const ldns_pkt *query, const ldns_pkt *reply) {
    const ldns_rr_list *asked = ldns_pkt_question(query);
    const ldns_rr_list *answered = ldns_pkt_question(reply);
    size_t count = asked != nullptr ? ldns_rr_list_rr_count(asked) : 0;
    if (count != (answered != nullptr ? ldns_rr_list_rr_count(answered) : 0)) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        const ldns_rr *a = ldns_rr_list_rr(asked, i);
        const ldns_rr *b = ldns_rr_list_rr(answered, i);
        const ldns_rdf *name_a = ldns_rr_owner(a);
        const ldns_rdf *name_b = ldns_rr_owner(b);
        if (ldns_rr_get_type(a) != ldns_rr_get_type(b) || ldns_rr_get_class(a) != ldns_rr_get_class(b)
                || name_a == nullptr || name_b == nullptr || !same_name(name_a, name_b)) {
            return false;
        }
    }
    return true;
}

bool same_question(Uint8View query, Uint8View reply) {
    ldns_pkt_ptr asked = try_decode(query);
    ldns_pkt_ptr answered = try_decode(reply);
    // Only a proven mismatch gives false, so a message that cannot be decoded counts as a match.
    return asked == nullptr || answered == nullptr || same_question(asked.get(), answered.get());
}

// Looser than same_question: a server reporting an error may leave the question out, so a bare
// FORMERR reply is accepted. A NOERROR reply without the question is not, nor is one that carries
// a different question.
bool answers_on_connection(Uint8View query, Uint8View reply) {
    ldns_pkt_ptr asked = try_decode(query);
    ldns_pkt_ptr answered = try_decode(reply);
    if (asked == nullptr || answered == nullptr || same_question(asked.get(), answered.get())) {
        return true;
    }
    const ldns_rr_list *question = ldns_pkt_question(answered.get());
    bool no_question = question == nullptr || ldns_rr_list_rr_count(question) == 0;
    return no_question && ldns_pkt_get_rcode(answered.get()) != LDNS_RCODE_NOERROR;
}

// A recursive query (RD set) of class IN; null when the name is empty or ldns cannot parse it.
ldns_pkt_ptr make_query(std::string_view name, QueryType type, uint16_t query_id) {
    std::string copy{name};
    ldns_rdf *owner = nullptr;
    if (copy.empty() || ldns_str2rdf_dname(&owner, copy.c_str()) != LDNS_STATUS_OK) {
        return nullptr;
    }
    // The new packet takes over `owner`, so it is not freed here.
    ldns_pkt *pkt = ldns_pkt_query_new(owner, ldns_rr_type(type), LDNS_RR_CLASS_IN, LDNS_RD);
    if (pkt == nullptr) {
        return nullptr;
    }
    ldns_pkt_set_id(pkt, query_id);
    return ldns_pkt_ptr{pkt};
}

uint16_t random_id() {
    return ldns_get_random();
}

// Collects the A and AAAA records in answer order and skips others, such as CNAME. The bytes are
// in network order, 4 for A and 16 for AAAA.
std::vector<AnswerAddress> answer_addresses(const ldns_pkt *pkt) {
    std::vector<AnswerAddress> out;
    const ldns_rr_list *answer = ldns_pkt_answer(pkt);
    if (answer == nullptr) {
        return out;
    }
    for (size_t i = 0; i < ldns_rr_list_rr_count(answer); ++i) {
        const ldns_rr *rr = ldns_rr_list_rr(answer, i);
        ldns_rr_type type = ldns_rr_get_type(rr);
        if (type != LDNS_RR_TYPE_A && type != LDNS_RR_TYPE_AAAA) {
            continue;
        }
        const ldns_rdf *rdf = ldns_rr_rdf(rr, 0);
        AnswerAddress address;
        // A record without data still yields an entry, with its bytes and text left as
        // constructed.
        if (rdf != nullptr) {
            const uint8_t *data = ldns_rdf_data(rdf);
            address.bytes.assign(data, data + ldns_rdf_size(rdf));
            if (char *text = ldns_rdf2str(rdf)) {
                address.text = text;
                free(text);
            }
        }
        out.push_back(std::move(address));
    }
    return out;
}

} // namespace qv::dns::message
