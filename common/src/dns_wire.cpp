/*
 * Writes DNS messages in wire format, or measures single records, with name compression. A message
 * goes out as header, four sections, OPT and TSIG, and each record passes through
 * `wire_place_record`, which only counts bytes when it has no buffer. `DnsSuffixTable` keeps name
 * suffixes as nodes linked to their parent, each remembering the offset where it was first placed,
 * so a later name can end in a pointer to it. One table has to follow one message from its start,
 * since the offsets mean nothing in another. Write errors gather in the buffer's status, which is
 * checked at the end.
 */
#include <algorithm>
#include <array>

#include <stdbool.h> // before ldns, which defines bool in C++ otherwise

#include <ldns/ldns.h>

#include "common/dns_wire.h"

namespace qv {

namespace {

// A compression pointer has 14 bits of offset.
constexpr size_t WIRE_POINTER_REACH = 0x4000;
// The two top bits mark a pointer and the other 14 hold the offset: a name at offset 12 is
// referred to as 0xC00C. Label lengths stop at 63, so they never have these bits set.
constexpr uint16_t WIRE_POINTER_FLAGS = 0xC000;
constexpr size_t WIRE_MAX_LABEL = 63;

// A null `out` means measuring, so nothing is written. A failed reserve sets the buffer's status,
// which makes later reserves fail too, so callers need not check each write.
void wire_put(ldns_buffer *out, const uint8_t *data, size_t size) {
    if (out != nullptr && size != 0 && ldns_buffer_reserve(out, size)) {
        ldns_buffer_write(out, data, size);
    }
}

void wire_put_u16(ldns_buffer *out, uint16_t value) {
    if (out != nullptr && ldns_buffer_reserve(out, 2)) {
        ldns_buffer_write_u16(out, value);
    }
}

void wire_put_u32(ldns_buffer *out, uint32_t value) {
    if (out != nullptr && ldns_buffer_reserve(out, 4)) {
        ldns_buffer_write_u32(out, value);
    }
}

size_t wire_place_record(const ldns_rr *rr, int section, DnsSuffixTable *table, size_t offset, ldns_buffer *out);

// Without a table the name is copied in full and none of its suffixes become pointer targets. When
// writing, `pos` is read back from the buffer because compression decides how many bytes went out.
void wire_place_name(const ldns_rdf *name, DnsSuffixTable *table, size_t &pos, ldns_buffer *out) {
    if (table == nullptr) {
        wire_put(out, ldns_rdf_data(name), ldns_rdf_size(name));
        pos += ldns_rdf_size(name);
    } else if (out != nullptr) {
        table->write_name(name, out);
        pos = ldns_buffer_position(out);
    } else {
        pos += table->name_size(name, pos);
    }
}

// Sizing and writing share this one walk so that their layouts agree. `offset` counts only when
// measuring; with a buffer, its position is the start.
size_t wire_place_record(const ldns_rr *rr, int section, DnsSuffixTable *table, size_t offset, ldns_buffer *out) {
    size_t pos = out != nullptr ? ldns_buffer_position(out) : offset;
    size_t start = pos;
    if (const ldns_rdf *owner = ldns_rr_owner(rr); owner != nullptr) {
        wire_place_name(owner, table, pos, out);
    }
    wire_put_u16(out, uint16_t(ldns_rr_get_type(rr)));
    wire_put_u16(out, uint16_t(ldns_rr_get_class(rr)));
    pos += 4;
    // Question entries end after type and class; they have no TTL, length or rdata.
    if (section == LDNS_SECTION_QUESTION) {
        return pos - start;
    }
    wire_put_u32(out, ldns_rr_ttl(rr));
    // `pos` stands at the TTL here, so the length field is 4 bytes further on. It is written as 0
    // and filled in later, because the rdata size is unknown until its names are compressed.
    size_t length_at = pos + 4;
    wire_put_u16(out, 0);
    pos += 6;
    // ldns compresses rdata names only for the types its descriptor marks so.
    const ldns_rr_descriptor *descriptor = ldns_rr_descript(ldns_rr_get_type(rr));
    DnsSuffixTable *rdata_table = descriptor != nullptr && descriptor->_compress == LDNS_RR_COMPRESS ? table : nullptr;
    for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
        const ldns_rdf *field = ldns_rr_rdf(rr, i);
        if (field == nullptr) {
            continue;
        }
        if (ldns_rdf_get_type(field) == LDNS_RDF_TYPE_DNAME) {
            wire_place_name(field, rdata_table, pos, out);
        } else {
            wire_put(out, ldns_rdf_data(field), ldns_rdf_size(field));
            pos += ldns_rdf_size(field);
        }
    }
    // If a write failed, the position falls behind `pos` and the length field may not exist, so it
    // is left alone. The stored length excludes its own two bytes.
    if (out != nullptr && ldns_buffer_status_ok(out) && ldns_buffer_position(out) == pos) {
        ldns_buffer_write_u16_at(out, length_at, uint16_t(pos - length_at - 2));
    }
    return pos - start;
}

// The OPT record ldns makes of the message's EDNS fields: root owner, the payload size as
// its class, extended code, version and flags as its TTL, the options as its rdata.
void wire_write_opt(const ldns_pkt *pkt, ldns_buffer *out) {
    static constexpr uint8_t ROOT = 0;
    wire_put(out, &ROOT, 1);
    wire_put_u16(out, uint16_t(LDNS_RR_TYPE_OPT));
    wire_put_u16(out, ldns_pkt_edns_udp_size(pkt));
    // The extended code takes the top 8 bits, the version the next 8 and the flags the low 16;
    // version 0 with flags 0x8000 gives 0x00008000.
    wire_put_u32(out, uint32_t(ldns_pkt_edns_extended_rcode(pkt)) << 24 | uint32_t(ldns_pkt_edns_version(pkt)) << 16
                    | ldns_pkt_edns_z(pkt));
    // The structured option list when there is one, else the raw option data.
    ldns_buffer *options = ldns_edns_option_list2wireformat_buffer(pkt->_edns_list);
    if (options != nullptr) {
        wire_put_u16(out, uint16_t(ldns_buffer_limit(options)));
        wire_put(out, ldns_buffer_begin(options), ldns_buffer_limit(options));
        ldns_buffer_free(options);
    } else if (const ldns_rdf *data = ldns_pkt_edns_data(pkt); data != nullptr) {
        wire_put_u16(out, uint16_t(ldns_rdf_size(data)));
        wire_put(out, ldns_rdf_data(data), ldns_rdf_size(data));
    } else {
        wire_put_u16(out, 0);
    }
}

// The header as ldns writes it: its flags (without the Z bit) and counts, the additional
// count with the OPT record and the TSIG that follow the sections.
void wire_write_header(const ldns_pkt *pkt, ldns_buffer *out) {
    wire_put_u16(out, ldns_pkt_id(pkt));
    // A plain response with recursion desired and available, opcode 0 and code 0, gives 0x81 0x80.
    std::array<uint8_t, 2> flags = {
            uint8_t(ldns_pkt_qr(pkt) << 7 | ldns_pkt_get_opcode(pkt) << 3 | ldns_pkt_aa(pkt) << 2 | ldns_pkt_tc(pkt) << 1
                    | ldns_pkt_rd(pkt)),
            uint8_t(ldns_pkt_ra(pkt) << 7 | ldns_pkt_ad(pkt) << 5 | ldns_pkt_cd(pkt) << 4 | ldns_pkt_get_rcode(pkt))};
    wire_put(out, flags.data(), flags.size());
    wire_put_u16(out, ldns_pkt_qdcount(pkt));
    wire_put_u16(out, ldns_pkt_ancount(pkt));
    wire_put_u16(out, ldns_pkt_nscount(pkt));
    uint16_t additional = ldns_pkt_arcount(pkt);
    if (ldns_pkt_tsig(pkt) != nullptr) {
        ++additional;
    }
    if (ldns_pkt_edns(pkt)) {
        ++additional;
    }
    wire_put_u16(out, additional);
}

} // namespace

