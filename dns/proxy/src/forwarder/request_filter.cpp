/*
 * Decides whether filter rules answer a DNS query in place of the upstreams, and builds that
 * answer. apply_filter matches the rules, reduces them to the effective ones, records those on the
 * event, resolves a rewritten CNAME if there is one, and has create_blocking_response choose the
 * reply. An empty result means that no reply was made here and the query goes on. The same
 * FilterContext can go through several passes: its kept_rules carry the effective rules of one
 * pass into the next, and an answer that needs the upstream's response is put off until that
 * response is in the context.
 */
#include <stdbool.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

#include <ldns/ldns.h>

#include "common/socket_address.h"
#include "dns/proxy/forwarder/response_truncation.h"
#include "dns/proxy/forwarder/svcb_https_helpers.h"
#include "forwarder_responses.h"
#include "request_filter.h"

namespace qv::dns {

// Gives 0 for a request without a question; the address builders below have no case for 0, so it
// ends in NODATA.
uint16_t query_type(const ldns_pkt *request) {
    const ldns_rr *question = ldns_rr_list_rr(ldns_pkt_question(request), 0);
    return question != nullptr ? uint16_t(ldns_rr_get_type(question)) : 0;
}

namespace {

using RewriteInfo = DnsFilter::ApplyDnsrewriteResult::RewriteInfo;

constexpr uint32_t NODATA_SOA_RETRY = 900;
constexpr uint16_t TYPE_HTTPS = 65;

const ldns_rdf *query_name(const ldns_pkt *request) {
    const ldns_rr *question = ldns_rr_list_rr(ldns_pkt_question(request), 0);
    return question != nullptr ? ldns_rr_owner(question) : nullptr;
}

// Stores a clone, so the caller keeps `owner`. The old name is freed first, hence `owner` must not
// be the record's own name.
void set_owner(ldns_rr *rr, const ldns_rdf *owner) {
    if (ldns_rdf *old = ldns_rr_owner(rr); old != nullptr) {
        ldns_rdf_deep_free(old);
    }
    ldns_rr_set_owner(rr, owner != nullptr ? ldns_rdf_clone(owner) : ldns_dname_new_frm_str("."));
}

ldns_pkt_ptr nodata(const ldns_pkt *request, const DnsProxySettings &settings) {
    return create_nodata_response(request, settings.blocked_response_ttl_secs, NODATA_SOA_RETRY);
}

// A copy of the upstream's HTTPS answer whose address hints are `addresses`; the records keep
// their TTLs. Without the upstream's answer the caller has to wait for it.
BlockingAnswer https_with_hints(const ldns_pkt *response, const std::vector<std::string> &addresses) {
    // The true flag is needs_response, which makes apply_filter give up this pass and leave the
    // query to the upstreams.
    if (response == nullptr) {
        return {nullptr, true};
    }
    ldns_pkt_ptr copy{ldns_pkt_clone(response)};
    SvcbHttpsHelpers::GetCustomResponseAction action(addresses);
    SvcbHttpsHelpers::for_each_svc_param(copy.get(), action);
    return {std::move(copy), false};
}

} // namespace

// A hosts rule holds no AdblockRuleInfo, so it never counts as an exception.
bool is_exception_rule(const DnsFilter::Rule &rule) {
    const auto *info = std::get_if<DnsFilter::AdblockRuleInfo>(&rule.content);
    return info != nullptr && (info->props & DnsFilter::AdblockRuleInfo::EXCEPTION);
}

bool is_blocking_address_text(std::string_view text) {
    static constexpr std::array<std::string_view, 6> TEXTS{"0.0.0.0", "127.0.0.1", "::", "::1", "[::]", "[::1]"};
    return std::find(TEXTS.begin(), TEXTS.end(), text) != TEXTS.end();
}

// Expects type A or AAAA, as the rdata of other types would be parsed as IPv4. Texts that do not
// parse are skipped, so the answer can end up with no records; a caller that cares has to look at
// the answer count.
ldns_pkt_ptr create_address_response(
        const ldns_pkt *request, const DnsProxySettings &settings, const std::vector<std::string> &addresses, uint16_t type) {
    ldns_pkt_ptr response = create_response_by_request(request);
    ldns_rdf_type rdf_type = type == LDNS_RR_TYPE_AAAA ? LDNS_RDF_TYPE_AAAA : LDNS_RDF_TYPE_A;
    for (const std::string &address : addresses) {
        ldns_rdf *rdata = ldns_rdf_new_frm_str(rdf_type, address.c_str());
        if (rdata == nullptr) {
            continue;
        }
        ldns_rr *rr = ldns_rr_new();
        set_owner(rr, query_name(request));
        ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
        ldns_rr_set_type(rr, ldns_rr_type(type));
        ldns_rr_set_ttl(rr, settings.blocked_response_ttl_secs);
        ldns_rr_push_rdf(rr, rdata);
        ldns_pkt_push_rr(response.get(), LDNS_SECTION_ANSWER, rr);
    }
    return response;
}

namespace {

// The custom address of the query's family (`own`), else NODATA when only the other family has
// a real one, else the unspecified address.
BlockingAnswer address_of_family(const ldns_pkt *request, const DnsProxySettings &settings, uint16_t type,
        const std::string &own, const std::string &other) {
    if (!own.empty()) {
        return {create_address_response(request, settings, {own}, type)};
    }
    if (!other.empty() && !is_blocking_address_text(other)) {
        return {nodata(request, settings)};
    }
    return {create_address_response(request, settings, {type == LDNS_RR_TYPE_A ? "0.0.0.0" : "::"}, type)};
}

} // namespace

BlockingAnswer create_blocking_address_response(
        const ldns_pkt *request, const ldns_pkt *response, const DnsProxySettings &settings, bool unspecified_only) {
    const std::string &v4 = settings.custom_blocking_ipv4;
    const std::string &v6 = settings.custom_blocking_ipv6;
    uint16_t type = query_type(request);
    switch (type) {
    case LDNS_RR_TYPE_A:
        // The two address arguments swap places between A and AAAA: first the query's own family,
        // then the other. Blanking both makes address_of_family fall through to the unspecified
        // address.
        return address_of_family(request, settings, type, unspecified_only ? "" : v4, unspecified_only ? "" : v6);
    case LDNS_RR_TYPE_AAAA:
        return address_of_family(request, settings, type, unspecified_only ? "" : v6, unspecified_only ? "" : v4);
    case TYPE_HTTPS: {
        // Without custom addresses there are no hints to write, so NODATA can be sent at once,
        // with no wait for the upstream.
        if (v4.empty() && v6.empty()) {
            return {nodata(request, settings)};
        }
        std::vector<std::string> addresses;
        // One HTTPS record can hint at both families, so both addresses are passed on.
        for (const std::string *address : {&v4, &v6}) {
            if (!address->empty()) {
                addresses.push_back(*address);
            }
        }
        return https_with_hints(response, addresses);
    }
    default:
        return {nodata(request, settings)};
    }
}

BlockingAnswer create_hosts_rule_response(const ldns_pkt *request, const ldns_pkt *response,
        const DnsProxySettings &settings, const std::vector<std::string> &addresses) {
    uint16_t type = query_type(request);
    if (type == TYPE_HTTPS) {
        return https_with_hints(response, addresses);
    }
    if (type != LDNS_RR_TYPE_A && type != LDNS_RR_TYPE_AAAA) {
        return {nodata(request, settings)};
    }
    std::vector<std::string> family;
    std::copy_if(addresses.begin(), addresses.end(), std::back_inserter(family), [type](const std::string &address) {
        return type == LDNS_RR_TYPE_A ? utils::is_valid_ip4(address) : utils::is_valid_ip6(address);
    });
    // Converted first: a text the rule parser takes may still make no record (a scoped
    // IPv6 address, say), and an answer without records needs the SOA of NODATA.
    ldns_pkt_ptr answer = create_address_response(request, settings, family, type);
    if (ldns_pkt_ancount(answer.get()) == 0) {
        return {nodata(request, settings)};
    }
    return {std::move(answer)};
}

// A rewrite wins over the leftover rules. Its records are moved into the answer, which leaves null
// entries in `rewrite->rrs`, so a rewrite can be used for one answer only.
BlockingAnswer create_blocking_response(const ldns_pkt *request, const ldns_pkt *response,
        const DnsProxySettings &settings, const std::vector<const DnsFilter::Rule *> &leftovers,
        std::optional<RewriteInfo> &rewrite) {
    if (rewrite.has_value()) {
        ldns_pkt_ptr answer = create_response_with_rcode(request, uint8_t(rewrite->rcode));
        uint16_t type = query_type(request);
        for (ldns_rr_ptr &rr : rewrite->rrs) {
            if (rr == nullptr) {
                continue;
            }
            uint16_t rr_type = ldns_rr_get_type(rr.get());
            // CNAME records pass for every query type, because they lead the client to the records
            // it asked for.
            if (rr_type != LDNS_RR_TYPE_CNAME && rr_type != type) {
                continue;
            }
            // With a CNAME rewrite only the CNAME itself belongs to the queried name. The other
            // records were fetched for the target and keep their owner, so the client can follow
            // query name, CNAME, target. With no CNAME every record is given the queried name.
            if (!rewrite->cname.has_value() || rr_type == LDNS_RR_TYPE_CNAME) {
                set_owner(rr.get(), query_name(request));
            }
            ldns_rr_set_ttl(rr.get(), settings.blocked_response_ttl_secs);
            // The packet owns the record from here on; release stops the smart pointer from
            // freeing it too.
            ldns_pkt_push_rr(answer.get(), LDNS_SECTION_ANSWER, rr.release());
        }
        return {std::move(answer)};
    }
    if (leftovers.empty()) {
        return {};
    }
    DnsProxyBlockingMode mode;
    if (std::holds_alternative<DnsFilter::AdblockRuleInfo>(leftovers.front()->content)) {
        mode = settings.adblock_rules_blocking_mode;
    } else if (std::any_of(leftovers.begin(), leftovers.end(), [](const DnsFilter::Rule *rule) {
                   const auto *hosts = std::get_if<DnsFilter::HostsRuleInfo>(&rule->content);
                   return hosts != nullptr && is_blocking_address_text(hosts->ip);
               })) {
        mode = settings.hosts_rules_blocking_mode;
    } else {
        std::vector<std::string> addresses;
        for (const DnsFilter::Rule *rule : leftovers) {
            if (const auto *hosts = std::get_if<DnsFilter::HostsRuleInfo>(&rule->content)) {
                addresses.push_back(hosts->ip);
            }
        }
        return create_hosts_rule_response(request, response, settings, addresses);
    }
    switch (mode) {
    case DnsProxyBlockingMode::REFUSED:
        return {create_response_with_rcode(request, LDNS_RCODE_REFUSED)};
    case DnsProxyBlockingMode::NXDOMAIN:
        return {create_nxdomain_response(request, settings.blocked_response_ttl_secs, NODATA_SOA_RETRY)};
    case DnsProxyBlockingMode::CUSTOM_ADDRESS:
    case DnsProxyBlockingMode::UNSPECIFIED_ADDRESS:
        return create_blocking_address_response(
                request, response, settings, mode == DnsProxyBlockingMode::UNSPECIFIED_ADDRESS);
    }
    // A mode without a case above yields no answer, and apply_filter then lets the query through.
    return {};
}

// Example: with x already recorded, the rules a, b, a give b, a, x. Walking backwards keeps the
// last a, and the reverse below restores the order.
void record_matched_rules(QueryProcessedEvent &event, const std::vector<const DnsFilter::Rule *> &rules) {
    if (rules.empty()) {
        return;
    }
    // Each text once, the last of equal ones kept, all before the ones already recorded: with
    // a set and one insertion, for any number of rules.
    std::unordered_set<std::string_view> seen(event.rules.begin(), event.rules.end());
    std::vector<const DnsFilter::Rule *> added;
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
        if (seen.insert((*it)->text).second) {
            added.push_back(*it);
        }
    }
    std::reverse(added.begin(), added.end());
    std::vector<std::string> texts;
    std::vector<decltype(event.filter_list_ids)::value_type> ids;
    for (const DnsFilter::Rule *rule : added) {
        texts.push_back(rule->text);
        ids.push_back(rule->filter_id);
    }
    event.rules.insert(
            event.rules.begin(), std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
    // Inserted at the same place and in the same order as the texts, so that the two lists stay
    // aligned.
    event.filter_list_ids.insert(event.filter_list_ids.begin(), ids.begin(), ids.end());
    // Judged by the first rule passed in, even when its text was already recorded. Each call with
    // rules overwrites the flag, so the last such call decides.
    event.allowlisted = is_exception_rule(*rules.front());
}

// `context` is held by reference across a suspension, so the caller must keep it alive until the
// task finishes. Every path without an answer returns nullopt, and block_reason is then left
// unset.
coro::Task<std::optional<ldns_pkt_ptr>> apply_filter(FilterEnv env, FilterContext &context) {
    const Logger &log = env.log;
    uint16_t id = ldns_pkt_id(context.request);
    DnsFilter::MatchParam param{context.domain, context.qtype};
    std::vector<DnsFilter::Rule> rules = context.shared_budget != nullptr
            ? DnsFilter::match(env.filter, param, *context.shared_budget)
            : DnsFilter::match(env.filter, param);
    for (const DnsFilter::Rule &rule : rules) {
        tracelog(log, "[{}] Matched rule: {}", id, rule.text);
    }
    // Rules kept from an earlier pass compete with the new matches, so an exception found earlier
    // can still take part in the choice. Moving leaves hollow entries behind, hence the clear.
    rules.insert(rules.end(), std::make_move_iterator(context.kept_rules.begin()),
            std::make_move_iterator(context.kept_rules.end()));
    context.kept_rules.clear();

    // Both lists point into `rules`, which stays untouched from here on.
    DnsFilter::EffectiveRules effective = DnsFilter::get_effective_rules(rules);
    std::optional<RewriteInfo> rewrite;
    if (!effective.dnsrewrite.empty()) {
        DnsFilter::ApplyDnsrewriteResult applied
                = DnsFilter::apply_dnsrewrite_rules(effective.dnsrewrite, query_type(context.request));
        // From here the list holds only the rewrite rules that were really applied, and these
        // alone are logged, kept and recorded.
        effective.dnsrewrite = std::move(applied.rules);
        rewrite = std::move(applied.rewritten_info);
        for (const DnsFilter::Rule *rule : effective.dnsrewrite) {
            tracelog(log, "[{}] Applied $dnsrewrite: {}", id, rule->text);
        }
    }
    // Copies are kept, not pointers, since `rules` dies with this call. They are not moved because
    // the texts are still read below.
    for (const auto *list : {&effective.dnsrewrite, &effective.leftovers}) {
        for (const DnsFilter::Rule *rule : *list) {
            context.kept_rules.push_back(*rule);
        }
    }
    record_matched_rules(context.event, effective.dnsrewrite);
    // When there is a rewrite it decides the answer, so the leftovers had no effect and stay off
    // the event. Otherwise this second call puts them ahead of the rewrite rules.
    if (!rewrite.has_value()) {
        record_matched_rules(context.event, effective.leftovers);
    }

    // Looks at the first leftover only: if that is an exception, the query passes.
    bool blocked = rewrite.has_value() || (!effective.leftovers.empty() && !is_exception_rule(*effective.leftovers.front()));
    if (!blocked) {
        co_return std::nullopt;
    }
    if (effective.dnsrewrite.empty()) {
        dbglog(log, "[{}] DNS query blocked by rule: {}", id, effective.leftovers.front()->text);
    } else {
        dbglog(log, "[{}] DNS query blocked by $dnsrewrite rule(s): num={}", id, effective.dnsrewrite.size());
    }

    if (rewrite.has_value() && rewrite->cname.has_value()) {
        std::string target = *rewrite->cname;
        // The question is changed on a clone, because the reply must still echo the name the
        // client asked for.
        ldns_pkt_ptr cname_request{ldns_pkt_clone(context.request)};
        ldns_rr *question = ldns_rr_list_rr(ldns_pkt_question(cname_request.get()), 0);
        ldns_rdf *target_name = ldns_dname_new_frm_str(target.c_str());
        // ldns_rdf_deep_free accepts null, so one call serves both failures. The query then goes
        // on without a reply from here.
        if (question == nullptr || target_name == nullptr) {
            ldns_rdf_deep_free(target_name);
            dbglog(log, "[{}] Failed to resolve rewritten cname: {}", id, "invalid name");
            co_return std::nullopt;
        }
        set_owner(question, target_name);
        // set_owner stored its own clone, so this one is still ours to free.
        ldns_rdf_deep_free(target_name);
        log_packet(log, cname_request.get(), "Rewritten cname request");
        // The exchange gets the domain without its final dot: "example.org." becomes
        // "example.org".
        if (!target.empty() && target.back() == '.') {
            target.pop_back();
        }
        UpstreamExchangeResult exchanged = co_await env.exchange(target, cname_request.get(), context.retransmitted);
        // The wait may end after shutdown, so this test comes before anything reached through
        // `env` or `context` is used again.
        if (env.guard.expired()) {
            co_return std::nullopt;
        }
        if (exchanged.result.has_error()) {
            dbglog(log, "[{}] Failed to resolve rewritten cname: {}", id, exchanged.result.error()->str());
            co_return std::nullopt;
        }
        const ldns_pkt *cname_response = exchanged.result->get();
        log_packet(log, cname_response, "Rewritten cname response");
        const ldns_rr_list *answer = ldns_pkt_answer(cname_response);
        uint16_t type = query_type(context.request);
        for (size_t i = 0; i < ldns_rr_list_rr_count(answer); ++i) {
            const ldns_rr *rr = ldns_rr_list_rr(answer, i);
            // Only records of the queried type are taken. They are cloned because the response
            // belongs to `exchanged`, which is gone when this block ends.
            if (ldns_rr_get_type(rr) == type) {
                rewrite->rrs.emplace_back(ldns_rr_clone(rr));
            }
        }
    }

    BlockingAnswer built = create_blocking_response(
            context.request, context.response.get(), env.settings, effective.leftovers, rewrite);
    if (built.needs_response) {
        tracelog(log, "[{}] DNS query blocking method needs response, waiting response to apply filter again", id);
        // The next pass starts from its own matches alone. If it finds the same rules again, the
        // event does not list them twice, since record_matched_rules skips known texts.
        context.kept_rules.clear();
        co_return std::nullopt;
    }
    if (built.answer == nullptr) {
        co_return std::nullopt;
    }
    if (rewrite.has_value() && rewrite->cname.has_value()) {
        // The target's records stop where the answer would pass one message, as the rules' do.
        truncate_message(built.answer.get(), UINT16_MAX);
        // TC would tell the client to ask again over TCP, but a TCP message has a 16-bit length
        // too, so the same 65535-byte limit would cut the answer again.
        ldns_pkt_set_tc(built.answer.get(), false);
    }
    // Set only once the answer is made: an unresolved CNAME target or a mode that has to wait
    // leaves the query to the upstreams, whose answers carry no reason.
    context.event.block_reason = BR_QUERY_RULE;
    log_packet(log, built.answer.get(), "Rule blocked response");
    // The move has to be written out: the answer is a member of a local, which the language does
    // not move by itself on return.
    co_return std::move(built.answer);
}

} // namespace qv::dns
