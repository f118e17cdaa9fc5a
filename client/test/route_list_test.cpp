/*
 * Checks how texts of included and excluded address ranges become IPv4 and IPv6 route lists. A
 * parameter table drives build_route_lists end to end, and the plain tests call the single steps:
 * splitting a range, cutting one out, replacing one by its halves and making a host range. Lists
 * are compared as texts in order, so a reordered result fails even when it covers the same
 * addresses.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/route_list.h"

using namespace qv;

namespace {

std::vector<std::string> texts(const RouteList &list) {
    std::vector<std::string> out;
    for (const auto &r : list) {
        out.push_back(r.to_string());
    }
    return out;
}

RouteList ranges(std::initializer_list<const char *> list) {
    RouteList out;
    for (const char *t : list) {
        out.emplace_back(t);
    }
    return out;
}

struct BuildCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    std::vector<const char *> included;
    std::vector<const char *> excluded;
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
};

class BuildRouteListsTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildRouteListsTest, GivesExpectedLists) {
    const auto &c = GetParam();
    RouteLists lists = build_route_lists(c.included, c.excluded);
    EXPECT_EQ(texts(lists.ipv4), c.ipv4);
    EXPECT_EQ(texts(lists.ipv6), c.ipv6);
}

const std::vector<std::string> ROUTE_V4_LESS_10 = {"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4",
        "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"};

INSTANTIATE_TEST_SUITE_P(Cases, BuildRouteListsTest,
        ::testing::Values(
                BuildCase{"DefaultV4Halved", {"0.0.0.0/0"}, {}, {"0.0.0.0/1", "128.0.0.0/1"}, {}},
                BuildCase{"AnyV6IsGlobalUnicast", {"::/0"}, {}, {}, {"2000::/4", "3000::/4"}},
                // Only the exact text "::/0" stands for the global unicast range.
                BuildCase{"OtherZeroV6TextParsedAsIs", {"::0/0"}, {}, {}, {"::/0"}},
                BuildCase{"ExclusionCutsDefault", {"0.0.0.0/0"}, {"10.0.0.0/8"}, ROUTE_V4_LESS_10, {}},
                BuildCase{"DisjointExclusionOnlySorts", {"192.168.0.0/16", "10.0.0.0/8"}, {"172.16.0.0/12"},
                        {"10.0.0.0/8", "192.168.0.0/16"}, {}},
                BuildCase{"ContainingExclusionRemoves", {"10.1.0.0/16", "10.2.0.0/16"}, {"10.0.0.0/8", "10.0.0.0/8"},
                        {}, {}},
                BuildCase{"FamiliesKeptApart", {"0.0.0.0/0", "::/0"}, {"fd00::/8", "2000::/4", "10.0.0.0/8"},
                        ROUTE_V4_LESS_10, {"3000::/4"}},
                BuildCase{"DefaultHalvesLast", {"10.0.0.0/8", "0.0.0.0/0"}, {},
                        {"10.0.0.0/8", "0.0.0.0/1", "128.0.0.0/1"}, {}},
                BuildCase{"EmptyLists", {}, {}, {}, {}}),
        [](const auto &info) {
            return std::string(info.param.name);
        });

TEST(RouteListsTest, InvalidIncludedKeptUntilAnInvalidExclusion) {
    RouteLists kept = build_route_lists(
            std::vector<const char *>{"bogus", "b:o:g"}, std::vector<const char *>{"10.0.0.0/8", "fd00::/8"});
    ASSERT_EQ(kept.ipv4.size(), 1u);
    EXPECT_FALSE(kept.ipv4[0].valid());
    ASSERT_EQ(kept.ipv6.size(), 1u);
    EXPECT_FALSE(kept.ipv6[0].valid());

    RouteLists removed = build_route_lists(std::vector<const char *>{"bogus", "b:o:g", "10.0.0.0/8"},
            std::vector<const char *>{"also bogus"});
    EXPECT_EQ(texts(removed.ipv4), (std::vector<std::string>{"10.0.0.0/8"}));
    ASSERT_EQ(removed.ipv6.size(), 1u);
}

TEST(RouteListsTest, SplitInHalves) {
    auto v4 = split_in_halves(CidrRange{"10.0.0.0/8"});
    ASSERT_TRUE(v4.has_value());
    EXPECT_EQ(v4->first.to_string(), "10.0.0.0/9");
    EXPECT_EQ(v4->second.to_string(), "10.128.0.0/9");
    // The 16th bit is the last of the second byte, so the upper half of a /15 starts one higher
    // there: 10.0 becomes 10.1.
    auto odd = split_in_halves(CidrRange{"10.0.0.0/15"});
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->second.to_string(), "10.1.0.0/16");
    auto v6 = split_in_halves(CidrRange{"2000::/3"});
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(v6->first.to_string(), "2000::/4");
    EXPECT_EQ(v6->second.to_string(), "3000::/4");
    auto last = split_in_halves(CidrRange{"fd01::/127"});
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->second.to_string(), "fd01::1/128");

    // A full-length prefix has no bit left to split on, so the result is empty, as it is for an
    // invalid range.
    EXPECT_FALSE(split_in_halves(CidrRange{"1.2.3.4/32"}).has_value());
    EXPECT_FALSE(split_in_halves(CidrRange{"::1/128"}).has_value());
    EXPECT_FALSE(split_in_halves(CidrRange{"bogus"}).has_value());
}

TEST(RouteListsTest, ExcludeRange) {
    RouteList list = ranges({"0.0.0.0/0"});
    exclude_range(list, CidrRange{"10.0.0.0/8"});
    EXPECT_EQ(texts(list), ROUTE_V4_LESS_10);

    // An exclusion of the other family leaves the list as it is, sorted.
    list = ranges({"192.168.0.0/16", "10.0.0.0/8", "10.0.0.0/16"});
    exclude_range(list, CidrRange{"::/0"});
    EXPECT_EQ(texts(list), (std::vector<std::string>{"10.0.0.0/8", "10.0.0.0/16", "192.168.0.0/16"}));

    // A single address cut out of a /30.
    list = ranges({"10.0.0.0/30"});
    exclude_range(list, CidrRange{"10.0.0.2"});
    EXPECT_EQ(texts(list), (std::vector<std::string>{"10.0.0.0/31", "10.0.0.3/32"}));

    // The exclusion equal to a range drops it.
    list = ranges({"10.0.0.0/8", "11.0.0.0/8"});
    exclude_range(list, CidrRange{"11.0.0.0/8"});
    EXPECT_EQ(texts(list), (std::vector<std::string>{"10.0.0.0/8"}));
}

TEST(RouteListsTest, ReplaceWithHalves) {
    RouteList list = ranges({"10.0.0.0/8", "0.0.0.0/0", "192.168.0.0/16", "0.0.0.0/0"});
    replace_with_halves(list, CidrRange{"0.0.0.0/0"});
    EXPECT_EQ(texts(list),
            (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16", "0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1"}));

    list = ranges({"10.0.0.0/8"});
    replace_with_halves(list, CidrRange{"0.0.0.0/0"});
    replace_with_halves(list, CidrRange{"10.0.0.0/9"});
    EXPECT_EQ(texts(list), (std::vector<std::string>{"10.0.0.0/8"}));
}

TEST(RouteListsTest, MakeHostRange) {
    EXPECT_EQ(make_host_range("172.16.219.2").to_string(), "172.16.219.2/32");
    EXPECT_EQ(make_host_range("fd01::2").to_string(), "fd01::2/128");
    // The prefix of the text is overridden after it masked the address.
    EXPECT_EQ(make_host_range("10.1.2.3/8").to_string(), "10.0.0.0/32");
    EXPECT_FALSE(make_host_range("not an address").valid());
}

} // namespace
