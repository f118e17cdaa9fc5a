/*
 * Exercises the clone, destroy, compare, rank and print functions of the endpoint, relay and
 * location records. Small helpers build source records whose strings and byte buffers sit on the
 * heap, because the destroy functions free them. Sources are mostly held in the Auto wrappers,
 * which free them at scope end, while clone targets are plain records that each test destroys by
 * hand. Several tests destroy the same record twice, so a destroyed record has to be left in a
 * state that can be destroyed again.
 */
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "common/text_utils.h"
#include "common/vpn_records.h"

namespace {

// An empty text gives a record without an address, which several cases below rely on.
qv::SockAddrStorage addr(const char *text) {
    return sockaddr_from_str(text);
}

// The copy has no terminating zero, so its length is known only from the size field. The record
// that receives it takes over the malloc'd block.
qv::VpnBytes dup_bytes(const char *s) {
    size_t n = strlen(s);
    auto *p = static_cast<uint8_t *>(malloc(n));
    memcpy(p, s, n);
    return {p, uint32_t(n)};
}

// Fields not set here stay zero, so the buffers start as null with size 0. The strings are copies,
// so literals may be passed; the caller has to destroy the result.
qv::VpnEndpoint endpoint(const char *address, const char *name, const char *verify = nullptr) {
    qv::VpnEndpoint ep{};
    ep.address = addr(address);
    ep.name = safe_strdup(name);
    ep.verify_name = safe_strdup(verify);
    return ep;
}

// Null data reads as an empty string whatever the size says, so tests that care about the
// difference check the pointer and size themselves.
std::string bytes_of(const qv::VpnBytes &b) {
    return b.data ? std::string(reinterpret_cast<const char *>(b.data), b.size) : std::string();
}

TEST(VpnRecords, EndpointCloneIsDeepAndNormalisesBuffers) {
    qv::AutoVpnEndpoint src(endpoint("1.2.3.4:443", "vpn.example", "check.example"));
    src->has_ipv6 = true;
    src->first_bytes = dup_bytes("hello");
    // The opposite mismatch to the mask below: a pointer with length 0. The clone has to turn both
    // into null with size 0.
    uint8_t stack_random[4] = {1, 2, 3, 4};
    qv::VpnBytes random_without_length{stack_random, 0};
    src->client_random_mask = {nullptr, 16}; // length without a pointer

    qv::VpnEndpoint dst;
    memset(&dst, 0xab, sizeof(dst)); // old content is not freed, only overwritten
    // A shallow copy that shares its pointers with src and is never destroyed. The stack buffer
    // goes in here and not in src, whose wrapper would try to free it.
    qv::VpnEndpoint src_copy = *src;
    src_copy.client_random = random_without_length;
    ASSERT_EQ(qv::vpn_endpoint_clone(&dst, &src_copy), &dst);
    EXPECT_NE(dst.name, src->name);
    EXPECT_STREQ(dst.name, "vpn.example");
    EXPECT_STREQ(dst.verify_name, "check.example");
    EXPECT_NE(dst.first_bytes.data, src->first_bytes.data);
    EXPECT_EQ(bytes_of(dst.first_bytes), "hello");
    EXPECT_EQ(dst.client_random.data, nullptr);
    EXPECT_EQ(dst.client_random.size, 0u);
    EXPECT_EQ(dst.client_random_mask.data, nullptr);
    EXPECT_EQ(dst.client_random_mask.size, 0u);
    EXPECT_TRUE(dst.has_ipv6);
    // Compared with src, whose mask still has length 16 while the clone has 0, so this also shows
    // that the mask takes no part in equality.
    EXPECT_TRUE(qv::vpn_endpoint_equals(&dst, src.get()));

    qv::vpn_endpoint_destroy(&dst);
    qv::VpnEndpoint zero{};
    // Every byte is compared, so destroy has to clear plain fields such as has_ipv6 as well as the
    // freed pointers.
    EXPECT_EQ(memcmp(&dst, &zero, sizeof(dst)), 0);
    qv::vpn_endpoint_destroy(&dst); // twice
    qv::vpn_endpoint_destroy(nullptr);
    qv::vpn_relay_destroy(nullptr);
    qv::vpn_endpoints_destroy(nullptr);
    qv::vpn_relays_destroy(nullptr);
    qv::vpn_location_destroy(nullptr);
    EXPECT_EQ(qv::vpn_endpoint_clone(nullptr, src.get()), nullptr);
    EXPECT_EQ(qv::vpn_endpoint_clone(&dst, nullptr), nullptr);

    qv::AutoVpnEndpoint nameless(qv::VpnEndpoint{});
    qv::VpnEndpoint copy{};
    ASSERT_EQ(qv::vpn_endpoint_clone(&copy, nameless.get()), &copy);
    EXPECT_EQ(copy.name, nullptr); // null stays null
    qv::vpn_endpoint_destroy(&copy);
}

// Each row is compared in both directions, so equality has to be symmetric as well as correct.
TEST(VpnRecords, EndpointEquality) {
    struct Case {
        const char *addr_a, *name_a, *verify_a;
        const char *addr_b, *name_b, *verify_b;
        bool equal;
    };
    const Case cases[] = {
            {"1.2.3.4:443", "a", nullptr, "1.2.3.4:443", "a", nullptr, true},
            {"1.2.3.4:443", "a", nullptr, "1.2.3.4:444", "a", nullptr, false},  // port only
            {"1.2.3.4:443", "a", nullptr, "1.2.3.4:443", "a", "v", false},      // null vs set
            {"1.2.3.4:443", "a", "", "1.2.3.4:443", "a", nullptr, false},       // empty is not null
            {"1.2.3.4:443", "a", "v", "1.2.3.4:443", "a", "v", true},
            {"1.2.3.4:443", "a", nullptr, "1.2.3.4:443", "b", nullptr, false},
            {"1.2.3.4:443", nullptr, nullptr, "1.2.3.4:443", nullptr, nullptr, true},
            {"[::1]:443", "a", nullptr, "[::1]:443", "a", nullptr, true},
            {"1.2.3.4:443", "a", nullptr, "[::ffff:1.2.3.4]:443", "a", nullptr, false},
            {"", "a", nullptr, "", "a", nullptr, true}, // no address on both sides
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.addr_a << " " << c.addr_b);
        qv::AutoVpnEndpoint a(endpoint(c.addr_a, c.name_a, c.verify_a));
        qv::AutoVpnEndpoint b(endpoint(c.addr_b, c.name_b, c.verify_b));
        // Only one side gets each extra field, so the rows expected to be equal would fail if
        // either field were compared.
        a->has_ipv6 = true; // not compared
        b->first_bytes = dup_bytes("x");
        EXPECT_EQ(qv::vpn_endpoint_equals(a.get(), b.get()), c.equal);
        EXPECT_EQ(qv::vpn_endpoint_equals(b.get(), a.get()), c.equal);
    }
}

