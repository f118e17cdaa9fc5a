/*
 * Turns one line of a filter list into a `Rule`, or into nothing when the line is a comment, blank
 * or refused. `parse` sorts lines into bare domains, hosts lines and adblock-style rules; the last
 * kind is split into pattern and modifiers, the pattern loses its anchors in `analyse_pattern`,
 * the modifier readers fill in the rule, and `choose_match_method` then picks how names are
 * compared. `get_regex` and `get_text_without_badfilter` work from the stored rule text, so that
 * text has to be set before they run. `denyallow_lists` is the query-time counterpart of the slot
 * table built while parsing. The only state outside the rules is a pair of per-thread counters.
 */
#include "dns/proxy/filter/rule_utils.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_set>

#include "common/regex.h"
#include "common/socket_address.h"
#include "rule_utils_internal.h"

namespace qv::dns::rule_utils {

using AdblockRuleInfo = DnsFilter::AdblockRuleInfo;

// Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return. Comparing
// directly keeps the answer independent of the locale and defined for negative `char` values.
bool is_space(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

// The result is a view into the caller's text and lives no longer than it. Text made of blanks
// alone becomes empty.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    return rtrim(text);
}

std::string_view rtrim(std::string_view text) {
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Empty pieces are kept: because the loop also runs at `start == text.size()`, "a|" gives "a" and
// "", and an empty text gives one empty piece.
std::vector<std::string_view> split_trimmed(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (size_t start = 0; start <= text.size();) {
        size_t end = std::min(text.find(separator, start), text.size());
        pieces.push_back(trim(text.substr(start, end - start)));
        start = end + 1;
    }
    return pieces;
}

// "a,, b" split at ',' gives "a" and "b". The result may have no pieces at all, but a piece that
// is there has at least one character, so callers may read `front()` without a test.
std::vector<std::string_view> split_non_empty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces = split_trimmed(text, separator);
    std::erase_if(pieces, [](std::string_view piece) {
        return piece.empty();
    });
    return pieces;
}

// Only ASCII letters change; bytes of other encodings pass through as they are.
std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return out;
}

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_alnum(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

bool is_ip_address(std::string_view text) {
    return utils::is_valid_ip4(text) || utils::is_valid_ip6(text);
}

// At most one dot goes: "example.org." becomes "example.org", while "a.." becomes "a.".
std::string_view drop_trailing_dot(std::string_view text) {
    if (!text.empty() && text.back() == '.') {
        text.remove_suffix(1);
    }
    return text;
}

// Work counters, one pair per thread, which only grow. `thread_dnstype_checks` and
// `thread_denyallow_probes` return the running totals, so a caller measures one operation by the
// difference between two readings.
thread_local uint64_t t_dnstype_checks = 0;
thread_local uint64_t t_denyallow_probes = 0;

char lower_char(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// FNV-1a over the lower-case text, its high bits mixed into the low ones (which pick a slot).
uint64_t lower_hash(std::string_view text) {
    uint64_t hash = 14695981039346656037ULL;
    for (char c : text) {
        hash = (hash ^ uint8_t(lower_char(c))) * 1099511628211ULL;
    }
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    return hash;
}

// "TYPE" and digits read directly (as the library reads them); any other name by the library.
uint32_t type_by_name(std::string_view name) {
    // Nine digits give at most 999999999, which fits in 32 bits, so the sum below cannot overflow.
    // Longer numbers, and "TYPE" without digits, go to the library.
    constexpr size_t MAX_DIGITS = 9;
    if (name.size() > 4 && name.size() <= 4 + MAX_DIGITS && lower_char(name[0]) == 't' && lower_char(name[1]) == 'y'
            && lower_char(name[2]) == 'p' && lower_char(name[3]) == 'e') {
        std::string_view digits = name.substr(4);
        if (std::all_of(digits.begin(), digits.end(), [](char c) {
                return c >= '0' && c <= '9';
            })) {
            uint32_t type = 0;
            for (char c : digits) {
                type = type * 10 + uint32_t(c - '0');
            }
            return type;
        }
    }
    return rr_type_by_name(name);
}

// A null `reader` means that the modifier takes no parameters. `bit` is the flag that
// `extract_modifiers` sets in `props` once the reader has accepted the piece.
struct Modifier {
    std::string_view name;
    uint64_t bit;
    bool (*reader)(Rule &rule, std::string_view parameters, const PatternInfo &info, const Logger *log);
};

// Reads a '|' separated list of types, where '~' marks an excluded one. An unknown type, a
// repeated type, or one named on both sides refuses the whole rule rather than just the item.
bool parse_dnstype_modifier(Rule &rule, std::string_view parameters, const PatternInfo &, const Logger *log) {
    auto &content = std::get<AdblockRuleInfo>(rule.public_part.content);
    if (parameters.empty()) {
        // A bare "dnstype" is accepted for exception rules only. The test relies on
        // `parse_adblock_rule` having set EXCEPTION before the modifiers are read.
        if (!(content.props & AdblockRuleInfo::EXCEPTION)) {
            RULE_LOG(log, "{}: Blocking rule must have some types specified", "parse_dnstype_modifier");
            return false;
        }
        // An exclusion list with nothing in it: no type is ruled out.
        rule.dnstype = DnsTypeInfo{{}, DnsTypeInfo::EXCLUDE};
        return true;
    }
    std::vector<uint32_t> enabled;
    std::vector<uint32_t> excluded;
    std::vector<std::string_view> items = split_non_empty(parameters, '|');
    if (items.empty()) {
        RULE_LOG(log, "{}: Malformed modifier parameters: {}", "parse_dnstype_modifier", parameters);
        return false;
    }
    // Each type is checked once against the types read so far: a bit per type and side for
    // long lists, a scan of the few read for short ones.
    constexpr size_t SCANNED_ITEMS = 16;
    constexpr uint32_t TYPE_BITS = 1U << 16;
    std::vector<uint64_t> seen;
    // Two sides of 65536 bits take 2048 words, or 16 KiB. Lists of up to 16 items do without that
    // allocation, and an empty `seen` is what tells the code below to scan instead.
    if (items.size() > SCANNED_ITEMS) {
        seen.assign(2 * TYPE_BITS / 64, 0);
    }
    // Types past 16 bits match no query; kept apart so that they need no bit.
    std::unordered_set<uint64_t> wide;
    // Looks at one side only. In the bit form the excluded side follows the enabled one: excluded
    // type 28 is bit 65536 + 28 = 65564, which is bit 28 of word 1024.
    auto listed = [&](uint32_t type, bool exclude) {
        if (seen.empty()) {
            const std::vector<uint32_t> &side = exclude ? excluded : enabled;
            t_dnstype_checks += side.size();
            return std::find(side.begin(), side.end(), type) != side.end();
        }
        ++t_dnstype_checks;
        if (type < TYPE_BITS) {
            size_t bit = size_t(exclude) * TYPE_BITS + type;
            return ((seen[bit / 64] >> (bit % 64)) & 1) != 0;
        }
        return wide.contains(uint64_t(type) << 1 | uint64_t(exclude));
    };
    for (std::string_view item : items) {
        bool exclude = item.front() == '~';
        if (exclude) {
            item.remove_prefix(1);
        }
        uint32_t type = type_by_name(item);
        // 0 is the mark for a name that is not a type, so "TYPE0" is refused here as well.
        if (type == 0) {
            RULE_LOG(log, "{}: Unexpected DNS type: {}", "parse_dnstype_modifier", item);
            return false;
        }
        // The opposite side is asked first so that the log names the right fault: "A|~A" is
        // reported as enabled and excluded, "A|A" as duplicated.
        if (listed(type, !exclude)) {
            RULE_LOG(log, "{}: DNS type can't be both enabled and excluded: {}", "parse_dnstype_modifier", item);
            return false;
        }
        if (listed(type, exclude)) {
            RULE_LOG(log, "{}: Duplicated DNS type: {}", "parse_dnstype_modifier", item);
            return false;
        }
        (exclude ? excluded : enabled).push_back(type);
        if (!seen.empty()) {
            if (type < TYPE_BITS) {
                size_t bit = size_t(exclude) * TYPE_BITS + type;
                seen[bit / 64] |= uint64_t(1) << (bit % 64);
            } else {
                wide.insert(uint64_t(type) << 1 | uint64_t(exclude));
            }
        }
    }
    // Enabled types win: "A|~MX" keeps only the list with A, as INCLUDE, and drops the exclusions.
    // The excluded list is stored only when no type was enabled.
    if (!enabled.empty()) {
        rule.dnstype = DnsTypeInfo{std::move(enabled), DnsTypeInfo::INCLUDE};
    } else {
        rule.dnstype = DnsTypeInfo{std::move(excluded), DnsTypeInfo::EXCLUDE};
    }
    return true;
}

// Stores the domains in the order given and builds an open-addressing index over them for
// `denyallow_lists`. `params` has to be allocated before this runs; `parse_adblock_rule` does that
// ahead of the modifiers.
bool parse_denyallow_modifier(Rule &rule, std::string_view parameters, const PatternInfo &, const Logger *log) {
    if (trim(parameters).empty()) {
        RULE_LOG(log, "{}: The denyallow modifier requires a list of domains as a parameter",
                "parse_denyallow_modifier");
        return false;
    }
    auto &params = *std::get<AdblockRuleInfo>(rule.public_part.content).params;
    std::vector<std::string_view> items = split_non_empty(parameters, '|');
    params.denyallow_domains.reserve(items.size());
    // The slot count is a power of two, so that a mask can replace a division, and at least twice
    // the item count: 3 items give 8 slots. At most half the slots are thus filled, and a probe
    // run always meets an empty one, which is what ends the loops here and in `denyallow_lists`.
    size_t slots = 2;
    while (slots < 2 * items.size()) {
        slots *= 2;
    }
    rule.denyallow_slots.assign(slots, 0);
    for (std::string_view item : items) {
        std::string_view domain = drop_trailing_dot(item);
        // A domain listed again is indexed once, so repeats make no longer runs.
        for (size_t i = lower_hash(domain) & (slots - 1);; i = (i + 1) & (slots - 1)) {
            ++t_denyallow_probes;
            if (rule.denyallow_slots[i] == 0) {
                params.denyallow_domains.emplace_back(domain);
                // A slot holds the domain's index plus one, because 0 means free: the first domain
                // is stored as 1.
                rule.denyallow_slots[i] = uint32_t(params.denyallow_domains.size());
                break;
            }
            // The comparison ignores case, as the hash does, so "A.org" and "a.org" share one
            // entry. The spelling met first is the one kept.
            const std::string &known = params.denyallow_domains[rule.denyallow_slots[i] - 1];
            if (known.size() == domain.size()
                    && std::equal(known.begin(), known.end(), domain.begin(), [](char a, char b) {
                           return lower_char(a) == lower_char(b);
                       })) {
                break;
            }
        }
    }
    return true;
}

// No name needs to avoid being the start of another: `extract_modifiers` accepts an entry only
// when the piece ends after the name or goes on with '='.
constexpr Modifier MODIFIERS[] = {
        {"important", AdblockRuleInfo::IMPORTANT, nullptr},
        {"badfilter", AdblockRuleInfo::BADFILTER, nullptr},
        {"dnstype", AdblockRuleInfo::DNSTYPE, parse_dnstype_modifier},
        {"dnsrewrite", AdblockRuleInfo::DNSREWRITE, parse_dnsrewrite_modifier},
        {"denyallow", AdblockRuleInfo::DENYALLOW, parse_denyallow_modifier},
};

// Reads the pieces left to right and stops at the first one refused. The rule may be half filled
// by then, so a false result means it has to be dropped. A ',' always ends a piece, as there is no
// escape for it, and an empty list is accepted as no modifiers.
bool extract_modifiers(std::string_view list, Rule &rule, const PatternInfo &info, const Logger *log) {
    auto &content = std::get<AdblockRuleInfo>(rule.public_part.content);
    for (std::string_view piece : split_non_empty(list, ',')) {
        const Modifier *found = nullptr;
        std::string_view parameters;
        for (const Modifier &m : MODIFIERS) {
            if (!piece.starts_with(m.name)) {
                continue;
            }
            if (piece.size() == m.name.size()) {
                found = &m;
                break;
            }
            // The name is only the start of a longer word: "dnstypes" passes over `dnstype` here
            // and ends as an unknown modifier.
            if (piece[m.name.size()] != '=') {
                continue;
            }
            if (m.reader == nullptr) {
                RULE_LOG(log, "{}: Modifier can't have parameters: {}", "extract_modifiers", piece);
                return false;
            }
            parameters = piece.substr(m.name.size() + 1);
            // "dnstype=" is refused here, whereas "dnstype" without the '=' reaches its reader
            // with empty parameters, and the reader decides.
            if (parameters.empty()) {
                RULE_LOG(log, "{}: Modifier has empty parameters section: {}", "extract_modifiers", piece);
                return false;
            }
            found = &m;
            break;
        }
        if (found == nullptr) {
            RULE_LOG(log, "{}: Unknown modifier: {}", "extract_modifiers", piece);
            return false;
        }
        if (found->reader != nullptr && !found->reader(rule, parameters, info, log)) {
            return false;
        }
        // The reader has already run at this point, so a repeated modifier has changed `rule` a
        // second time. That does not matter only because the false result makes the caller discard
        // it.
        if (content.props & found->bit) {
            RULE_LOG(log, "{}: Duplicated modifier: {}", "extract_modifiers", found->name);
            return false;
        }
        content.props |= found->bit;
    }
    return true;
}

// Each marker must begin with '#': `parse` cuts the line at its first '#' and compares what
// follows with the marker less that character.
constexpr std::string_view COSMETIC_MARKERS[] = {
        "##", "#@#", "#?#", "#@?#", "#$#", "#@$#", "#?$#", "#@?$#", "#%#", "#@%#"};

// Compared literally, so the '*' in "http*://" stands for itself. `analyse_pattern` removes one of
// these at most.
constexpr std::string_view SCHEMES[] = {"https://", "http://", "http*://", "ws://", "wss://", "ws*://", "://", "//"};

// Fills in only what needs no pattern analysis; the caller still has to set `content`.
Rule plain_rule(std::string text, uint32_t method, std::vector<std::string> match_info) {
    Rule rule;
    rule.public_part.text = std::move(text);
    rule.match_method = method;
    rule.match_info = std::move(match_info);
    return rule;
}

std::optional<Rule> parse_hosts_line(std::string_view line) {
    std::string_view text = rtrim(line.substr(0, line.find('#')));
    std::vector<std::string_view> tokens;
    for (size_t start = 0; start < text.size();) {
        size_t end = std::min(text.find_first_of(" \t", start), text.size());
        // Of several blanks in a row, each one after the first yields an empty stretch, which is
        // skipped.
        if (end > start) {
            tokens.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    if (tokens.size() < 2 || !is_ip_address(tokens[0])) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (size_t i = 1; i < tokens.size(); ++i) {
        if (!is_domain_pattern(tokens[i]) && tokens[i].find('*') == std::string_view::npos) {
            return std::nullopt;
        }
        names.push_back(to_lower(drop_trailing_dot(tokens[i])));
    }
    Rule rule = plain_rule(std::string(text), MMID_EXACT, std::move(names));
    rule.public_part.content = DnsFilter::HostsRuleInfo{std::string(tokens[0])};
    return rule;
}

// The match method and its data of an analysed pattern; false for a regular expression
// that does not compile.
bool choose_match_method(Rule &rule, const PatternInfo &info, const Logger *log) {
    // The cases below are tried in order and the first that fits returns, so moving one changes
    // which rules it takes. EXACT is what "|name|" yields and SUBDOMAINS what "||name^" yields.
    constexpr uint32_t EXACT = PatternInfo::ANCHOR_START | PatternInfo::ANCHOR_END;
    constexpr uint32_t SUBDOMAINS = PatternInfo::ANCHOR_DOMAIN | PatternInfo::ANCHOR_END;
    std::string_view pattern = info.pattern;
    SocketAddress address(pattern, 0);
    if (!info.is_regex && info.anchors == EXACT && address.valid()) {
        rule.match_method = MMID_EXACT;
        rule.match_info = {address.host_str()};
        return true;
    }
    if (!info.is_regex && !info.has_wildcard) {
        if (!address.valid()) {
            CidrRange range(pattern);
            if (range.valid()) {
                rule.match_method = MMID_CIDR;
                rule.network = std::move(range);
                return true;
            }
        }
        // "||Example.org^" is stored as "example.org" for MMID_SUBDOMAINS, and "|Example.org|" as
        // the same text for MMID_EXACT. Neither needs a compiled expression.
        if (info.anchors == SUBDOMAINS || info.anchors == EXACT) {
            rule.match_method = info.anchors == SUBDOMAINS ? MMID_SUBDOMAINS : MMID_EXACT;
            rule.match_info = {to_lower(drop_trailing_dot(pattern))};
            return true;
        }
    }
    // Without anchors, the text between asterisks is enough: "ads*Track" gives "ads" and "track".
    // A pattern of asterisks alone leaves no piece and gets MMID_SHORTCUTS_AND_REGEX, with
    // `match_info` empty and no expression compiled.
    if (!info.is_regex && info.anchors == 0) {
        for (std::string_view piece : split_non_empty(pattern, '*')) {
            rule.match_info.push_back(to_lower(piece));
        }
        rule.match_method = rule.match_info.empty() ? MMID_SHORTCUTS_AND_REGEX : MMID_SHORTCUTS;
        return true;
    }
    // No pieces are taken from a pattern with '?': in "ads?\.com" the 's' may be absent, so
    // requiring "ads" would turn away a name the expression matches.
    if (pattern.find('?') != std::string_view::npos) {
        rule.match_method = MMID_REGEX;
    } else {
        // "^ads(1|2)\.com$" is cleaned to "^ads...\.com$", from which the pieces "ads" and "com"
        // are taken.
        std::string cleaned = clean_regex(pattern);
        for (std::string_view piece : extract_shortcuts(cleaned)) {
            rule.match_info.push_back(to_lower(piece));
        }
        rule.match_method = rule.match_info.empty() ? MMID_REGEX : MMID_SHORTCUTS_AND_REGEX;
    }
    std::string regex = get_regex(rule);
    // The expression keeps the letter case of the rule text, hence the caseless option.
    auto compiled = std::make_shared<Regex>(compile_regex(regex, PCRE2_CASELESS));
    if (!compiled->is_valid()) {
        RULE_LOG(log, "{}: Invalid regex: {}", "parse_adblock_rule", regex);
        return false;
    }
    rule.regex = std::move(compiled);
    return true;
}

std::optional<Rule> parse_adblock_rule(std::string_view line, const Logger *log) {
    std::string_view rest = line;
    bool exception = false;
    std::string_view pattern;
    std::string_view modifiers;
    bool split_only = rest.size() == 1;
    if (!split_only && rest.starts_with("@@")) {
        exception = true;
        rest.remove_prefix(2);
        split_only = rest.size() <= 1;
    }
    // A rule enclosed in slashes is taken whole, so a '$' inside it stays part of the expression.
    // "/ads/$important" does not end in '/', so it is split at its last '$' into the expression
    // and its modifier.
    if (!split_only && rest.size() > 1 && rest.front() == '/' && rest.back() == '/') {
        pattern = rest;
    } else if (size_t dollar = rest.rfind('$'); dollar != std::string_view::npos) {
        pattern = trim(rest.substr(0, dollar));
        modifiers = trim(rest.substr(dollar + 1));
    } else {
        pattern = trim(rest);
    }

    PatternInfo info = analyse_pattern(pattern);
    // Anything else is refused, including patterns with a path: in "example.org/ads" the '/' is no
    // domain character and "ads" is no prefix length.
    if (!info.is_regex && !is_domain_pattern(info.pattern) && !is_ip_pattern(info.pattern)
            && !is_cidr_pattern(info.pattern)) {
        RULE_LOG(log, "{}: Invalid domain name: {}", "parse_adblock_rule", info.pattern);
        return std::nullopt;
    }

    Rule rule;
    AdblockRuleInfo content;
    // The exception flag and the `params` object must exist before `extract_modifiers` runs: the
    // dnstype reader tests the first and the denyallow reader writes through the second.
    content.props = exception ? uint64_t(AdblockRuleInfo::EXCEPTION) : 0;
    content.params = std::make_unique<AdblockRuleInfo::Parameters>();
    rule.public_part.content = std::move(content);
    if (!extract_modifiers(modifiers, rule, info, log)) {
        return std::nullopt;
    }
    uint64_t props = std::get<AdblockRuleInfo>(rule.public_part.content).props;
    // A pattern of one or two characters, or of nothing but '*' and '.', is accepted only with a
    // modifier that narrows or redirects it. "||*^" is refused and "||*^$dnstype=A" is not;
    // `important` and `badfilter` do not count. Expressions are held to this too, so "/ab/" is
    // refused.
    if (!(props & (AdblockRuleInfo::DNSTYPE | AdblockRuleInfo::DNSREWRITE | AdblockRuleInfo::DENYALLOW))
            && (info.pattern.size() <= 2 || info.pattern.find_first_not_of("*.") == std::string_view::npos)) {
        RULE_LOG(log, "{}: Too wide rule: {}", "parse_adblock_rule", info.pattern);
        return std::nullopt;
    }
    // Has to come before `choose_match_method`, since `get_regex` rebuilds the expression from
    // this text.
    rule.public_part.text = std::string(line);
    // Such a rule is returned with no match method chosen, so code that receives it should test
    // the BADFILTER bit before looking at `match_method`.
    if (props & AdblockRuleInfo::BADFILTER) {
        return rule;
    }
    if (!choose_match_method(rule, info, log)) {
        return std::nullopt;
    }
    return rule;
}

// One pass of "([^\\]*)<open>[^\\]*<close>" -> "$1..." over the whole text, in linear time:
// within each run free of backslashes, a match ends at the run's last `close` and its group
// is everything before the last `open` in front of it; nothing else in the run matches.
std::string replace_bracket_pairs(std::string_view text, char open, char close) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t run_end = std::min(text.find('\\', pos), text.size());
        std::string_view run = text.substr(pos, run_end - pos);
        // Only one replacement is made per run: "a(b)c(d)e" becomes "a(b)c...e".
        size_t last_close = run.rfind(close);
        // With the closing bracket at position 0 nothing can stand before it, and `last_close - 1`
        // would wrap round and make `rfind` search the whole run.
        size_t last_open = last_close == std::string_view::npos || last_close == 0
                ? std::string_view::npos
                : run.rfind(open, last_close - 1);
        if (last_open != std::string_view::npos) {
            out.append(run.substr(0, last_open));
            out.append("...");
            out.append(run.substr(last_close + 1));
        } else {
            out.append(run);
        }
        // The backslash itself is copied and separates the runs, so brackets on either side of one
        // do not pair up: "(a\d)" comes out unchanged.
        if (run_end < text.size()) {
            out.push_back(text[run_end]);
        }
        pos = run_end + 1;
    }
    return out;
}

} // namespace

// The dots left in place of a group keep its neighbours apart: "ab(c)de" becomes "ab...de", from
// which `extract_shortcuts` takes "ab" and "de" instead of an "abde" that may never occur. Each
// pass reads the result of the one before, so "x(y{2})z" is already "x...z" when the braces are
// looked at.
std::string clean_regex(std::string_view text) {
    std::string out = replace_bracket_pairs(text, '(', ')');
    out = replace_bracket_pairs(out, '{', '}');
    return replace_bracket_pairs(out, '[', ']');
}

// Checks characters and lengths only: up to 255 in all and 63 between dots. The empty text and
// empty labels such as in "a..b" pass, so a caller that needs a real name has to test more, as
// `is_domain_name` does.
bool is_domain_pattern(std::string_view text) {
    if (text.size() >= 256) {
        return false;
    }
    size_t label = 0;
    for (char c : text) {
        if (c == '.') {
            label = 0;
            continue;
        }
        if (!is_alnum(c) && c != '*' && c != '-' && c != '_') {
            return false;
        }
        if (++label > 63) {
            return false;
        }
    }
    return true;
}

// A test of length and character set, not of meaning: "1.2.*" passes, and so does "abc", whose
// letters are hexadecimal digits.
bool is_ip_pattern(std::string_view text) {
    if (text.empty() || text.size() > 45) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return is_hex(c) || c == '*' || c == '.' || c == ':' || c == '[' || c == ']';
    });
}

