// ldns lives in this translation unit only.
#include <stdbool.h>

#include <ldns/ldns.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/dns_wire.h"
#include "net/dns_packet.h"

namespace qv {

namespace {

// Source of query IDs. fetch_add hands out the current value and steps it in one atomic action, so
// concurrent callers get different IDs until the 16-bit counter wraps from 65535 to 0.
std::atomic<uint16_t> g_next_query_id{1};

constexpr uint16_t SVC_PARAM_KEY_ECH = 5;

std::optional<DnsRecordType> question_type(const ldns_rr *question) {
    switch (ldns_rr_get_type(question)) {
    case LDNS_RR_TYPE_A:
        return RT_A;
    case LDNS_RR_TYPE_AAAA:
        return RT_AAAA;
    default:
        return std::nullopt;
    }
}

// Keeps names in the order they first appear and drops repeats. The comparison is on exact text,
// so spellings that differ in case stay separate entries.
void add_name(std::vector<std::string> &names, const ldns_rdf *name) {
    std::string text = dns_name_to_text(name);
    if (std::find(names.begin(), names.end(), text) == names.end()) {
        names.push_back(std::move(text));
    }
}

uint16_t read_u16(const uint8_t *p) {
    // Network byte order: the bytes 0x01 0x02 give 258.
    return uint16_t(p[0] << 8 | p[1]);
}

/** Removes the first ech parameter from one SvcParams field; false when there is none or the field is malformed. */
bool remove_ech(ldns_rdf *params) {
    uint8_t *data = ldns_rdf_data(params);
    size_t size = ldns_rdf_size(params);
    size_t pos = 0;
    // pos stays at or below size, so the unsigned subtraction cannot wrap. A parameter starts with
    // a two-byte key and a two-byte length; a tail shorter than that ends the scan.
    while (size - pos >= 4) {
        uint16_t key = read_u16(data + pos);
        size_t length = read_u16(data + pos + 2);
        if (length > size - pos - 4) {
            return false;
        }
        size_t end = pos + 4 + length;
        if (key == SVC_PARAM_KEY_ECH) {
            // Closes the gap in place, with memmove because the ranges may overlap. In a 40-byte
            // field with the parameter at 8 to 28, the last 12 bytes move to offset 8 and the size
            // becomes 20.
            std::memmove(data + pos, data + end, size - end);
            ldns_rdf_set_size(params, size - (end - pos));
            return true;
        }
        pos = end;
    }
    return false;
}

} // namespace

void LdnsPktDeleter::operator()(ldns_struct_pkt *pkt) const {
    ldns_pkt_free(pkt);
}

void LdnsBufferDeleter::operator()(ldns_struct_buffer *buf) const {
    ldns_buffer_free(buf);
}

// The text comes back without its final dot: "example.org." gives "example.org" and the root name
// gives an empty string. Empty also means that ldns could not produce the text.
std::string dns_name_to_text(const ldns_struct_rdf *name) {
    char *str = ldns_rdf2str(name);
    if (str == nullptr) {
        return {};
    }
    std::string text = str;
    std::free(str);
    // ldns decides whether the last dot ends the name, since an escaped dot belongs to the label
    // and must stay.
    if (ldns_dname_str_absolute(text.c_str())) {
        text.pop_back();
    }
    return text;
}

DnsMakeQueryResult dns_make_query(const DnsQueryRequest &request) {
    std::string name = request.name;
    if (!ldns_dname_str_absolute(name.c_str())) {
        name += '.';
    }
    ldns_rdf *owner = ldns_dname_new_frm_str(name.c_str());
    if (owner == nullptr) {
        return std::string{"Invalid domain name"};
    }
    // Once created, the packet owns the owner name and frees it with itself. A type other than
    // RT_A is asked as AAAA.
    LdnsPktPtr pkt{ldns_pkt_query_new(
            owner, request.type == RT_A ? LDNS_RR_TYPE_A : LDNS_RR_TYPE_AAAA, LDNS_RR_CLASS_IN, LDNS_RD)};
    if (pkt == nullptr) {
        return std::string{ldns_get_errorstr_by_id(LDNS_STATUS_MEM_ERR)};
    }
    ldns_pkt_set_id(pkt.get(), g_next_query_id.fetch_add(1));
    Uint8Vector wire = dns_message_wire(pkt.get());
    if (wire.empty()) {
        return std::string{ldns_get_errorstr_by_id(LDNS_STATUS_MEM_ERR)};
    }
    // The ID is read back from the packet because another thread may have moved the counter on
    // since.
    return DnsQuery{ldns_pkt_id(pkt.get()), std::move(wire)};
}

DnsParseResult dns_parse_response(Uint8View bytes) {
    ldns_pkt *raw = nullptr;
    auto status = ldns_status(dns_message_read(&raw, bytes.data(), bytes.size()));
    if (status != LDNS_STATUS_OK) {
        return std::string{ldns_get_errorstr_by_id(status)};
    }
    // Takes ownership at once, so that the early returns below free the packet.
    LdnsPktPtr pkt{raw};
    uint16_t id = ldns_pkt_id(raw);
    const ldns_rr_list *questions = ldns_pkt_question(raw);
    const ldns_rr *question = (questions != nullptr && ldns_rr_list_rr_count(questions) > 0)
            ? ldns_rr_list_rr(questions, 0)
            : nullptr;

    if (!ldns_pkt_qr(raw)) {
        if (question == nullptr) {
            return DnsParsedOther{id};
        }
        return DnsParsedQuery{id, question_type(question), dns_name_to_text(ldns_rr_owner(question))};
    }
    if (ldns_pkt_get_rcode(raw) != LDNS_RCODE_NOERROR || question == nullptr) {
        return DnsParsedOther{id};
    }

    DnsParsedResponse response{id, question_type(question), {}, {}, nullptr};
    const ldns_rr_list *answers = ldns_pkt_answer(raw);
    size_t count = answers != nullptr ? ldns_rr_list_rr_count(answers) : 0;
    for (size_t i = 0; i < count; ++i) {
        const ldns_rr *rr = ldns_rr_list_rr(answers, i);
        switch (ldns_rr_get_type(rr)) {
        case LDNS_RR_TYPE_A:
        case LDNS_RR_TYPE_AAAA: {
            const ldns_rdf *field = ldns_rr_rd_count(rr) > 0 ? ldns_rr_rdf(rr, 0) : nullptr;
            // The field's length is checked before add_name, so a record with another length
            // leaves neither a name nor an address.
            if (field == nullptr || (ldns_rdf_size(field) != 4 && ldns_rdf_size(field) != 16)) {
                break;
            }
            add_name(response.names, ldns_rr_owner(rr));
            const uint8_t *data = ldns_rdf_data(field);
            response.addresses.push_back({Uint8Vector(data, data + ldns_rdf_size(field)), ldns_rr_ttl(rr)});
            break;
        }
        case LDNS_RR_TYPE_CNAME:
            if (ldns_rr_rd_count(rr) > 0 && ldns_rr_rdf(rr, 0) != nullptr) {
                // Owner before target keeps a chain readable: a to b and b to c give a, b, c, with
                // b listed once.
                add_name(response.names, ldns_rr_owner(rr));
                add_name(response.names, ldns_rr_rdf(rr, 0));
            }
            break;
        case LDNS_RR_TYPE_SVCB:
        case LDNS_RR_TYPE_HTTPS:
            add_name(response.names, ldns_rr_owner(rr));
            break;
        default:
            break;
        }
    }
    // Moved last: question and the answer records point into this packet, which the response owns
    // from here on.
    response.packet = std::move(pkt);
    return response;
}

bool dns_remove_ech_param(ldns_struct_pkt *packet) {
    bool removed = false;
    const ldns_rr_list *answers = ldns_pkt_answer(packet);
    // The header's count and the list's length can differ in an edited packet; the smaller one
    // keeps the index inside the list.
    size_t count = std::min<size_t>(ldns_pkt_ancount(packet), answers != nullptr ? ldns_rr_list_rr_count(answers) : 0);
    for (size_t i = 0; i < count; ++i) {
        ldns_rr *rr = ldns_rr_list_rr(answers, i);
        ldns_rr_type type = ldns_rr_get_type(rr);
        // The three fields are priority, target name and parameters, so index 2 below exists.
        if ((type != LDNS_RR_TYPE_SVCB && type != LDNS_RR_TYPE_HTTPS) || ldns_rr_rd_count(rr) != 3) {
            continue;
        }
        ldns_rdf *params = ldns_rr_rdf(rr, 2);
        if (params == nullptr || ldns_rdf_get_type(params) != LDNS_RDF_TYPE_SVCPARAMS) {
            continue;
        }
        removed |= remove_ech(params);
    }
    return removed;
}

LdnsBufferPtr dns_packet_to_wire(const ldns_struct_pkt *packet) {
    LdnsBufferPtr buffer{ldns_buffer_new(std::max<size_t>(ldns_pkt_size(packet), LDNS_MIN_BUFLEN))};
    if (buffer == nullptr) {
        return nullptr;
    }
    if (dns_message_write(buffer.get(), packet) != LDNS_STATUS_OK) {
        return nullptr;
    }
    return buffer;
}

Uint8View dns_buffer_bytes(const ldns_struct_buffer *buffer) {
    // The write position marks the end of the message. The view borrows the buffer's memory and
    // must not outlive it.
    return {ldns_buffer_begin(buffer), ldns_buffer_position(buffer)};
}

LdnsPktPtr dns_parse_packet(Uint8View wire) {
    ldns_pkt *pkt = nullptr;
    if (dns_message_read(&pkt, wire.data(), wire.size()) != LDNS_STATUS_OK) {
        return nullptr;
    }
    return LdnsPktPtr{pkt};
}

} // namespace qv
