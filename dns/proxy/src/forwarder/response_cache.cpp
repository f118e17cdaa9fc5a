#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include <stdbool.h> // before ldns, which defines bool in C++ otherwise

#include <ldns/ldns.h>

#include "common/dns_wire.h"
#include "dns/proxy/forwarder/response_cache.h"

namespace qv::dns {

namespace {

constexpr uint16_t CACHED_UDP_PAYLOAD_SIZE = 4096;
constexpr uint32_t NO_TTL = std::numeric_limits<uint32_t>::max();
// Client shapes kept per entry: a client cannot grow an entry by varying its payload size.
constexpr size_t MAX_WIRES_PER_ENTRY = 4;
// Larger answers are rebuilt each time: an entry holds at most 4 x 4 KiB of kept bytes.
constexpr size_t MAX_KEPT_WIRE = 4096;
constexpr size_t CACHE_HEADER_SIZE = 12;

uint16_t cache_u16(const Uint8Vector &wire, size_t pos) {
    return uint16_t((wire[pos] << 8) | wire[pos + 1]);
}

// Where the TTLs of the first `records` records of an answer sit: those of its three
// sections, whatever their types. What the encoder writes after them (the OPT record, whose
// field is not a TTL, and a TSIG) is left as it is.
bool find_ttls(const Uint8Vector &wire, size_t records, std::vector<uint16_t> &offsets) {
    if (wire.size() < CACHE_HEADER_SIZE || wire.size() > std::numeric_limits<uint16_t>::max()) {
        return false;
    }
    size_t pos = CACHE_HEADER_SIZE;
    for (size_t i = 0, n = cache_u16(wire, 4); i < n; ++i) {
        if (!dns_wire_skip_name(wire.data(), wire.size(), pos) || pos + 4 > wire.size()) {
            return false;
        }
        pos += 4;
    }
    size_t in_header = size_t(cache_u16(wire, 6)) + cache_u16(wire, 8) + cache_u16(wire, 10);
    if (records > in_header) {
        return false;
    }
    for (size_t i = 0; i < in_header; ++i) {
        if (!dns_wire_skip_name(wire.data(), wire.size(), pos) || pos + 10 > wire.size()) {
            return false;
        }
        if (i < records) {
            offsets.push_back(uint16_t(pos + 4));
        }
        pos += 10 + cache_u16(wire, pos + 8);
        if (pos > wire.size()) {
            return false;
        }
    }
    return pos == wire.size();
}

// EDNS options, an extended response code or EDNS flags other than DO: such messages are
// neither looked up nor stored.
bool has_unsupported_extensions(const ldns_pkt *pkt) {
    if (pkt->_edns_list != nullptr && ldns_edns_option_list_get_count(pkt->_edns_list) != 0) {
        return true;
    }
    const ldns_rdf *data = ldns_pkt_edns_data(pkt);
    return (data != nullptr && ldns_rdf_size(data) != 0) || ldns_pkt_edns_extended_rcode(pkt) != 0
            || ldns_pkt_edns_unassigned(pkt) != 0;
}

std::array<const ldns_rr_list *, 3> record_sections(const ldns_pkt *pkt) {
    return {ldns_pkt_answer(pkt), ldns_pkt_authority(pkt), ldns_pkt_additional(pkt)};
}

uint32_t min_ttl(const ldns_pkt *pkt) {
    uint32_t ttl = NO_TTL;
    for (const ldns_rr_list *list : record_sections(pkt)) {
        for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
            ttl = std::min(ttl, ldns_rr_ttl(ldns_rr_list_rr(list, i)));
        }
    }
    return ttl;
}

bool has_answer_of_type(const ldns_pkt *pkt, ldns_rr_type type) {
    const ldns_rr_list *answer = ldns_pkt_answer(pkt);
    for (size_t i = 0; i < ldns_rr_list_rr_count(answer); ++i) {
        if (ldns_rr_get_type(ldns_rr_list_rr(answer, i)) == type) {
            return true;
        }
    }
    return false;
}

// The list and index nodes and the value of an entry, besides its key and packet.
constexpr size_t CACHE_ENTRY_OVERHEAD = 256;

// A block as the allocator takes it: its size and an 8-byte header, in steps of 16, at least 32.
size_t block_bytes(size_t size) {
    return std::max<size_t>(32, (size + 8 + 15) & ~size_t(15));
}

// A field's structure and its data, each a block.
size_t field_bytes(const ldns_rdf *rdf) {
    if (rdf == nullptr) {
        return 0;
    }
    return block_bytes(sizeof(ldns_rdf)) + (ldns_rdf_size(rdf) != 0 ? block_bytes(ldns_rdf_size(rdf)) : 0);
}

size_t record_bytes(const ldns_rr *rr) {
    if (rr == nullptr) {
        return 0;
    }
    size_t bytes = block_bytes(sizeof(ldns_rr)) + field_bytes(ldns_rr_owner(rr));
    if (ldns_rr_rd_count(rr) != 0) {
        bytes += block_bytes(ldns_rr_rd_count(rr) * sizeof(ldns_rdf *));
    }
    for (size_t f = 0; f < ldns_rr_rd_count(rr); ++f) {
        bytes += field_bytes(ldns_rr_rdf(rr, f));
    }
    return bytes;
}

// What a stored entry holds: its key (in the list and in the index) and its packet's
// structures, each block counted as the allocator takes it.
size_t entry_bytes(const std::string &key, const ldns_pkt *pkt) {
    size_t bytes = CACHE_ENTRY_OVERHEAD + 2 * block_bytes(key.size() + 1) + block_bytes(sizeof(ldns_pkt))
            + field_bytes(ldns_pkt_edns_data(pkt)) + record_bytes(ldns_pkt_tsig(pkt));
    for (const ldns_rr_list *list :
            {ldns_pkt_question(pkt), ldns_pkt_answer(pkt), ldns_pkt_authority(pkt), ldns_pkt_additional(pkt)}) {
        if (list == nullptr) {
            continue;
        }
        bytes += block_bytes(sizeof(ldns_rr_list));
        if (list->_rr_capacity != 0) {
            bytes += block_bytes(list->_rr_capacity * sizeof(ldns_rr *));
        }
        for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
            bytes += record_bytes(ldns_rr_list_rr(list, i));
        }
    }
    return bytes;
}