TEST(VpnRecords, RelayClone) {
    // The third member is a length of 4 without a pointer, which the clone has to reduce to null
    // with size 0.
    qv::AutoVpnRelay src(qv::VpnRelay{addr("5.6.7.8:80"), dup_bytes("first"), {nullptr, 4}, dup_bytes("mask")});
    qv::VpnRelay dst{};
    ASSERT_EQ(qv::vpn_relay_clone(&dst, src.get()), &dst);
    EXPECT_EQ(qv::SocketAddress(&dst.address.sa), qv::SocketAddress("5.6.7.8:80"));
    EXPECT_EQ(bytes_of(dst.first_bytes), "first");
    EXPECT_EQ(dst.client_random.data, nullptr);
    EXPECT_EQ(dst.client_random.size, 0u);
    EXPECT_EQ(bytes_of(dst.client_random_mask), "mask");
    qv::vpn_relay_destroy(&dst);
    EXPECT_EQ(dst.first_bytes.data, nullptr);
    qv::vpn_relay_destroy(&dst);
}

// Endpoints keep the order of the list, which the priority test depends on. The arrays take over
// the strings and buffers of the records assigned into them, so one destroy of the location frees
// everything.
qv::VpnLocation make_location(std::initializer_list<std::pair<const char *, const char *>> endpoints) {
    qv::VpnLocation loc{};
    loc.id = safe_strdup("loc-1");
    // The extra element keeps the request above zero bytes even for an empty list; size counts
    // only the filled ones.
    loc.endpoints.data = static_cast<qv::VpnEndpoint *>(calloc(endpoints.size() + 1, sizeof(qv::VpnEndpoint)));
    for (auto [address, name] : endpoints) {
        loc.endpoints.data[loc.endpoints.size++] = endpoint(address, name);
    }
    loc.relays.data = static_cast<qv::VpnRelay *>(calloc(1, sizeof(qv::VpnRelay)));
    loc.relays.data[0] = qv::VpnRelay{addr("9.9.9.9:443"), dup_bytes("r"), {}, {}};
    loc.relays.size = 1;
    return loc;
}

