#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <stdbool.h> // before ldns, which defines bool in C++ otherwise

#include <ldns/ldns.h>

#include "common/dns_wire.h"

namespace qv {

namespace {

constexpr size_t READ_HEADER_SIZE = 12;
constexpr size_t READ_MAX_NAME = 255;
// A field's structure and its data block as the allocator takes them, besides the data.
constexpr size_t READ_FIELD_OVERHEAD = 64;
// A record's structure, its owner and its field array.
constexpr size_t READ_RECORD_OVERHEAD = 128 + READ_MAX_NAME + READ_FIELD_OVERHEAD;
constexpr uint16_t READ_OPAQUE_TYPE = LDNS_RR_TYPE_NULL;

uint16_t read_u16(const uint8_t *wire, size_t pos) {
    return uint16_t((wire[pos] << 8) | wire[pos + 1]);
}


// Types whose every field is a string of one length byte and its data (TXT, SPF).
bool all_strings(const ldns_rr_descriptor *d) {
    if (d == nullptr || d->_variable != LDNS_RDF_TYPE_STR) {
        return false;
    }
    for (size_t i = 0; i < d->_maximum; ++i) {
        if (d->_wireformat == nullptr || d->_wireformat[i] != LDNS_RDF_TYPE_STR) {
            return false;
        }
    }
    return true;
}

// ldns's reader gives each field other than a name a block of the whole rdata; a name gets
// its own size (at most 255 bytes, from a 2-byte pointer). Every field takes at least a byte.
size_t fields_cost(const ldns_rr_descriptor *d, size_t rdlength) {
    size_t field = std::max(rdlength, READ_MAX_NAME) + READ_FIELD_OVERHEAD;
    size_t fixed = d != nullptr ? d->_maximum : 1;
    if (d == nullptr || d->_variable == LDNS_RDF_TYPE_NONE) {
        return fixed * field;
    }
    switch (d->_variable) {
    case LDNS_RDF_TYPE_DNAME:
        return fixed * field + rdlength * (READ_MAX_NAME + READ_FIELD_OVERHEAD);
    case LDNS_RDF_TYPE_APL: // read to the end of the rdata
        return (fixed + 1) * field;
    default:
        return (fixed + rdlength) * field;
    }
}

struct Opaque {
    int section;
    size_t index;
    uint16_t type;
    size_t strings;
};

struct ReadPlan {
    // The packet and its lists.
    size_t cost = sizeof(ldns_pkt) + 4 * 64;
    // Where the type of each record read as one opaque field sits, and what it is.
    std::vector<size_t> type_at;
    std::vector<Opaque> opaque;
};

// What ldns will allocate for `wire`; LDNS_STATUS_OK while within `bound`. Records of many
// strings are read as one opaque field and split here, so they cost their size. A message
// that breaks off stops the count: ldns refuses it.
ldns_status plan_read(const uint8_t *wire, size_t size, size_t bound, ReadPlan &plan) {
    if (size < READ_HEADER_SIZE) {
        return LDNS_STATUS_OK;
    }
    // The wire's copy, and the largest field's while it is compacted.
    plan.cost += 2 * size;
    size_t pos = READ_HEADER_SIZE;
    for (size_t i = 0, n = read_u16(wire, 4); i < n; ++i) {
        if (!dns_wire_skip_name(wire, size, pos) || pos + 4 > size) {
            return LDNS_STATUS_OK;
        }
        pos += 4;
        plan.cost += READ_RECORD_OVERHEAD;
    }
    for (int section = 1; section <= 3; ++section) {
        size_t kept = 0;
        for (size_t i = 0, n = read_u16(wire, 4 + 2 * section); i < n; ++i) {
            if (!dns_wire_skip_name(wire, size, pos) || pos + 10 > size) {
                return LDNS_STATUS_OK;
            }
            uint16_t type = read_u16(wire, pos);
            size_t rdlength = read_u16(wire, pos + 8);
            size_t type_at = pos;
            size_t rdata = pos + 10;
            pos = rdata + rdlength;
            if (pos > size) {
                return LDNS_STATUS_OK;
            }
            plan.cost += READ_RECORD_OVERHEAD;
            const ldns_rr_descriptor *d = ldns_rr_descript(type);
            if (all_strings(d)) {
                size_t strings = 0;
                bool whole = true;
                for (size_t at = rdata; at < pos; ++strings) {
                    at += 1 + wire[at];
                    whole = at <= pos;
                }
                if (!whole) {
                    // ldns refuses the message at this record, after its strings before.
                    plan.cost += strings * (rdlength + READ_FIELD_OVERHEAD);
                } else if (strings > 1) {
                    plan.type_at.push_back(type_at);
                    plan.opaque.push_back({section, kept, type, strings});
                    plan.cost += 2 * (rdlength + READ_FIELD_OVERHEAD) + strings * READ_FIELD_OVERHEAD;
                } else {
                    plan.cost += fields_cost(d, rdlength);
                }
            } else {
                plan.cost += fields_cost(d, rdlength);
            }
            // ldns takes the OPT record and a TSIG out of the additional section.
            if (section != 3 || (type != LDNS_RR_TYPE_OPT && type != LDNS_RR_TYPE_TSIG)) {
                ++kept;
            }
            if (plan.cost > bound) {
                return LDNS_STATUS_WIRE_RDATA_ERR;
            }
        }
    }
    return plan.cost > bound ? LDNS_STATUS_WIRE_RDATA_ERR : LDNS_STATUS_OK;
}

ldns_rr_list *read_section(ldns_pkt *pkt, int section) {
    switch (section) {
    case 1:
        return ldns_pkt_answer(pkt);
    case 2:
        return ldns_pkt_authority(pkt);
    default:
        return ldns_pkt_additional(pkt);
    }
}

// The opaque field of a string-typed record back into its strings, each in its own block.
bool split_strings(ldns_rr *rr, const Opaque &opaque) {
    if (ldns_rr_get_type(rr) != READ_OPAQUE_TYPE || ldns_rr_rd_count(rr) != 1) {
        return false;
    }
    ldns_rdf *blob = ldns_rr_rdf(rr, 0);
    const uint8_t *data = ldns_rdf_data(blob);
    size_t size = ldns_rdf_size(blob);
    // ldns frees these with free().
    auto **fields = static_cast<ldns_rdf **>(calloc(opaque.strings, sizeof(ldns_rdf *))); // NOLINT
    if (fields == nullptr) {
        return false;
    }
    size_t made = 0;
    for (size_t at = 0; at < size && made < opaque.strings; ++made) {
        size_t len = 1 + data[at];
        fields[made] = len <= size - at ? ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, len, data + at) : nullptr;
        if (fields[made] == nullptr) {
            break;
        }
        at += len;
    }
    if (made != opaque.strings) {
        for (size_t i = 0; i < made; ++i) {
            ldns_rdf_deep_free(fields[i]);
        }
        free(fields); // NOLINT
        return false;
    }
    ldns_rdf_deep_free(blob);
    free(rr->_rdata_fields); // NOLINT
    rr->_rdata_fields = fields;
    rr->_rd_count = opaque.strings;
    ldns_rr_set_type(rr, ldns_rr_type(opaque.type));
    return true;
}

void compact_field(ldns_rdf *rdf) {
    size_t size = rdf != nullptr ? ldns_rdf_size(rdf) : 0;
    if (size == 0) {
        return;
    }
    // A block of its own size; the reader's goes whole (shrunk in place, its head would pin
    // the rest of the block's pages, which the next message cannot reuse). ldns frees with free().
    void *copy = malloc(size); // NOLINT(cppcoreguidelines-no-malloc)
    if (copy != nullptr) {
        memcpy(copy, ldns_rdf_data(rdf), size);
        free(ldns_rdf_data(rdf)); // NOLINT(cppcoreguidelines-no-malloc)
        ldns_rdf_set_data(rdf, copy);
    }
}

void compact_record(ldns_rr *rr) {
    if (rr == nullptr) {
        return;
    }
    compact_field(ldns_rr_owner(rr));
    for (size_t f = 0; f < ldns_rr_rd_count(rr); ++f) {
        compact_field(ldns_rr_rdf(rr, f));
    }
}

} // namespace

