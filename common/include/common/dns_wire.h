#pragma once

// DNS messages in wire form with name compression (RFC 1035 section 4.1.4), the bytes ldns's
// own writer gives, in time linear in the message: every suffix written is one node of a
// hash table keyed by its first label and the node of the rest, so a name costs one lookup
// per label however many names came before. The same table sizes records without writing
// them (the UDP truncation's estimate), so the estimate and the writer follow one rule.

#include <cstddef>
#include <cstdint>
#include <vector>

// ldns's types, declared without ldns's headers (they redefine bool in C++).
typedef struct ldns_struct_pkt ldns_pkt;
typedef struct ldns_struct_rr ldns_rr;
typedef struct ldns_struct_rdf ldns_rdf;
typedef struct ldns_struct_buffer ldns_buffer;

namespace qv {

/**
 * The names written so far that later names may point to, compared as DNS names (ASCII
 * case-insensitively), each with the offset it was first written at. Lives for one message.
 */
class DnsSuffixTable {
public:
    /**
     * Bytes `name` takes written at `offset`: 1 for the root, 2 for a name already known
     * (a pointer), else its first label and then the rest. Every suffix not yet known is
     * remembered when it starts below 0x4000 (the reach of a pointer). A name that is not
     * a well-formed sequence of labels up to the root counts its raw bytes and is not
     * remembered.
     */
    size_t name_size(const ldns_rdf *name, size_t offset) {
        return place(name, offset, nullptr);
    }

    /** Writes `name` as `name_size` counts it, at the buffer's position. */
    void write_name(const ldns_rdf *name, ldns_buffer *out);

    /** Label lookups made so far (one per label of each name placed). */
    [[nodiscard]] size_t lookups() const {
        return m_lookups;
    }

private:
    static constexpr uint32_t ROOT_NODE = 0;
    static constexpr uint32_t NOT_WRITTEN = UINT32_MAX;

    struct Node {
        uint32_t parent = ROOT_NODE;
        /** Where its first label (length byte, then lowercased) starts in `m_labels`. */
        uint32_t label_at = 0;
        /** Where the suffix was written, or NOT_WRITTEN. */
        uint32_t written = NOT_WRITTEN;
    };
    struct Slot {
        uint32_t hash = 0;
        /** 0: empty (the root is never a key). */
        uint32_t node = 0;
    };

    size_t place(const ldns_rdf *name, size_t offset, ldns_buffer *out);
    /** The node of the suffix made of `label` (its length byte first) before `parent`. */
    uint32_t node_of(uint32_t parent, const uint8_t *label);
    void grow();

    // An open-addressing index of the nodes by (parent, lowercased label); node 0 is the root.
    std::vector<Slot> m_slots;
    std::vector<Node> m_nodes{Node{}};
    std::vector<uint8_t> m_labels;
    std::vector<size_t> m_starts;
    std::vector<uint32_t> m_chain;
    size_t m_lookups = 0;
};

/**
 * Bytes `rr` takes written at `offset` in `section` (0 question: owner, type and class; 1-3
 * the others). With a table, the owner is compressed, and so are the names in the rdata of
 * the types whose ldns descriptor allows it; without one, everything counts in full.
 */
size_t dns_record_size(const ldns_rr *rr, int section, DnsSuffixTable *table, size_t offset);

/** Writes `rr` as `dns_record_size` counts it, at the buffer's position. */
void dns_record_write(const ldns_rr *rr, int section, DnsSuffixTable *table, ldns_buffer *out);

/**
 * Writes `pkt` at the start of the empty buffer `out` as ldns's `ldns_pkt2buffer_wire` does
 * (header, the four sections, then the OPT record and the TSIG), with compression.
 * `table` is the one to use (a fresh one when null), for callers that count its lookups.
 * @return LDNS_STATUS_OK, or the buffer's status when it could not grow
 */
int dns_message_write(ldns_buffer *out, const ldns_pkt *pkt, DnsSuffixTable *table = nullptr);

/** `pkt` in wire form as `dns_message_write` gives it; empty when the buffer cannot grow. */
std::vector<uint8_t> dns_message_wire(const ldns_pkt *pkt);

/** What reading one message may allocate at most (a 65,535-byte message costs far less). */
constexpr size_t DNS_READ_MEMORY_BOUND = size_t(32) << 20;

/**
 * Reads a peer's message as `ldns_wire2pkt` does, in memory linear in its size: ldns gives
 * each field a block of the whole rdata, so records of many strings (TXT, SPF) are read as
 * one field and split, and every field then gets a block of its own size. A message whose
 * reading would allocate more than `bound` (counted before ldns reads it) is refused.
 * @return LDNS_STATUS_OK with the packet in `*pkt` (the caller frees it), else ldns's status
 *         (LDNS_STATUS_WIRE_RDATA_ERR past the bound) with `*pkt` null
 */
int dns_message_read(ldns_pkt **pkt, const uint8_t *wire, size_t size, size_t bound = DNS_READ_MEMORY_BOUND);

/** Skips a possibly compressed name at `pos` of `wire`; false when it runs past the end. */
bool dns_wire_skip_name(const uint8_t *wire, size_t size, size_t &pos);

/** Moves every field of `pkt` (owners, rdata, EDNS data) into a block of its own size. */
void dns_message_compact(ldns_pkt *pkt);

} // namespace qv
