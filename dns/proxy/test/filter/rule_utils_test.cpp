/*
 * Feeds filter lines to the rule parser and checks what comes back: rule kind, match method, match
 * pieces, regex text, modifiers and the DNS records a rewrite yields. Tables of cases drive most
 * of it, and the reason for a refusal is read from the debug messages, through a capture that
 * hooks the process-wide logger. In the rewrite tests the parsed rules go on to
 * DnsFilter::apply_dnsrewrite_rules, whose records are compared as text printed by ldns. That call
 * takes pointers, so the parsed rules have to stay in place until its result has been read.
 */
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <stdbool.h> // before ldns

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include "common/regex.h"
#include "dns/proxy/filter/rule_utils.h"
#include "filter/rule_utils_internal.h"

using namespace qv;
using namespace qv::dns;
using namespace qv::dns::rule_utils;

namespace {

using Info = DnsFilter::AdblockRuleInfo;

// Debug lines of one parse.
class RuleLogCapture {
public:
    // Level and callback belong to the whole process, so one capture at a time can be in use: a
    // second would take over the callback, and its end would remove it for both. The callback
    // holds this object's address, which is why the object has to stay where it was built.
    RuleLogCapture() {
        Logger::set_log_level(LOG_LEVEL_DEBUG);
        Logger::set_callback([this](LogLevel, std::string_view text) {
            std::scoped_lock l(m_mutex);
            m_text += std::string(text) + "\n";
        });
    }
    // The callback goes first, before the mutex and text it uses are destroyed. The level is set
    // to INFO, not to whatever it was before the capture.
    ~RuleLogCapture() {
        Logger::set_callback({});
        Logger::set_log_level(LOG_LEVEL_INFO);
    }
    // Returns a copy made under the lock, so a message logged later can't change the text while a
    // test searches it.
    std::string text() {
        std::scoped_lock l(m_mutex);
        return m_text;
    }

private:
    std::mutex m_mutex;
    std::string m_text;
};

const Logger g_log{"Filter"};

// What a line should become. DOMAIN and ADBLOCK both carry AdblockRuleInfo and differ in its
// params, which are null for DOMAIN; HOSTS carries HostsRuleInfo; NONE means parse gives no rule.
enum Kind { NONE, DOMAIN, HOSTS, ADBLOCK };

// One line and the rule it should give. For NONE rows the method, pieces, props and text are not
// compared, so those rows put 0 or nothing there just to reach the log field.
struct Expect {
    const char *line;
    Kind kind;
    uint32_t method = MMID_EXACT;
    std::vector<std::string> match_info = {};
    uint64_t props = 0;
    const char *text = nullptr; // nullptr: the trimmed line
    const char *log = nullptr;  // a message the parse must log
};

// Works out the expected rule text without help from the parser. A text of nothing but whitespace
// gives an empty string, since there is no first character to start from.
std::string trim_for_test(std::string_view text) {
    size_t start = text.find_first_not_of(" \t\r\n\v\f");
    size_t end = text.find_last_not_of(" \t\r\n\v\f");
    return start == std::string_view::npos ? std::string() : std::string(text.substr(start, end - start + 1));
}

// Used in failure messages, where it shows the text, method and pieces of a rule that came out
// differently; it accepts an empty optional because a NONE row prints it too.
std::string describe(const std::optional<Rule> &rule) {
    if (!rule) {
        return "none";
    }
    std::string out = rule->public_part.text + " method " + std::to_string(rule->match_method) + " [";
    for (const std::string &s : rule->match_info) {
        out += s + ",";
    }
    return out + "]";
}

} // namespace

