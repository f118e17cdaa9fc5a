/*
 * Matches what an upstream's answer contains against the filter rules and prepares that answer for
 * the client. The main path walks the answer section in order, writes each CNAME target, address
 * or HTTPS name and hint into the shared FilterContext and calls apply_filter on it; the first
 * match that yields an answer ends the walk and replaces the upstream's. Otherwise a DNS64 answer
 * may take its place, and the ECH and h3 parameters are stripped as configured. Since the passes
 * overwrite the same context, they must run one after another. A wait may outlive the forwarder,
 * so its settings and log are used again only after a look at the guard.
 */
#include <stdbool.h>

#include <arpa/inet.h>

#include <string>
#include <unordered_set>
#include <vector>

#include <ldns/ldns.h>

#include "dns/proxy/forwarder/svcb_https_helpers.h"
#include "forwarder_responses.h"
#include "response_filter.h"

namespace qv::dns {

namespace {

constexpr uint16_t TYPE_HTTPS = 65;

// A null list counts as empty, so the answer is then false.
bool section_has_type(const ldns_rr_list *list, ldns_rr_type type) {
    for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
        if (ldns_rr_get_type(ldns_rr_list_rr(list, i)) == type) {
            return true;
        }
    }
    return false;
}

// Removes the ECH parameters and/or the "h3" ALPN id from the SVCB and HTTPS records.
void remove_svcb_params(const Logger &log, uint16_t id, ldns_pkt *answer, bool ech, bool h3) {
    std::string_view func = "handle_response";
    if (ech) {
        SvcbHttpsHelpers::RemoveEchAction action;
        SvcbHttpsHelpers::for_each_svc_param(answer, action);
        // Logged at most once per call, however many records the walk changed.
        if (action.changed) {
            QV_LOG_(log, LOG_LEVEL_DEBUG, "{}: [{}] Removed ECH parameters from SVCB/HTTPS RR", func, id);
        }
    }
    if (h3) {
        SvcbHttpsHelpers::RemoveH3AlpnAction action;
        SvcbHttpsHelpers::for_each_svc_param(answer, action);
        if (action.changed) {
            QV_LOG_(log, LOG_LEVEL_DEBUG, "{}: [{}] Removed h3 from ALPN parameter in SVCB/HTTPS RR", func, id);
        }
    }
}

// The text a CNAME record is matched by: its target without the final dot.
std::optional<std::string> cname_target_text(const ldns_rr *record) {
    const ldns_rdf *target = ldns_rr_rdf(record, 0);
    if (target == nullptr) {
        return std::nullopt;
    }
    char *text = ldns_rdf2str(target);
    if (text == nullptr) {
        return std::nullopt;
    }
    // Copied first because ldns allocates the text with malloc and leaves freeing it to the
    // caller.
    std::string name = text;
    free(text); // NOLINT(cppcoreguidelines-no-malloc)
    // "example.org." becomes "example.org", and the root "." becomes an empty name. A final dot
    // that is escaped belongs to the label and stays.
    if (ldns_dname_str_absolute(name.c_str()) && !name.empty()) {
        name.pop_back();
    }
    return name;
}

// The text an A or AAAA record is matched by: its address.
std::optional<std::string> address_text(const ldns_rr *record) {
    const ldns_rdf *address = ldns_rr_rdf(record, 0);
    size_t size = address != nullptr ? ldns_rdf_size(address) : 0;
    // The data's length alone picks the family: 4 bytes are IPv4, 16 are IPv6. A missing field has
    // size 0 and gives no text, like any other length.
    if (size != 4 && size != 16) {
        return std::nullopt;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(size == 4 ? AF_INET : AF_INET6, ldns_rdf_data(address), text, sizeof(text)) == nullptr) {
        return std::nullopt;
    }
    return std::string(text);
}

/** The (text, type) pairs of one answer already matched: each is matched once per answer. */
class MatchedPairs {
public:
    /** True the first time the pair is met. */
    bool first(std::string_view text, uint16_t type) {
        // The zero byte keeps text and type apart: without it "a1" with type 5 and "a" with type
        // 15 would both read "a15", and the second would be skipped unmatched.
        std::string key(text);
        key.push_back('\0');
        key.append(std::to_string(type));
        return m_seen.insert(std::move(key)).second;
    }

private:
    std::unordered_set<std::string> m_seen;
};

// The query name as an HTTPS query, then each of `hints`, each pair not matched before.
coro::Task<std::optional<ldns_pkt_ptr>> match_https_pairs(FilterEnv env, FilterContext &context,
        std::string_view domain, const std::vector<std::string> &hints, MatchedPairs &matched) {
    std::weak_ptr<bool> guard = env.guard;
    if (matched.first(domain, TYPE_HTTPS)) {
        context.domain = std::string(domain);
        context.qtype = TYPE_HTTPS;
        std::optional<ldns_pkt_ptr> blocked = co_await apply_filter(env, context);
        // An expired guard ends the matching too, because the next round would use the forwarder's
        // log and filter. The result may be empty then, so callers check the guard before reading
        // it as "not blocked".
        if (blocked.has_value() || guard.expired()) {
            co_return blocked;
        }
    }
    for (const std::string &hint : hints) {
        // Hints are keyed as HTTPS, so an address already matched through an A record is still
        // matched once more here, under the other type.
        if (!matched.first(hint, TYPE_HTTPS)) {
            continue;
        }
        tracelog(env.log, "[{}] Response IP: {}", ldns_pkt_id(context.request), hint);
        context.domain = hint;
        context.qtype = TYPE_HTTPS;
        std::optional<ldns_pkt_ptr> blocked = co_await apply_filter(env, context);
        if (blocked.has_value() || guard.expired()) {
            co_return blocked;
        }
    }
    co_return std::nullopt;
}

} // namespace

