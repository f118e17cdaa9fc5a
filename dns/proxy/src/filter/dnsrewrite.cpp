/*
 * Checks the parameters of a rule's DNS rewrite and turns matched rules into answer records.
 * parse_dnsrewrite_modifier splits the parameters into response code, record type and value,
 * infers a missing type and stores the result in the rule. apply_dnsrewrite_rules later takes
 * matched rules, drops those that exceptions cover, sorts the rest so that an error code or a
 * CNAME wins alone, and builds ldns records through make_record. Both stages share the size
 * constants and the parsed rdata, so a value must have passed the parsing stage before a record is
 * made from it.
 */
#include <algorithm>
#include <cctype>
#include <set>
#include <span>
#include <string>
#include <tuple>

#include <stdbool.h> // before ldns, which defines bool in C++ otherwise

#include <ldns/ldns.h>

#include "common/socket_address.h"
#include "dns/proxy/filter/dnsfilter.h"
#include "ldns_status_name.h"
#include "rule_utils_internal.h"

namespace qv::dns {

void LdnsRrDeleter::operator()(ldns_rr *rr) const {
    ldns_rr_free(rr);
}

namespace rule_utils {

namespace {

using DnsRewriteInfo = DnsFilter::DnsRewriteInfo;
using AdblockRuleInfo = DnsFilter::AdblockRuleInfo;

// A type added here also needs a case in parse_value_by_rrtype, whose default refuses the value,
// and in make_record, whose default gives a record without data.
constexpr uint32_t REWRITE_TYPES[] = {LDNS_RR_TYPE_PTR, LDNS_RR_TYPE_A, LDNS_RR_TYPE_AAAA, LDNS_RR_TYPE_CNAME,
        LDNS_RR_TYPE_MX, LDNS_RR_TYPE_TXT, LDNS_RR_TYPE_HTTPS, LDNS_RR_TYPE_SVCB};

// A decimal number below 65536, wholly digits after an optional "+".
std::optional<uint16_t> parse_u16(std::string_view text) {
    if (text.starts_with("+")) {
        text.remove_prefix(1);
    }
    // Five characters at most keep std::stoul far from overflow and refuse longer padded forms:
    // "00080" gives 80, "000080" gives nothing. "65536" passes here and fails the range test
    // below.
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) {
            return c >= '0' && c <= '9';
        })) {
        return std::nullopt;
    }
    unsigned long value = std::stoul(std::string(text));
    if (value > 0xffff) {
        return std::nullopt;
    }
    return uint16_t(value);
}

// Whether ldns converts the text to a wire name (253 characters at most, labels of 63).
bool converts_to_dname(std::string_view text) {
    std::string copy(text);
    ldns_rdf *rdf = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_DNAME, copy.c_str());
    ldns_rdf_deep_free(rdf);
    return rdf != nullptr;
}

constexpr size_t REWRITE_MESSAGE_LIMIT = 65535;
// A header and a question with the longest name.
constexpr size_t MESSAGE_BASE_SIZE = 12 + (255 + 4);
// The fixed part of an answer record with a compressed owner.
constexpr size_t RECORD_FIXED_SIZE = 2 + 10;
// Room for the data of one record in one message (65,252 bytes).
constexpr size_t MAX_RDATA = REWRITE_MESSAGE_LIMIT - MESSAGE_BASE_SIZE - RECORD_FIXED_SIZE;

// The TXT data size of a value: character strings of 255 bytes, each with its length byte.
size_t txt_rdata_size(size_t value_size) {
    // The number of strings is rounded up and is at least one: 0 bytes take 1, 255 take 256, and
    // 256 need two strings and take 258.
    return value_size + std::max<size_t>(1, (value_size + 254) / 255);
}

// Splits at the first space; both parts trimmed.
std::pair<std::string_view, std::string_view> split_first_space(std::string_view text) {
    // The second part may hold more spaces: "1 . alpn=h2" gives "1" and ". alpn=h2", which
    // parse_svcb splits again. Without a space the second part is empty.
    size_t space = text.find(' ');
    if (space == std::string_view::npos) {
        return {trim(text), {}};
    }
    return {trim(text.substr(0, space)), trim(text.substr(space + 1))};
}

bool parse_mx(DnsRewriteInfo &info, const Logger *log) {
    auto [preference_text, exchange] = split_first_space(info.value);
    std::optional<uint16_t> preference = parse_u16(preference_text);
    if (!preference) {
        RULE_LOG(log, "{}: Invalid preference value: {}", "parse_mx", preference_text);
        return false;
    }
    if (!is_domain_name(exchange) || !converts_to_dname(exchange)) {
        RULE_LOG(log, "{}: Invalid mail name: {}", "parse_mx", exchange);
        return false;
    }
    info.rdata = DnsFilter::MxValue{*preference, std::string(exchange)};
    return true;
}