bool is_cidr_pattern(std::string_view text) {
    size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) {
        return false;
    }
    std::string_view prefix = trim(text.substr(slash + 1));
    if (!is_ip_pattern(trim(text.substr(0, slash))) || !all_digits(prefix)) {
        return false;
    }
    // Leading zeros go but the last digit stays, so "008" becomes "8" and "000" becomes "0". The
    // limit of three digits then keeps `std::stoi` within range. Whether the prefix suits the
    // address is left to `CidrRange`.
    prefix.remove_prefix(std::min(prefix.find_first_not_of('0'), prefix.size() - 1));
    return prefix.size() <= 3 && std::stoi(std::string(prefix)) <= 255;
}

bool is_domain_name(std::string_view text) {
    return !text.empty() && !SocketAddress(text).valid() && text.front() != '.' && text.back() != '.'
            && is_domain_pattern(text) && text.find('*') == std::string_view::npos;
}

// Strips anchors, scheme, end marks and port from a pattern and records them as anchor bits.
// "||example.org:8080/" loses "||", then "/", then ":8080", and leaves "example.org" with
// ANCHOR_DOMAIN and ANCHOR_END. The resulting `pattern` is a view into the argument.
PatternInfo analyse_pattern(std::string_view t) {
    PatternInfo info;
    if (t.size() > 1 && t.front() == '/' && t.back() == '/') {
        info.is_regex = true;
        info.pattern = t.substr(1, t.size() - 2);
        return info;
    }
    // Tested before the single '|', which would match these patterns too and leave the second bar
    // in place.
    if (t.size() > 1 && t.starts_with("||")) {
        t.remove_prefix(2);
        info.anchors |= PatternInfo::ANCHOR_DOMAIN;
    } else if (t.starts_with("|")) {
        t.remove_prefix(1);
        info.anchors |= PatternInfo::ANCHOR_START;
    }
    for (std::string_view scheme : SCHEMES) {
        if (t.starts_with(scheme)) {
            t.remove_prefix(scheme.size());
            // A scheme says that a host name starts here, so it acts like "||", unless a leading
            // '|' has already asked for the stricter start.
            if (!(info.anchors & PatternInfo::ANCHOR_START)) {
                info.anchors |= PatternInfo::ANCHOR_DOMAIN;
            }
            break;
        }
    }
    // Each mark is removed once at most, in whatever order they stand: "example.org^|" loses both,
    // "example.org^^" only one. After a hit the scan starts again, because the mark now at the end
    // may be one already passed over; the restart also replaces the iterator that `erase`
    // invalidated.
    std::vector<char> separators{'|', '^', '/'};
    for (auto it = separators.begin(); it != separators.end();) {
        if (!t.empty() && t.back() == *it) {
            t.remove_suffix(1);
            info.anchors |= PatternInfo::ANCHOR_END;
            separators.erase(it);
            it = separators.begin();
        } else {
            ++it;
        }
    }
    size_t last = t.rfind(':');
    size_t first = t.find(':');
    // The colon must be the only one, so that the last group of an IPv6 address is not taken for a
    // port.
    if (last != std::string_view::npos && last == first && last + 1 < t.size() && t.size() - last - 1 <= 5
            && all_digits(t.substr(last + 1))) {
        t = t.substr(0, last);
        info.anchors |= PatternInfo::ANCHOR_END;
    } else if (last != std::string_view::npos && last >= 1 && t.front() == '[' && t[last - 1] == ']') {
        // "[::1]:53" becomes "::1", with the text after the closing bracket dropped. The brackets
        // delimit the address fully, hence both anchors.
        t = t.substr(1, last - 2);
        info.anchors |= PatternInfo::ANCHOR_START | PatternInfo::ANCHOR_END;
    }
    info.pattern = t;
    info.has_wildcard = t.find('*') != std::string_view::npos;
    return info;
}

