/*
 * Exercises the domain filter through its public methods: name matching, entry classification,
 * address and range lookup, the two caches and the list of exact names. Most tests load a text
 * with update_exclusions and then query the result, often from a table of cases whose failure
 * message names the input. The cache tests add their entries after loading, because loading clears
 * the suspects.
 */
#include "vpn/domain_filter.h"

#include <algorithm>

#include <gtest/gtest.h>

using namespace qv;

namespace {

TEST(DomainFilter, DomainMatches) {
    struct Case {
        const char *entries;
        const char *name;
        bool match;
    } cases[] = {
            {"example.org", "example.org", true},
            {"example.org", "www.example.org", true},
            {"example.org", "a.example.org", false},
            {"example.org", "xexample.org", false},
            {"*.example.org", "a.example.org", true},
            {"*.example.org", "a.b.example.org", true},
            {"*.example.org", "www.example.org", true},
            {"*.example.org", "example.org", false},
            {"*.example.org example.org", "example.org", true},
            {"www.example.org", "example.org", true},
            {"www.example.org", "www.example.org", true},
            {"www.example.org", "a.example.org", false},
            {"org", "example.org", false},
            {"*.org", "example.org", true},
            // Names compare without regard to case and to one final dot, on both sides
            // (so Example.org does match example.org).
            {"Example.org", "example.org", true},
            {"example.org", "EXAMPLE.Org", true},
            {"*.Example.ORG", "A.example.org", true},
            {"example.org.", "example.org", true},
            {"example.org", "example.org.", true},
            {"example.org", "WWW.example.org.", true},
            {"WWW.Example.ORG.", "example.org", true},
            {"www.", "www", true}, // with the final dot gone there is no "www." prefix left
            {"", "example.org", false},
    };
    for (const Case &c : cases) {
        // A fresh filter for each case, so nothing cached or loaded carries over.
        DomainFilter filter;
        filter.update_exclusions(0, c.entries);
        EXPECT_EQ(filter.match_domain(c.name), c.match) << "'" << c.entries << "' vs " << c.name;
    }
}

// Pins the parser's boundaries. A port that is not a number still leaves an address, while port 0
// and 70000 fall outside 1..65535 and make the entry malformed, as the colon then rules out a
// domain too. "*." has nothing after the wildcard, and "*" is too short to be one.
TEST(DomainFilter, EntryKinds) {
    struct Case {
        const char *entry;
        ExclusionEntryKind kind;
    } cases[] = {
            {"192.0.2.1", EXCLUSION_ENTRY_ADDRESS},
            {"192.0.2.1:443", EXCLUSION_ENTRY_ADDRESS},
            {"192.0.2.1:abc", EXCLUSION_ENTRY_ADDRESS},
            {"2001:db8::1", EXCLUSION_ENTRY_ADDRESS},
            {"[2001:db8::1]:443", EXCLUSION_ENTRY_ADDRESS},
            {"10.1.2.3/8", EXCLUSION_ENTRY_CIDR_RANGE},
            {"2001:db8::/32", EXCLUSION_ENTRY_CIDR_RANGE},
            {"example.org", EXCLUSION_ENTRY_DOMAIN},
            {"*.example.org", EXCLUSION_ENTRY_DOMAIN},
            {"a", EXCLUSION_ENTRY_DOMAIN},
            {"a_b-c.d.", EXCLUSION_ENTRY_DOMAIN},
            {"192.0.2.1:0", EXCLUSION_ENTRY_MALFORMED},
            {"192.0.2.1:70000", EXCLUSION_ENTRY_MALFORMED},
            {"example.org:443", EXCLUSION_ENTRY_MALFORMED},
            {"a..b", EXCLUSION_ENTRY_MALFORMED},
            {".a", EXCLUSION_ENTRY_MALFORMED},
            {"*.", EXCLUSION_ENTRY_MALFORMED},
            {"*", EXCLUSION_ENTRY_MALFORMED},
            {"a,b", EXCLUSION_ENTRY_MALFORMED},
            {"", EXCLUSION_ENTRY_MALFORMED},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DomainFilter::classify_exclusion_entry(c.entry), c.kind) << c.entry;
    }
}

// Builds the tag from text. With the default empty tag and no resolved tags added, the answer
// comes from the tables or the suspects.
DomainFilterMatchResult match(DomainFilter &filter, const char *address, uint16_t port, const char *tag = "") {
    return filter.match_tag({SocketAddress(address, port), tag});
}

