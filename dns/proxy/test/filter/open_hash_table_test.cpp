/*
 * Checks the open-addressing hash table in two ways: small hand-built layouts that pin bucket
 * counts, deleted marks and rebuild points, and longer runs compared with a std::unordered_map
 * that gets the same changes. Values are written through the bucket index that put returns, so an
 * index has to be used before a later insertion or resize can move the entries. The load bound
 * worked out here decides both when an insertion rebuilds and whether a shrink is accepted.
 */
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "filter/open_hash_table.h"

using qv::dns::dnsfilter::OpenHashTable;
using PutResult = OpenHashTable<uint32_t>::PutResult;

namespace {

// Adding 0.5 before the cast rounds to the nearest whole number: 4 buckets give 3.58, so 3, and 64
// give 49.78, so 49.
uint32_t bound_of(uint32_t n) {
    return uint32_t(double(n) * 0.77 + 0.5);
}

// The comparison runs both ways, model keys looked up in the table and live buckets looked up in
// the model, so a lost entry and a leftover one both show. A failed ASSERT leaves only this
// helper; the calling test goes on.
void expect_same(const OpenHashTable<uint32_t> &table, const std::unordered_map<uint32_t, uint32_t> &model) {
    ASSERT_EQ(table.size(), model.size());
    for (const auto &[key, value] : model) {
        const uint32_t *found = table.get(key);
        ASSERT_NE(found, nullptr) << key;
        EXPECT_EQ(*found, value) << key;
    }
    size_t live = 0;
    for (uint32_t b = 0; b < table.bucket_count(); ++b) {
        if (table.exists(b)) {
            ++live;
            EXPECT_TRUE(model.contains(table.key(b)));
        }
    }
    EXPECT_EQ(live, model.size());
    uint32_t n = table.bucket_count();
    if (n != 0) {
        EXPECT_GE(n, 4U);
        EXPECT_EQ(n & (n - 1), 0U);
        EXPECT_EQ(table.upper_bound(), bound_of(n));
        // Occupied counts live and deleted buckets together. Staying below n leaves a bucket where
        // a probe for an absent key can stop.
        EXPECT_LT(table.occupied(), n);
    }
}

} // namespace

TEST(OpenHashTable, FreshTableHasNoBucketsAndFindsNothing) {
    OpenHashTable<uint32_t> table;
    EXPECT_EQ(table.bucket_count(), 0U);
    EXPECT_EQ(table.find(7), table.end());
    EXPECT_EQ(table.get(7), nullptr);
    auto [b, r] = table.put(7);
    EXPECT_EQ(r, PutResult::NEW_KEY);
    EXPECT_EQ(table.bucket_count(), 4U);
    EXPECT_EQ(table.upper_bound(), 3U);
    EXPECT_EQ(table.put(7).second, PutResult::PRESENT);
    EXPECT_EQ(table.put(7).first, b);
}

// Keys 1, 9 and 17 share home bucket 1 of eight: deleting the first two must not hide the
// third, and a new key takes the first deleted bucket on its path.
TEST(OpenHashTable, ProbesPastDeletedBucketsAndReusesThem) {
    OpenHashTable<uint32_t> table;
    // Eight buckets have a bound of 6, so the three keys go in without a rebuild that would move
    // them.
    ASSERT_TRUE(table.resize(8));
    for (uint32_t k : {1U, 9U, 17U}) {
        table.value(table.put(k).first) = k * 10;
    }
    uint32_t first = table.find(1);
    table.erase(first);
    table.erase(table.find(9));
    EXPECT_EQ(table.size(), 1U);
    EXPECT_EQ(table.occupied(), 3U);
    ASSERT_NE(table.get(17), nullptr);
    EXPECT_EQ(*table.get(17), 170U);
    EXPECT_EQ(table.get(1), nullptr);
    EXPECT_EQ(table.get(9), nullptr);

    // 25 is 1 modulo 8 too, so it starts at the same home bucket. Key 1 left the value 10 there,
    // which must not come back.
    auto [b, r] = table.put(25);
    EXPECT_EQ(r, PutResult::REUSED_DELETED);
    EXPECT_EQ(b, first);
    EXPECT_EQ(table.occupied(), 3U);
    EXPECT_EQ(table.value(b), 0U) << "a reused bucket starts from a fresh value";
    // 17 still lies behind a deleted bucket. A put that settled for that bucket without probing on
    // would store the key twice.
    EXPECT_EQ(table.put(17).second, PutResult::PRESENT);
}

TEST(OpenHashTable, RebuildsAtTheSameSizeWhenMostBucketsAreDeleted) {
    OpenHashTable<uint32_t> table;
    ASSERT_TRUE(table.resize(16));
    // 12 = floor(16 * 0.77 + 0.5): the thirteenth insertion rebuilds.
    for (uint32_t k = 0; k < 12; ++k) {
        table.put(k * 16 + 3);
    }
    for (uint32_t k = 0; k < 10; ++k) {
        table.erase(table.find(k * 16 + 3));
    }
    EXPECT_EQ(table.occupied(), 12U);
    // The 12 buckets allowed are used up, ten of them by deleted marks, so this put rebuilds
    // first. The two live keys move over and 1000 joins them, which gives the 3 below.
    table.put(1000);
    EXPECT_EQ(table.bucket_count(), 16U) << "16 > 2 * 2 live: same size";
    EXPECT_EQ(table.occupied(), 3U);
    EXPECT_EQ(table.size(), 3U);

    OpenHashTable<uint32_t> full;
    ASSERT_TRUE(full.resize(16));
    for (uint32_t k = 0; k < 12; ++k) {
        full.put(k);
    }
    // Erasing lowers the live count to 11 but leaves occupied at 12, so the next put still
    // rebuilds.
    full.erase(full.find(0));
    full.put(100);
    EXPECT_EQ(full.bucket_count(), 32U) << "11 live of 16: doubles";
}