// Key numbers of SVCB and HTTPS parameters. Key 5, "ech", has no constant because the wire check
// sets no condition on its content; svcb_text_fault tests its length.
constexpr uint16_t SVC_MANDATORY = 0;
constexpr uint16_t SVC_ALPN = 1;
constexpr uint16_t SVC_NO_DEFAULT_ALPN = 2;
constexpr uint16_t SVC_PORT = 3;
constexpr uint16_t SVC_IPV4HINT = 4;
constexpr uint16_t SVC_IPV6HINT = 6;
constexpr uint16_t SVC_DOHPATH = 7;
constexpr uint16_t SVC_INVALID_KEY = 65535;

// A view of one parameter: value points into the wire bytes it was read from, so those must stay
// alive and unchanged while it is used.
struct SvcbParam {
    uint16_t key;
    std::span<const uint8_t> value;
};

// Numbers on the wire are big-endian: the bytes 0x01 0xbb give 443. The caller must have checked
// that two bytes are there.
uint16_t svcb_u16(const uint8_t *p) {
    return uint16_t((p[0] << 8) | p[1]);
}

// The parameters in wire form, or nothing when their lengths do not add up.
std::optional<std::vector<SvcbParam>> read_svcb_params(const std::vector<uint8_t> &wire) {
    std::vector<SvcbParam> params;
    // Each parameter is a two-byte key, a two-byte length and the value: 00 03 00 02 01 bb gives
    // key 3 with two bytes of value, and pos ends at 6. The tests subtract pos from the size,
    // which cannot wrap because pos never passes the size.
    for (size_t pos = 0; pos < wire.size();) {
        if (wire.size() - pos < 4) {
            return std::nullopt;
        }
        uint16_t key = svcb_u16(&wire[pos]);
        size_t length = svcb_u16(&wire[pos + 2]);
        pos += 4;
        if (wire.size() - pos < length) {
            return std::nullopt;
        }
        params.push_back({key, {&wire[pos], length}});
        pos += length;
    }
    return params;
}