// Finds or creates the node for `label` under `parent`. `label` starts at its length byte, which
// must be at most 63 to fit `lowered`. Lowercasing makes names match regardless of ASCII case,
// while `place` still writes the original spelling.
uint32_t DnsSuffixTable::node_of(uint32_t parent, const uint8_t *label) {
    ++m_lookups;
    std::array<uint8_t, WIRE_MAX_LABEL + 1> lowered{};
    size_t size = size_t(label[0]) + 1;
    // FNV-1a over the parent's number and the lowercased label.
    uint32_t hash = 2166136261U ^ parent;
    for (size_t i = 0; i < size; ++i) {
        uint8_t c = label[i];
        lowered[i] = i != 0 && c >= 'A' && c <= 'Z' ? uint8_t(c - 'A' + 'a') : c;
        hash = (hash ^ lowered[i]) * 16777619U;
    }
    if (m_slots.empty()) {
        m_slots.resize(64);
    }
    // The slot count starts at 64 and only doubles, so it stays a power of two and the mask can
    // replace a modulo. Probing ends because at least half the slots are free.
    size_t mask = m_slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot &slot = m_slots[i];
        if (slot.node == 0) {
            auto id = uint32_t(m_nodes.size());
            m_nodes.push_back(Node{parent, uint32_t(m_labels.size()), NOT_WRITTEN});
            m_labels.insert(m_labels.end(), lowered.begin(), lowered.begin() + ptrdiff_t(size));
            slot = Slot{hash, id};
            // Half full at most: the node count counts the root, which has no slot.
            if (2 * m_nodes.size() > m_slots.size()) {
                // `slot` refers into the array that this call replaces, so only `id` may be used
                // afterwards. With 64 slots it happens at 33 nodes, the root and 32 labels.
                grow();
            }
            return id;
        }
        const Node &node = m_nodes[slot.node];
        // The length byte is compared first, so labels of different lengths differ at once and the
        // comparison never runs past the end of `m_labels`.
        if (slot.hash == hash && node.parent == parent
                && std::equal(lowered.begin(), lowered.begin() + ptrdiff_t(size), m_labels.begin() + node.label_at)) {
            return slot.node;
        }
    }
}