TEST(RuleUtils, LinesGiveTheirRules) {
    // One byte more than the 63 that DNS allows in a label.
    const std::string long_label(64, 'a');
    const Expect cases[] = {
            // comments, blanks, cosmetic lines
            {"! note", NONE},
            {"# note", NONE},
            {"", NONE},
            {"   ", NONE},
            {"  # note", NONE, 0, {}, 0, nullptr, "Invalid domain name"},
            {"Example.ORG##div.ad", NONE, 0, {}, 0, nullptr, "Invalid domain name"},
            {"example.org#@#div", NONE},
            {"example.org#?#div", NONE},
            // plain domain lines
            {"Example.ORG", DOMAIN, MMID_EXACT, {"example.org"}, 0, "Example.ORG"},
            {"Example.ORG # note", DOMAIN, MMID_EXACT, {"example.org"}, 0, "Example.ORG"},
            {"example.org#note", DOMAIN, MMID_EXACT, {"example.org"}, 0, "example.org"},
            {"  sub.example.org  ", DOMAIN, MMID_EXACT, {"sub.example.org"}, 0, "sub.example.org"},
            // hosts-file lines
            {"192.0.2.1 Ads.Example.org tracker.example.net.", HOSTS, MMID_EXACT,
                    {"ads.example.org", "tracker.example.net"}, 0},
            {"2001:db8::1\tv6.example.org # note", HOSTS, MMID_EXACT, {"v6.example.org"}, 0,
                    "2001:db8::1\tv6.example.org"},
            {"192.0.2.1 a.example.org b!d.example.org", NONE},
            {"192.0.2.1 # note", NONE},
            {"192.0.2.1 *.example.org", HOSTS, MMID_EXACT, {"*.example.org"}, 0},
            // anchors, schemes, ports
            {"||Example.org^", ADBLOCK, MMID_SUBDOMAINS, {"example.org"}},
            {"||example.org^|", ADBLOCK, MMID_SUBDOMAINS, {"example.org"}},
            {"https://example.org/", ADBLOCK, MMID_SUBDOMAINS, {"example.org"}},
            {"||example.org:443^", ADBLOCK, MMID_SUBDOMAINS, {"example.org"}},
            {"|example.org|", ADBLOCK, MMID_EXACT, {"example.org"}},
            {"|http://example.org|", ADBLOCK, MMID_EXACT, {"example.org"}},
            {"||example.org.^", ADBLOCK, MMID_SUBDOMAINS, {"example.org"}},
            {"||example.org", ADBLOCK, MMID_SHORTCUTS_AND_REGEX, {"example", "org"}},
            {"Example", DOMAIN, MMID_EXACT, {"example"}},
            {"ads-*", ADBLOCK, MMID_SHORTCUTS, {"ads-"}},
            {"ad*.example*", ADBLOCK, MMID_SHORTCUTS, {"ad", ".example"}},
            {"||ad*.example.org^", ADBLOCK, MMID_SHORTCUTS_AND_REGEX, {"ad", "example", "org"}},
            // addresses and networks
            {"|192.0.2.1|", ADBLOCK, MMID_EXACT, {"192.0.2.1"}},
            {"192.0.2.0/24", ADBLOCK, MMID_CIDR},
            {"2001:db8::/32", ADBLOCK, MMID_CIDR},
            {"192.0.2.0/0024", ADBLOCK, MMID_CIDR},
            {"192.0.2.0/0255", ADBLOCK, MMID_SHORTCUTS, {"192.0.2.0/0255"}},
            {"192.0.2.0/256", NONE, 0, {}, 0, nullptr, "Invalid domain name"},
            {"192.0.2.1", ADBLOCK, MMID_SHORTCUTS, {"192.0.2.1"}},
            {"[2001:db8::1]:53", ADBLOCK, MMID_EXACT, {"2001:db8::1"}},
            // too wide rules and their exceptions
            {"||ab^", NONE, 0, {}, 0, nullptr, "Too wide rule"},
            {"*", NONE, 0, {}, 0, nullptr, "Too wide rule"},
            {"*.*", NONE, 0, {}, 0, nullptr, "Too wide rule"},
            {"/ab/", NONE, 0, {}, 0, nullptr, "Too wide rule"},
            {"@@", NONE, 0, {}, 0, nullptr, "Too wide rule"},
            {"*$dnstype=AAAA", ADBLOCK, MMID_SHORTCUTS_AND_REGEX, {}, Info::DNSTYPE},
            // regular expressions
            {"/a.b/", ADBLOCK, MMID_SHORTCUTS_AND_REGEX, {"a", "b"}},
            {"/^(ads|track)\\d+\\.example\\.org$/", ADBLOCK, MMID_SHORTCUTS_AND_REGEX, {"example", "org"}},
            {"/ad?s.example/", ADBLOCK, MMID_REGEX},
            {"/(ab/", NONE, 0, {}, 0, nullptr, "Invalid regex"},
            // exceptions and modifiers
            {"@@||example.org^", ADBLOCK, MMID_SUBDOMAINS, {"example.org"}, Info::EXCEPTION},
            {"||example.org^$badfilter", ADBLOCK, MMID_EXACT, {}, Info::BADFILTER},
            {"||example.org^$important,badfilter", ADBLOCK, MMID_EXACT, {}, Info::IMPORTANT | Info::BADFILTER},
            {"||example.org^$important,,dnstype=A", ADBLOCK, MMID_SUBDOMAINS, {"example.org"},
                    Info::IMPORTANT | Info::DNSTYPE},
            {"||example.org^$Important", NONE, 0, {}, 0, nullptr, "Unknown modifier: Important"},
            {"||example.org^$importantx", NONE, 0, {}, 0, nullptr, "Unknown modifier: importantx"},
            {"||example.org^$important=1", NONE, 0, {}, 0, nullptr, "Modifier can't have parameters: important=1"},
            {"||example.org^$dnstype=", NONE, 0, {}, 0, nullptr, "Modifier has empty parameters section: dnstype="},
            {"||example.org^$important,important", NONE, 0, {}, 0, nullptr, "Duplicated modifier: important"},
            {"||example.org^$dnstype=A,dnstype=AAAA", NONE, 0, {}, 0, nullptr, "Duplicated modifier: dnstype"},
            {"||example.org^$dnstype", NONE, 0, {}, 0, nullptr, "Blocking rule must have some types specified"},
            {"@@||example.org^$dnstype", ADBLOCK, MMID_SUBDOMAINS, {"example.org"}, Info::EXCEPTION | Info::DNSTYPE},
            {"||example.org^$dnstype=A|~A", NONE, 0, {}, 0, nullptr, "can't be both enabled and excluded: A"},
            {"||example.org^$dnstype=A|AAAA|A", NONE, 0, {}, 0, nullptr, "Duplicated DNS type: A"},
            {"||example.org^$dnstype=|", NONE, 0, {}, 0, nullptr, "Malformed modifier parameters: |"},
            {"||example.org^$dnstype=FOO", NONE, 0, {}, 0, nullptr, "Unexpected DNS type: FOO"},
            {"||example.org^$denyallow", NONE, 0, {}, 0, nullptr, "requires a list of domains"},
            {"||example.org^$denyallow=|", ADBLOCK, MMID_SUBDOMAINS, {"example.org"}, Info::DENYALLOW},
            {"||example.org^$dnsrewrite=A", NONE, 0, {}, 0, nullptr, "Unexpected parameter in shorthand syntax: A"},
            // bad input of any shape
            {"||example.org^$", ADBLOCK, MMID_SUBDOMAINS, {"example.org"}},
            {"\x01\x02\xff", NONE},
            {"$$$", NONE},
            {"||", NONE},
            {"|", NONE},
            {"@@/", NONE},
    };
    for (const Expect &c : cases) {
        SCOPED_TRACE(c.line);
        // A new capture for each row, so a message from an earlier line can't satisfy this one.
        RuleLogCapture log;
        std::optional<Rule> rule = parse(c.line, &g_log);
        // Checked before the kind, because NONE rows leave the loop just below and they are the
        // ones that name a message.
        if (c.log != nullptr) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
        if (c.kind == NONE) {
            EXPECT_FALSE(rule.has_value()) << describe(rule);
            // is_valid_rule has to agree with parse on refused lines here and on accepted ones
            // further down.
            EXPECT_FALSE(is_valid_rule(c.line));
            continue;
        }
        // An ASSERT, since the checks below dereference the rule; a failure ends the whole test,
        // not just the row.
        ASSERT_TRUE(rule.has_value());
        EXPECT_TRUE(is_valid_rule(c.line));
        EXPECT_EQ(rule->match_method, c.method) << describe(rule);
        EXPECT_EQ(rule->match_info, c.match_info);
        // The public text keeps letter case, anchors and modifiers, though the match pieces are in
        // lower case. Rows with a trailing note give their text explicitly: "Example.ORG # note"
        // keeps "Example.ORG".
        std::string text = c.text ? c.text : std::string(trim_for_test(c.line));
        EXPECT_EQ(rule->public_part.text, text);
        EXPECT_EQ(rule->public_part.filter_id, 0);
        // The address is the line up to its first space or tab, so "2001:db8::1\tv6.example.org #
        // note" gives "2001:db8::1". This holds because the HOSTS rows have no leading blanks.
        if (c.kind == HOSTS) {
            const auto *hosts = std::get_if<DnsFilter::HostsRuleInfo>(&rule->public_part.content);
            ASSERT_NE(hosts, nullptr);
            EXPECT_EQ(hosts->ip, std::string(c.line).substr(0, std::string(c.line).find_first_of(" \t")));
            continue;
        }
        const auto *info = std::get_if<Info>(&rule->public_part.content);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->props, c.props);
        // An adblock rule has a params object even when it has no modifier; a plain domain line
        // has none.
        EXPECT_EQ(info->params == nullptr, c.kind == DOMAIN);
        // A network is kept just for CIDR rules, whose match_info stays empty, so the two forms of
        // matching data don't mix.
        EXPECT_EQ(rule->network.has_value(), c.method == MMID_CIDR);
    }
    // The long label makes the whole name invalid, although the pattern around it is well formed.
    EXPECT_FALSE(is_valid_rule("||" + long_label + ".example.org^"));
}