bool finalize_dnssec_log_logic(const Logger &log, const DnsProxySettings &settings, ldns_pkt *answer, bool do_added) {
    if (!settings.enable_dnssec_ok) {
        return false;
    }
    // Determined before the scrub below, which may change the answer, so the result describes what
    // the upstream sent. Signatures in the additional section do not count.
    bool uses_dnssec = section_has_type(ldns_pkt_answer(answer), LDNS_RR_TYPE_RRSIG)
            || section_has_type(ldns_pkt_authority(answer), LDNS_RR_TYPE_RRSIG);
    tracelog(log, "Server uses DNSSEC: {}", uses_dnssec ? "YES" : "NO");
    if (do_added && scrub_dnssec_records(answer)) {
        log_packet(log, answer, "DNSSEC-scrubbed response");
    }
    return uses_dnssec;
}

// The message's own value wins even when it is false: a message with false keeps ECH although the
// settings block it. Without a message or a value, the settings decide.
bool block_ech_of(const DnsProxySettings &settings, const DnsMessageInfo *info) {
    return info != nullptr && info->block_ech.has_value() ? *info->block_ech : settings.block_ech;
}

// Matches under the CNAME type, not the type of the query. None can mean no readable target, no
// blocking or a forwarder gone during the wait, so the caller has to check the guard.
coro::Task<std::optional<ldns_pkt_ptr>> apply_cname_filter(FilterEnv env, FilterContext &context, const ldns_rr *record) {
    std::optional<std::string> name = cname_target_text(record);
    if (!name.has_value()) {
        co_return std::nullopt;
    }
    tracelog(env.log, "[{}] Response CNAME: {}", ldns_pkt_id(context.request), *name);
    context.domain = std::move(*name);
    context.qtype = LDNS_RR_TYPE_CNAME;
    co_return co_await apply_filter(std::move(env), context);
}

coro::Task<std::optional<ldns_pkt_ptr>> apply_ip_filter(FilterEnv env, FilterContext &context, const ldns_rr *record) {
    std::optional<std::string> text = address_text(record);
    if (!text.has_value()) {
        co_return std::nullopt;
    }
    tracelog(env.log, "[{}] Response IP: {}", ldns_pkt_id(context.request), *text);
    context.domain = std::move(*text);
    // The record's own type is matched, which may differ from the one the client asked for.
    context.qtype = ldns_rr_get_type(record);
    co_return co_await apply_filter(std::move(env), context);
}

// Works with its own set of pairs, so repeats are skipped only within this call. handle_response
// runs the same matching with the set it keeps for the whole answer.
coro::Task<std::optional<ldns_pkt_ptr>> apply_https_filter(
        FilterEnv env, FilterContext &context, const ldns_rr * /*record*/, std::string_view domain) {
    // Hints come from every SVCB and HTTPS record of the answer.
    SvcbHttpsHelpers::GetIpHintsAction hints;
    SvcbHttpsHelpers::for_each_svc_param(context.response.get(), hints);
    MatchedPairs matched;
    co_return co_await match_https_pairs(std::move(env), context, domain, hints.hints, matched);
}

