/*
 * Checks that a `||` domain rule parses and gets the subdomain match method.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/proxy/rule_utils.h"

using namespace qv;
using namespace qv::dns;
using namespace qv::dns::rule_utils;

TEST(RuleUtils, Smoke) {
    auto rule = parse("||example.org^");
    ASSERT_TRUE(rule.has_value());
    EXPECT_EQ(rule->match_method, MMID_SUBDOMAINS);
}