void DnsSuffixTable::grow() {
    std::vector<Slot> slots(2 * m_slots.size());
    size_t mask = slots.size() - 1;
    for (const Slot &slot : m_slots) {
        if (slot.node == 0) {
            continue;
        }
        // Stored entries are all distinct, so the saved hash is enough to find a free slot. Node
        // numbers do not change.
        size_t i = slot.hash & mask;
        while (slots[i].node != 0) {
            i = (i + 1) & mask;
        }
        slots[i] = slot;
    }
    m_slots.swap(slots);
}

size_t DnsSuffixTable::place(const ldns_rdf *name, size_t offset, ldns_buffer *out) {
    const uint8_t *data = ldns_rdf_data(name);
    size_t size = ldns_rdf_size(name);
    m_starts.clear();
    size_t pos = 0;
    while (pos < size && data[pos] != 0 && data[pos] <= WIRE_MAX_LABEL) {
        m_starts.push_back(pos);
        pos += 1 + data[pos];
    }
    if (size == 0 || pos + 1 != size || data[pos] != 0) {
        // Not labels up to the root: ldns's reader never gives one; written as it is.
        wire_put(out, data, size);
        return size;
    }
    // Nodes from the root up: m_chain[i] is the suffix that starts with label i.
    m_chain.resize(m_starts.size());
    uint32_t parent = ROOT_NODE;
    for (size_t i = m_starts.size(); i-- > 0;) {
        parent = node_of(parent, data + m_starts[i]);
        m_chain[i] = parent;
    }
    size_t total = 0;
    for (size_t i = 0; i < m_starts.size(); ++i) {
        // This reference stays valid because all nodes were created above and the loop adds none.
        uint32_t &written = m_nodes[m_chain[i]].written;
        if (written != NOT_WRITTEN) {
            wire_put_u16(out, uint16_t(WIRE_POINTER_FLAGS | written));
            return total + 2;
        }
        // Suffixes at 0x4000 or beyond stay unmarked, as no pointer can express their offset.
        if (offset + total < WIRE_POINTER_REACH) {
            written = uint32_t(offset + total);
        }
        size_t label = 1 + data[m_starts[i]];
        wire_put(out, data + m_starts[i], label);
        total += label;
    }
    static constexpr uint8_t ROOT = 0;
    wire_put(out, &ROOT, 1);
    return total + 1;
}

// The buffer position serves as the message offset, so the message has to begin at position 0 of
// the buffer.
void DnsSuffixTable::write_name(const ldns_rdf *name, ldns_buffer *out) {
    place(name, ldns_buffer_position(out), out);
}

size_t dns_record_size(const ldns_rr *rr, int section, DnsSuffixTable *table, size_t offset) {
    return wire_place_record(rr, section, table, offset, nullptr);
}

void dns_record_write(const ldns_rr *rr, int section, DnsSuffixTable *table, ldns_buffer *out) {
    wire_place_record(rr, section, table, 0, out);
}

int dns_message_write(ldns_buffer *out, const ldns_pkt *pkt, DnsSuffixTable *table) {
    DnsSuffixTable own;
    if (table == nullptr) {
        table = &own;
    }
    wire_write_header(pkt, out);
    const std::array<const ldns_rr_list *, 4> sections = {
            ldns_pkt_question(pkt), ldns_pkt_answer(pkt), ldns_pkt_authority(pkt), ldns_pkt_additional(pkt)};
    // The index doubles as the ldns section number, where 0 is the question, so the array order
    // matters.
    for (int s = 0; s < 4; ++s) {
        const ldns_rr_list *list = sections[s];
        for (size_t i = 0, n = list != nullptr ? ldns_rr_list_rr_count(list) : 0; i < n; ++i) {
            dns_record_write(ldns_rr_list_rr(list, i), s, table, out);
        }
    }
    if (ldns_pkt_edns(pkt)) {
        wire_write_opt(pkt, out);
    }
    // TSIG goes last because the protocol requires it to be the final record of a message.
    if (const ldns_rr *tsig = ldns_pkt_tsig(pkt); tsig != nullptr) {
        dns_record_write(tsig, LDNS_SECTION_ADDITIONAL, table, out);
    }
    return ldns_buffer_status(out);
}

// Returns an empty vector if allocation or any write fails, never a partial message.
std::vector<uint8_t> dns_message_wire(const ldns_pkt *pkt) {
    ldns_buffer *buffer = ldns_buffer_new(LDNS_MIN_BUFLEN);
    if (buffer == nullptr) {
        return {};
    }
    std::vector<uint8_t> wire;
    if (dns_message_write(buffer, pkt) == LDNS_STATUS_OK) {
        const uint8_t *begin = ldns_buffer_begin(buffer);
        wire.assign(begin, begin + ldns_buffer_position(buffer));
    }
    ldns_buffer_free(buffer);
    return wire;
}

} // namespace qv