void replace_question(ldns_pkt *pkt, ldns_rr_list *question) {
    ldns_rr_list_deep_free(ldns_pkt_question(pkt));
    ldns_pkt_set_question(pkt, question);
    ldns_pkt_set_qdcount(pkt, uint16_t(ldns_rr_list_rr_count(question)));
}

} // namespace

ResponseCache::ResponseCache(uint64_t capacity, Clock clock)
        : m_cache(capacity)
        , m_capacity(capacity)
        , m_clock(std::move(clock)) {
}

std::string ResponseCache::make_key(const ldns_pkt *request, bool block_ech) {
    const ldns_rr *question = ldns_rr_list_rr(ldns_pkt_question(request), 0);
    if (question == nullptr || ldns_rr_owner(question) == nullptr) {
        return {};
    }
    std::string key = fmt::format("{}|{}|{}{}{}|", unsigned(ldns_rr_get_type(question)), unsigned(ldns_rr_get_class(question)),
            ldns_pkt_edns_do(request) ? '1' : '0', ldns_pkt_cd(request) ? '1' : '0', block_ech ? "e" : "");
    const ldns_rdf *name = ldns_rr_owner(question);
    const uint8_t *data = ldns_rdf_data(name);
    size_t size = ldns_rdf_size(name);
    if (size == 0 || data[0] == 0) {
        key += '.';
        return key;
    }
    for (size_t pos = 0; pos < size && data[pos] != 0;) {
        size_t end = std::min(size, pos + 1 + data[pos]);
        for (size_t i = pos + 1; i < end; ++i) {
            char c = char(data[i]);
            // Escaped so that a label holding a dot does not read as two labels.
            if (c == '.' || c == '\\') {
                key += '\\';
            }
            key += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        }
        key += '.';
        pos = end;
    }
    return key;
}