// Collects the runs of literal characters between the special ones, as views into `text`.
// "\dads\.com" gives "ads" and "com".
std::vector<std::string_view> extract_shortcuts(std::string_view text) {
    constexpr std::string_view SPECIAL = "\\^$*+?.()|[]{}";
    constexpr std::string_view ESCAPED = "nrtdDwWsSbB<>AZ";
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        size_t run = std::min(text.find_first_of(SPECIAL), text.size());
        if (run > 0) {
            pieces.push_back(text.substr(0, run));
            text.remove_prefix(run);
            continue;
        }
        // For an escape with a meaning of its own, such as "\d", the letter is dropped with the
        // backslash, or it would be taken for literal text. Otherwise only the backslash goes, and
        // the next character is judged by itself.
        bool escape = text.size() >= 2 && text[0] == '\\' && ESCAPED.find(text[1]) != std::string_view::npos;
        text.remove_prefix(escape ? 2 : 1);
    }
    return pieces;
}

// Splits the rule text again the way `parse_adblock_rule` does, because the pattern is not stored
// in the rule. The two must stay in step, or a rule would be compiled from a different pattern
// than the one analysed.
std::string get_regex(const Rule &rule) {
    std::string_view text = rule.public_part.text;
    if (text.starts_with("@@")) {
        text = trim(text.substr(2));
    }
    if (!(text.size() > 1 && text.front() == '/' && text.back() == '/')) {
        if (size_t dollar = text.rfind('$'); dollar != std::string_view::npos) {
            text = trim(text.substr(0, dollar));
        }
    }
    PatternInfo info = analyse_pattern(text);
    if (info.is_regex) {
        return std::string(info.pattern);
    }
    std::string_view pattern = info.pattern;
    std::string suffix;
    if (info.anchors & PatternInfo::ANCHOR_END) {
        suffix = "$";
        pattern = drop_trailing_dot(pattern);
    }
    std::string prefix;
    if (info.anchors & PatternInfo::ANCHOR_START) {
        prefix = "^";
    } else if (info.anchors & PatternInfo::ANCHOR_DOMAIN) {
        // Written in the pattern's own notation, as the loop below translates it with the rest:
        // "||ads*.org^" is first "^(*.)?ads*.org$" and comes out as "^(.*\.)?ads.*\.org$".
        prefix = "^(*.)?";
    }
    std::string whole = prefix + std::string(pattern) + suffix;
    if (whole.find_first_of("*.") == std::string::npos) {
        return whole;
    }
    std::string out;
    out.reserve(whole.size() * 2);
    for (char c : whole) {
        if (c == '*') {
            out += ".*";
        } else if (c == '.') {
            out += "\\.";
        } else {
            out += c;
        }
    }
    return out;
}