bool is_utf8(std::span<const uint8_t> text) {
    for (size_t i = 0; i < text.size();) {
        uint8_t c = text[i];
        // The lead byte tells how many continuation bytes follow. 4 marks a byte that cannot lead,
        // such as 0x80 or 0xff; the next test refuses it, as well as a sequence cut short by the
        // end of the text.
        size_t extra = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 4;
        if (extra == 4 || text.size() - i <= extra) {
            return false;
        }
        // The shift leaves the payload bits of the lead byte. For 0xc3 0xa9 that is 0x03, and the
        // loop below makes it (0x03 << 6) | 0x29 = 0xe9.
        uint32_t code = extra == 0 ? c : c & (0x3f >> extra);
        for (size_t k = 1; k <= extra; ++k) {
            if ((text[i + k] & 0xc0) != 0x80) {
                return false;
            }
            code = (code << 6) | (text[i + k] & 0x3f);
        }
        constexpr uint32_t LEAST[] = {0, 0x80, 0x800, 0x10000};
        // LEAST refuses overlong forms: 0xc0 0x80 decodes to 0, below the 0x80 that a two-byte
        // form must reach. Surrogates are not valid in UTF-8 either.
        if (code < LEAST[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
            return false;
        }
        i += 1 + extra;
    }
    return true;
}

// A DoH path as clients take it (RFC 9461): a relative URI template in UTF-8, its
// expressions closed, one of them with the variable "dns".
bool is_dohpath(std::span<const uint8_t> value) {
    if (value.empty() || value[0] != '/' || !is_utf8(value)) {
        return false;
    }
    std::string_view text(reinterpret_cast<const char *>(value.data()), value.size());
    bool has_dns = false;
    // In "/dns-query{?dns}" the expression is "?dns"; the operator goes and "dns" is left.
    // "{dns:5}" and "{dns*}" count as well. The scan goes on after a match, because a later
    // expression that is not closed still makes the path malformed.
    for (size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
        size_t close = text.find('}', open);
        if (close == std::string_view::npos) {
            return false;
        }
        std::string_view expression = text.substr(open + 1, close - open - 1);
        if (!expression.empty() && std::string_view("+#./;?&=,!@|").find(expression[0]) != std::string_view::npos) {
            expression.remove_prefix(1);
        }
        for (std::string_view name : split_trimmed(expression, ',')) {
            name = name.substr(0, name.find(':'));
            if (name.ends_with("*")) {
                name.remove_suffix(1);
            }
            has_dns = has_dns || name == "dns";
        }
    }
    return has_dns;
}

// What makes the parameters malformed for a client (RFC 9460), or nothing: keys strictly
// increasing; "mandatory" a non-empty list of keys in increasing order, each present and none
// itself; "no-default-alpn" only with "alpn"; a port of two bytes; "alpn" and the address
// hints not empty; "dohpath" a template with the variable "dns"; no key 65535 (reserved as
// invalid).
std::optional<std::string_view> svcb_params_fault(const std::vector<uint8_t> &wire) {
    std::optional<std::vector<SvcbParam>> params = read_svcb_params(wire);
    if (!params) {
        return "lengths do not add up";
    }
    // Searches the whole list, not just the part already walked: "mandatory" is key 0 and so comes
    // before the keys it names.
    auto present = [&](uint16_t key) {
        return std::any_of(params->begin(), params->end(), [key](const SvcbParam &p) {
            return p.key == key;
        });
    };
    for (size_t i = 0; i < params->size(); ++i) {
        const SvcbParam &param = (*params)[i];
        // Equal keys are refused too, so a parameter given twice is malformed.
        if (i > 0 && param.key <= (*params)[i - 1].key) {
            return "keys not in increasing order";
        }
        switch (param.key) {
        case SVC_INVALID_KEY:
            return "invalid key";
        case SVC_MANDATORY:
            if (param.value.empty() || param.value.size() % 2 != 0) {
                return "malformed mandatory list";
            }
            for (size_t at = 0; at < param.value.size(); at += 2) {
                uint16_t listed = svcb_u16(&param.value[at]);
                if (listed == SVC_MANDATORY) {
                    return "mandatory lists itself";
                }
                if (at > 0 && listed <= svcb_u16(&param.value[at - 2])) {
                    return "mandatory keys not in increasing order";
                }
                if (!present(listed)) {
                    return "mandatory key missing";
                }
            }
            break;
        case SVC_NO_DEFAULT_ALPN:
            if (!present(SVC_ALPN)) {
                return "no-default-alpn without alpn";
            }
            break;
        case SVC_PORT:
            if (param.value.size() != 2) {
                return "port not of two bytes";
            }
            break;
        case SVC_ALPN:
        case SVC_IPV4HINT:
        case SVC_IPV6HINT:
            if (param.value.empty()) {
                return "empty value";
            }
            break;
        case SVC_DOHPATH:
            if (!is_dohpath(param.value)) {
                return "malformed dohpath";
            }
            break;
        default:
            break;
        }
    }
    return std::nullopt;
}

// The key `name`, or "key" and its number (`number`, a single digit).
bool is_svcb_key(std::string_view key, std::string_view name, char number) {
    if (key == name) {
        return true;
    }
    if (!key.starts_with("key")) {
        return false;
    }
    // Leading zeros are dropped, so "key5" and "key005" both match '5' while "key50" does not. The
    // number must be '1' to '9', since nothing is left of a zero.
    key.remove_prefix(3);
    size_t nonzero = key.find_first_not_of('0');
    return nonzero != std::string_view::npos && key.substr(nonzero) == std::string_view(&number, 1);
}

struct SvcbText {
    std::string_view key;
    /** Unquoted and unescaped. */
    std::string value;
};

// The parameters in presentation form, read as the DNS library reads them: blank-separated
// "key" or "key=value" items, a value quoted or not, with "\DDD" and "\X" escapes.
std::vector<SvcbText> read_svcb_texts(std::string_view text) {
    std::vector<SvcbText> items;
    size_t i = 0;
    auto digit = [&](size_t at) {
        return at < text.size() && text[at] >= '0' && text[at] <= '9';
    };
    while (i < text.size()) {
        if (is_space(text[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < text.size() && !is_space(text[i]) && text[i] != '=') {
            ++i;
        }
        SvcbText item{text.substr(start, i - start), {}};
        if (i < text.size() && text[i] == '=') {
            ++i;
            bool quoted = i < text.size() && text[i] == '"';
            i += quoted ? 1 : 0;
            while (i < text.size()) {
                char c = text[i];
                if (quoted ? c == '"' : is_space(c)) {
                    i += quoted ? 1 : 0;
                    break;
                }
                // This must come before the plain escape, which would take the first digit as the
                // character itself. "\044" is decimal 44 and gives a comma.
                if (c == '\\' && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
                    item.value.push_back(char(std::stoi(std::string(text.substr(i + 1, 3)))));
                    i += 4;
                    continue;
                }
                // The backslash is skipped and the next character kept, so an escaped quote does
                // not close the value. A backslash that ends the text is kept as it is.
                if (c == '\\' && i + 1 < text.size()) {
                    ++i;
                }
                item.value.push_back(text[i]);
                ++i;
            }
        }
        items.push_back(std::move(item));
    }
    return items;
}

// What the parameter text asks that the DNS library's reader silently cuts or wraps past 16
// bits, or nothing: a NUL byte (the reader stops there), a value of 65,535 bytes or more, a
// port above 65535. Without commas (they end the modifier) a value is at most a few bytes
// longer on the wire than in text.
std::optional<std::string_view> svcb_text_fault(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return "NUL byte";
    }
    for (const SvcbText &item : read_svcb_texts(text)) {
        size_t size = item.value.size();
        if (is_svcb_key(item.key, "ech", '5')) {
            // Base64: three bytes for every four characters.
            size_t digits = std::string_view(item.value).substr(0, item.value.find('=')).size();
            // Padding is cut first: "AAA=" counts 3 characters, and 9 / 4 gives 2 bytes.
            size = digits * 3 / 4;
        }
        if (size >= 0xffff) {
            return "value too long";
        }
        // This has to look at the text, because the wire form no longer shows the fault: 65616 cut
        // to 16 bits is 80, a valid port. An empty value is not judged here.
        if (is_svcb_key(item.key, "port", '3') && !item.value.empty() && !parse_u16(item.value)) {
            return "invalid port";
        }
    }
    return std::nullopt;
}

// Reads "1 . alpn=h2" as priority, target and parameters. After ldns has accepted the parameters,
// the text, the total size and the wire bytes are checked in turn, and info.rdata is set once all
// have passed.
bool parse_svcb(DnsRewriteInfo &info, const Logger *log) {
    auto [priority_text, rest] = split_first_space(info.value);
    auto [target, params] = split_first_space(rest);
    std::optional<uint16_t> priority = parse_u16(priority_text);
    if (!priority) {
        RULE_LOG(log, "{}: Invalid priority value: {}", "parse_svcb", priority_text);
        return false;
    }
    if (target != "." && (!is_domain_name(target) || !converts_to_dname(target))) {
        RULE_LOG(log, "{}: Invalid target domain: {}", "parse_svcb", target);
        return false;
    }
    ldns_rdf *rdf = nullptr;
    std::string params_text(params);
    ldns_status status = ldns_str2rdf_svcparams(&rdf, params_text.c_str());
    if (status != LDNS_STATUS_OK) {
        ldns_rdf_deep_free(rdf);
        RULE_LOG(log, "{}: Invalid values part: {} ({})", "parse_svcb", params, ldns_status_name(status));
        return false;
    }
    DnsFilter::SvcbValue value{*priority, std::string(target), {}};
    if (rdf != nullptr) {
        const uint8_t *data = ldns_rdf_data(rdf);
        value.params.assign(data, data + ldns_rdf_size(rdf));
        ldns_rdf_deep_free(rdf);
    }
    // The reader wraps numbers and lengths past 16 bits and takes keys in any number and order.
    size_t target_size = target == "." ? 1 : target.size() + 2;
    std::optional<std::string_view> fault = svcb_text_fault(params);
    // The 2 stands for the priority. A name without a final dot takes two bytes more than its
    // text: "example.org" has 11 characters and takes 13 bytes, with a length byte for each label
    // and the closing zero. With a final dot the count is one too high, which errs on the strict
    // side.
    if (!fault && 2 + target_size + value.params.size() > MAX_RDATA) {
        fault = "too long for one message";
    }
    if (!fault) {
        fault = svcb_params_fault(value.params);
    }
    if (fault) {
        RULE_LOG(log, "{}: Invalid values part: {} ({})", "parse_svcb", params, *fault);
        return false;
    }
    info.rdata = std::move(value);
    return true;
}

// Needs info.rrtype to be set. MX, SVCB and HTTPS also fill info.rdata here; for the other types
// make_record reads the value text again.
bool parse_value_by_rrtype(DnsRewriteInfo &info, const PatternInfo &pattern, const Logger *log) {
    const std::string &value = info.value;
    switch (*info.rrtype) {
    case LDNS_RR_TYPE_A:
    case LDNS_RR_TYPE_AAAA: {
        SocketAddress address(value);
        bool v6 = *info.rrtype == LDNS_RR_TYPE_AAAA;
        if (!address.valid() || address.is_ipv6() != v6 || address.port() != 0) {
            RULE_LOG(log, "{}: Invalid IP address in value", "parse_value_by_rrtype");
            return false;
        }
        return true;
    }
    case LDNS_RR_TYPE_CNAME: {
        std::string_view name = value;
        if (name.ends_with(".")) {
            name.remove_suffix(1);
        }
        if (!is_domain_name(name) || !converts_to_dname(value)) {
            RULE_LOG(log, "{}: Value doesn't correspond to RR type", "parse_value_by_rrtype");
            return false;
        }
        return true;
    }
    case LDNS_RR_TYPE_PTR: {
        std::string_view name = value;
        // The final dot is required here, while a CNAME value may omit it. Testing it first also
        // means that size() - 1 is never taken of an empty name.
        if (!name.ends_with(".") || !is_domain_name(name.substr(0, name.size() - 1)) || !converts_to_dname(name)) {
            RULE_LOG(log, "{}: Invalid domain name", "parse_value_by_rrtype");
            return false;
        }
        bool anchored = (pattern.anchors & (PatternInfo::ANCHOR_START | PatternInfo::ANCHOR_DOMAIN))
                && (pattern.anchors & PatternInfo::ANCHOR_END);
        // The pattern must be plain text, anchored at both ends, under one of the reverse zones
        // and with the final dot written out: one that ends in ".in-addr.arpa" is refused.
        if (pattern.is_regex || pattern.has_wildcard || !anchored
                || !(pattern.pattern.ends_with(".in-addr.arpa.") || pattern.pattern.ends_with(".ip6.arpa."))) {
            RULE_LOG(log, "{}: Invalid rule pattern for such kind of RR type", "parse_value_by_rrtype");
            return false;
        }
        return true;
    }
    case LDNS_RR_TYPE_TXT:
        // The length bytes count as well: 65,000 bytes of text need 255 strings and take 65,255,
        // more than the 65,252 allowed.
        if (txt_rdata_size(value.size()) > MAX_RDATA) {
            RULE_LOG(log, "{}: Value too long for one message", "parse_value_by_rrtype");
            return false;
        }
        return true;
    case LDNS_RR_TYPE_MX:
        if (!parse_mx(info, log)) {
            RULE_LOG(log, "{}: Invalid MX value", "parse_value_by_rrtype");
            return false;
        }
        return true;
    case LDNS_RR_TYPE_SVCB:
    case LDNS_RR_TYPE_HTTPS:
        if (!parse_svcb(info, log)) {
            RULE_LOG(log, "{}: Invalid SVCB(HTTPS) value", "parse_value_by_rrtype");
            return false;
        }
        return true;
    default:
        return false;
    }
}

// The rewrite information of the parameters: nothing on failure, an empty inner value for
// empty parameters.
std::optional<std::optional<DnsRewriteInfo>> parse_parameters(std::string_view parameters, const Logger *log) {
    if (parameters.empty()) {
        return std::optional<DnsRewriteInfo>{};
    }
    std::vector<std::string> parts;
    for (std::string_view part : split_trimmed(parameters, ';')) {
        parts.emplace_back(part);
    }
    DnsRewriteInfo info;
    // The short form is a response code such as REFUSED, or else a value whose type is inferred
    // later. A bare type name is refused, as it brings no data. That test gets no logger, because
    // failing it is the normal case.
    if (parts.size() == 1) {
        if (parse_rrtype(parts[0], nullptr)) {
            RULE_LOG(log, "{}: Unexpected parameter in shorthand syntax: {}", "parse_parameters", parts[0]);
            return std::nullopt;
        }
        if (std::optional<uint32_t> rcode = parse_rcode(parts[0], log)) {
            info.rcode = *rcode;
        } else {
            info.value = parts[0];
        }
        return info;
    }
    // The full form, such as "NOERROR;MX;10 mail.example.org". An empty code or type leaves its
    // field at the initial value. Whether the value fits the type is checked later, in
    // parse_value_by_rrtype.
    if (parts.size() == 3) {
        if (!parts[0].empty()) {
            std::optional<uint32_t> rcode = parse_rcode(parts[0], log);
            if (!rcode) {
                RULE_LOG(log, "{}: Unexpected parameter at {} position: {}", "parse_parameters", 1, parts[0]);
                return std::nullopt;
            }
            info.rcode = *rcode;
        }
        if (!parts[1].empty()) {
            info.rrtype = parse_rrtype(parts[1], log);
            if (!info.rrtype) {
                RULE_LOG(log, "{}: Unexpected parameter at {} position: {}", "parse_parameters", 2, parts[1]);
                return std::nullopt;
            }
        }
        info.value = parts[2];
        return info;
    }
    RULE_LOG(log, "{}: Wrong number of parts: {}", "parse_parameters", parts.size());
    return std::nullopt;
}

// TXT data as character strings of at most 255 bytes each (ldns refuses longer ones).
void push_txt(ldns_rr *rr, std::string_view value) {
    // The loop also runs once for an empty value, so the record gets one string of length 0
    // instead of no data. 300 bytes give strings of 255 and 45. ldns copies the bytes, so a stack
    // buffer is enough.
    do {
        std::string_view chunk = value.substr(0, 255);
        value.remove_prefix(chunk.size());
        uint8_t buf[256];
        buf[0] = uint8_t(chunk.size());
        std::copy(chunk.begin(), chunk.end(), buf + 1);
        ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, chunk.size() + 1, buf));
    } while (!value.empty());
}