TEST(OpenHashTable, ResizeShrinksOnlyWhereTheEntriesFit) {
    OpenHashTable<uint32_t> table;
    std::unordered_map<uint32_t, uint32_t> model;
    for (uint32_t k = 0; k < 1000; ++k) {
        // The multiplier is odd, so the products modulo 2^32 differ for different k and the 1000
        // keys are distinct.
        uint32_t key = k * 2654435761U;
        table.value(table.put(key).first) = k;
        model[key] = k;
    }
    for (uint32_t k = 0; k < 902; ++k) {
        uint32_t key = k * 2654435761U;
        table.erase(table.find(key));
        model.erase(key);
    }
    ASSERT_TRUE(table.resize(table.size()));
    EXPECT_EQ(table.bucket_count(), 128U) << "98 live entries stay under 128 buckets' bound of 99";
    EXPECT_EQ(table.occupied(), table.size());
    expect_same(table, model);

    // 98 entries reach 64 buckets' bound (49): no change, and no loss.
    ASSERT_TRUE(table.resize(60));
    EXPECT_EQ(table.bucket_count(), 128U);
    // Growing is a rehash too.
    ASSERT_TRUE(table.resize(5000));
    EXPECT_EQ(table.bucket_count(), 8192U);
    expect_same(table, model);

    // 99 entries reach the bound of 128 buckets: a shrink to the size keeps 1024.
    OpenHashTable<uint32_t> at_bound;
    ASSERT_TRUE(at_bound.resize(1024));
    for (uint32_t k = 0; k < 99; ++k) {
        at_bound.put(k * 1024);
    }
    ASSERT_TRUE(at_bound.resize(at_bound.size()));
    EXPECT_EQ(at_bound.bucket_count(), 1024U);
}

// Random insertions, lookups, deletions and resizes against std::unordered_map, with keys
// drawn from a small range so that collisions, deleted buckets and reuse are frequent.
TEST(OpenHashTable, AgreesWithUnorderedMapOverRandomOperations) {
    for (uint32_t key_range : {64U, 4096U, 1U << 20}) {
        SCOPED_TRACE(key_range);
        std::mt19937 rng(key_range);
        OpenHashTable<uint32_t> table;
        std::unordered_map<uint32_t, uint32_t> model;
        for (int op = 0; op < 60000; ++op) {
            // Keys spread over high bits too, so that many share low bits.
            uint32_t key = (rng() % key_range) * 64;
            switch (rng() % 10) {
            case 0:
            case 1:
            case 2:
            case 3: {
                auto [b, r] = table.put(key);
                ASSERT_NE(r, PutResult::NO_MEMORY);
                EXPECT_EQ(r == PutResult::PRESENT, model.contains(key));
                table.value(b) = uint32_t(op);
                model[key] = uint32_t(op);
                break;
            }
            case 4:
            case 5:
            case 6: {
                // For an absent key b is end(), and erase gets it all the same: it must then leave
                // the table as it was.
                uint32_t b = table.find(key);
                EXPECT_EQ(b != table.end(), model.contains(key));
                table.erase(b);
                model.erase(key);
                break;
            }
            case 7:
            case 8: {
                const uint32_t *v = table.get(key);
                auto it = model.find(key);
                ASSERT_EQ(v != nullptr, it != model.end());
                if (v != nullptr) {
                    EXPECT_EQ(*v, it->second);
                }
                break;
            }
            default:
                if (rng() % 50 == 0) {
                    // The request is the live count or three times it, to try shrinking as well as
                    // growing. The loop repeats the table's rounding: 98 asks for 128 buckets, and
                    // anything up to 4 asks for 4.
                    uint32_t k = rng() % 2 ? table.size() : table.size() * 3;
                    uint32_t target = 4;
                    while (target < k) {
                        target <<= 1;
                    }
                    ASSERT_TRUE(table.resize(k));
                    if (table.size() < bound_of(target)) {
                        EXPECT_EQ(table.bucket_count(), target);
                        EXPECT_EQ(table.occupied(), table.size()) << "a rebuild drops deleted marks";
                    }
                }
                break;
            }
            ASSERT_LE(table.occupied(), table.upper_bound());
        }
        expect_same(table, model);
    }
}

TEST(OpenHashTable, OwnedListsMoveWithTheirKeysAndAreFreedOnErase) {
    OpenHashTable<std::vector<uint32_t>> table;
    for (uint32_t k = 0; k < 500; ++k) {
        // Length and content both follow from k, so a list that ended up under another key would
        // differ: k = 7 gives three sevens.
        table.value(table.put(k * 7).first).assign(k % 5 + 1, k);
    }
    for (uint32_t k = 0; k < 500; k += 2) {
        table.erase(table.find(k * 7));
    }
    ASSERT_TRUE(table.resize(table.size()));
    for (uint32_t k = 1; k < 500; k += 2) {
        const auto *list = table.get(k * 7);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(*list, std::vector<uint32_t>(k % 5 + 1, k));
    }
    OpenHashTable<std::vector<uint32_t>> moved = std::move(table);
    EXPECT_EQ(moved.size(), 250U);
    EXPECT_EQ(table.size(), 0U);
    EXPECT_EQ(table.bucket_count(), 0U);
    // Key 7 belongs to k = 1, which was live before the move, so a null here shows that the source
    // let go of its entries.
    EXPECT_EQ(table.get(7), nullptr);
}
