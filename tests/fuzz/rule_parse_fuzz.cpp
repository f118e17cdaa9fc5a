// Filter lines of any bytes: every line gives a rule or nothing; a rule's regular expression
// and badfilter text can be built, and the rewrite rules among them applied together. Every
// record a rewrite gives holds all its data and converts to wire form; the service parameters
// of an SVCB or HTTPS rewrite read as a client reads them, with the lengths their text gives;
// the records applied together fit one message with the longest question.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <stdbool.h> // before ldns, which defines bool in C++ otherwise

#include <ldns/ldns.h>

#include "dns/proxy/filter/rule_utils.h"

namespace {

using qv::dns::DnsFilter;
using qv::dns::ldns_rr_ptr;

void check_record(const ldns_rr *rr) {
    const ldns_rr_descriptor *descriptor = ldns_rr_descript(ldns_rr_get_type(rr));
    if (descriptor == nullptr || ldns_rr_rd_count(rr) < ldns_rr_descriptor_minimum(descriptor)) {
        abort();
    }
    ldns_buffer *wire = ldns_buffer_new(512);
    if (wire == nullptr) {
        return;
    }
    if (ldns_rr2buffer_wire(wire, rr, LDNS_SECTION_ANSWER) != LDNS_STATUS_OK) {
        abort();
    }
    ldns_buffer_free(wire);
}

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

uint16_t u16(const uint8_t *p) {
    return uint16_t((p[0] << 8) | p[1]);
}

struct WireParam {
    uint16_t key;
    const uint8_t *data;
    size_t size;
};

// The parameters of the wire field; their lengths cover it exactly.
std::vector<WireParam> decode_params(const std::vector<uint8_t> &field) {
    std::vector<WireParam> params;
    size_t pos = 0;
    while (pos < field.size()) {
        check(field.size() - pos >= 4);
        WireParam param{u16(&field[pos]), &field[pos + 4], u16(&field[pos + 2])};
        pos += 4;
        check(field.size() - pos >= param.size);
        pos += param.size;
        params.push_back(param);
    }
    return params;
}

// The key a presentation name stands for; -1 for none.
long key_of(std::string_view name) {
    constexpr std::string_view NAMES[] = {
            "mandatory", "alpn", "no-default-alpn", "port", "ipv4hint", "ech", "ipv6hint", "dohpath"};
    for (size_t i = 0; i < std::size(NAMES); ++i) {
        if (name == NAMES[i]) {
            return long(i);
        }
    }
    if (name.size() > 3 && name.size() <= 8 && name.substr(0, 3) == "key"
            && name.find_first_not_of("0123456789", 3) == std::string_view::npos) {
        return std::stol(std::string(name.substr(3)));
    }
    return -1;
}

std::vector<std::string_view> blank_separated(std::string_view text) {
    std::vector<std::string_view> items;
    size_t pos = 0;
    while ((pos = text.find_first_not_of(" \t\n\v\f\r", pos)) != std::string_view::npos) {
        size_t end = std::min(text.find_first_of(" \t\n\v\f\r", pos), text.size());
        items.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return items;
}

// The wire parameters against RFC 9460 and, for a text without quotes or escapes, against the
// items written ("priority target key[=value]...").
void check_svcb(const DnsFilter::SvcbValue &svcb, std::string_view text) {
    std::vector<WireParam> params = decode_params(svcb.params);
    auto find = [&](long key) -> const WireParam * {
        for (const WireParam &p : params) {
            if (p.key == key) {
                return &p;
            }
        }
        return nullptr;
    };
    for (size_t i = 0; i < params.size(); ++i) {
        const WireParam &p = params[i];
        check(i == 0 || p.key > params[i - 1].key);
        if (p.key == 0) {
            check(p.size > 0 && p.size % 2 == 0);
            for (size_t at = 0; at < p.size; at += 2) {
                uint16_t listed = u16(p.data + at);
                check(listed != 0 && find(listed) != nullptr);
                check(at == 0 || listed > u16(p.data + at - 2));
            }
        }
        check(p.key != 2 || find(1) != nullptr);
        check(p.key != 3 || p.size == 2);
        // A DoH path is a relative template with the variable "dns".
        check(p.key != 7
                || (p.size >= 5 && p.data[0] == '/'
                        && std::string_view(reinterpret_cast<const char *>(p.data), p.size).find("dns")
                                != std::string_view::npos));
    }
    if (text.find_first_of("\"\\") != std::string_view::npos) {
        return;
    }
    std::vector<std::string_view> items = blank_separated(text);
    check(items.size() >= 2 && items.size() - 2 == params.size());
    for (size_t i = 2; i < items.size(); ++i) {
        std::string_view item = items[i];
        size_t eq = item.find('=');
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
        long key = key_of(item.substr(0, eq));
        const WireParam *p = find(key);
        check(p != nullptr);
        switch (key) {
        case 0:
            check(p->size == 2);
            break;
        case 3: {
            check(p->size == 2);
            std::string number(value);
            char *end = nullptr;
            check(strtoul(number.c_str(), &end, 10) == u16(p->data) && *end == '\0');
            break;
        }
        case 1:
            check(p->size == value.size() + 1);
            break;
        case 4:
            check(p->size == 4);
            break;
        case 6:
            check(p->size == 16);
            break;
        case 5: {
            // Padding takes up to two bytes; an unfinished last group still gives its bytes.
            size_t whole = value.size() * 3 / 4;
            check(p->size <= whole && p->size + 2 >= whole);
            break;
        }
        default:
            check(p->size == value.size());
            break;
        }
    }
}

// The records as the answer to the longest name, owners compressed, in one message.
void check_one_message(const std::vector<ldns_rr_ptr> &rrs) {
    const std::string label(63, 'n');
    const std::string longest = label + "." + label + "." + label + "." + std::string(61, 'n') + ".";
    ldns_rdf *name = ldns_dname_new_frm_str(longest.c_str());
    check(name != nullptr && ldns_rdf_size(name) == 255);
    ldns_pkt *pkt = ldns_pkt_new();
    ldns_rr *question = ldns_rr_new();
    ldns_rr_set_owner(question, ldns_rdf_clone(name));
    ldns_rr_set_type(question, LDNS_RR_TYPE_TXT);
    ldns_rr_set_question(question, true);
    ldns_pkt_push_rr(pkt, LDNS_SECTION_QUESTION, question);
    for (const ldns_rr_ptr &rr : rrs) {
        ldns_rr *copy = ldns_rr_clone(rr.get());
        ldns_rr_set_owner(copy, ldns_rdf_clone(name));
        ldns_pkt_push_rr(pkt, LDNS_SECTION_ANSWER, copy);
    }
    uint8_t *wire = nullptr;
    size_t size = 0;
    check(ldns_pkt2wire(&wire, pkt, &size) == LDNS_STATUS_OK);
    check(size <= 65535);
    free(wire); // NOLINT(cppcoreguidelines-no-malloc)
    ldns_pkt_free(pkt);
    ldns_rdf_deep_free(name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace qv::dns;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<rule_utils::Rule> rules;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (auto rule = rule_utils::parse(text.substr(start, end - start))) {
            rules.push_back(std::move(*rule));
        }
        start = end + 1;
    }
    std::vector<const DnsFilter::Rule *> rewrites;
    for (const rule_utils::Rule &rule : rules) {
        const auto *info = std::get_if<DnsFilter::AdblockRuleInfo>(&rule.public_part.content);
        if (info == nullptr) {
            continue;
        }
        (void) rule_utils::get_regex(rule);
        if (info->props & DnsFilter::AdblockRuleInfo::BADFILTER) {
            (void) rule_utils::get_text_without_badfilter(rule);
        }
        if (info->params && info->params->dnsrewrite) {
            const DnsFilter::DnsRewriteInfo &rewrite = *info->params->dnsrewrite;
            if (const auto *svcb = std::get_if<DnsFilter::SvcbValue>(&rewrite.rdata)) {
                check_svcb(*svcb, rewrite.value);
            }
        }
        bool blocking_rewrite = info->params && info->params->dnsrewrite;
        if (blocking_rewrite || (info->props & DnsFilter::AdblockRuleInfo::EXCEPTION)) {
            rewrites.push_back(&rule.public_part);
        }
    }
    DnsFilter::ApplyDnsrewriteResult result = DnsFilter::apply_dnsrewrite_rules(rewrites);
    if (result.rewritten_info) {
        for (const auto &rr : result.rewritten_info->rrs) {
            check_record(rr.get());
        }
        check_one_message(result.rewritten_info->rrs);
    }
    return 0;
}