// Gives the text of the rule that a badfilter rule refers to: "||a.org^$badfilter,important"
// becomes "||a.org^$important", and "||a.org^$badfilter" loses the '$' too. Remaining modifiers
// keep their order and spelling. Text without that modifier comes back unchanged.
std::string get_text_without_badfilter(const Rule &rule) {
    const std::string &text = rule.public_part.text;
    size_t dollar = text.rfind('$');
    if (dollar == std::string::npos) {
        return text;
    }
    // The pieces as the modifier reader splits them, each as written.
    std::vector<std::string_view> pieces;
    std::string_view modifiers = trim(std::string_view(text).substr(dollar + 1));
    for (size_t start = 0; start <= modifiers.size();) {
        size_t end = std::min(modifiers.find(',', start), modifiers.size());
        pieces.push_back(modifiers.substr(start, end - start));
        start = end + 1;
    }
    auto badfilter = std::find_if(pieces.begin(), pieces.end(), [](std::string_view piece) {
        return trim(piece) == "badfilter";
    });
    if (badfilter == pieces.end()) {
        return text;
    }
    pieces.erase(badfilter);
    if (pieces.empty()) {
        return std::string(rtrim(std::string_view(text).substr(0, dollar)));
    }
    std::string rest;
    for (std::string_view piece : pieces) {
        rest.append(piece);
        rest.push_back(',');
    }
    rest.pop_back();
    return text.substr(0, dollar + 1) + std::string(trim(rest));
}

