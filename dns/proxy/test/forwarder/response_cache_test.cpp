/*
 * Checks ResponseCache through its public calls, on a clock that the tests move by hand. A request
 * is turned into a key, put() takes the response under that key if it may be cached, and get()
 * builds an answer for a later request with its TTLs lowered by the time passed. The tests cover
 * the key text, the conditions for storing, expiry and eviction, and the byte count that bounds
 * the cache. In ASan builds the last test also compares that bound with the heap blocks in use,
 * which allocator hooks add up in two global counters.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/dns_wire.h"
#include "dns/proxy/forwarder/response_cache.h"
#include "proxy_test_packets.h"

#if defined(__SANITIZE_ADDRESS__)
// ASan's allocator interface (GCC ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
        void (*malloc_hook)(const volatile void *, size_t), void (*free_hook)(const volatile void *));
// Gives the size that was asked for, so the free hook can subtract the same amount that the malloc
// hook added.
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *p);
#endif

namespace qv::dns::test {
namespace {

using namespace std::chrono_literals;
using testing::Each;
using testing::HasSubstr;

class ResponseCacheTest : public testing::Test {
protected:
    // Declared before the cache, whose clock function reads it: members are initialised in this
    // order. A test moves time on by adding to it.
    ResponseCache::TimePoint now = ResponseCache::TimePoint{} + 1000s;
    ResponseCache cache{ResponseCache::DEFAULT_CAPACITY, [this] {
                            return now;
                        }};

    // Stores an answer for `name` (A records with the given TTLs) under the key of a plain request.
    bool put_a(const std::string &name, std::vector<uint32_t> ttls = {300}, std::optional<int32_t> upstream = 7) {
        ldns_pkt_ptr response = make_response(name + " IN A", {});
        for (size_t i = 0; i < ttls.size(); ++i) {
            // Record i gets the address 192.0.2.(i + 1), so the records of one answer differ.
            push_records(response.get(), LDNS_SECTION_ANSWER, {fmt::format("{} {} IN A 192.0.2.{}", name, ttls[i], i + 1)});
        }
        ldns_pkt_ptr request = make_request(name + " IN A");
        // The response is passed as an lvalue: put() empties it when it stores the answer,
        // otherwise it is freed on return from here.
        return cache.put(ResponseCache::make_key(request.get(), false), response, upstream);
    }

    // The request is gone when this returns, so the tests rely on a result that doesn't point into
    // it.
    ResponseCache::CacheResult get(const std::string &question, uint16_t id = 0x4242, bool ech = false) {
        ldns_pkt_ptr request = make_request(question, id);
        return cache.get(request.get(), ech);
    }
};

// Lists answer, authority and additional TTLs in that order. ldns keeps EDNS data in fields of the
// packet, so it adds no entry.
std::vector<uint32_t> ttls_of(const ldns_pkt *pkt) {
    std::vector<uint32_t> out;
    for (ldns_pkt_section s : {LDNS_SECTION_ANSWER, LDNS_SECTION_AUTHORITY, LDNS_SECTION_ADDITIONAL}) {
        // The section is a deep copy and has to be freed with its records.
        ldns_rr_list *list = ldns_pkt_get_section_clone(pkt, s);
        for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
            out.push_back(ldns_rr_ttl(ldns_rr_list_rr(list, i)));
        }
        ldns_rr_list_deep_free(list);
    }
    return out;
}

// A key is type, class, flags and name. The flags are one digit for DO, one for CD, and an "e"
// when ech is set: a TXT query of class CH with CD and ech gives "16|3|01e|" and the name. The
// name is in lower case, so the spelling of a query doesn't split entries.
TEST(ResponseCacheKey, Text) {
    struct Case {
        std::string question;
        std::function<void(ldns_pkt *)> modify;
        bool ech;
        std::string key;
    };
    auto none = [](ldns_pkt *) {};
    const Case cases[] = {
            {"www.Example.TEST. IN A", none, false, "1|1|00|www.example.test."},
            {"www.example.test. IN AAAA", [](ldns_pkt *p) { ldns_pkt_set_edns_do(p, true); }, false, "28|1|10|www.example.test."},
            {"www.example.test. CH TXT", [](ldns_pkt *p) { ldns_pkt_set_cd(p, true); }, true, "16|3|01e|www.example.test."},
            {". IN NS", none, false, "2|1|00|."},
            // A label holding a dot is not two labels.
            {"a\\.b.test. IN A", none, false, "1|1|00|a\\.b.test."},
    };
    for (const Case &c : cases) {
        ldns_pkt_ptr request = make_request(c.question);
        c.modify(request.get());
        EXPECT_EQ(ResponseCache::make_key(request.get(), c.ech), c.key) << c.question;
    }
    // Were the dot inside the label not escaped, both names would read "a.b.test." and share one
    // entry.
    ldns_pkt_ptr a = make_request("a\\.b.test. IN A");
    ldns_pkt_ptr ab = make_request("a.b.test. IN A");
    EXPECT_NE(ResponseCache::make_key(a.get(), false), ResponseCache::make_key(ab.get(), false));
    // A packet without a question has no key.
    ldns_pkt_ptr empty{ldns_pkt_new()};
    EXPECT_EQ(ResponseCache::make_key(empty.get(), false), "");
}

// Each row changes one thing in an answer that could otherwise be stored, and checks the return
// value, who holds the packet afterwards and the size of the cache.
TEST_F(ResponseCacheTest, PutConditions) {
    struct Case {
        const char *what;
        std::string question;
        std::vector<std::string> answer;
        std::function<void(ldns_pkt *)> modify;
        bool stored;
    };
    auto none = [](ldns_pkt *) {};
    const std::string a = "c.test. 60 IN A 192.0.2.1";
    // An answer needs a record of the type asked for, so a CNAME alone is refused. One record with
    // TTL 0 spoils the whole answer even beside one with 60. DO on the response is accepted, while
    // an EDNS option, an extended rcode or an unassigned flag is not.
    const Case cases[] = {
            {"A answer", "c.test. IN A", {a}, none, true},
            {"TXT answer", "c.test. IN TXT", {"c.test. 60 IN TXT \"x\""}, none, true},
            {"CNAME only", "c.test. IN A", {"c.test. 60 IN CNAME d.test."}, none, false},
            {"AAAA question, A record", "c.test. IN AAAA", {a}, none, false},
            {"TTL 0", "c.test. IN A", {a, "c.test. 0 IN A 192.0.2.2"}, none, false},
            {"no records", "c.test. IN TXT", {}, none, false},
            {"TTL 2^32-1", "c.test. IN A", {"c.test. 4294967295 IN A 192.0.2.1"}, none, false},
            {"TC", "c.test. IN A", {a}, [](ldns_pkt *p) { ldns_pkt_set_tc(p, true); }, false},
            {"NXDOMAIN", "c.test. IN A", {a}, [](ldns_pkt *p) { ldns_pkt_set_rcode(p, LDNS_RCODE_NXDOMAIN); }, false},
            {"two questions", "c.test. IN A", {a}, [](ldns_pkt *p) { push_records(p, LDNS_SECTION_QUESTION, {"d.test. IN A"}); },
                    false},
            {"EDNS option", "c.test. IN A", {a},
                    [](ldns_pkt *p) {
                        ldns_pkt_set_edns_udp_size(p, 1232);
                        ldns_edns_option_list *list = ldns_edns_option_list_new();
                        // The list takes over the option and the packet takes over the list, so
                        // neither is freed here.
                        ldns_edns_option_list_push(list, ldns_edns_new(LDNS_EDNS_PADDING, 0, nullptr));
                        ldns_pkt_set_edns_option_list(p, list);
                    },
                    false},
            {"extended rcode", "c.test. IN A", {a}, [](ldns_pkt *p) { ldns_pkt_set_edns_extended_rcode(p, 1); }, false},
            {"unassigned EDNS flag", "c.test. IN A", {a}, [](ldns_pkt *p) { ldns_pkt_set_edns_unassigned(p, 0x10); }, false},
            {"plain EDNS with DO", "c.test. IN A", {a},
                    [](ldns_pkt *p) {
                        ldns_pkt_set_edns_udp_size(p, 1232);
                        ldns_pkt_set_edns_do(p, true);
                    },
                    true},
    };
    for (const Case &c : cases) {
        // Emptied for each row, so that the size below is 0 or 1 for this row alone.
        cache.clear();
        ldns_pkt_ptr response = make_response(c.question, {});
        for (const std::string &rr : c.answer) {
            push_records(response.get(), LDNS_SECTION_ANSWER, {rr});
        }
        c.modify(response.get());
        // The key comes from a plain request, so what modify did to the response can't change it.
        ldns_pkt_ptr request = make_request(c.question);
        EXPECT_EQ(cache.put(ResponseCache::make_key(request.get(), false), response, std::nullopt), c.stored) << c.what;
        // Taken only when stored.
        EXPECT_EQ(response == nullptr, c.stored) << c.what;
        EXPECT_EQ(cache.size(), c.stored ? 1u : 0u) << c.what;
    }
}

TEST_F(ResponseCacheTest, HitCarriesRequestIdQuestionAndRemainingTtl) {
    ldns_pkt_ptr response = make_response("Www.Test. IN A", {"www.test. 300 IN A 192.0.2.1"});
    push_records(response.get(), LDNS_SECTION_AUTHORITY, {"test. 60 IN NS ns.test."});
    push_records(response.get(), LDNS_SECTION_ADDITIONAL, {"ns.test. 120 IN A 192.0.2.53"});
    ldns_pkt_set_aa(response.get(), true);
    ldns_pkt_set_edns_udp_size(response.get(), 1232);
    ldns_pkt_ptr stored_for = make_request("www.test. IN A");
    ASSERT_TRUE(cache.put(ResponseCache::make_key(stored_for.get(), false), response, 3));

    // The lowest TTL of the whole message counts for each record: 300, 60 and 120 give 60, and
    // after 10 seconds all three read 50.
    now += 10s;
    ResponseCache::CacheResult hit = get("WWW.test. IN A", 0x9999);
    ASSERT_NE(hit.response, nullptr);
    EXPECT_FALSE(hit.expired);
    EXPECT_EQ(hit.upstream_id, 3);
    EXPECT_EQ(ldns_pkt_id(hit.response.get()), 0x9999);
    // AA was set on the stored response, but an answer from the cache isn't authoritative.
    EXPECT_FALSE(ldns_pkt_aa(hit.response.get()));
    // The stored size was 1232; the hit carries 4096 instead.
    EXPECT_EQ(ldns_pkt_edns_udp_size(hit.response.get()), 4096);
    // The question is spelled as in this request, not as in the stored response.
    EXPECT_THAT(section_texts(hit.response.get(), LDNS_SECTION_QUESTION), testing::ElementsAre(HasSubstr("WWW.test.")));
    EXPECT_EQ(ldns_pkt_qdcount(hit.response.get()), 1);
    EXPECT_THAT(ttls_of(hit.response.get()), testing::ElementsAre(50, 50, 50));
    EXPECT_GT(wire_size(hit.response.get()), 0u);

    // 59.2 s after the put: 0.8 s left, rounded up.
    now += 49200ms;
    hit = get("www.test. IN A");
    ASSERT_NE(hit.response, nullptr);
    EXPECT_FALSE(hit.expired);
    EXPECT_THAT(ttls_of(hit.response.get()), Each(1u));
}

// A stale entry is still served once, marked as expired, which lets the caller answer at once and
// refresh it afterwards.
TEST_F(ResponseCacheTest, ExpiredEntryAnsweredWithTtlOneAndEvictedNext) {
    cache.set_capacity(2);
    ASSERT_TRUE(put_a("old.test.", {60}));
    ASSERT_TRUE(put_a("new.test.", {600}));

    // old.test is now half a second past its 60 seconds, while new.test has 539.5 left.
    now += 60500ms;
    ResponseCache::CacheResult stale = get("old.test. IN A");
    ASSERT_NE(stale.response, nullptr);
    EXPECT_TRUE(stale.expired);
    EXPECT_THAT(ttls_of(stale.response.get()), Each(1u));

    // Just read, yet next in line: a third entry evicts it rather than new.test.
    ASSERT_TRUE(put_a("third.test."));
    EXPECT_EQ(get("old.test. IN A").response, nullptr);
    EXPECT_NE(get("new.test. IN A").response, nullptr);

    // A put of its key replaces a stale entry.
    now += 600s;
    // third.test was stored with 300 seconds, and 600 have passed.
    ASSERT_TRUE(get("third.test. IN A").expired);
    ASSERT_TRUE(put_a("third.test.", {30}));
    ResponseCache::CacheResult fresh = get("third.test. IN A");
    EXPECT_FALSE(fresh.expired);
    EXPECT_THAT(ttls_of(fresh.response.get()), Each(30u));
}

// One entry is stored for a plain request; ech, CD and DO each lead to a key of their own and so
// miss it.
TEST_F(ResponseCacheTest, SeparateEntriesAndBypass) {
    ASSERT_TRUE(put_a("s.test."));
    auto request = [](std::function<void(ldns_pkt *)> modify) {
        ldns_pkt_ptr r = make_request("S.TEST. IN A");
        modify(r.get());
        return r;
    };
    EXPECT_NE(cache.get(request([](ldns_pkt *) {}).get(), false).response, nullptr);
    EXPECT_EQ(cache.get(request([](ldns_pkt *) {}).get(), true).response, nullptr);
    EXPECT_EQ(cache.get(request([](ldns_pkt *p) { ldns_pkt_set_cd(p, true); }).get(), false).response, nullptr);
    EXPECT_EQ(cache.get(request([](ldns_pkt *p) { ldns_pkt_set_edns_do(p, true); }).get(), false).response, nullptr);

    // EDNS options: not looked up at all.
    ldns_pkt_ptr with_option = request([](ldns_pkt *p) {
        ldns_pkt_set_edns_udp_size(p, 1232);
        ldns_edns_option_list *list = ldns_edns_option_list_new();
        // Comes from calloc because ldns keeps this pointer and releases it with free().
        auto *cookie = static_cast<uint8_t *>(calloc(8, 1));
        ldns_edns_option_list_push(list, ldns_edns_new(LDNS_EDNS_COOKIE, 8, cookie));
        ldns_pkt_set_edns_option_list(p, list);
    });
    ResponseCache::CacheResult bypass = cache.get(with_option.get(), false);
    EXPECT_EQ(bypass.response, nullptr);
    // The empty key tells the caller that no lookup took place, unlike a normal miss, which
    // returns the key to store under.
    EXPECT_EQ(bypass.key, "");

    // With capacity 0 the entry already held is gone and new ones are refused.
    cache.set_capacity(0);
    EXPECT_EQ(get("s.test. IN A").response, nullptr);
    EXPECT_FALSE(put_a("s.test."));
}

// The forwarder may set DO (and a 4096 payload size) on the request it sends upstream; the
// answer is stored under the key of the request the client sent, as looked up.
TEST_F(ResponseCacheTest, StoresUnderLookupKeyOfReceivedRequest) {
    ldns_pkt_ptr received = make_request("k.test. IN A");
    ResponseCache::CacheResult miss = cache.get(received.get(), false);
    ASSERT_EQ(miss.response, nullptr);
    // A miss hands back the key of the request as it was received, which the later put() must use.
    ASSERT_EQ(miss.key, "1|1|00|k.test.");

    ldns_pkt_ptr sent = make_request("k.test. IN A");
    // The key of this packet would be "1|1|10|k.test.", under which the client's next plain
    // request would find nothing.
    ldns_pkt_set_edns_do(sent.get(), true);
    ldns_pkt_set_edns_udp_size(sent.get(), 4096);
    ldns_pkt_ptr answer = make_response("k.test. IN A",
            {"k.test. 60 IN A 192.0.2.1", "k.test. 60 IN RRSIG A 13 2 60 20300101000000 20200101000000 1 test. AAAA"});
    ASSERT_TRUE(cache.put(miss.key, answer, 1));

    EXPECT_NE(cache.get(received.get(), false).response, nullptr);
    // A client that asked with DO gets its own entry (with the signatures), not this one.
    EXPECT_EQ(cache.get(sent.get(), false).response, nullptr);

    // A failed refresh erases the entry.
    cache.erase(miss.key);
    EXPECT_EQ(cache.get(received.get(), false).response, nullptr);
}

// The byte count follows every way an entry goes: replaced, erased, evicted by count, cut by
// a smaller capacity, cleared. A count left behind would shrink the cache for good.
TEST_F(ResponseCacheTest, ByteCountFollowsEveryRemoval) {
    ASSERT_TRUE(put_a("a.test."));
    // The size of one entry serves as the unit below. This works because all names here have the
    // same length and each answer holds one A record; a longer name would break the sums.
    size_t one = cache.bytes();
    EXPECT_GT(one, 0u);
    ASSERT_TRUE(put_a("b.test."));
    ASSERT_TRUE(put_a("c.test."));
    EXPECT_EQ(cache.bytes(), 3 * one);
    // Replacing takes the old entry's bytes off before or as the new ones are added, so the sum
    // stays at three.
    ASSERT_TRUE(put_a("a.test."));
    EXPECT_EQ(cache.bytes(), 3 * one);
    // The key is written out by hand and must match the text that make_key gives for a plain A
    // query.
    cache.erase("1|1|00|b.test.");
    EXPECT_EQ(cache.bytes(), 2 * one);
    cache.set_capacity(2);
    ASSERT_TRUE(put_a("d.test."));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.bytes(), 2 * one);
    // Lowering the capacity evicts at once, without waiting for the next put(), and keeps d.test,
    // the newest entry.
    cache.set_capacity(1);
    EXPECT_EQ(cache.bytes(), one);
    EXPECT_NE(get("d.test. IN A").response, nullptr);
    cache.clear();
    EXPECT_EQ(cache.bytes(), 0u);
    ASSERT_TRUE(put_a("e.test."));
    EXPECT_EQ(cache.bytes(), one);
}

#if defined(__SANITIZE_ADDRESS__)
// Atomic, since the hooks run on whichever thread allocates or frees.
std::atomic<bool> g_cache_counting{false};
// Signed, because a block allocated before counting began may be freed during it and take the sum
// below zero.
std::atomic<int64_t> g_cache_blocks{0};

// A block as glibc's allocator takes it: the size and an 8-byte header, in steps of 16, at least 32.
int64_t allocator_block(size_t size) {
    // The header and rounding matter most for small blocks: 1 byte takes 32, 24 bytes still take
    // 32, and 25 take 48.
    return int64_t(std::max<size_t>(32, (size + 8 + 15) & ~size_t(15)));
}

// The hooks must not allocate, as that would call them again from inside malloc.
void cache_on_malloc(const volatile void *, size_t size) {
    if (g_cache_counting) {
        g_cache_blocks += allocator_block(size);
    }
}

void cache_on_free(const volatile void *ptr) {
    if (g_cache_counting) {
        g_cache_blocks -= allocator_block(__sanitizer_get_allocated_size(ptr));
    }
}
#endif

// An answer of one TXT record of `strings` empty strings, read as the forwarder reads one.
ldns_pkt_ptr empty_strings_answer(const std::string &name, size_t strings) {
    Uint8Vector wire = dns_message_wire(make_response(name + " IN TXT", {}).get());
    // The low byte of the answer count in the DNS header, so that the reader expects the one
    // record added below.
    wire[7] = 1;
    // The record's fields in order: a pointer to the question's name at offset 12, type TXT, class
    // IN, TTL 3600 and the data length. 4000 strings give the length bytes 0x0f and 0xa0.
    wire.insert(wire.end(), {0xc0, 0x0c, 0, 16, 0, 1, 0, 0, 0x0e, 0x10, uint8_t(strings >> 8), uint8_t(strings)});
    // Each zero is the length byte of an empty string, so the data takes one byte per string and
    // its length equals their number.
    wire.resize(wire.size() + strings, 0);
    ldns_pkt *pkt = nullptr;
    EXPECT_EQ(dns_message_read(&pkt, wire.data(), wire.size()), LDNS_STATUS_OK);
    return ldns_pkt_ptr{pkt};
}

// Answers of many one-byte fields, each two blocks of the allocator's least size: the cache's
// byte bound holds for the blocks the allocator hands out, counted as it takes them.
TEST_F(ResponseCacheTest, ByteBoundHoldsForTheAllocatorsBlocks) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "blocks are counted by ASan's allocator hooks";
#else
    // Static, so that repeating the test in one process doesn't install the hooks twice; ASan
    // returns 0 when it can't take them.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(cache_on_malloc, cache_on_free) != 0;
    ASSERT_TRUE(installed);
    // Two blocks of 32 bytes for each of 4000 strings make 256,000 bytes an answer, and 51.2
    // million for 200 answers, though each is only about 4 KB on the wire. A bound that counted
    // wire bytes would miss most of this.
    constexpr size_t STRINGS = 4000;
    constexpr size_t ANSWERS = 200;
    // An entry being stored, its request and key, before the oldest make room for it.
    constexpr int64_t STORING = 1 << 20;
    g_cache_blocks = 0;
    g_cache_counting = true;
    int64_t peak = 0;
    for (size_t i = 0; i < ANSWERS; ++i) {
        std::string name = fmt::format("n{}.test.", i);
        ldns_pkt_ptr answer = empty_strings_answer(name, STRINGS);
        ldns_pkt_ptr request = make_request(name + " IN TXT");
        ASSERT_TRUE(cache.put(ResponseCache::make_key(request.get(), false), answer, 7));
        // Taken after each put(), while the name and request of this round are still alive, which
        // is part of what STORING allows for.
        peak = std::max<int64_t>(peak, g_cache_blocks);
    }
    // Stops before the checks, so that memory used by the test framework isn't counted.
    g_cache_counting = false;
    // Fewer entries than answers shows that older ones did make room; otherwise the peak would say
    // nothing about the bound.
    EXPECT_LT(cache.size(), ANSWERS);
    EXPECT_LE(peak, int64_t(ResponseCache::MAX_BYTES) + STORING);
#endif
}

} // namespace
} // namespace qv::dns::test