// Pushes the items in order; the first that failed to convert ends the list.
void push_items(ldns_rr *rr, std::initializer_list<ldns_rdf *> items) {
    bool failed = false;
    for (ldns_rdf *item : items) {
        // A pushed item belongs to the record; one that comes after a failure is freed here, so a
        // later field cannot slip into the place of the missing one.
        if (failed || item == nullptr) {
            failed = true;
            ldns_rdf_deep_free(item);
            continue;
        }
        ldns_rr_push_rdf(rr, item);
    }
}

ldns_rdf *dname(const std::string &text) {
    return ldns_rdf_new_frm_str(LDNS_RDF_TYPE_DNAME, text.c_str());
}

// The address bytes the reader accepted (the full form with an optional port 0, the short form
// without one; a zone suffix is dropped), not the text read again by ldns.
ldns_rdf *address_rdf(const std::string &text, ldns_rdf_type type) {
    SocketAddress address(text);
    if (!address.valid()) {
        address = SocketAddress(text, 0);
    }
    size_t size = type == LDNS_RDF_TYPE_A ? 4 : 16;
    Uint8View bytes = address.addr();
    // The size ties the address to the type: 16 bytes for an A record give null, and push_items
    // then leaves the record without data.
    if (!address.valid() || bytes.size() != size) {
        return nullptr;
    }
    return ldns_rdf_new_frm_data(type, size, bytes.data());
}