TEST(RuleUtils, RegexTextsAndBadfilterTexts) {
    // The regex text expected from get_regex. "||" becomes an optional prefix ending in a dot, "*"
    // becomes ".*", literal dots are escaped, and a closing "^" or "|" becomes "$". So
    // "||ad*.example.org^" ends in "$" and "||example.org" does not. A rule written between
    // slashes gives its inner text unchanged, without the exception mark and the modifiers.
    struct Case {
        const char *line;
        const char *regex;
    } regexes[] = {
            {"||example.org", "^(.*\\.)?example\\.org"},
            {"||ad*.example.org^", "^(.*\\.)?ad.*\\.example\\.org$"},
            {"|ads.example.org.|", "^ads\\.example\\.org$"},
            {"@@/^ads?\\d$/", "^ads?\\d$"},
            {"/a.b/$dnstype=A", "a.b"},
            {"ads-*", "ads-.*"},
            {"@@ /ab.c/", "ab.c"},
            {"@@ ||ab.example^", "^(.*\\.)?ab\\.example$"},
    };
    for (const Case &c : regexes) {
        SCOPED_TRACE(c.line);
        std::optional<Rule> rule = parse(c.line);
        ASSERT_TRUE(rule.has_value());
        EXPECT_EQ(get_regex(*rule), c.regex);
    }
    // The text left when badfilter is taken out. One comma goes with it, and if it was the sole
    // modifier the "$" goes too. Blanks next to the removed word disappear where it stood first or
    // last, while "$important , badfilter , dnstype=A" keeps the blanks between the two that
    // remain. The word inside a denyallow value is part of a domain and has to stay.
    struct Bad {
        const char *line;
        const char *disabled;
    } badfilters[] = {
            {"||example.org^$badfilter", "||example.org^"},
            {"||example.org^$badfilter,important", "||example.org^$important"},
            {"||example.org^$important,badfilter,dnstype=A", "||example.org^$important,dnstype=A"},
            {"||example.org^$important,badfilter", "||example.org^$important"},
            {"||example.org^$important, badfilter", "||example.org^$important"},
            {"||example.org^$important ,badfilter ", "||example.org^$important"},
            {"||example.org^$ badfilter , important", "||example.org^$important"},
            {"||example.org^$ badfilter", "||example.org^"},
            {"||a.example^$important , badfilter , dnstype=A", "||a.example^$important , dnstype=A"},
            {"||a.example^$denyallow=badfilter.example,badfilter", "||a.example^$denyallow=badfilter.example"},
            {"||a.example^$badfilter,denyallow=badfilter.example", "||a.example^$denyallow=badfilter.example"},
    };
    for (const Bad &c : badfilters) {
        SCOPED_TRACE(c.line);
        std::optional<Rule> rule = parse(c.line);
        ASSERT_TRUE(rule.has_value());
        EXPECT_EQ(get_text_without_badfilter(*rule), c.disabled);
    }
}

