/*
 * Reads and edits the parameter field of SVCB and HTTPS records inside an already parsed packet.
 * for_each_svc_param finds these records in the answer section and walks each one's parameters,
 * calling the action at the record's start, at each parameter and at its end. An action that
 * shortens or drops a parameter moves `next`, which the walk then follows. Removals that leave
 * other parameters dangling are settled at the record's end, once all parameters have been seen.
 * Stripping DNSSEC records is a separate pass over the answer and authority sections.
 */
#include <algorithm>
#include <cstring>
#include <optional>

#include <sys/socket.h>

#include <stdbool.h> // before ldns, which defines bool in C++ otherwise

#include <ldns/ldns.h>

#include "common/net_utils.h"
#include "common/socket_address.h"
#include "dns/proxy/forwarder/svcb_https_helpers.h"

namespace qv::dns {

namespace {

using SvcParam = SvcbHttpsHelpers::SvcParam;

// Two bytes of key and two bytes of value length come before the value; `start` in a parameter is
// the offset of the key.
constexpr size_t PARAM_HEADER_SIZE = 4;
constexpr size_t MAX_RDATA_SIZE = 0xFFFF;

// High byte first: the bytes 01 02 give 258. The caller must have checked that two bytes can be
// read.
uint16_t read_u16(const uint8_t *p) {
    return uint16_t((p[0] << 8) | p[1]);
}

void write_u16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void append_u16(Uint8Vector &out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// Points into the field itself, so a later shrink_param changes the bytes behind it; callers copy
// what they keep before they shrink.
const uint8_t *value_of(const SvcParam &param) {
    return ldns_rdf_data(param.params) + param.start + PARAM_HEADER_SIZE;
}

// Replaces the current parameter's value by `value` (not longer than the old one), or drops
// the parameter with `value` absent; the following bytes move forward to close the gap.
void shrink_param(SvcParam &param, const Uint8Vector *value) {
    // Example: an "alpn" at offset 0 with 6 value bytes (h2, h3) gets the 3 bytes of h2. old_end
    // is 10 and new_end is 7, so what follows moves forward by 3 and the field gets 3 bytes
    // shorter.
    uint8_t *data = ldns_rdf_data(param.params);
    size_t size = ldns_rdf_size(param.params);
    size_t old_end = param.start + PARAM_HEADER_SIZE + param.length;
    size_t new_end = param.start;
    if (value != nullptr) {
        write_u16(data + param.start + 2, uint16_t(value->size()));
        std::memcpy(data + param.start + PARAM_HEADER_SIZE, value->data(), value->size());
        new_end = param.start + PARAM_HEADER_SIZE + value->size();
    }
    std::memmove(data + new_end, data + old_end, size - old_end);
    ldns_rdf_set_size(param.params, size - (old_end - new_end));
    // The walk must go on at the byte that has just moved here; the old end would skip or split
    // the next parameter.
    param.next = new_end;
}

// The parameters of a field as the walk reaches them: it stops at the first one that runs past.
template <typename F>
void walk_params(SvcParam &param, F &&visit) {
    size_t pos = 0;
    while (true) {
        const uint8_t *data = ldns_rdf_data(param.params);
        size_t size = ldns_rdf_size(param.params);
        // The first test keeps the subtraction from wrapping. One to three bytes left over at the
        // end cannot hold a header and are ignored.
        if (pos > size || size - pos < PARAM_HEADER_SIZE) {
            return;
        }
        uint16_t length = read_u16(data + pos + 2);
        size_t remaining = size - pos - PARAM_HEADER_SIZE;
        if (length > remaining) {
            return;
        }
        param.start = pos;
        param.key = read_u16(data + pos);
        param.length = length;
        param.bytes_after = remaining - length;
        param.next = pos + PARAM_HEADER_SIZE + length;
        visit(param);
        pos = param.next;
    }
}

// After a removal from one record: "no-default-alpn" goes when "alpn" went (it means nothing
// without it), and "mandatory" stops naming the keys that are gone, and goes when it names
// none. A "mandatory" of odd length is not a key list and stays.
void drop_dangling_keys(SvcParam &record_param, uint16_t removed_key) {
    // The walks overwrite the position members, so they run on a copy. Its `params` still points
    // to the record's own field, which is edited all the same.
    SvcParam param = record_param;
    std::vector<uint16_t> present;
    walk_params(param, [&](const SvcParam &p) {
        present.push_back(p.key);
    });
    auto is_present = [&](uint16_t key) {
        return std::find(present.begin(), present.end(), key) != present.end();
    };
    // A record may carry the key twice; while one of them is left, the references to it still
    // hold.
    if (is_present(removed_key)) {
        return;
    }
    // Settled before the second walk, since "mandatory" may come before "no-default-alpn" in the
    // field and has to lose both keys at once. A second entry in `gone` also marks that
    // "no-default-alpn" is to be removed.
    std::vector<uint16_t> gone{removed_key};
    if (removed_key == SvcbHttpsHelpers::SPK_ALPN && is_present(SvcbHttpsHelpers::SPK_NO_DEFAULT_ALPN)) {
        gone.push_back(SvcbHttpsHelpers::SPK_NO_DEFAULT_ALPN);
    }
    walk_params(param, [&](SvcParam &p) {
        if (p.key == SvcbHttpsHelpers::SPK_NO_DEFAULT_ALPN && gone.size() > 1) {
            shrink_param(p, nullptr);
            return;
        }
        if (p.key != SvcbHttpsHelpers::SPK_MANDATORY || p.length % 2 != 0) {
            return;
        }
        const uint8_t *value = value_of(p);
        Uint8Vector kept;
        for (size_t pos = 0; pos < p.length; pos += 2) {
            if (std::find(gone.begin(), gone.end(), read_u16(value + pos)) == gone.end()) {
                kept.insert(kept.end(), value + pos, value + pos + 2);
            }
        }
        // With four value bytes naming two keys, one of them gone, two bytes are kept and the
        // parameter shrinks; with both gone it is dropped. An untouched list is not rewritten.
        if (kept.size() != p.length) {
            shrink_param(p, kept.empty() ? nullptr : &kept);
        }
    });
}

// The callers take fields 0 to 2 (priority, target, parameters) without further tests, so a record
// with another layout must be turned away here.
bool is_svcb_record(const ldns_rr *rr) {
    ldns_rr_type type = ldns_rr_get_type(rr);
    return (type == LDNS_RR_TYPE_SVCB || type == LDNS_RR_TYPE_HTTPS) && ldns_rr_rd_count(rr) == 3
            && ldns_rdf_get_type(ldns_rr_rdf(rr, 2)) == LDNS_RDF_TYPE_SVCPARAMS;
}

bool is_dnssec_type(ldns_rr_type type) {
    switch (type) {
    case LDNS_RR_TYPE_DS:
    case LDNS_RR_TYPE_RRSIG:
    case LDNS_RR_TYPE_NSEC:
    case LDNS_RR_TYPE_DNSKEY:
    case LDNS_RR_TYPE_NSEC3:
        return true;
    default:
        return false;
    }
}

// Keeps the records for which `keep` holds, in order; frees the others. Returns whether any went.
template <typename F>
bool filter_section(ldns_pkt *pkt, ldns_pkt_section section, F &&keep) {
    ldns_rr_list *old = section == LDNS_SECTION_ANSWER ? ldns_pkt_answer(pkt) : ldns_pkt_authority(pkt);
    if (old == nullptr) {
        return false;
    }
    size_t count = ldns_rr_list_rr_count(old);
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        ldns_rr *rr = ldns_rr_list_rr(old, i);
        if (keep(rr)) {
            // `kept` never exceeds `i`, so this overwrites a slot that has already been read.
            // Freed records stay in the list as stale pointers until the count is cut below.
            ldns_rr_list_set_rr(old, rr, kept++);
        } else {
            ldns_rr_free(rr);
        }
    }
    ldns_rr_list_set_rr_count(old, kept);
    // The header count is stored apart from the list and has to follow it.
    if (section == LDNS_SECTION_ANSWER) {
        ldns_pkt_set_ancount(pkt, uint16_t(kept));
    } else {
        ldns_pkt_set_nscount(pkt, uint16_t(kept));
    }
    return kept != count;
}

} // namespace

void SvcbHttpsHelpers::RemoveEchAction::on_record_start(SvcParam & /*param*/) {
    m_removed = false;
}

void SvcbHttpsHelpers::RemoveEchAction::on_param(SvcParam &param) {
    if (param.key != SPK_ECH) {
        return;
    }
    shrink_param(param, nullptr);
    changed = true;
    // Two flags with different spans: `changed` covers the whole run, while `m_removed` is reset
    // for each record, so that only records that lost the parameter are cleaned up.
    m_removed = true;
}

void SvcbHttpsHelpers::RemoveEchAction::on_record_end(SvcParam &param) {
    if (m_removed) {
        drop_dangling_keys(param, SPK_ECH);
    }
}

void SvcbHttpsHelpers::RemoveH3AlpnAction::on_record_start(SvcParam & /*param*/) {
    m_alpn_removed = false;
}

void SvcbHttpsHelpers::RemoveH3AlpnAction::on_record_end(SvcParam &param) {
    if (m_alpn_removed) {
        drop_dangling_keys(param, SPK_ALPN);
    }
}

void SvcbHttpsHelpers::RemoveH3AlpnAction::on_param(SvcParam &param) {
    if (param.key != SPK_ALPN) {
        return;
    }
    const uint8_t *value = value_of(param);
    Uint8Vector kept;
    bool dropped = false;
    size_t pos = 0;
    // An id that would run past the value ends the list.
    while (pos < param.length && pos + 1 + value[pos] <= param.length) {
        size_t len = value[pos];
        // The match is exact, with the length byte included: "h3-29" has length 5 and stays.
        if (len == 2 && value[pos + 1] == 'h' && value[pos + 2] == '3') {
            dropped = true;
        } else {
            kept.insert(kept.end(), value + pos, value + pos + 1 + len);
        }
        pos += 1 + len;
    }
    if (!dropped) {
        return;
    }
    changed = true;
    // A list that held only h3 leaves nothing, so the whole parameter goes and the record's end
    // must clean up. From h2 and h3, h2 is left and no other key is affected.
    m_alpn_removed = m_alpn_removed || kept.empty();
    shrink_param(param, kept.empty() ? nullptr : &kept);
}

void SvcbHttpsHelpers::GetIpHintsAction::on_param(SvcParam &param) {
    size_t size;
    if (param.key == SPK_IPV4HINT) {
        size = 4;
    } else if (param.key == SPK_IPV6HINT) {
        size = 16;
    } else {
        return;
    }
    const uint8_t *value = value_of(param);
    // Whole addresses only: an IPv4 hint of 10 bytes gives two addresses, and the last 2 bytes are
    // ignored.
    for (size_t pos = 0; pos + size <= param.length; pos += size) {
        hints.push_back(utils::addr_to_str(Uint8View(value + pos, size)));
    }
}

// The field is rebuilt for each record from nothing; bytes left from the record before would end
// up in this one.
void SvcbHttpsHelpers::GetCustomResponseAction::on_record_start(SvcParam & /*param*/) {
    m_out.clear();
    m_without_hints.clear();
}

void SvcbHttpsHelpers::GetCustomResponseAction::put_hint(uint16_t key, int family, size_t size) {
    // Addresses of the other family are skipped. When none fits the family, nothing is written and
    // the hint disappears from the record. At most 16383 IPv4 addresses (65532 bytes) go into one
    // value.
    Uint8Vector value;
    for (const std::string &text : m_addresses) {
        SocketAddress address(text, 0);
        // The value length is a 16-bit field.
        if (value.size() + size > MAX_RDATA_SIZE) {
            break;
        }
        if (address.family() == family && address.addr().size() == size) {
            Uint8View bytes = address.addr();
            value.insert(value.end(), bytes.begin(), bytes.end());
        }
    }
    if (value.empty()) {
        return;
    }
    append_u16(m_out, key);
    append_u16(m_out, uint16_t(value.size()));
    m_out.insert(m_out.end(), value.begin(), value.end());
}

void SvcbHttpsHelpers::GetCustomResponseAction::on_param(SvcParam &param) {
    if (param.key == SPK_IPV4HINT) {
        put_hint(SPK_IPV4HINT, AF_INET, 4);
    } else if (param.key == SPK_IPV6HINT) {
        put_hint(SPK_IPV6HINT, AF_INET6, 16);
    } else {
        // Other parameters are copied with their headers into both buffers, which therefore differ
        // in the hints alone.
        const uint8_t *begin = ldns_rdf_data(param.params) + param.start;
        m_out.insert(m_out.end(), begin, begin + PARAM_HEADER_SIZE + param.length);
        m_without_hints.insert(m_without_hints.end(), begin, begin + PARAM_HEADER_SIZE + param.length);
    }
}

void SvcbHttpsHelpers::GetCustomResponseAction::on_record_end(SvcParam &param) {
    // Priority and target come before the field in the record's rdata. Hints too many to fit
    // are left out altogether: the record must not keep the upstream's addresses.
    size_t before = ldns_rdf_size(ldns_rr_rdf(param.record, 0)) + ldns_rdf_size(ldns_rr_rdf(param.record, 1));
    const Uint8Vector &out = before + m_out.size() <= MAX_RDATA_SIZE ? m_out : m_without_hints;
    ldns_rdf *field = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_SVCPARAMS, out.size(), out.data());
    if (field == nullptr) {
        return;
    }
    // ldns_rr_set_rdf hands back the field it replaces, which nobody else frees. `param.params`
    // pointed to it and has to be moved to the new one.
    ldns_rdf_deep_free(ldns_rr_set_rdf(param.record, field, 2));
    param.params = field;
}

