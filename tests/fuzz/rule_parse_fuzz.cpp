// Filter lines of any bytes: every line gives a rule or nothing; a rule's regular expression
// and badfilter text can be built, and the rewrite rules among them applied together.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "dns/proxy/rule_utils.h"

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
    (void) DnsFilter::apply_dnsrewrite_rules(rewrites);
    return 0;
}