// Returns the answer that replaces the upstream's. None means that context.response, possibly
// edited or swapped here, is the one to use, provided the guard has not expired. The event is
// finalized here only when a replacement is returned.
coro::Task<std::optional<ldns_pkt_ptr>> handle_response(FilterEnv env, FilterContext &context,
        std::optional<int32_t> upstream_id, std::string_view domain, uint16_t qtype, const DnsMessageInfo *info,
        Dns64Step dns64) {
    std::weak_ptr<bool> guard = env.guard;
    uint16_t id = ldns_pkt_id(context.request);
    bool transparent = info != nullptr && info->transparent;
    bool block_ech = block_ech_of(env.settings, info);
    bool block_h3 = env.settings.block_h3_alpn;
    if (transparent) {
        // Records the rules of the query; its verdict does not apply to a transparent message.
        BlockReason reason = context.event.block_reason;
        std::optional<ldns_pkt_ptr> discarded = co_await apply_filter(env, context);
        if (guard.expired()) {
            co_return std::nullopt;
        }
        // Restored so that the discarded pass does not leave its own reason in the event.
        context.event.block_reason = reason;
        // A blocking rule kept from that pass would block every pass below; exceptions stay.
        std::erase_if(context.kept_rules, [](const DnsFilter::Rule &rule) {
            return !is_exception_rule(rule);
        });
    }

    // Each (text, type) pair of the answer is matched once, in the order it first appears, and
    // the answer's matches share one budget per list: the answer's size does not multiply them.
    DnsFilter::SharedBudget budget;
    context.shared_budget = &budget;
    MatchedPairs matched;
    std::optional<std::vector<std::string>> hints;
    bool https_matched = false;
    const ldns_rr_list *answer = ldns_pkt_answer(context.response.get());
    size_t count = ldns_rr_list_rr_count(answer);
    for (size_t i = 0; i < count; ++i) {
        const ldns_rr *record = ldns_rr_list_rr(answer, i);
        std::optional<ldns_pkt_ptr> replaced;
        BlockReason reason = BR_NONE;
        // A `continue` inside a case moves on to the next record; only records that were really
        // matched reach the checks after the switch.
        switch (ldns_rr_get_type(record)) {
        case LDNS_RR_TYPE_CNAME: {
            std::optional<std::string> target = cname_target_text(record);
            if (!target.has_value() || !matched.first(*target, LDNS_RR_TYPE_CNAME)) {
                continue;
            }
            replaced = co_await apply_cname_filter(env, context, record);
            reason = BR_RESPONSE_CNAME;
            break;
        }
        case LDNS_RR_TYPE_A:
        case LDNS_RR_TYPE_AAAA: {
            std::optional<std::string> address = address_text(record);
            if (!address.has_value() || !matched.first(*address, ldns_rr_get_type(record))) {
                continue;
            }
            replaced = co_await apply_ip_filter(env, context, record);
            reason = BR_RESPONSE_IP;
            break;
        }
        case TYPE_HTTPS:
            if (https_matched) {
                // The name and every hint of the answer were matched at its first HTTPS record.
                continue;
            }
            https_matched = true;
            if (!hints.has_value()) {
                // Hints come from every SVCB and HTTPS record of the answer: collected once.
                SvcbHttpsHelpers::GetIpHintsAction action;
                SvcbHttpsHelpers::for_each_svc_param(context.response.get(), action);
                hints = std::move(action.hints);
            }
            // Takes the name from the parameter, since earlier CNAME and address passes have
            // overwritten context.domain.
            replaced = co_await match_https_pairs(env, context, domain, *hints, matched);
            reason = BR_RESPONSE_HTTPS;
            // The early return below skips the stripping at the end, so a replacement is stripped
            // here. The guard is tested first because the common check comes only after the
            // switch.
            if (replaced.has_value() && !guard.expired()) {
                remove_svcb_params(env.log, id, replaced->get(), block_ech, block_h3);
            }
            break;
        default:
            continue;
        }
        if (guard.expired()) {
            co_return std::nullopt;
        }
        if (replaced.has_value()) {
            context.shared_budget = nullptr;
            // Set before the event is finalized, so that it names the kind of record that led to
            // the block.
            context.event.block_reason = reason;
            finalize_processed_event(context.event, context.request, replaced->get(), context.response.get(),
                    upstream_id, {});
            co_return replaced;
        }
    }

    // The budget lives in this coroutine while the context belongs to the caller, so the pointer
    // is dropped before going on.
    context.shared_budget = nullptr;

    // Uses the `qtype` parameter because the passes have changed context.qtype, for example to
    // CNAME. This comes after the loop, so synthesized records are not matched against the rules
    // here.
    if (dns64 && env.settings.dns64.has_value() && qtype == LDNS_RR_TYPE_AAAA && !transparent
            && !section_has_type(ldns_pkt_answer(context.response.get()), LDNS_RR_TYPE_AAAA)) {
        std::optional<ldns_pkt_ptr> synthesized = co_await dns64(context.request);
        if (guard.expired()) {
            co_return std::nullopt;
        }
        // A failed or empty synthesis keeps the upstream's answer.
        if (synthesized.has_value() && *synthesized != nullptr) {
            context.response = std::move(*synthesized);
            log_packet(env.log, context.response.get(), "DNS64 synthesized response");
        }
    }

    // Runs last so that it applies to whichever answer is now in the context, the upstream's or
    // the synthesized one.
    remove_svcb_params(env.log, id, context.response.get(), block_ech, block_h3);
    co_return std::nullopt;
}

} // namespace qv::dns