// The linear scan gives what the three substitutions give.
TEST(RuleUtils, CleaningScanEqualsTheSubstitutions) {
    // A pattern replaces a bracket pair that has no backslash inside, keeping the text before it.
    // The first group is greedy, so the last usable opening bracket is taken, up to the last
    // closing one: "a(b(c)d)e" becomes "a(b...e", and "(a)(b)" becomes "(a)...".
    const Regex reference[] = {
            compile_regex(R"(([^\\]*)\([^\\]*\))", PCRE2_CASELESS),
            compile_regex(R"(([^\\]*)\{[^\\]*\})", PCRE2_CASELESS),
            compile_regex(R"(([^\\]*)\[[^\\]*\])", PCRE2_CASELESS),
    };
    // The order of the three passes shows in the result. For "{(})" the round pass gives "{...",
    // which leaves the curly pass nothing to close; with the curly pass first the text would
    // become "...)".
    auto substituted = [&](std::string text) {
        for (const Regex &re : reference) {
            text = re.replace(text, "$1...").value();
        }
        return text;
    };
    // Besides ordinary expressions these hold unbalanced, nested and crossing brackets,
    // backslashes inside and outside a pair, and a newline between brackets, which the negated
    // classes of the patterns also match.
    const char *texts[] = {"", "abc", "a(b)c", "(a)(b)", "a(b(c)d)e", "x)(y", ")(((", "}{{", "][[[", "a\\(b)c",
            "a(b\\)c)d", "(a\\b)", "\\", "a\\", "\\(\\)", "^(ads|track)\\d+\\.ex[a-z]{2,3}$", "a{1,2}b[c]d(e)",
            "[(]x[)]", "((a)b)(c", "a(b)c\\d(e)f(g", "(\n)", "{(})", "[{]}", "ab\\\\(c)"};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(clean_regex(text), substituted(text));
    }
    // Random texts over the characters that matter.
    uint32_t seed = 12345;
    // The generator starts from a fixed seed, so a failing text comes up again on the next run.
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        for (int j = 0; j < 12; ++j) {
            seed = seed * 1103515245 + 12345;
            // Takes the higher bits because the low bits of this kind of generator repeat after a
            // few steps. The literal has nine characters, so the remainder can't reach its closing
            // NUL.
            text += "ab\\()[]{}"[(seed >> 16) % 9];
        }
        SCOPED_TRACE(text);
        ASSERT_EQ(clean_regex(text), substituted(text));
    }

    // A long valid expression with a closing character first (60,000 bytes; the substitutions
    // backtrack quadratically on it and fail at PCRE2's match limit) parses without a failed
    // substitution.
    std::string long_regex = "/[)]";
    // No closing round bracket follows any of these opening ones, so the round pattern can try
    // them one after another and match none.
    for (int i = 0; i < 20000; ++i) {
        long_regex += "[(]";
    }
    long_regex += "abcdefx/";
    RuleLogCapture log;
    std::optional<Rule> rule = parse(long_regex, &g_log);
    ASSERT_TRUE(rule.has_value());
    // The literal tail is the one shortcut left once the character classes are out of the way.
    EXPECT_EQ(rule->match_info, std::vector<std::string>{"abcdefx"});
    EXPECT_EQ(log.text().find("Failed to regex replace"), std::string::npos);
}

TEST(RuleUtils, ModifierResults) {
    // Types are kept as numbers in the order written: A is 1, MX 15, AAAA 28, and TYPE65 gives 65.
    // Where enabled and excluded types are mixed, as in "A|~AAAA", the mode is INCLUDE and the
    // excluded one is left out of the list. A bare dnstype on an exception gives an EXCLUDE list
    // with nothing in it.
    struct Case {
        const char *line;
        std::vector<uint32_t> types;
        uint32_t mode;
    } dnstypes[] = {
            {"||example.org^$dnstype=A|AAAA", {1, 28}, DnsTypeInfo::INCLUDE},
            {"||example.org^$dnstype=~A|~MX", {1, 15}, DnsTypeInfo::EXCLUDE},
            {"||example.org^$dnstype=A|~AAAA", {1}, DnsTypeInfo::INCLUDE},
            {"||example.org^$dnstype=a", {1}, DnsTypeInfo::INCLUDE},
            {"||example.org^$dnstype=TYPE65|ANY", {65, 255}, DnsTypeInfo::INCLUDE},
            {"@@||example.org^$dnstype", {}, DnsTypeInfo::EXCLUDE},
    };
    for (const Case &c : dnstypes) {
        SCOPED_TRACE(c.line);
        std::optional<Rule> rule = parse(c.line);
        ASSERT_TRUE(rule.has_value());
        ASSERT_TRUE(rule->dnstype.has_value());
        EXPECT_EQ(rule->dnstype->types, c.types);
        EXPECT_EQ(rule->dnstype->mode, c.mode);
    }
    // The list keeps its letter case, drops the closing dot of a name, and ignores the empty part
    // after the last "|".
    std::optional<Rule> rule = parse("||example.org^$denyallow=Example.com|sub.Example.net.|");
    ASSERT_TRUE(rule.has_value());
    const auto &params = std::get<Info>(rule->public_part.content).params;
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->denyallow_domains, (std::vector<std::string>{"Example.com", "sub.Example.net"}));

    // A copy is deep: its parameters are its own.
    Rule copy = *rule;
    // Changing the copy must not reach the first rule. If both held the same params object, the
    // list read below would be empty.
    std::get<Info>(copy.public_part.content).params->denyallow_domains.clear();
    EXPECT_EQ(params->denyallow_domains.size(), 2u);
}

namespace {

// The rewrite a line carries, or nothing (when it parses without one) after a failure.
std::optional<DnsFilter::DnsRewriteInfo> rewrite_of(const std::string &line) {
    // A refused line and a rule without a rewrite both end as an empty optional, so a caller that
    // expects nothing can't tell which of them happened. The line has to give an adblock rule,
    // because std::get throws for a hosts rule.
    std::optional<Rule> rule = parse(line, &g_log);
    if (!rule) {
        return std::nullopt;
    }
    const auto &params = std::get<Info>(rule->public_part.content).params;
    return params ? params->dnsrewrite : std::nullopt;
}

// ldns_rr2str gives a malloc'ed string that the caller frees, or null on failure, which becomes an
// empty text here. Its closing newline is cut, but leading tabs stay, which is why expected
// records begin with a tab where the owner name would be.
std::string presentation(ldns_rr *rr) {
    char *text = ldns_rr2str(rr);
    std::string out = text ? text : "";
    free(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t')) {
        out.pop_back();
    }
    return out;
}

// Records of one applied rule, in presentation form without owner and TTL.
std::vector<std::string> records_of(const std::vector<std::string> &lines, int *rcode = nullptr,
        std::optional<std::string> *cname = nullptr, size_t *kept = nullptr) {
    std::vector<Rule> rules;
    for (const std::string &line : lines) {
        std::optional<Rule> rule = parse(line);
        EXPECT_TRUE(rule.has_value()) << line;
        if (rule) {
            rules.push_back(std::move(*rule));
        }
    }
    // The pointers are taken once the vector of rules is complete. Taken inside the loop above,
    // they would dangle when push_back made the vector grow.
    std::vector<const DnsFilter::Rule *> input;
    for (const Rule &rule : rules) {
        input.push_back(&rule.public_part);
    }
    DnsFilter::ApplyDnsrewriteResult result = DnsFilter::apply_dnsrewrite_rules(input);
    // Stored before the early return, so the count is given even when no rewrite results.
    if (kept != nullptr) {
        *kept = result.rules.size();
    }
    std::vector<std::string> out;
    // The code -1 marks "no rewrite at all" and so differs from a rewrite with code 0. On this
    // path cname is left as the caller had it.
    if (!result.rewritten_info) {
        if (rcode != nullptr) {
            *rcode = -1;
        }
        return out;
    }
    if (rcode != nullptr) {
        *rcode = result.rewritten_info->rcode;
    }
    if (cname != nullptr) {
        *cname = result.rewritten_info->cname;
    }
    for (const ldns_rr_ptr &rr : result.rewritten_info->rrs) {
        out.push_back(presentation(rr.get()));
    }
    return out;
}

} // namespace