// Needs info.rrtype to be set and leaves the owner name unset. MX, SVCB and HTTPS take their data
// from rdata, as parsed; if it holds another alternative, the record has no data.
ldns_rr_ptr make_record(const DnsRewriteInfo &info) {
    ldns_rr_ptr rr{ldns_rr_new()};
    ldns_rr_set_type(rr.get(), ldns_rr_type(*info.rrtype));
    ldns_rr_set_class(rr.get(), LDNS_RR_CLASS_IN);
    ldns_rr_set_ttl(rr.get(), 3600);
    switch (*info.rrtype) {
    case LDNS_RR_TYPE_A:
        push_items(rr.get(), {address_rdf(info.value, LDNS_RDF_TYPE_A)});
        break;
    case LDNS_RR_TYPE_AAAA:
        push_items(rr.get(), {address_rdf(info.value, LDNS_RDF_TYPE_AAAA)});
        break;
    case LDNS_RR_TYPE_TXT:
        push_txt(rr.get(), info.value);
        break;
    case LDNS_RR_TYPE_CNAME:
    case LDNS_RR_TYPE_PTR:
        push_items(rr.get(), {dname(info.value)});
        break;
    case LDNS_RR_TYPE_MX:
        if (const auto *mx = std::get_if<DnsFilter::MxValue>(&info.rdata)) {
            push_items(rr.get(), {ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, mx->preference), dname(mx->exchange)});
        }
        break;
    case LDNS_RR_TYPE_SVCB:
    case LDNS_RR_TYPE_HTTPS:
        if (const auto *svcb = std::get_if<DnsFilter::SvcbValue>(&info.rdata)) {
            push_items(rr.get(),
                    {ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, svcb->priority), dname(svcb->target),
                            ldns_rdf_new_frm_data(LDNS_RDF_TYPE_SVCPARAMS, svcb->params.size(), svcb->params.data())});
        }
        break;
    default:
        break;
    }
    return rr;
}

