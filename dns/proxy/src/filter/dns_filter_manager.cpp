/*
 * Owns two filter engines: one for the user's filters and one for the domains that go to fallback
 * servers. init builds the first from the settings and the second from rules that
 * make_fallback_filter_params derives from domain patterns. apply_fallback_filter then asks the
 * second engine about a host name. If either engine cannot be built, init calls deinit, so a
 * failure does not leave just one of them running.
 */
#include "dns/proxy/filter/dns_filter_manager.h"

#include <stdbool.h>

#include <ldns/ldns.h>

#include "common/text_utils.h"
#include "dns/proxy/filter/rule_utils.h"

namespace qv::dns {

namespace {

constexpr std::string_view PATTERN_ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.*";

} // namespace

// Turns each pattern into one rule line. Bad patterns are logged and skipped, so one typing error
// does not cost the others; if none is left, the filter text is empty.
DnsFilter::EngineParams DnsFilterManager::make_fallback_filter_params(const std::vector<std::string> &patterns) {
    static const Logger log{"dns_filter_manager"};
    std::string rules;
    for (const std::string &configured : patterns) {
        std::string_view pattern = utils::trim(configured);
        if (pattern.empty()) {
            continue;
        }
        if (size_t bad = pattern.find_first_not_of(PATTERN_ALPHABET); bad != std::string_view::npos) {
            dbglog(log, "Bad character '{}' in pattern '{}'", pattern[bad], configured);
            continue;
        }
        if (pattern.back() == '*') {
            dbglog(log, "Wildcard at the end of pattern '{}'", configured);
            continue;
        }
        // A single "*" in front leaves the start open, while other patterns are anchored: "*.lan"
        // gives "*.lan^" and "fritz.box" gives "|fritz.box^".
        bool leading_wildcard_only = pattern.front() == '*' && pattern.find('*', 1) == std::string_view::npos;
        std::string rule = fmt::format("{}{}^", leading_wildcard_only ? "" : "|", pattern);
        if (!rule_utils::is_valid_rule(rule)) {
            dbglog(log, "Pattern '{}' results in an invalid rule", configured);
            continue;
        }
        rules += rule;
        rules += '\n';
    }
    DnsFilter::EngineParams params;
    params.filters.push_back(DnsFilter::FilterParams{.id = 0, .data = std::move(rules), .in_memory = true, .mtime = 0});
    return params;
}

DnsFilterManager::InitResult DnsFilterManager::init(const DnsProxySettings &settings) {
    infolog(log, "Initializing the filtering module...");
    auto [handle, warning] = DnsFilter::create(settings.filter_params);
    if (handle == nullptr) {
        deinit();
        return {false, std::move(warning)};
    }
    filter_handle = std::move(handle);
    if (warning) {
        warnlog(log, "Filtering module initialized with warnings:\n{}", warning->str());
    } else {
        infolog(log, "Filtering module initialized");
    }
    // Without patterns the second engine is not built, and apply_fallback_filter returns false
    // while its handle is null.
    if (settings.fallback_domains.empty()) {
        return {true, std::move(warning)};
    }

    infolog(log, "Initializing the fallback filter...");
    auto [fallback, fallback_error] = DnsFilter::create(make_fallback_filter_params(settings.fallback_domains));
    if (fallback == nullptr) {
        deinit();
        return {false, make_error(FALLBACK_FILTER_INIT_ERROR, std::string{}, std::move(fallback_error))};
    }
    fallback_filter_handle = std::move(fallback);
    return {true, std::move(warning)};
}

void DnsFilterManager::deinit() {
    infolog(log, "Destroying DNS filter...");
    DnsFilter::destroy(filter_handle);
    infolog(log, "Done");
    infolog(log, "Destroying fallback filter...");
    DnsFilter::destroy(fallback_filter_handle);
    infolog(log, "Done");
}

// The request must hold a question, since its record type is matched along with the host name.
bool DnsFilterManager::apply_fallback_filter(std::string_view hostname, const ldns_pkt *request) const {
    if (fallback_filter_handle == nullptr) {
        return false;
    }
    const ldns_rr *question = ldns_rr_list_rr(ldns_pkt_question(request), 0);
    auto rules = DnsFilter::match(fallback_filter_handle, {hostname, uint32_t(ldns_rr_get_type(question))});
    if (rules.empty()) {
        return false;
    }
    dbglog(log, "[{}] {} matches fallback filter rule: {}", ldns_pkt_id(request), hostname, rules.front().text);
    return true;
}

} // namespace qv::dns