// Tries the line as a comment, a bare domain, a hosts line and an adblock-style rule, in that
// order. The reader it settles on has the last word; a refused line is not offered to another.
std::optional<Rule> parse(std::string_view line, const Logger *log) {
    if (!line.empty() && (line.front() == '!' || line.front() == '#')) {
        return std::nullopt;
    }
    line = trim(line);
    if (line.empty()) {
        return std::nullopt;
    }
    size_t hash = line.find('#');
    std::string_view before = line.substr(0, hash);
    std::string_view after = hash == std::string_view::npos ? std::string_view{} : line.substr(hash + 1);
    bool domain_line = false;
    // "example.com#note" is a domain with a remark, while "example.com##.ad" carries a marker and
    // is not taken as a domain. With blanks before the '#', as in "example.com # note", the second
    // branch trims them and looks for no marker.
    if (is_domain_name(before)) {
        domain_line = std::none_of(std::begin(COSMETIC_MARKERS), std::end(COSMETIC_MARKERS), [&](std::string_view m) {
            return after.starts_with(m.substr(1));
        });
    } else {
        domain_line = is_domain_name(rtrim(before));
    }
    if (domain_line) {
        std::string text(rtrim(before));
        // The rule text keeps the spelling of the list, and only the name to match is lower-cased.
        // The copy has to be made before `text` is moved from.
        std::string lower = to_lower(text);
        Rule rule = plain_rule(std::move(text), MMID_EXACT, {std::move(lower)});
        rule.public_part.content = AdblockRuleInfo{};
        return rule;
    }
    // Two scans of one character each: a set scan costs a call per character.
    size_t blank = std::min(line.find(' '), line.find('\t'));
    if (blank != std::string_view::npos && !trim(line.substr(blank + 1)).empty()
            && is_ip_address(trim(line.substr(0, blank)))) {
        return parse_hosts_line(line);
    }
    return parse_adblock_rule(line, log);
}