// The bytes a record adds to an answer with its owner compressed to the question's name.
size_t answer_record_size(const ldns_rr *rr) {
    size_t size = RECORD_FIXED_SIZE;
    for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
        size += ldns_rdf_size(ldns_rr_rdf(rr, i));
    }
    return size;
}

const Logger &dnsrewrite_log() {
    static const Logger logger{"Filter"};
    return logger;
}

// Null means no rewrite information, which makes an exception cover every rule. The content must
// hold AdblockRuleInfo, or std::get throws.
const DnsRewriteInfo *rewrite_of(const DnsFilter::Rule *rule) {
    const auto &content = std::get<AdblockRuleInfo>(rule->content);
    return content.params && content.params->dnsrewrite ? &*content.params->dnsrewrite : nullptr;
}

uint64_t props_of(const DnsFilter::Rule *rule) {
    return std::get<AdblockRuleInfo>(rule->content).props;
}

// The blocking rules that some exception covers: an important one covers every rule that is
// not important, one without rewrite information every rule, any other the rules with the same
// rewrite. One pass over each list, whatever their sizes.
class ExceptionCover {
public:
    explicit ExceptionCover(const std::vector<const DnsFilter::Rule *> &exceptions) {
        for (const DnsFilter::Rule *x : exceptions) {
            m_important = m_important || (props_of(x) & AdblockRuleInfo::IMPORTANT);
            const DnsRewriteInfo *info = rewrite_of(x);
            if (info == nullptr) {
                m_all = true;
            } else {
                // The key holds a view of the rule's value, so the rules must outlive this object.
                // Values compare as text: two spellings of one address count as different.
                m_rewrites.emplace(info->rcode, info->rrtype, info->value);
            }
        }
    }
    bool covers(const DnsFilter::Rule *rule) const {
        // An important exception does not by this flag cover an important rule, but one without
        // rewrite information covers even that.
        if (m_all || (m_important && !(props_of(rule) & AdblockRuleInfo::IMPORTANT))) {
            return true;
        }
        const DnsRewriteInfo *info = rewrite_of(rule);
        return info != nullptr && m_rewrites.count({info->rcode, info->rrtype, info->value}) != 0;
    }

private:
    bool m_important = false;
    bool m_all = false;
    std::set<std::tuple<uint32_t, std::optional<uint32_t>, std::string_view>> m_rewrites;
};

} // namespace