TEST(DomainFilter, AddressesPortsAndRanges) {
    DomainFilter filter;
    // Malformed entries in between are skipped; the rest is read.
    filter.update_exclusions(1, "192.0.2.1\n198.51.100.7:443\ta,b 10.1.2.3/8  10.1.0.0/16\r\n[2001:db8::5]:53 "
                                "192.0.2.9:abc 2001:db8:1::/48");
    EXPECT_EQ(filter.get_mode(), 1u);
    struct Case {
        const char *address;
        uint16_t port;
        uint32_t status;
    } cases[] = {
            {"192.0.2.1", 80, DFMS_MATCHED},
            {"192.0.2.1", 443, DFMS_MATCHED},
            {"198.51.100.7", 443, DFMS_MATCHED},
            {"198.51.100.7", 80, DFMS_NOT_MATCHED},
            {"192.0.2.9", 1, DFMS_MATCHED},
            {"10.200.1.1", 22, DFMS_MATCHED},
            {"11.0.0.1", 22, DFMS_NOT_MATCHED},
            {"2001:db8::5", 53, DFMS_MATCHED},
            {"2001:db8::5", 54, DFMS_NOT_MATCHED},
            {"2001:db8:1:ffff::1", 443, DFMS_MATCHED},
            {"2001:db8:2::1", 443, DFMS_NOT_MATCHED},
            {"::ffff:10.0.0.1", 443, DFMS_NOT_MATCHED}, // IPv6 ranges only hold IPv6 addresses
    };
    for (const Case &c : cases) {
        EXPECT_EQ(match(filter, c.address, c.port).status, c.status) << c.address << " port " << c.port;
    }
}

// Checks through lookups that the order of nested ranges does not matter, as the wider one must
// win either way.
TEST(DomainFilter, CidrTableKeepsNoNestedRanges) {
    DomainFilter filter;
    // 10.1.0.0/16 lies inside 10.0.0.0/8 and adds nothing; 0.0.0.0/0 replaces both.
    filter.update_exclusions(0, "10.1.2.3/8 10.1.0.0/16");
    EXPECT_EQ(match(filter, "10.9.9.9", 1).status, DFMS_MATCHED);
    filter.update_exclusions(0, "10.1.0.0/16 10.0.0.0/8");
    EXPECT_EQ(match(filter, "10.9.9.9", 1).status, DFMS_MATCHED);
    // The last range covers two stored ranges at once, so both have to give way to it.
    filter.update_exclusions(0, "10.0.0.0/8 192.168.0.0/16 0.0.0.0/0");
    EXPECT_EQ(match(filter, "8.8.8.8", 1).status, DFMS_MATCHED);
    // The IPv4 range of length 0 takes in every IPv4 address but no IPv6 one.
    EXPECT_EQ(match(filter, "2001:db8::1", 1).status, DFMS_NOT_MATCHED);
    // An empty text adds nothing, yet the old tables are still cleared.
    filter.update_exclusions(0, "");
    EXPECT_EQ(match(filter, "10.9.9.9", 1).status, DFMS_NOT_MATCHED);
}

// Follows both caches across reloads of the exclusion list.
TEST(DomainFilter, SuspectsAndResolvedTags) {
    DomainFilter filter;
    filter.update_exclusions(0, "*.example.org");
    filter.add_exclusion_suspect(SocketAddress("203.0.113.5", 443), 3600);
    // The same address with another port and a shorter time falls on the same suspect key. The
    // lookup below uses a third port, which shows that ports are ignored.
    filter.add_exclusion_suspect(SocketAddress("203.0.113.5", 80), 60);
    EXPECT_EQ(match(filter, "203.0.113.5", 8443).status, DFMS_SUSPECT);

    filter.add_resolved_tag({SocketAddress("203.0.113.6", 443), "t"}, "a.example.org");
    filter.add_resolved_tag({SocketAddress("203.0.113.7", 443), "t"}, "a.example.net");
    DomainFilterMatchResult hit = match(filter, "203.0.113.6", 443, "t");
    EXPECT_EQ(hit.status, DFMS_MATCHED);
    EXPECT_EQ(hit.domain, "a.example.org");
    DomainFilterMatchResult other = match(filter, "203.0.113.7", 443, "t");
    // Not matched, but the domain is filled in, which tells a cached name outside the list from a
    // cache miss.
    EXPECT_EQ(other.status, DFMS_NOT_MATCHED);
    EXPECT_EQ(other.domain, "a.example.net");
    // Either a different tag or a different port misses the cache, so no domain comes back.
    EXPECT_FALSE(match(filter, "203.0.113.6", 443, "other tag").domain.has_value());
    EXPECT_FALSE(match(filter, "203.0.113.6", 444, "t").domain.has_value());

    // New exclusions: suspects are gone, resolved tags stay and meet the new table.
    filter.update_exclusions(1, "example.net");
    EXPECT_EQ(match(filter, "203.0.113.5", 8443).status, DFMS_NOT_MATCHED);
    // The cached "a.example.org" has lost its wildcard entry, and "a.example.net" on the next line
    // is not covered by the exact entry "example.net".
    EXPECT_EQ(match(filter, "203.0.113.6", 443, "t").status, DFMS_NOT_MATCHED);
    EXPECT_EQ(match(filter, "203.0.113.7", 443, "t").status, DFMS_NOT_MATCHED);
    filter.update_exclusions(1, "*.example.net");
    // The same cached name matches once the wildcard is loaded, without being added again.
    EXPECT_EQ(match(filter, "203.0.113.7", 443, "t").status, DFMS_MATCHED);
}

TEST(DomainFilter, ExactDomains) {
    DomainFilter filter;
    filter.update_exclusions(0, "*.wild.org exact.org *.both.org both.org www.Prefixed.ORG. 192.0.2.1");
    std::vector<std::string> names;
    for (std::string_view name : filter.exact_domains()) {
        names.emplace_back(name);
    }
    // The names come out of an unordered map, so they need sorting before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"both.org", "exact.org", "prefixed.org"}));
}

} // namespace