ResponseCache::CacheResult ResponseCache::get(const ldns_pkt *request, bool block_ech) {
    CacheResult result;
    if (m_capacity == 0) {
        return result;
    }
    if (has_unsupported_extensions(request)) {
        dbglog(m_log, "Request has unsupported extensions");
        return result;
    }
    if (ldns_pkt_get_opcode(request) != LDNS_PACKET_QUERY) {
        dbglog(m_log, "Request is not a query");
        return result;
    }
    result.key = make_key(request, block_ech);
    Value *value = m_cache.get(result.key);
    if (value == nullptr) {
        dbglog(m_log, "Cache miss for key {}", result.key);
        return result;
    }

    uint32_t ttl = ttl_left(*value);
    if (ttl < 1) {
        // Served only by an optimistic cache; the next to go unless a put replaces it.
        m_cache.make_least_recent(result.key);
        dbglog(m_log, "Expired cache entry for key {}", result.key);
        result.expired = true;
        ttl = 1;
    }

    ldns_pkt *answer = ldns_pkt_clone(value->response.get());
    ldns_pkt_set_id(answer, ldns_pkt_id(request));
    replace_question(answer, ldns_rr_list_clone(ldns_pkt_question(request)));
    if (ldns_pkt_edns(answer)) {
        ldns_pkt_set_edns_udp_size(answer, CACHED_UDP_PAYLOAD_SIZE);
    }
    for (const ldns_rr_list *list : record_sections(answer)) {
        for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
            ldns_rr_set_ttl(ldns_rr_list_rr(list, i), ttl);
        }
    }
    result.response.reset(answer);
    result.upstream_id = value->upstream_id;
    return result;
}

uint32_t ResponseCache::ttl_left(const Value &value) const {
    auto left = value.expiry - m_clock();
    if (left <= TimePoint::duration::zero()) {
        return 0;
    }
    auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
    return uint32_t(std::min<int64_t>(seconds, NO_TTL - 1));
}

void ResponseCache::remember_wire(const std::string &key, uint32_t shape, const ldns_pkt *answer, const Uint8Vector &wire) {
    Value *value = m_cache.peek(key);
    if (value == nullptr || value->wires.size() >= MAX_WIRES_PER_ENTRY) {
        return;
    }
    for (const WireAnswer &kept : value->wires) {
        if (kept.shape == shape) {
            return;
        }
    }
    // One question, which the next client's question replaces byte for byte.
    if (wire.size() < CACHE_HEADER_SIZE || wire.size() > MAX_KEPT_WIRE || cache_u16(wire, 4) != 1) {
        return;
    }
    size_t records = 0;
    for (const ldns_rr_list *list : record_sections(answer)) {
        records += ldns_rr_list_rr_count(list);
    }
    WireAnswer kept{shape, wire, {}};
    if (!find_ttls(kept.wire, records, kept.ttl_offsets)) {
        return;
    }
    size_t bytes = sizeof(WireAnswer) + kept.wire.size() + kept.ttl_offsets.size() * sizeof(uint16_t);
    if (m_bytes + bytes > MAX_BYTES) {
        return;
    }
    value->wires.push_back(std::move(kept));
    value->bytes += bytes;
    m_bytes += bytes;
}