uint32_t rr_type_by_name(std::string_view name) {
    std::string text(name);
    return ldns_get_rr_type_by_name(text.c_str());
}

std::optional<uint32_t> parse_rcode(const std::string &text, const Logger *log) {
    const ldns_lookup_table *found = ldns_lookup_by_name(ldns_rcodes, text.c_str());
    if (found == nullptr) {
        return std::nullopt;
    }
    // ldns finds names in any letter case, so the spelling is checked apart. For "refused" nothing
    // is returned: parse_parameters then takes it as a value in the short form and fails in the
    // full form.
    if (std::any_of(text.begin(), text.end(), [](char c) {
            return c >= 'a' && c <= 'z';
        })) {
        RULE_LOG(log, "{}: RCODE must be in all caps: {}", "parse_rcode", text);
        return std::nullopt;
    }
    return uint32_t(found->id);
}

std::optional<uint32_t> parse_rrtype(std::string_view text, const Logger *log) {
    uint32_t type = rr_type_by_name(text);
    if (std::find(std::begin(REWRITE_TYPES), std::end(REWRITE_TYPES), type) == std::end(REWRITE_TYPES)) {
        RULE_LOG(log, "{}: Unsupported RR type: {}", "parse_rrtype", text);
        return std::nullopt;
    }
    return type;
}

// Reads content.params and the exception flag in props, so both must be set up before the call. On
// failure the rule's rewrite stays as it was.
bool parse_dnsrewrite_modifier(Rule &rule, std::string_view parameters, const PatternInfo &pattern, const Logger *log) {
    auto &content = std::get<AdblockRuleInfo>(rule.public_part.content);
    std::optional<std::optional<DnsRewriteInfo>> parsed = parse_parameters(parameters, log);
    if (!parsed) {
        return false;
    }
    if (!parsed->has_value()) {
        // Empty parameters work in two ways. An exception has its rewrite cleared, so rewrite_of
        // gives null and it covers every rule; a blocking rule gets a default DnsRewriteInfo and
        // still counts as a rewrite.
        if (content.props & AdblockRuleInfo::EXCEPTION) {
            content.params->dnsrewrite.reset();
        } else {
            content.params->dnsrewrite = DnsRewriteInfo{};
        }
        return true;
    }
    DnsRewriteInfo info = std::move(**parsed);
    // A value without a type gets one: a domain name becomes CNAME, an address A or AAAA by its
    // family. A code alone, such as REFUSED, enters neither branch and is stored as it is.
    if (!info.rrtype && !info.value.empty()) {
        std::string_view value = info.value;
        if ((is_domain_name(value) || is_domain_name(value.substr(0, value.size() - 1))) && converts_to_dname(value)) {
            info.rrtype = LDNS_RR_TYPE_CNAME;
        } else if (SocketAddress address(value, 0); address.valid()) {
            info.rrtype = address.is_ipv6() ? LDNS_RR_TYPE_AAAA : LDNS_RR_TYPE_A;
        } else {
            RULE_LOG(log, "{}: Unexpected value part: {}", "parse_dnsrewrite_modifier", parameters);
            return false;
        }
    } else if (info.rrtype && !parse_value_by_rrtype(info, pattern, log)) {
        RULE_LOG(log, "{}: Invalid RR type in parameters: {}", "parse_dnsrewrite_modifier", parameters);
        return false;
    }
    content.params->dnsrewrite = std::move(info);
    return true;
}

} // namespace rule_utils