// Returns the number of all answer records, not just those visited; a missing answer section gives
// 0.
size_t SvcbHttpsHelpers::for_each_svc_param(ldns_pkt *response, SvcbHttpsAction &action) {
    const ldns_rr_list *answer = ldns_pkt_answer(response);
    size_t count = ldns_rr_list_rr_count(answer);
    for (size_t i = 0; i < count; ++i) {
        ldns_rr *rr = ldns_rr_list_rr(answer, i);
        if (!is_svcb_record(rr)) {
            continue;
        }
        SvcParam param;
        param.record = rr;
        param.params = ldns_rr_rdf(rr, 2);
        param.bytes_after = ldns_rdf_size(param.params);
        action.on_record_start(param);
        // The field is re-read at each parameter: the action may have shrunk it.
        size_t pos = 0;
        walk_params(param, [&](SvcParam &p) {
            action.on_param(p);
            pos = p.next;
        });
        // The end call gets no parameter but a position: key and length are 0, and `start` is the
        // offset behind the last parameter walked, after any shrinking.
        param.start = pos;
        param.key = 0;
        param.length = 0;
        param.bytes_after = 0;
        param.next = pos;
        action.on_record_end(param);
    }
    return count;
}

bool scrub_dnssec_records(ldns_pkt *response) {
    // Stays empty without a question and then equals no type, so that the answer loses all its
    // DNSSEC records.
    std::optional<ldns_rr_type> qtype;
    if (const ldns_rr *question = ldns_rr_list_rr(ldns_pkt_question(response), 0); question != nullptr) {
        qtype = ldns_rr_get_type(question);
    }
    bool answer_changed = filter_section(response, LDNS_SECTION_ANSWER, [&](const ldns_rr *rr) {
        ldns_rr_type type = ldns_rr_get_type(rr);
        // A DNSKEY query keeps its DNSKEY records but loses the RRSIG ones.
        return !is_dnssec_type(type) || type == qtype;
    });
    // The question makes no exception here: NSEC records go from the authority section even when
    // NSEC was asked for.
    bool authority_changed = filter_section(response, LDNS_SECTION_AUTHORITY, [](const ldns_rr *rr) {
        return !is_dnssec_type(ldns_rr_get_type(rr));
    });
    // Both sections are filtered before this; calling them within the `||` would skip the second
    // once the first had changed.
    return answer_changed || authority_changed;
}

} // namespace qv::dns