TEST(VpnRecords, LocationCloneAndDestroy) {
    qv::AutoVpnLocation src(make_location({{"1.1.1.1:443", "one"}, {"[2001:db8::1]:443", "two"}}));
    qv::VpnLocation dst{};
    ASSERT_EQ(qv::vpn_location_clone(&dst, src.get()), &dst);
    EXPECT_STREQ(dst.id, "loc-1");
    ASSERT_EQ(dst.endpoints.size, 2u);
    // Checking the last element shows that the copy went past the first one.
    EXPECT_TRUE(qv::vpn_endpoint_equals(&dst.endpoints.data[1], &src->endpoints.data[1]));
    EXPECT_NE(dst.endpoints.data[1].name, src->endpoints.data[1].name);
    ASSERT_EQ(dst.relays.size, 1u);
    EXPECT_EQ(bytes_of(dst.relays.data[0].first_bytes), "r");
    qv::vpn_location_destroy(&dst);
    EXPECT_EQ(dst.endpoints.data, nullptr);
    EXPECT_EQ(dst.endpoints.size, 0u);
    EXPECT_EQ(dst.id, nullptr);
    qv::vpn_location_destroy(&dst);

    // No endpoints and no relays: valid empty arrays, freed by destroy (ASan checks).
    qv::VpnLocation empty{};
    // The id is a literal, so this record must not be destroyed; only its clone, which owns its
    // own id, is.
    empty.id = "empty";
    ASSERT_EQ(qv::vpn_location_clone(&dst, &empty), &dst);
    EXPECT_EQ(dst.endpoints.size, 0u);
    EXPECT_NE(dst.endpoints.data, nullptr);
    EXPECT_EQ(dst.relays.size, 0u);
    EXPECT_NE(dst.relays.data, nullptr);
    qv::vpn_location_destroy(&dst);
}

// The expected priority is the endpoint count minus the index of the first address match, and 0
// means no match. With four endpoints, index 0 gives 4, index 1 gives 3 and index 3 gives 1. Index
// 2 would give 2 but is never reached, since index 0 has the same address.
TEST(VpnRecords, EndpointPriority) {
    qv::AutoVpnLocation loc(make_location({{"1.1.1.1:443", "one"}, {"2.2.2.2:443", "two"}, {"1.1.1.1:443", "dup"},
            {"3.3.3.3:443", "three"}}));
    struct Case {
        const char *address;
        const char *name;
        uint64_t priority;
    };
    const Case cases[] = {
            {"1.1.1.1:443", "one", 4},
            {"1.1.1.1:443", "dup", 4},   // the earlier of two with one address, whatever the name
            {"1.1.1.1:443", "other", 4},
            {"2.2.2.2:443", "two", 3},
            {"3.3.3.3:443", "three", 1},
            {"3.3.3.3:444", "three", 0}, // port differs
            {"4.4.4.4:443", "one", 0},
            {"", "one", 4}, // no address compares no bytes: the first endpoint matches
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.address);
        qv::AutoVpnEndpoint ep(endpoint(c.address, c.name));
        EXPECT_EQ(qv::vpn_location_endpoint_priority(loc.get(), ep.get()), c.priority);
    }
    // An address-less endpoint of the location is matched by no address, not even by ::.
    qv::AutoVpnLocation holey(make_location({{"1.1.1.1:443", "one"}, {"", "blank"}}));
    // Address and port are all zero bits here, so comparing those alone could confuse it with an
    // endpoint that has no address.
    qv::AutoVpnEndpoint any6(endpoint("[::]:0", "any"));
    qv::AutoVpnEndpoint blank(endpoint("", "blank"));
    EXPECT_EQ(qv::vpn_location_endpoint_priority(holey.get(), any6.get()), 0u);
    // The result is 2 and not 1: the blank address already matches the endpoint at index 0, before
    // the blank one at index 1 is considered.
    EXPECT_EQ(qv::vpn_location_endpoint_priority(holey.get(), blank.get()), 2u);

    qv::VpnLocation none{};
    qv::AutoVpnEndpoint ep(endpoint("1.1.1.1:443", "one"));
    EXPECT_EQ(qv::vpn_location_endpoint_priority(&none, ep.get()), 0u);
    EXPECT_EQ(qv::vpn_location_endpoint_priority(nullptr, ep.get()), 0u);
}

TEST(VpnRecords, Printing) {
    qv::AutoVpnEndpoint v4(endpoint("1.2.3.4:443", "vpn.example"));
    EXPECT_EQ(fmt::format("{}", *v4), "name=vpn.example, address=1.2.3.4:443");
    qv::AutoVpnEndpoint v6(endpoint("[2001:db8::1]:8443", "six"));
    EXPECT_EQ(fmt::format("{}", *v6), "name=six, address=[2001:db8::1]:8443");
    qv::VpnEndpoint nameless{};
    EXPECT_EQ(fmt::format("{}", nameless), "name=(null), address=:0");
    // The text has 11 characters, so right alignment to width 12 adds one space in front.
    EXPECT_EQ(fmt::format("[{:>12}]", qv::SocketAddress(&v4->address.sa)), "[ 1.2.3.4:443]");
}

TEST(VpnRecords, AutoPodMovesOwnership) {
    qv::AutoVpnEndpoint a(endpoint("1.2.3.4:443", "a"));
    // Keeping the raw pointer lets the test tell a real transfer from a copy with the same text.
    const char *name = a->name;
    qv::AutoVpnEndpoint b(std::move(a));
    EXPECT_EQ(a->name, nullptr);
    EXPECT_EQ(b->name, name);
    qv::AutoVpnEndpoint c(endpoint("1.2.3.4:443", "c"));
    c = std::move(b); // frees c's old content (ASan checks)
    EXPECT_STREQ(c->name, "a");
}

} // namespace
