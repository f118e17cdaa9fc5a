/*
 * Checks how a CidrRange is built from text or raw bytes, how it prints and compares, and which
 * IPv4 addresses count as private. Tables of input and expected outcome drive the parsing,
 * ordering and private-address checks. The comparison is central: ranges that overlap are
 * equivalent under <, so a std::set holds disjoint ranges and one equal_range call finds the range
 * around an address.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <arpa/inet.h>

#include "common/cidr_range.h"

using qv::CidrRange;

namespace {

struct ParseCase {
    std::string_view text;
    std::string_view str; // to_string of a valid range; "" when the text must be refused
    std::string_view error_part = {}; // for refused texts: a piece of the error text
};

// Wraps the address in a full-length range (/32 for 4 bytes, /128 for 16) and lets the set's own
// order find the match. The address must parse, because the result is dereferenced without a
// check. The iterator points into the caller's set, which has to outlive it.
std::set<CidrRange>::const_iterator find_containing(const std::set<CidrRange> &set, std::string_view address) {
    auto bytes = CidrRange::get_address_from_string(address);
    CidrRange probe(qv::Uint8View{bytes->data(), bytes->size()}, 8 * bytes->size());
    auto [first, last] = set.equal_range(probe);
    for (auto it = first; it != last; ++it) {
        if (it->contains(probe)) {
            return it;
        }
    }
    return set.end();
}

} // namespace

TEST(CidrRange, Parse) {
    const ParseCase cases[] = {
            {"10.1.2.3/8", "10.0.0.0/8"},
            {" \t192.168.1.7 \r\n", "192.168.1.7/32"},
            {"10.0.0.0/", "10.0.0.0/32"},
            {"10.0.0.0 / 8", "10.0.0.0/8"},
            {"10.0.0.0/0", "0.0.0.0/0"},
            {"172.31.255.255/12", "172.16.0.0/12"},
            {"fe80::1", "fe80::1/128"},
            {"2001:db8:abcd::/33", "2001:db8:8000::/33"},
            {"::/0", "::/0"},
            {"64:ff9b::192.0.2.33/96", "64:ff9b::/96"},
            {"::ffff:10.20.30.40/128", "::ffff:10.20.30.40/128"},
            {"10.0.0.0/008", "10.0.0.0/8"},
            {"", "", "Empty CIDR range string"},
            {"10.0.0.0/8/9", "", "Invalid prefix length"},
            {"10.0.0.0/+8", "", "Invalid prefix length"},
            {"10.0.0.0/-1", "", "Invalid prefix length"},
            {"10.0.0.0/0x8", "", "Invalid prefix length"},
            {"10.0.0.0/99999999999999999999999", "", "Invalid prefix length"},
            {"10.0.0.0/33", "", "Invalid prefix length"},
            {"::/129", "", "Invalid prefix length"},
            {"10.20.30.40.5.67", "", "Address string too long"},
            {"10.20.30", "", "Failed to parse string to network address"},
            {"1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16:17:18:19", "", "Address string too long"},
            {"example.com/8", "", "Failed to parse string to network address"},
            {"64:ff9b::300.0.2.33", "", "qv::CidrRange::get_ipv4_address_from_string"},
            {"::1.2.3.4.5.6.7.8.9.10.11.12.13.14.15", "", "Address string too long"},
            {"   ", "", "Failed to parse string to network address"},
            {"/8", "", "Failed to parse string to network address"},
    };
    for (const auto &c : cases) {
        CidrRange range(c.text);
        if (!c.str.empty()) {
            EXPECT_TRUE(range.valid()) << c.text << ": " << range.get_error();
            EXPECT_EQ(range.to_string(), c.str) << c.text;
        } else {
            EXPECT_FALSE(range.valid()) << c.text;
            EXPECT_THAT(range.get_error(), testing::HasSubstr(c.error_part)) << c.text;
            EXPECT_TRUE(range.get_address().empty()) << c.text;
            EXPECT_EQ(range.get_prefix_len(), 0u) << c.text;
        }
    }
}

TEST(CidrRange, FieldsAndErrorText) {
    CidrRange range("10.1.2.3/8");
    EXPECT_THAT(range.get_address(), testing::ElementsAre(10, 0, 0, 0));
    EXPECT_THAT(range.get_mask(), testing::ElementsAre(0xff, 0, 0, 0));
    EXPECT_EQ(range.get_prefix_len(), 8u);

    // 20 bits are two whole bytes and four bits of the third, hence 0xf0.
    EXPECT_THAT(CidrRange("10.20.30.40/20").get_mask(), testing::ElementsAre(0xff, 0xff, 0xf0, 0));
    EXPECT_THAT(CidrRange("::ffff:10.20.30.40/128").get_address(),
            testing::ElementsAre(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0x0a, 0x14, 0x1e, 0x28));
    EXPECT_THAT(CidrRange("0.0.0.0/0").get_mask(), testing::ElementsAre(0, 0, 0, 0));

    // For an invalid range to_string puts the error text where the address would be, followed by
    // the prefix length of 0.
    EXPECT_EQ(CidrRange("10.0.0.0/33").to_string(), "Invalid prefix length/0");
    EXPECT_THAT(CidrRange("10.20.30").get_error(),
            testing::MatchesRegex("Error at qv::CidrRange::get_ipv4_address_from_string:[0-9]+: "
                                  "Failed to parse string to network address: .*"));
    EXPECT_THAT(CidrRange("10.20.30.40.5.67").get_error(),
            testing::MatchesRegex("Error at qv::CidrRange::get_ipv4_address_from_string:[0-9]+: "
                                  "Address string too long"));
}

TEST(CidrRange, FromBytes) {
    const uint8_t v4[] = {192, 168, 77, 1, 9};
    CidrRange range(qv::Uint8View{v4, 4}, 16);
    EXPECT_EQ(range.to_string(), "192.168.0.0/16");
    EXPECT_FALSE(CidrRange(qv::Uint8View{v4, 4}, 33).valid());
    EXPECT_FALSE(CidrRange(qv::Uint8View{v4, 5}, 8).valid());
    // No bytes with prefix 0 form a valid range, so valid() alone does not promise that there are
    // address bytes. With zero bits to cover, a prefix of 1 is already too long.
    CidrRange empty(qv::Uint8View{}, 0);
    EXPECT_TRUE(empty.valid());
    EXPECT_TRUE(empty.get_address().empty());
    EXPECT_FALSE(CidrRange(qv::Uint8View{}, 1).valid());
}

TEST(CidrRange, ContainmentAndOrder) {
    struct Case {
        std::string_view a, b;
        bool a_contains_b;
        int order; // -1: a < b; 0: equivalent; 1: b < a
    };
    const Case cases[] = {
            {"10.0.0.0/8", "10.1.0.0/16", true, 0},
            {"10.1.0.0/16", "10.0.0.0/8", false, 0},
            {"10.0.0.0/8", "10.0.0.0/8", true, 0},
            {"10.1.0.0/16", "10.2.0.0/16", false, -1},
            {"10.0.0.0/8", "11.0.0.0/8", false, -1},
            {"0.0.0.0/0", "255.255.255.255", true, 0},
            {"::/0", "2001:db8::1", true, 0},
            {"0.0.0.0/0", "::/0", false, -1},
            {"::/0", "0.0.0.0/0", false, 1},
            {"255.255.255.255/32", "::/0", false, -1},
            {"::ffff:10.0.0.0/104", "10.0.0.1", false, 1},
            {"2001:db8::/32", "2001:db8:1::/48", true, 0},
            {"2001:db8::/32", "2001:db9::/32", false, -1},
    };
    for (const auto &c : cases) {
        CidrRange a(c.a), b(c.b);
        ASSERT_TRUE(a.valid() && b.valid()) << c.a << " " << c.b;
        EXPECT_EQ(a.contains(b), c.a_contains_b) << c.a << " contains " << c.b;
        // Both directions are tested because equivalence shows up as two false answers.
        EXPECT_EQ(a < b, c.order < 0) << c.a << " < " << c.b;
        EXPECT_EQ(b < a, c.order > 0) << c.b << " < " << c.a;
    }
    // An invalid range orders before every valid one and can still be printed.
    EXPECT_TRUE(CidrRange("bad") < CidrRange("0.0.0.0/0"));
}

TEST(CidrRange, LookupInOrderedSet) {
    std::set<CidrRange> set{CidrRange("10.0.0.0/8"), CidrRange("192.168.0.0/16"), CidrRange("2001:db8::/32")};
    ASSERT_EQ(set.size(), 3u);

    auto it = find_containing(set, "10.1.2.3");
    ASSERT_NE(it, set.end());
    EXPECT_EQ(it->to_string(), "10.0.0.0/8");
    EXPECT_EQ(find_containing(set, "11.0.0.5"), set.end());
    EXPECT_EQ(find_containing(set, "192.169.0.1"), set.end());
    it = find_containing(set, "2001:db8:ffff::1");
    ASSERT_NE(it, set.end());
    EXPECT_EQ(it->to_string(), "2001:db8::/32");
    EXPECT_EQ(find_containing(set, "::ffff:10.1.2.3"), set.end());

    EXPECT_FALSE(set.insert(CidrRange("10.5.0.0/16")).second);
    EXPECT_FALSE(set.insert(CidrRange("0.0.0.0/0")).second);
    EXPECT_TRUE(set.insert(CidrRange("172.16.0.0/12")).second);
}

TEST(CidrRange, PrivateIpv4) {
    const std::pair<std::string_view, bool> cases[] = {
            {"10.255.255.255", true},
            {"10.0.0.0", true},
            {"172.31.0.1", true},
            {"172.16.0.0", true},
            {"192.168.0.1", true},
            {"169.254.10.10", true},
            {"172.32.0.5", false},
            {"172.15.255.255", false},
            {"11.0.0.5", false},
            {"192.169.0.5", false},
            {"169.253.0.1", false},
            {"127.0.0.1", false},
    };
    for (const auto &[text, expected] : cases) {
        in_addr addr{};
        ASSERT_EQ(1, inet_pton(AF_INET, std::string(text).c_str(), &addr));
        EXPECT_EQ(is_private_ipv4(&addr), expected) << text;
    }
    EXPECT_FALSE(is_private_ipv4(nullptr));
}