bool ResponseCache::answer_from_wire(
        const std::string &key, uint32_t shape, uint16_t id, Uint8View question, Uint8Vector &out) {
    // One lookup, which makes the entry the most recent as `get` would. When the full path
    // takes over, its `get` leaves the same order (an expired entry goes to the other end).
    Value *value = m_cache.get(key);
    if (value == nullptr) {
        return false;
    }
    uint32_t ttl = ttl_left(*value);
    if (ttl < 1) {
        m_cache.make_least_recent(key);
        return false;
    }
    const WireAnswer *kept = nullptr;
    for (const WireAnswer &answer : value->wires) {
        if (answer.shape == shape) {
            kept = &answer;
            break;
        }
    }
    // The question's place is checked rather than trusted: the same key means the same length.
    if (kept == nullptr || kept->wire.size() < CACHE_HEADER_SIZE + question.size()) {
        return false;
    }
    out.assign(kept->wire.begin(), kept->wire.end());
    out[0] = uint8_t(id >> 8);
    out[1] = uint8_t(id);
    std::copy(question.begin(), question.end(), out.begin() + CACHE_HEADER_SIZE);
    for (uint16_t pos : kept->ttl_offsets) {
        out[pos] = uint8_t(ttl >> 24);
        out[pos + 1] = uint8_t(ttl >> 16);
        out[pos + 2] = uint8_t(ttl >> 8);
        out[pos + 3] = uint8_t(ttl);
    }
    return true;
}

bool ResponseCache::put(const std::string &key, ldns_pkt_ptr &response, std::optional<int32_t> upstream_id) {
    if (m_capacity == 0 || key.empty() || response == nullptr) {
        return false;
    }
    const ldns_pkt *pkt = response.get();
    if (ldns_pkt_tc(pkt) || ldns_pkt_qdcount(pkt) != 1 || ldns_rr_list_rr_count(ldns_pkt_question(pkt)) != 1
            || ldns_pkt_get_rcode(pkt) != LDNS_RCODE_NOERROR || ldns_pkt_get_opcode(pkt) != LDNS_PACKET_QUERY
            || has_unsupported_extensions(pkt)) {
        return false;
    }
    ldns_rr_type qtype = ldns_rr_get_type(ldns_rr_list_rr(ldns_pkt_question(pkt), 0));
    if ((qtype == LDNS_RR_TYPE_A || qtype == LDNS_RR_TYPE_AAAA) && !has_answer_of_type(pkt, qtype)) {
        return false;
    }
    uint32_t ttl = min_ttl(pkt);
    if (ttl == 0 || ttl == NO_TTL) {
        return false;
    }

    replace_question(response.get(), ldns_rr_list_new());
    ldns_pkt_set_aa(response.get(), false);
    // A TSIG signs one transaction: it is not replayed to other clients.
    ldns_rr_free(ldns_pkt_tsig(response.get()));
    ldns_pkt_set_tsig(response.get(), nullptr);
    dns_message_compact(response.get());
    size_t bytes = entry_bytes(key, response.get());
    remove(key);
    make_room(1, bytes);
    Value value{std::move(response), m_clock() + std::chrono::seconds(ttl), upstream_id, {}, bytes};
    m_cache.insert(key, std::move(value));
    m_bytes += bytes;
    return true;
}

void ResponseCache::remove(const std::string &key) {
    if (const Value *value = m_cache.peek(key); value != nullptr) {
        m_bytes -= value->bytes;
        m_cache.erase(key);
    }
}

void ResponseCache::make_room(uint64_t count, size_t bytes) {
    uint64_t entries = std::max<uint64_t>(m_capacity, 1);
    while (const std::string *oldest = m_cache.least_recent()) {
        if (m_cache.size() + count <= entries && m_bytes + bytes <= MAX_BYTES) {
            break;
        }
        std::string victim = *oldest;
        remove(victim);
    }
}

void ResponseCache::erase(const std::string &key) {
    remove(key);
}

void ResponseCache::set_capacity(uint64_t capacity) {
    while (m_cache.size() > capacity) {
        std::string victim = *m_cache.least_recent();
        remove(victim);
    }
    m_capacity = capacity;
    m_cache.set_capacity(capacity);
}

void ResponseCache::clear() {
    m_cache.clear();
    m_bytes = 0;
}

} // namespace qv::dns