void dns_message_compact(ldns_pkt *pkt) {
    if (pkt == nullptr) {
        return;
    }
    for (const ldns_rr_list *list :
            {ldns_pkt_question(pkt), ldns_pkt_answer(pkt), ldns_pkt_authority(pkt), ldns_pkt_additional(pkt)}) {
        for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
            compact_record(ldns_rr_list_rr(list, i));
        }
    }
    compact_record(ldns_pkt_tsig(pkt));
    compact_field(ldns_pkt_edns_data(pkt));
}

bool dns_wire_skip_name(const uint8_t *wire, size_t size, size_t &pos) {
    while (pos < size) {
        uint8_t len = wire[pos];
        if (len == 0) {
            ++pos;
            return true;
        }
        if ((len & 0xc0) == 0xc0) {
            pos += 2;
            return pos <= size;
        }
        if ((len & 0xc0) != 0) {
            return false;
        }
        pos += 1 + len;
    }
    return false;
}

int dns_message_read(ldns_pkt **pkt, const uint8_t *wire, size_t size, size_t bound) {
    *pkt = nullptr;
    ReadPlan plan;
    ldns_status status = plan_read(wire, size, bound, plan);
    if (status != LDNS_STATUS_OK) {
        return status;
    }
    std::vector<uint8_t> rewritten;
    if (!plan.type_at.empty()) {
        rewritten.assign(wire, wire + size);
        for (size_t at : plan.type_at) {
            rewritten[at] = uint8_t(READ_OPAQUE_TYPE >> 8);
            rewritten[at + 1] = uint8_t(READ_OPAQUE_TYPE);
        }
        wire = rewritten.data();
    }
    ldns_pkt *parsed = nullptr;
    status = ldns_wire2pkt(&parsed, wire, size);
    if (status != LDNS_STATUS_OK) {
        ldns_pkt_free(parsed);
        return status;
    }
    dns_message_compact(parsed);
    for (const Opaque &opaque : plan.opaque) {
        ldns_rr *rr = ldns_rr_list_rr(read_section(parsed, opaque.section), opaque.index);
        if (rr == nullptr || !split_strings(rr, opaque)) {
            ldns_pkt_free(parsed);
            return LDNS_STATUS_MEM_ERR;
        }
    }
    *pkt = parsed;
    return LDNS_STATUS_OK;
}

} // namespace qv
