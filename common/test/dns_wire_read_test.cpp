/*
 * Checks that dns_message_read yields the same packet or status as ldns's own reader, and that its
 * memory estimate covers what a read allocates. Small builders assemble wire messages byte by
 * byte, and one table of them, sound and malformed, feeds both tests. The first test takes
 * ldns_wire2pkt as the reference, so the rows carry no expected result. The second finds a
 * message's estimate by bisection and compares it with a peak counted by allocator hooks, so it
 * needs an ASan build and is skipped elsewhere.
 */
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <stdbool.h>

#include <ldns/ldns.h>

#include "common/dns_wire.h"

#if defined(__SANITIZE_ADDRESS__)
// ASan's allocator interface.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
        void (*malloc_hook)(const volatile void *, size_t), void (*free_hook)(const volatile void *));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *p);
#endif

namespace {

using ReadWire = std::vector<uint8_t>;

struct ReadPktDeleter {
    void operator()(ldns_pkt *p) const {
        ldns_pkt_free(p);
    }
};
using ReadPkt = std::unique_ptr<ldns_pkt, ReadPktDeleter>;

// Big-endian, as the DNS wire format wants: 0x1234 becomes 12 34. Values above 65535 lose their
// high bits, so callers must keep counts and rdata lengths within 16 bits.
void put16(ReadWire &wire, size_t value) {
    wire.push_back(uint8_t(value >> 8));
    wire.push_back(uint8_t(value));
}

// A record owned by the question's name.
ReadWire record(uint16_t type, const ReadWire &rdata) {
    // A compression pointer to offset 12, the first byte after the header, where message() puts
    // the question's name. The record makes sense just inside such a message.
    ReadWire rr{0xc0, 0x0c};
    put16(rr, type);
    put16(rr, 1);
    rr.insert(rr.end(), {0, 0, 0, 60});
    put16(rr, rdata.size());
    rr.insert(rr.end(), rdata.begin(), rdata.end());
    return rr;
}

// Strings of the given lengths, one length byte each.
ReadWire strings(const std::vector<size_t> &lengths) {
    ReadWire rdata;
    for (size_t len : lengths) {
        rdata.push_back(uint8_t(len));
        rdata.resize(rdata.size() + len, 'x');
    }
    return rdata;
}

const ReadWire OPT_RECORD{0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0};

// An answer for "q.test." with the records of its three sections.
ReadWire message(const std::vector<ReadWire> &answer, const std::vector<ReadWire> &authority = {},
        const std::vector<ReadWire> &additional = {}) {
    ReadWire wire{0x12, 0x34, 0x81, 0x80, 0, 1};
    put16(wire, answer.size());
    put16(wire, authority.size());
    put16(wire, additional.size());
    wire.insert(wire.end(), {1, 'q', 4, 't', 'e', 's', 't', 0, 0, 16, 0, 1});
    for (const auto *section : {&answer, &authority, &additional}) {
        for (const ReadWire &rr : *section) {
            wire.insert(wire.end(), rr.begin(), rr.end());
        }
    }
    return wire;
}

// A TXT answer of 255-byte strings (and a shorter last one) of `size` bytes in all.
ReadWire txt_answer_of_size(size_t size) {
    // An answer with empty rdata takes 36 bytes, 24 for header and question and 12 for the record,
    // so size must be at least that. For 65535 this leaves 65499 = 255 * 256 + 219: 255 full
    // strings and a last one of 218 bytes plus its length byte.
    size_t rdata = size - message({record(16, {})}).size();
    std::vector<size_t> lengths(rdata / 256, 255);
    if (rdata % 256 != 0) {
        lengths.push_back(rdata % 256 - 1);
    }
    return message({record(16, strings(lengths))});
}

struct ReadRow {
    const char *name;
    ReadWire wire;
};

std::vector<ReadRow> read_rows() {
    ReadWire mx{0, 10, 2, 'm', 'x', 0xc0, 0x0c};
    ReadWire hip{4, 2, 0, 1, 0xaa, 0xbb, 0xcc, 0xdd, 0, 0, 0, 0xc0, 0x0c};
    ReadWire truncated = message({record(16, strings({3, 4}))});
    // Byte 7 is the low half of the answer count, so the header now announces two answers while
    // the message holds one.
    truncated[7] = 2;
    ReadWire overrun = record(16, strings({3, 4}));
    // The last five bytes are the second string, its length 4 and four characters. The length byte
    // now claims five, one past the end of the rdata.
    overrun[overrun.size() - 5] = 5;
    return {
            {"65535 bytes of 255-byte strings", txt_answer_of_size(65535)},
            {"4000 empty strings", message({record(16, ReadWire(4000, 0))})},
            {"one string", message({record(16, strings({20}))})},
            {"no rdata", message({record(16, {})})},
            {"SPF of three strings", message({record(99, strings({1, 0, 7}))})},
            {"records around the split ones",
                    message({record(1, {192, 0, 2, 1}), record(16, strings({1, 2})), record(15, mx)},
                            {record(16, strings({0, 0, 0}))},
                            {record(1, {192, 0, 2, 2}), OPT_RECORD, record(16, strings({5, 5})), record(55, hip)})},
            {"a string past its rdata", message({record(1, {192, 0, 2, 1}), overrun})},
            {"a record missing", truncated},
            {"header only", ReadWire{0, 1, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
}

// What ldns reads and what the reader reads are one packet, field for field.
TEST(DnsMessageRead, ReadsWhatLdnsReads) {
    for (const ReadRow &row : read_rows()) {
        SCOPED_TRACE(row.name);
        ldns_pkt *raw = nullptr;
        ldns_status expected = ldns_wire2pkt(&raw, row.wire.data(), row.wire.size());
        ReadPkt reference{raw};
        // The first packet belongs to reference by now; without the reset, a reader that fails
        // without touching raw would leave two owners for it.
        raw = nullptr;
        int status = qv::dns_message_read(&raw, row.wire.data(), row.wire.size());
        ReadPkt read{raw};
        ASSERT_EQ(status, expected) << ldns_get_errorstr_by_id(ldns_status(status));
        if (expected != LDNS_STATUS_OK) {
            EXPECT_EQ(read, nullptr);
            continue;
        }
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(qv::dns_message_wire(read.get()), qv::dns_message_wire(reference.get()));
        EXPECT_EQ(ldns_pkt_edns(read.get()), ldns_pkt_edns(reference.get()));
        // Equal wire bytes do not prove equal packets, since the same rdata could be held as one
        // opaque field or as several strings. So the field count, the bytes and the type are
        // compared field by field.
        for (auto section : {ldns_pkt_question, ldns_pkt_answer, ldns_pkt_authority, ldns_pkt_additional}) {
            const ldns_rr_list *got = section(read.get());
            const ldns_rr_list *want = section(reference.get());
            ASSERT_EQ(ldns_rr_list_rr_count(got), ldns_rr_list_rr_count(want));
            for (size_t i = 0; i < ldns_rr_list_rr_count(want); ++i) {
                const ldns_rr *a = ldns_rr_list_rr(got, i);
                const ldns_rr *b = ldns_rr_list_rr(want, i);
                EXPECT_EQ(ldns_rr_get_type(a), ldns_rr_get_type(b));
                ASSERT_EQ(ldns_rr_rd_count(a), ldns_rr_rd_count(b));
                for (size_t f = 0; f < ldns_rr_rd_count(b); ++f) {
                    EXPECT_EQ(ldns_rdf_compare(ldns_rr_rdf(a, f), ldns_rr_rdf(b, f)), 0) << "record " << i << " field " << f;
                    EXPECT_EQ(ldns_rdf_get_type(ldns_rr_rdf(a, f)), ldns_rdf_get_type(ldns_rr_rdf(b, f)));
                }
            }
        }
    }
}

// The least bound a message is read within: the reader's own estimate of what it allocates.
size_t least_bound(const ReadWire &wire) {
    // Bisects over the bound, relying on a read that succeeds at some bound to succeed at larger
    // ones too. Bounds below low are taken as refused. The message itself must be readable: for a
    // malformed one the search ends at 2^32, which is no estimate.
    size_t low = 0;
    size_t high = size_t(1) << 32;
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        ldns_pkt *pkt = nullptr;
        int status = qv::dns_message_read(&pkt, wire.data(), wire.size(), mid);
        ldns_pkt_free(pkt);
        if (status == LDNS_STATUS_OK) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return low;
}

#if defined(__SANITIZE_ADDRESS__)
std::atomic<bool> g_read_counting{false};
std::atomic<size_t> g_read_live{0};
std::atomic<size_t> g_read_peak{0};

void read_on_malloc(const volatile void *, size_t size) {
    if (g_read_counting) {
        size_t live = g_read_live += size;
        size_t peak = g_read_peak;
        // A failed exchange reloads peak, so the loop ends once live is stored or a peak at least
        // as high is found.
        while (live > peak && !g_read_peak.compare_exchange_weak(peak, live)) {
        }
    }
}

void read_on_free(const volatile void *ptr) {
    if (g_read_counting) {
        size_t size = __sanitizer_get_allocated_size(ptr);
        size_t live = g_read_live;
        // A block allocated before counting began may be freed during it; the clamp keeps the
        // unsigned counter from wrapping.
        g_read_live = live > size ? live - size : 0;
    }
}
#endif

// The estimate holds what a read allocates at its peak, for shapes of every kind of field
// (strings, fixed fields, names, opaque data); a bound one byte below it refuses the message
// as malformed, before ldns reads it. A message of many small fields costs memory linear
// in its size.
TEST(DnsMessageRead, AllocatesWithinItsEstimateAndRefusesPastTheBound) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the peak is counted by ASan's allocator hooks";
#else
    // Static, so that a repeated run of the test in one process does not install the hooks again.
    // They stay in place afterwards, which is why they count just while g_read_counting is set.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(read_on_malloc, read_on_free) != 0;
    ASSERT_TRUE(installed);
    std::vector<ReadRow> rows = read_rows();
    ReadWire hip_names{4, 2, 0, 1, 0xaa, 0xbb, 0xcc, 0xdd};
    hip_names.resize(hip_names.size() + 2000, 0);
    ReadWire rrsig(18, 1);
    rrsig.insert(rrsig.end(), {0xc0, 0x0c});
    rrsig.resize(rrsig.size() + 30000, 0x55);
    rows.push_back({"HIP of 2000 names", message({record(55, hip_names)})});
    rows.push_back({"RRSIG of 30000 bytes", message({record(46, rrsig), record(46, rrsig)})});
    rows.push_back({"opaque 60000 bytes", message({record(10, ReadWire(60000, 7))})});
    rows.push_back({"255 A records", message(std::vector<ReadWire>(255, record(1, {192, 0, 2, 3})))});
    for (const ReadRow &row : rows) {
        SCOPED_TRACE(row.name);
        ldns_pkt *pkt = nullptr;
        g_read_live = 0;
        g_read_peak = 0;
        // Set last and cleared right after the read, so that neither the test's own work nor the
        // freeing of the packet enters the peak.
        g_read_counting = true;
        int status = qv::dns_message_read(&pkt, row.wire.data(), row.wire.size());
        g_read_counting = false;
        ldns_pkt_free(pkt);
        if (status != LDNS_STATUS_OK) {
            continue;
        }
        size_t estimate = least_bound(row.wire);
        EXPECT_LE(g_read_peak.load(), estimate);
        pkt = nullptr;
        EXPECT_EQ(qv::dns_message_read(&pkt, row.wire.data(), row.wire.size(), estimate - 1), LDNS_STATUS_WIRE_RDATA_ERR);
        EXPECT_EQ(pkt, nullptr);
    }
    // Many small fields: linear, where ldns's own reader takes 4000 x 4000 bytes.
    EXPECT_LE(least_bound(message({record(16, ReadWire(4000, 0))})), size_t(4000) * 512);
    // The largest message of 255-byte strings is far within the bound.
    EXPECT_LE(least_bound(txt_answer_of_size(65535)), qv::DNS_READ_MEMORY_BOUND / 16);
#endif
}

} // namespace
