// Filter lines of any bytes: every line gives a rule or nothing; a rule's regular expression
// and badfilter text can be built, and the rewrite rules among them applied together. Every
// record a rewrite gives holds all its data and converts to wire form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <stdbool.h> // before ldns, which defines bool in C++ otherwise

#include <ldns/ldns.h>

#include "dns/proxy/filter/rule_utils.h"

namespace {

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
    }
    return 0;
}
