#include <stdbool.h>

#include <malloc.h>

#include <ldns/ldns.h>

#if defined(__SANITIZE_ADDRESS__)
// ASan's own count of the bytes its allocator hands out (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "forwarder_test_utils.h"

using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

using Peer = DnsForwarderTestPeer;

constexpr uint16_t QT_TXT_RECORD = 16;
// One TXT record of 255 strings of 255 bytes: a 65 KB answer, the most one message holds.
constexpr size_t TXT_STRINGS = 255;
// What an entry may hold beyond its answer's wire size: the parsed records and the key.
constexpr size_t ENTRY_FACTOR = 4;

size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

Uint8Vector big_txt_answer(const Uint8Vector &query) {
    ldns_pkt_ptr pkt = decoded(query);
    ldns_pkt_set_qr(pkt.get(), true);
    ldns_pkt_set_ra(pkt.get(), true);
    ldns_rr *rr = ldns_rr_new();
    ldns_rr_set_owner(rr, ldns_rdf_clone(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(pkt.get()), 0))));
    ldns_rr_set_type(rr, LDNS_RR_TYPE_TXT);
    ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
    ldns_rr_set_ttl(rr, 3600);
    for (size_t i = 0; i < TXT_STRINGS; ++i) {
        Uint8Vector text(256, uint8_t('a' + i % 26));
        text[0] = 255;
        ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, text.size(), text.data()));
    }
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, rr);
    return wire_of(pkt.get());
}

class CacheMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.settings.upstreams = {upstream_at("tcp://" + upstream.address().str(), 1)};
        // No event log: its records would count as the cache's.
        env.events = {};
        ASSERT_FALSE(env.start());
        tcp.proto = utils::TP_TCP;
        tcp.peer = SocketAddress("127.0.0.1", 40000);
        // The connection, its buffers and the loop's first allocations are not the cache's.
        answer_size = env.handle(query_wire("w0000.cache.test.", QT_TXT_RECORD), tcp).size();
        ASSERT_GT(answer_size, 65'000u);
    }
    Uint8Vector ask(size_t i) {
        return env.handle(query_wire(fmt::format("n{:04}.cache.test.", i), QT_TXT_RECORD), tcp);
    }
    ResponseCache &cache() {
        return Peer::cache(*env.forwarder);
    }
    bool cached(size_t i) {
        return env.run([this, i] {
            return cache().get(decoded(query_wire(fmt::format("n{:04}.cache.test.", i), QT_TXT_RECORD)).get(), false).response
                    != nullptr;
        });
    }

    FakeTcpDnsServer upstream{FakeTcpDnsServer::ReplyFn([](const Uint8Vector &query) {
        return std::optional<Uint8Vector>(big_txt_answer(query));
    })};
    ForwarderEnv env;
    DnsMessageInfo tcp;
    size_t answer_size = 0;
};

// 20 entries of 65 KB each hold a small factor of their answers' bytes.
TEST_F(CacheMemoryTest, AnEntryHoldsASmallFactorOfItsAnswer) {
    constexpr size_t ENTRIES = 20;
    size_t before = allocated_bytes();
    for (size_t i = 0; i < ENTRIES; ++i) {
        ASSERT_EQ(ask(i).size(), answer_size);
    }
    size_t growth = allocated_bytes() - before;
    EXPECT_EQ(env.run([this] {
        return cache().size();
    }),
            ENTRIES + 1);
    EXPECT_LE(growth / ENTRIES, ENTRY_FACTOR * answer_size) << "per entry, answer of " << answer_size;
}

// Past the byte bound the least recently used entries go: memory stays within the bound and
// one entry, while the entries asked last and one read again stay.
TEST_F(CacheMemoryTest, BytesBoundEvictsTheLeastRecentlyUsed) {
    size_t fits = ResponseCache::MAX_BYTES / answer_size;
    size_t entries = fits + fits / 4;
    size_t before = allocated_bytes();
    size_t peak = 0;
    for (size_t i = 0; i < entries; ++i) {
        ASSERT_EQ(ask(i).size(), answer_size);
        if (i == fits / 2) {
            // Read again: the most recent of the first half.
            ASSERT_TRUE(cached(0));
        }
        peak = std::max(peak, allocated_bytes() - before);
    }
    EXPECT_LE(peak, ResponseCache::MAX_BYTES + ENTRY_FACTOR * answer_size);
    size_t kept = env.run([this] {
        return cache().size();
    });
    EXPECT_LT(kept, entries);
    EXPECT_GT(kept, fits / 2);
    EXPECT_TRUE(cached(0));
    EXPECT_FALSE(cached(1));
    EXPECT_TRUE(cached(entries - 1));
}

} // namespace