bool denyallow_lists(const Rule &rule, std::string_view name) {
    const std::vector<uint32_t> &slots = rule.denyallow_slots;
    if (slots.empty()) {
        return false;
    }
    const auto *adblock = std::get_if<AdblockRuleInfo>(&rule.public_part.content);
    if (adblock == nullptr || adblock->params == nullptr) {
        return false;
    }
    const std::vector<std::string> &domains = adblock->params->denyallow_domains;
    // A free slot ends the run, and the slot count chosen in `parse_denyallow_modifier` makes sure
    // there is one. The mask relies on that count being a power of two.
    for (size_t i = lower_hash(name) & (slots.size() - 1); slots[i] != 0; i = (i + 1) & (slots.size() - 1)) {
        ++t_denyallow_probes;
        const std::string &domain = domains[slots[i] - 1];
        if (domain.size() == name.size() && std::equal(domain.begin(), domain.end(), name.begin(), [](char a, char b) {
                return lower_char(a) == b;
            })) {
            return true;
        }
    }
    return false;
}

uint64_t thread_dnstype_checks() {
    return t_dnstype_checks;
}

uint64_t thread_denyallow_probes() {
    return t_denyallow_probes;
}

// Comments and blank lines give false just as malformed rules do, because `parse` returns nothing
// for all of them.
bool is_valid_rule(std::string_view line) {
    return parse(line, nullptr).has_value();
}

} // namespace qv::dns::rule_utils