TEST(DnsRewrite, ParametersGiveTheirInformation) {
    // Expected result of one modifier. The rcode comes before the rrtype: REFUSED gives rcode 5
    // and no type, while the "refused" row gives rcode 0 and type 5, a CNAME. The full form has
    // three parts, code, type and value; the shorthand has one, which is a code in capitals, an
    // address or a name.
    struct Case {
        const char *modifier;
        bool ok;
        uint32_t rcode = 0;
        std::optional<uint32_t> rrtype = std::nullopt;
        const char *value = "";
        const char *log = nullptr;
    } cases[] = {
            {"$dnsrewrite=REFUSED", true, 5},
            {"$dnsrewrite=NXDOMAIN;;", true, 3},
            {"$dnsrewrite=;;", true, 0},
            {"$dnsrewrite", true, 0},
            {"$dnsrewrite=192.0.2.1", true, 0, 1, "192.0.2.1"},
            {"$dnsrewrite=2001:db8::1", true, 0, 28, "2001:db8::1"},
            {"$dnsrewrite=target.example.net", true, 0, 5, "target.example.net"},
            {"$dnsrewrite=target.example.net.", true, 0, 5, "target.example.net."},
            {"$dnsrewrite=192.0.2.1:53", false, 0, {}, "", "Unexpected value part: 192.0.2.1:53"},
            {"$dnsrewrite=A", false, 0, {}, "", "Unexpected parameter in shorthand syntax: A"},
            {"$dnsrewrite=a", false, 0, {}, "", "Unexpected parameter in shorthand syntax: a"},
            {"$dnsrewrite=refused", true, 0, 5, "refused", "RCODE must be in all caps: refused"},
            {"$dnsrewrite=noerror;A;192.0.2.1", false, 0, {}, "", "Unexpected parameter at 1 position: noerror"},
            {"$dnsrewrite=NOERROR;SRV;x", false, 0, {}, "", "Unexpected parameter at 2 position: SRV"},
            {"$dnsrewrite=NOERROR;A", false, 0, {}, "", "Wrong number of parts: 2"},
            {"$dnsrewrite=NOERROR;A;2001:db8::1", false, 0, {}, "", "Invalid IP address in value"},
            {"$dnsrewrite=NOERROR;A;192.0.2.1:53", false, 0, {}, "", "Invalid IP address in value"},
            {"$dnsrewrite=NOERROR;AAAA;192.0.2.1", false, 0, {}, "", "Invalid IP address in value"},
            {"$dnsrewrite=NOERROR;TXT;", true, 0, 16, ""},
            {"$dnsrewrite=NOERROR;CNAME;bad!name", false, 0, {}, "", "Value doesn't correspond to RR type"},
            {"$dnsrewrite=NOERROR;MX;10 mail.example.org", true, 0, 15, "10 mail.example.org"},
            {"$dnsrewrite=NOERROR;MX;70000 mail.example.org", false, 0, {}, "", "Invalid preference value: 70000"},
            {"$dnsrewrite=NOERROR;MX;10 mail.example.org.", false, 0, {}, "", "Invalid mail name: mail.example.org."},
            {"$dnsrewrite=NOERROR;HTTPS;1 . alpn=h3", true, 0, 65, "1 . alpn=h3"},
            {"$dnsrewrite=NOERROR;SVCB;1 svc.example.org. alpn=h3", false, 0, {}, "",
                    "Invalid target domain: svc.example.org."},
            {"$dnsrewrite=NOERROR;HTTPS;1 . nokey=1", false, 0, {}, "", "Invalid values part: nokey=1 (LDNS_STATUS_"},
            {"$dnsrewrite=NOERROR;PTR;host.example.org", false, 0, {}, "", "Invalid domain name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.modifier);
        RuleLogCapture log;
        std::optional<Rule> rule = parse(std::string("||example.org^") + c.modifier, &g_log);
        // Looked at before the result, since a message doesn't have to mean refusal: "refused" in
        // small letters is logged and then still taken as a CNAME target.
        if (c.log != nullptr) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
        ASSERT_EQ(rule.has_value(), c.ok);
        if (!c.ok) {
            continue;
        }
        const auto &params = std::get<Info>(rule->public_part.content).params;
        ASSERT_TRUE(params && params->dnsrewrite);
        EXPECT_EQ(params->dnsrewrite->rcode, c.rcode);
        // The type is optional, so a rewrite that just sets a code must have none, which is
        // different from type 0.
        EXPECT_EQ(params->dnsrewrite->rrtype, c.rrtype);
        EXPECT_EQ(params->dnsrewrite->value, c.value);
    }

    // The preference may carry a plus sign, so "+10" is read as 10, and the mail name keeps its
    // capitals.
    auto mx = rewrite_of("||example.org^$dnsrewrite=NOERROR;MX;+10 Mail.example.org");
    ASSERT_TRUE(mx.has_value());
    EXPECT_EQ(std::get<DnsFilter::MxValue>(mx->rdata), (DnsFilter::MxValue{10, "Mail.example.org"}));
    auto https = rewrite_of("||example.org^$dnsrewrite=NOERROR;HTTPS;1 . alpn=h3");
    ASSERT_TRUE(https.has_value());
    const auto &svcb = std::get<DnsFilter::SvcbValue>(https->rdata);
    // "1 . alpn=h3" splits into priority 1, the target "." and the service parameters.
    EXPECT_EQ(svcb.priority, 1);
    EXPECT_EQ(svcb.target, ".");
    EXPECT_FALSE(svcb.params.empty());

    // A PTR rewrite needs an anchored reverse name with its dot and a value with its dot.
    EXPECT_TRUE(rewrite_of("||1.2.0.192.in-addr.arpa.^$dnsrewrite=NOERROR;PTR;host.example.org."));
    // Each of the next three lines takes one requirement away: the dot after "arpa", the dot after
    // the value, and the "||" anchor.
    EXPECT_FALSE(rewrite_of("||1.2.0.192.in-addr.arpa^$dnsrewrite=NOERROR;PTR;host.example.org."));
    EXPECT_FALSE(rewrite_of("||1.2.0.192.in-addr.arpa.^$dnsrewrite=NOERROR;PTR;host.example.org"));
    EXPECT_FALSE(rewrite_of("1.2.0.192.in-addr.arpa.$dnsrewrite=NOERROR;PTR;host.example.org."));

    // An empty rewrite on an exception clears it.
    std::optional<Rule> exception = parse("@@||example.org^$dnsrewrite");
    // The rule itself is valid and has params; what is missing is the rewrite. The same bare
    // modifier on a blocking rule does give one, with code 0.
    ASSERT_TRUE(exception.has_value());
    EXPECT_FALSE(std::get<Info>(exception->public_part.content).params->dnsrewrite.has_value());
}

TEST(DnsRewrite, RecordsInPresentationForm) {
    // The value of a rewrite and the records it should give. The TTL is 3600, and names in the
    // record data end in a dot even when the rule left it out, so "mail.example.org" comes back as
    // "mail.example.org.".
    struct Case {
        const char *value;
        std::vector<std::string> records;
    } cases[] = {
            {"NOERROR;A;192.0.2.1", {"\t3600\tIN\tA\t192.0.2.1"}},
            {"2001:db8::1", {"\t3600\tIN\tAAAA\t2001:db8::1"}},
            {"NOERROR;CNAME;target.example.net", {"\t3600\tIN\tCNAME\ttarget.example.net."}},
            {"NOERROR;MX;10 mail.example.org", {"\t3600\tIN\tMX\t10 mail.example.org."}},
            {"NOERROR;TXT;hello world", {"\t3600\tIN\tTXT\t\"hello world\""}},
            {"NOERROR;TXT;", {"\t3600\tIN\tTXT\t\"\""}},
            {"NOERROR;HTTPS;1 . alpn=h3", {"\t3600\tIN\tHTTPS\t1 . alpn=h3"}},
            {"NOERROR;SVCB;2 svc.example.org alpn=h2 port=8443",
                    {"\t3600\tIN\tSVCB\t2 svc.example.org. alpn=h2 port=8443"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(records_of({std::string("||example.org^$dnsrewrite=") + c.value}), c.records);
    }
    // Kept out of the table because a PTR rewrite needs a reverse name as its pattern, and the
    // table's lines use example.org.
    EXPECT_EQ(records_of({"||1.2.0.192.in-addr.arpa.^$dnsrewrite=NOERROR;PTR;host.example.org."}),
            (std::vector<std::string>{"\t3600\tIN\tPTR\thost.example.org."}));

    // A TXT value beyond one character string's 255 bytes is split, not dropped.
    std::string long_value(300, 'x');
    std::vector<std::string> txt = records_of({"||example.org^$dnsrewrite=NOERROR;TXT;" + long_value});
    ASSERT_EQ(txt.size(), 1u);
    // 300 bytes are cut into 255 and 45, printed as two quoted strings of the same record.
    EXPECT_EQ(txt[0], "\t3600\tIN\tTXT\t\"" + std::string(255, 'x') + "\" \"" + std::string(45, 'x') + "\"");
}

// Address texts the reader accepts answer with their address; a name the DNS library cannot
// convert and a TXT value too long for one message refuse the rule.
TEST(DnsRewrite, AcceptedValuesGiveWholeRecords) {
    const std::string label63(63, 'a');
    // Three labels of 63, three dots and 61 more make 253 characters. On the wire a length byte in
    // front and the closing zero byte bring that to 255, the most DNS allows.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    // The last label grows to 62 bytes, still a legal label, so the total length is the one thing
    // wrong with this name.
    const std::string name254 = name253 + "c";
    struct Case {
        std::string value;
        const char *record; // nullptr: the rule is refused
    } cases[] = {
            {"NOERROR;A;192.0.2.01", "\t3600\tIN\tA\t192.0.2.1"},
            {"+192.0.2.1", "\t3600\tIN\tA\t192.0.2.1"},
            {"NOERROR;A;192.0.2.1:0", "\t3600\tIN\tA\t192.0.2.1"},
            {"NOERROR;A;[192.0.2.1]", "\t3600\tIN\tA\t192.0.2.1"},
            {"NOERROR;AAAA;[2001:db8::1]:0", "\t3600\tIN\tAAAA\t2001:db8::1"},
            {"NOERROR;AAAA;fe80::1%lo", "\t3600\tIN\tAAAA\tfe80::1"},
            {"NOERROR;CNAME;" + name254, nullptr},
            {name254, nullptr},
            {"NOERROR;MX;10 " + name254, nullptr},
            {"NOERROR;SVCB;1 " + name254 + " alpn=h3", nullptr},
            {"NOERROR;TXT;" + std::string(70000, 't'), nullptr},
            {"NOERROR;TXT;" + std::string(65000, 't'), nullptr},
    };
    for (const Case &c : cases) {
        // The trace is cut to 40 characters, because some values run to tens of thousands.
        SCOPED_TRACE(c.value.substr(0, 40));
        std::string line = "||example.org^$dnsrewrite=" + c.value;
        if (c.record == nullptr) {
            EXPECT_FALSE(parse(line).has_value());
            continue;
        }
        EXPECT_EQ(records_of({line}), std::vector<std::string>{c.record});
    }
    // The longest convertible name and a TXT value near the bound still answer.
    EXPECT_EQ(records_of({"||example.org^$dnsrewrite=NOERROR;CNAME;" + name253}),
            std::vector<std::string>{"\t3600\tIN\tCNAME\t" + name253 + "."});
    // As 255-byte strings with a length byte each, 64,000 bytes take 251 strings, so 64,251 bytes
    // of record data. The 65,000 refused above would take 65,255, leaving just 280 bytes of a
    // 65,535-byte message for the header, names and fixed fields.
    std::vector<std::string> txt = records_of({"||example.org^$dnsrewrite=NOERROR;TXT;" + std::string(64000, 't')});
    ASSERT_EQ(txt.size(), 1u);
}

// Service parameters that the DNS library reads but clients refuse, or that it wraps, give no
// rule; the rest answer whole.
TEST(DnsRewrite, ServiceParametersAreReadAsClientsReadThem) {
    // Four base64 characters carry three bytes. This value alone is more than the 65,535 that a
    // parameter's two-byte length can state.
    const std::string ech_70000 = "ech=" + std::string(93332, 'A'); // 69,999 bytes
    const std::string ech_48000 = "ech=" + std::string(64000, 'A');
    // The two values have 39,999 and 40,000 bytes and would each fit; together they are 79,999, so
    // the refusal has to come from the total.
    const std::string ech_and_key = "ech=" + std::string(53332, 'A') + " key65001=" + std::string(40000, 'k');
    // Parameters and the record they should print. Accepted ones come back in order of key number,
    // so the port written before alpn moves behind it. Numeric names stand for the same keys:
    // key03 is port and key7 is dohpath. A dohpath needs a leading slash, a closed template with
    // the variable dns in small letters, and valid UTF-8. The row with a NUL byte passes its
    // length, as a string built from a bare literal would end at that byte.
    struct Case {
        std::string params;
        const char *record; // nullptr: the rule is refused
        const char *log = nullptr;
    } cases[] = {
            {"mandatory=alpn", nullptr, "(mandatory key missing)"},
            {"mandatory=mandatory", nullptr, "(mandatory lists itself)"},
            {"mandatory=key65000", nullptr},
            {"mandatory", nullptr, "(malformed mandatory list)"},
            {"no-default-alpn", nullptr, "(no-default-alpn without alpn)"},
            {"port=1 port=2", nullptr, "(keys not in increasing order)"},
            {"port", nullptr, "(port not of two bytes)"},
            {"alpn", nullptr, "(empty value)"},
            {"ipv6hint", nullptr, "(empty value)"},
            {"port=99999", nullptr, "(invalid port)"},
            {"key03=\"65536\"", nullptr, "(invalid port)"},
            {"key65535", nullptr, "(invalid key)"},
            {"key65535=x", nullptr, "(invalid key)"},
            {"alpn=h3 key65535=x", nullptr, "(invalid key)"},
            {"key65534=x", "1 . key65534=x"},
            {ech_70000, nullptr, "(value too long)"},
            {ech_and_key, nullptr, "(too long for one message)"},
            {std::string("port=1\0 port=2", 15), nullptr, "(NUL byte)"},
            {"alpn=h3", "1 . alpn=h3"},
            {"ipv4hint=192.0.2.1", "1 . ipv4hint=192.0.2.1"},
            {"mandatory=port port=1", "1 . mandatory=port port=1"},
            {"mandatory=alpn port=65535 alpn=h2 no-default-alpn", "1 . mandatory=alpn alpn=h2 no-default-alpn port=65535"},
            {"dohpath=\"/q{?dns} port=99999\"", "1 . dohpath=\"/q{?dns} port=99999\""},
            {"dohpath=/q{?dns}", "1 . dohpath=/q{?dns}"},
            {"dohpath=/dns-query{?x\\044dns*}", "1 . dohpath=/dns-query{?x,dns*}"},
            {"key7=/q{&dns:8}", "1 . dohpath=/q{&dns:8}"},
            {"dohpath=/\\195\\169{?dns}", "1 . dohpath=/\\195\\169{?dns}"},
            {"dohpath=\"\"", nullptr, "(malformed dohpath)"},
            {"dohpath=/dns-query", nullptr, "(malformed dohpath)"},
            {"dohpath=q{?dns}", nullptr, "(malformed dohpath)"},
            {"dohpath=/q{?dnsx}", nullptr, "(malformed dohpath)"},
            {"dohpath=/q{?DNS}", nullptr, "(malformed dohpath)"},
            {"dohpath=/q{?dns", nullptr, "(malformed dohpath)"},
            {"dohpath=/q{?dns}\\255", nullptr, "(malformed dohpath)"},
            {"key7=/\\237\\160\\128{?dns}", nullptr, "(malformed dohpath)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params.substr(0, 60));
        RuleLogCapture log;
        std::string line = "||example.org^$dnsrewrite=NOERROR;HTTPS;1 . " + c.params;
        std::optional<Rule> rule = parse(line, &g_log);
        // Messages are checked for rows that name one; "mandatory=key65000" expects a refusal and
        // leaves the wording open.
        if (c.log != nullptr) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text().substr(0, 300);
        }
        if (c.record == nullptr) {
            EXPECT_FALSE(rule.has_value());
            continue;
        }
        ASSERT_TRUE(rule.has_value());
        // The line is parsed a second time here, then applied, so the text comes from the finished
        // record and not from the rule.
        EXPECT_EQ(records_of({line}), std::vector<std::string>{std::string("\t3600\tIN\tHTTPS\t") + c.record});
    }
    // Priority 0 is the alias form of a service record, which needs no parameters.
    EXPECT_EQ(records_of({"||example.org^$dnsrewrite=NOERROR;SVCB;0 svc.example"}),
            std::vector<std::string>{"\t3600\tIN\tSVCB\t0 svc.example."});
    // Base64 text is longer than its bytes: 86,992 characters are 65,244 bytes, which fit.
    for (const std::string &ech : {ech_48000, "ech=" + std::string(86992, 'A')}) {
        SCOPED_TRACE(ech.size());
        std::vector<std::string> long_ech = records_of({"||example.org^$dnsrewrite=NOERROR;HTTPS;1 . " + ech});
        ASSERT_EQ(long_ech.size(), 1u);
        // Comparing lengths is enough to show that the value was not cut, and it keeps a failure
        // message from printing the whole text.
        EXPECT_EQ(long_ech[0].size(), std::string("\t3600\tIN\tHTTPS\t1 . ").size() + ech.size());
    }
}

// The records of one answer stop where it would pass one message for the longest name.
TEST(DnsRewrite, ApplyStopsAtOneMessage) {
    // The message looked for below comes from applying the rules, not from parsing them. It is
    // caught because the capture listens to the whole process, although records_of gives parse no
    // logger.
    RuleLogCapture log;
    std::vector<std::string> lines;
    // Each value needs 118 strings, so 30,118 bytes with the length bytes. Two make 60,236 and fit
    // into 65,535; a third would make 90,354.
    for (char c : {'p', 'q', 'r'}) {
        lines.push_back("||t6.rw.example^$dnsrewrite=NOERROR;TXT;" + std::string(30000, c));
    }
    size_t kept = 0;
    std::vector<std::string> records = records_of(lines, nullptr, nullptr, &kept);
    ASSERT_EQ(records.size(), 2u);
    // The count covers the rules used for the answer, so a rule left out for its size is not in
    // it.
    EXPECT_EQ(kept, 2u);
    // Records follow the order of the rules, so the second holds the "q" text and the "r" rule is
    // the one left out.
    EXPECT_NE(records[1].find("qqq"), std::string::npos);
    std::string text = log.text();
    size_t at = text.find("apply_dnsrewrite_rules: 1 of 3 rules left out");
    EXPECT_NE(at, std::string::npos) << text.substr(0, 300);
    // Searching on from one past the first hit shows that the message comes once for the whole
    // answer.
    EXPECT_EQ(text.find("apply_dnsrewrite_rules", at + 1), std::string::npos);

    // Two rules of 40,000 bytes: the first answers alone.
    EXPECT_EQ(records_of({"||t6.rw.example^$dnsrewrite=NOERROR;TXT;" + std::string(40000, 'p'),
                      "||t6.rw.example^$dnsrewrite=NOERROR;TXT;" + std::string(40000, 'q')})
                      .size(),
            1u);
}

TEST(DnsRewrite, ApplyKeepsThePrecedence) {
    // These are shared by the blocks below and change just in calls that get their address, so
    // each check has to follow its own call.
    int rcode = 0;
    std::optional<std::string> cname;
    size_t kept = 0;
    // A response code answers alone.
    EXPECT_TRUE(records_of({"||example.org^$dnsrewrite=192.0.2.1", "||example.org^$dnsrewrite=REFUSED"}, &rcode,
            nullptr, &kept)
                        .empty());
    EXPECT_EQ(rcode, 5);
    // The address rule is missing from the returned rules as well as from the records.
    EXPECT_EQ(kept, 1u);
    // A CNAME answers alone, with its name.
    EXPECT_EQ(records_of({"||example.org^$dnsrewrite=192.0.2.1", "||example.org^$dnsrewrite=target.example.net"},
                      &rcode, &cname),
            (std::vector<std::string>{"\t3600\tIN\tCNAME\ttarget.example.net."}));
    EXPECT_EQ(rcode, 0);
    // The name is reported as the rule wrote it, without the closing dot that the record has.
    EXPECT_EQ(cname, "target.example.net");
    // Address rewrites all answer.
    EXPECT_EQ(records_of({"||example.org^$dnsrewrite=192.0.2.1", "||example.org^$dnsrewrite=192.0.2.2",
                      "||example.org^$dnsrewrite=2001:db8::1"}),
            (std::vector<std::string>{"\t3600\tIN\tA\t192.0.2.1", "\t3600\tIN\tA\t192.0.2.2",
                    "\t3600\tIN\tAAAA\t2001:db8::1"}));
    // An exception with equal information drops only that rule.
    EXPECT_EQ(records_of({"||example.org^$dnsrewrite=192.0.2.1", "||example.org^$dnsrewrite=192.0.2.2",
                      "@@||example.org^$dnsrewrite=192.0.2.1"},
                      &rcode, nullptr, &kept),
            (std::vector<std::string>{"\t3600\tIN\tA\t192.0.2.2"}));
    // Two rules are returned although one record answers, so the returned list is not just the
    // rules that gave records.
    EXPECT_EQ(kept, 2u);
    // An important exception drops every blocking rule that is not important.
    EXPECT_EQ(records_of({"||example.org^$dnsrewrite=192.0.2.1", "||example.org^$dnsrewrite=192.0.2.2,important",
                      "@@||example.org^$dnsrewrite=192.0.2.9,important"}),
            (std::vector<std::string>{"\t3600\tIN\tA\t192.0.2.2"}));
    // An empty exception drops them all, important or not.
    EXPECT_TRUE(records_of({"||example.org^$dnsrewrite=192.0.2.1,important", "||example.org^$dnsrewrite=REFUSED",
                        "@@||example.org^$dnsrewrite"},
                        &rcode, nullptr, &kept)
                        .empty());
    // The mark of records_of for a result without rewritten_info. The important rule and the
    // REFUSED rule are both gone, so no code is left either.
    EXPECT_EQ(rcode, -1);
    EXPECT_EQ(kept, 1u);
    // A code-only rewrite gives the code and no records.
    EXPECT_TRUE(records_of({"||example.org^$dnsrewrite=NXDOMAIN;;"}, &rcode).empty());
    // Unlike the case before, rewritten_info exists here and holds NXDOMAIN, which is 3; it is the
    // record list that is empty.
    EXPECT_EQ(rcode, 3);
}
