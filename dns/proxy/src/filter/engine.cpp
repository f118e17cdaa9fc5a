#include "engine.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "dns/proxy/filter/rule_utils.h"

namespace qv::dns::dnsfilter {

void EngineDeleter::operator()(Engine *engine) const {
    delete engine;
}

Engine::InitResult Engine::init(const DnsFilter::EngineParams &params) {
    std::unique_lock lock(m_filters_lock);
    m_mem_limit = params.mem_limit;
    m_memory_left = int64_t(params.mem_limit);
    m_filters.clear();
    m_filters.reserve(params.filters.size());
    std::unordered_set<int32_t> seen_ids;
    Error<DnsProxyInitError> warning;

    for (const DnsFilter::FilterParams &filter_params : params.filters) {
        Filter filter;
        Filter::LoadResult result = filter.load(filter_params, m_memory_left, m_mem_limit);
        if (result == Filter::LoadResult::ERROR) {
            m_filters.clear();
            m_memory_left = int64_t(params.mem_limit);
            return {false, make_error(FILTER_LOAD_ERROR, std::to_string(filter_params.id))};
        }
        if (result == Filter::LoadResult::MEM_LIMIT_REACHED) {
            // The list is left out: what its tables took is free again for later reloads.
            m_memory_left.fetch_add(int64_t(filter.memory_used()));
            warning = make_error(MEM_LIMIT_REACHED, std::to_string(filter_params.id));
            break;
        }
        m_filters.push_back(std::move(filter));
        infolog(m_log, "Filter {} added successfully", filter_params.id);
        if (!seen_ids.insert(filter_params.id).second) {
            warning = make_error(NON_UNIQUE_FILTER_ID, fmt::format("{}, {}", filter_params.id, filter_params.data));
        }
    }

    if (warning) {
        warnlog(m_log, "Filters loaded with warnings: {}", warning->str());
    }
    return {true, std::move(warning)};
}

size_t Engine::filter_count() const {
    std::shared_lock lock(m_filters_lock);
    return m_filters.size();
}

void Engine::inner_match_outdated(Filter::MatchContext &context, const std::vector<size_t> &outdated) {
    std::shared_lock lock(m_filters_lock);
    for (size_t i : outdated) {
        if (!m_filters[i].match(context)) {
            warnlog(m_log, "Filter {} outdated immediately after update", m_filters[i].params().id);
        }
    }
}

void Engine::match_lists(Filter::MatchContext &context) {
    std::vector<size_t> outdated;
    {
        std::shared_lock lock(m_filters_lock);
        for (size_t i = 0; i < m_filters.size(); ++i) {
            if (!m_filters[i].match(context)) {
                outdated.push_back(i);
            }
        }
    }
    if (outdated.empty()) {
        return;
    }
    {
        std::unique_lock lock(m_filters_lock);
        for (size_t i : outdated) {
            // Another query may have reloaded it while this one waited for the lock.
            if (m_filters[i].is_outdated()) {
                m_filters[i].update(m_memory_left, m_mem_limit);
            }
        }
    }
    inner_match_outdated(context, outdated);
}

std::vector<DnsFilter::Rule> Engine::match(DnsFilter::MatchParam param) {
    tracelog(m_log, "Matching {}", param.domain);
    Filter::MatchContext context(param);
    match_lists(context);
    if (!context.reverse_name.empty()) {
        context.use_reverse_name();
        match_lists(context);
    }
    tracelog(m_log, "Matched {} rules", context.rules.size());
    return std::move(context.rules);
}

} // namespace qv::dns::dnsfilter

namespace qv::dns {

namespace {

using AdblockRuleInfo = DnsFilter::AdblockRuleInfo;

const AdblockRuleInfo *adblock_info(const DnsFilter::Rule &rule) {
    return std::get_if<AdblockRuleInfo>(&rule.content);
}

bool has_prop(const DnsFilter::Rule &rule, uint64_t prop) {
    const AdblockRuleInfo *info = adblock_info(rule);
    return info != nullptr && (info->props & prop) != 0;
}

// Level 0-3 (important 2, exception 1; hosts rules 0), then hosts over adblock-style rules.
int rank(const DnsFilter::Rule &rule) {
    const AdblockRuleInfo *info = adblock_info(rule);
    if (info == nullptr) {
        return 1;
    }
    int level = ((info->props & AdblockRuleInfo::IMPORTANT) ? 2 : 0) + ((info->props & AdblockRuleInfo::EXCEPTION) ? 1 : 0);
    return level * 2;
}

} // namespace

std::pair<DnsFilter::Handle, Error<DnsProxyInitError>> DnsFilter::create(const EngineParams &params) {
    Handle handle(new dnsfilter::Engine);
    auto [ok, error] = handle->init(params);
    if (!ok) {
        return {nullptr, std::move(error)};
    }
    return {std::move(handle), std::move(error)};
}

void DnsFilter::destroy(Handle &handle) {
    handle.reset();
}

std::vector<DnsFilter::Rule> DnsFilter::match(const Handle &handle, MatchParam param) {
    if (handle == nullptr) {
        return {};
    }
    return handle->match(param);
}

DnsFilter::EffectiveRules DnsFilter::get_effective_rules(const std::vector<Rule> &rules) {
    std::vector<std::string> disabled;
    for (const Rule &rule : rules) {
        if (has_prop(rule, AdblockRuleInfo::BADFILTER)) {
            rule_utils::Rule parsed;
            parsed.public_part.text = rule.text;
            disabled.push_back(rule_utils::get_text_without_badfilter(parsed));
        }
    }

    EffectiveRules effective;
    std::vector<const Rule *> candidates;
    for (const Rule &rule : rules) {
        if (has_prop(rule, AdblockRuleInfo::BADFILTER)
                || std::find(disabled.begin(), disabled.end(), rule.text) != disabled.end()) {
            continue;
        }
        if (has_prop(rule, AdblockRuleInfo::DNSREWRITE)) {
            effective.dnsrewrite.push_back(&rule);
        } else {
            candidates.push_back(&rule);
        }
    }
    if (candidates.empty()) {
        return effective;
    }

    std::stable_sort(candidates.begin(), candidates.end(), [](const Rule *a, const Rule *b) {
        return rank(*a) > rank(*b);
    });
    const Rule *first = candidates.front();
    if (adblock_info(*first) != nullptr && !has_prop(*first, AdblockRuleInfo::EXCEPTION)) {
        effective.leftovers.push_back(first);
        return effective;
    }
    int first_rank = rank(*first);
    for (const Rule *rule : candidates) {
        if (rank(*rule) != first_rank) {
            break;
        }
        effective.leftovers.push_back(rule);
    }
    return effective;
}

} // namespace qv::dns