// Puts codes other than NOERROR first, then CNAME rewrites, then the rest, among them rules
// without rewrite information. Rules of one rank compare as equal, so the stable sort keeps their
// order.
bool DnsFilter::dnsrewrite_rule_less(const Rule *a, const Rule *b) {
    const DnsRewriteInfo *x = rule_utils::rewrite_of(a);
    const DnsRewriteInfo *y = rule_utils::rewrite_of(b);
    bool x_code = x != nullptr && x->rcode != LDNS_RCODE_NOERROR;
    bool y_code = y != nullptr && y->rcode != LDNS_RCODE_NOERROR;
    if (x_code != y_code) {
        return x_code;
    }
    bool x_cname = x != nullptr && x->rrtype == uint32_t(LDNS_RR_TYPE_CNAME);
    bool y_cname = y != nullptr && y->rrtype == uint32_t(LDNS_RR_TYPE_CNAME);
    return x_cname && !y_cname;
}

DnsFilter::ApplyDnsrewriteResult DnsFilter::apply_dnsrewrite_rules(
        const std::vector<const Rule *> &rules, std::optional<uint16_t> qtype) {
    std::vector<const Rule *> exceptions;
    std::vector<const Rule *> blocking;
    for (const Rule *rule : rules) {
        (rule_utils::props_of(rule) & AdblockRuleInfo::EXCEPTION ? exceptions : blocking).push_back(rule);
    }
    rule_utils::ExceptionCover cover(exceptions);
    std::erase_if(blocking, [&](const Rule *rule) {
        return cover.covers(rule);
    });
    std::stable_sort(blocking.begin(), blocking.end(), dnsrewrite_rule_less);
    if (blocking.size() > 1) {
        const DnsRewriteInfo *first = rule_utils::rewrite_of(blocking.front());
        // After the sort a look at the front is enough. Of a REFUSED rule, a CNAME and two A
        // rewrites just REFUSED stays, and it is then the one blocking rule reported.
        if (first != nullptr && (first->rcode != LDNS_RCODE_NOERROR || first->rrtype == uint32_t(LDNS_RR_TYPE_CNAME))) {
            blocking.resize(1);
        }
    }
    ApplyDnsrewriteResult result;
    // The records stop where the answer would pass one message, whatever name is asked.
    size_t message_size = rule_utils::MESSAGE_BASE_SIZE;
    for (auto it = blocking.begin(); it != blocking.end(); ++it) {
        const DnsRewriteInfo *info = rule_utils::rewrite_of(*it);
        if (info == nullptr) {
            continue;
        }
        // The code comes from the first rule with rewrite information. This happens before the
        // type test, so an AAAA query that meets just an A rewrite still gets the code, with no
        // records.
        if (!result.rewritten_info) {
            result.rewritten_info.emplace();
            result.rewritten_info->rcode = int(info->rcode);
        }
        if (!info->rrtype) {
            continue;
        }
        // The answer carries no record of another type: those are neither made nor counted.
        if (qtype && *info->rrtype != *qtype && *info->rrtype != LDNS_RR_TYPE_CNAME) {
            // The rule stays in blocking and is still reported in result.rules.
            continue;
        }
        ldns_rr_ptr rr = rule_utils::make_record(*info);
        // Two TXT values of 40,000 bytes make records of 40,169 bytes each: the first brings the
        // message to 40,440, the second would bring it to 80,609 and is left out.
        message_size += rule_utils::answer_record_size(rr.get());
        if (message_size > rule_utils::REWRITE_MESSAGE_LIMIT) {
            RULE_LOG(&rule_utils::dnsrewrite_log(),
                    "{}: {} of {} rules left out, the answer would pass {} bytes; the first: {}",
                    "apply_dnsrewrite_rules", blocking.end() - it, blocking.size(),
                    rule_utils::REWRITE_MESSAGE_LIMIT, std::string_view((*it)->text).substr(0, 100));
            // The rules after this one go too, even if a smaller record would still fit. The erase
            // invalidates the iterator, so the loop must end here; rr frees the record that was
            // not used.
            blocking.erase(it, blocking.end());
            break;
        }
        result.rewritten_info->rrs.push_back(std::move(rr));
        if (*info->rrtype == LDNS_RR_TYPE_CNAME) {
            result.rewritten_info->cname = info->value;
        }
    }
    // The exceptions follow the blocking rules and are all reported, even those that covered
    // nothing.
    result.rules = std::move(blocking);
    result.rules.insert(result.rules.end(), exceptions.begin(), exceptions.end());
    return result;
}

} // namespace qv::dns
