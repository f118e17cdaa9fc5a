#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cidr_range.h"
#include "common/logger.h"
#include "common/regex.h"
#include "dns/proxy/filter/dnsfilter.h"

/** The filter list line parser. */
namespace qv::dns::rule_utils {

enum MatchMethod : uint32_t {
    MMID_EXACT = 0,
    MMID_SUBDOMAINS = 1,
    MMID_SHORTCUTS = 2,
    MMID_REGEX = 3,
    MMID_SHORTCUTS_AND_REGEX = 4,
    MMID_CIDR = 5,
};

struct DnsTypeInfo {
    enum Mode : uint32_t {
        INCLUDE = 0, // only these types
        EXCLUDE = 1, // all but these types
    };
    std::vector<uint32_t> types;
    uint32_t mode = INCLUDE;
};

struct PatternInfo {
    enum Anchor : uint32_t {
        ANCHOR_START = 1 << 0,
        ANCHOR_END = 1 << 1,
        ANCHOR_DOMAIN = 1 << 2,
    };
    std::string_view pattern;
    bool is_regex = false;
    bool has_wildcard = false;
    uint32_t anchors = 0;
};

struct Rule {
    DnsFilter::Rule public_part;
    uint32_t match_method = MMID_EXACT;
    /** Lower case. */
    std::vector<std::string> match_info;
    /** Set only for `MMID_CIDR`. */
    std::optional<CidrRange> network;
    /** Set only by `$dnstype`. */
    std::optional<DnsTypeInfo> dnstype;
    /** The compiled, caseless `get_regex` for `MMID_REGEX` and `MMID_SHORTCUTS_AND_REGEX`. */
    std::shared_ptr<const Regex> regex;
    /**
     * Set only by `$denyallow`: its domains by the hash of their lower-case text, open
     * addressing (a power of two of slots, each an index into the domains plus one, 0 when free).
     */
    std::vector<uint32_t> denyallow_slots;
};

/** `rule`'s `$denyallow` lists `name` (lower case). */
bool denyallow_lists(const Rule &rule, std::string_view name);

/** One filter line as a rule; nothing for a comment, a cosmetic rule or a bad line (logged at DEBUG to `log`). */
std::optional<Rule> parse(std::string_view line, const Logger *log = nullptr);

/** For tests: the types this thread's `$dnstype` parses compared so far. */
uint64_t thread_dnstype_checks();

/** For tests: the `$denyallow` index slots this thread's parses and look-ups visited so far. */
uint64_t thread_denyallow_probes();

/** `parse` gives a rule. */
bool is_valid_rule(std::string_view line);

/** The regular-expression text of an adblock-style rule's pattern. */
std::string get_regex(const Rule &rule);

/** The text of the rule a badfilter rule disables; the rule must carry `$badfilter`. */
std::string get_text_without_badfilter(const Rule &rule);

PatternInfo analyse_pattern(std::string_view pattern);
bool is_domain_name(std::string_view text);
bool is_domain_pattern(std::string_view text);
bool is_ip_pattern(std::string_view text);
bool is_cidr_pattern(std::string_view text);
std::vector<std::string_view> extract_shortcuts(std::string_view text);
std::string to_lower(std::string_view text);

/** A response code by name (capitals only); nothing for another text. */
std::optional<uint32_t> parse_rcode(const std::string &text, const Logger *log = nullptr);
/** One of the record types `$dnsrewrite` answers with, by name. */
std::optional<uint32_t> parse_rrtype(std::string_view text, const Logger *log = nullptr);

} // namespace qv::dns::rule_utils
