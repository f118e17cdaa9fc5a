/*
 * Runs a set of filter lists as one matcher and picks the rules that decide an answer. A query
 * passes through the lists in order under the shared side of `m_filters_lock`; lists found changed
 * are noted and, once that lock is released, queued for a single loading thread. That thread
 * builds new tables without holding the lock and takes its exclusive side just to swap them in or
 * to drop old ones. `m_reload_lock` guards the queue and its flags, and where both locks are held,
 * `m_filters_lock` is taken first. The `DnsFilter` functions at the end wrap an engine in a handle
 * and reduce matched rules to the effective ones.
 */
#include "engine.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "dns/proxy/filter/rule_utils.h"

namespace qv::dns::dnsfilter {

// Defined where `Engine` is a complete type, so the delete runs its destructor, which ends the
// loading thread first.
void EngineDeleter::operator()(Engine *engine) const {
    delete engine;
}

Engine::~Engine() {
    stop_reloads();
}

// Blocks until the loading thread has ended, then resets the flags so that a later
// `request_reload` can start a new one. The caller must hold neither lock, as the thread needs
// both to finish.
void Engine::stop_reloads() {
    {
        std::scoped_lock lock(m_reload_lock);
        // Set under the lock although it is atomic: otherwise the thread could test its wait
        // condition just before the store, sleep just after the notification, and the join would
        // hang.
        m_stop = true;
        m_reload_queue.clear();
    }
    m_reload_wakeup.notify_all();
    if (m_loader.joinable()) {
        m_loader.join();
    }
    std::scoped_lock lock(m_reload_lock);
    // An abandoned reload leaves its flag set, which would make `request_reload` ignore that list
    // from then on.
    m_reload_pending.assign(m_reload_pending.size(), false);
    m_reload_running = false;
    m_stop = false;
}

Engine::InitResult Engine::init(const DnsFilter::EngineParams &params) {
    // Must come before `m_filters_lock` is taken: a running reload needs that lock, so joining its
    // thread while holding it would deadlock.
    stop_reloads();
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
        // The insert fails for a repeated id, but the list is already in `m_filters` by then, so
        // the repeat gives just a warning.
        if (!seen_ids.insert(filter_params.id).second) {
            warning = make_error(NON_UNIQUE_FILTER_ID, fmt::format("{}, {}", filter_params.id, filter_params.data));
        }
    }

    {
        std::scoped_lock reload_lock(m_reload_lock);
        m_reload_pending.assign(m_filters.size(), false);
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

void Engine::inner_match_outdated(
        Filter::MatchContext &context, const std::vector<size_t> &outdated, DnsFilter::SharedBudget *budget) {
    // Under the shared lock already: lists that answer from their old tables while they are loaded anew.
    for (size_t i : outdated) {
        // Marks the list as being replaced, so the second `match` compares just the open file with
        // what was loaded and no longer the path. False when the open file itself changed: the old
        // offsets may then point into other lines.
        if (!m_filters[i].answer_while_replaced()) {
            continue;
        }
        context.shared_budget = budget != nullptr ? &budget->left[i] : nullptr;
        size_t before = context.rules.size();
        if (!m_filters[i].match(context)) {
            context.rules.resize(before);
        }
    }
}

void Engine::match_lists(Filter::MatchContext &context, DnsFilter::SharedBudget *budget) {
    std::vector<size_t> outdated;
    {
        std::shared_lock lock(m_filters_lock);
        // One budget serves several matches of an answer, so it is filled at its first use, or
        // when the number of lists differs, and otherwise keeps what earlier matches left.
        if (budget != nullptr && budget->left.size() != m_filters.size()) {
            budget->left.assign(m_filters.size(), Filter::QUERY_BUDGET * DnsFilter::ANSWER_BUDGET_QUERIES);
        }
        for (size_t i = 0; i < m_filters.size(); ++i) {
            context.shared_budget = budget != nullptr ? &budget->left[i] : nullptr;
            // A spent list that holds badfilter rules is still visited: its badfilter pass runs
            // outside the budget and also looks at rules found by the lists before it.
            if (budget != nullptr && budget->left[i] <= 0 && m_filters[i].tables().badfilter_table.size() == 0) {
                // Spent by the matches before: this list finds nothing more for them.
                continue;
            }
            size_t before = context.rules.size();
            if (!m_filters[i].match(context)) {
                // Found changed part-way: what it found is no verdict.
                context.rules.resize(before);
                outdated.push_back(i);
            }
        }
        if (!outdated.empty()) {
            inner_match_outdated(context, outdated, budget);
        }
        context.shared_budget = nullptr;
    }
    // The indices stay valid without the lock, since a reload replaces a list in place and never
    // moves the others.
    for (size_t i : outdated) {
        request_reload(i);
    }
}

// Many queries may find the same list outdated at once; the pending flag lets one of them queue
// it. An index beyond the flags is ignored, as is a request made during a stop.
void Engine::request_reload(size_t index) {
    std::scoped_lock lock(m_reload_lock);
    if (m_stop || index >= m_reload_pending.size() || m_reload_pending[index]) {
        return;
    }
    m_reload_pending[index] = true;
    m_reload_queue.push_back(index);
    // A thread started here first waits for the lock held by this call, then finds the queue
    // filled and does not depend on the notification below.
    if (!m_loader.joinable()) {
        m_loader = std::thread([this] {
            run_reloads();
        });
    }
    m_reload_wakeup.notify_one();
}

void Engine::run_reloads() {
    std::unique_lock lock(m_reload_lock);
    while (true) {
        m_reload_wakeup.wait(lock, [this] {
            return m_stop || !m_reload_queue.empty();
        });
        if (m_stop) {
            return;
        }
        size_t index = m_reload_queue.front();
        m_reload_queue.pop_front();
        // Set in the same locked stretch as the pop, so `wait_for_reloads` cannot see an empty
        // queue and no running load while one is about to start.
        m_reload_running = true;
        lock.unlock();
        reload(index);
        lock.lock();
        m_reload_running = false;
        m_reload_done.notify_all();
    }
}

void Engine::reload(size_t index) {
    DnsFilter::FilterParams params;
    uint64_t old_used = 0;
    {
        std::shared_lock lock(m_filters_lock);
        params = m_filters[index].params();
        old_used = m_filters[index].memory_used();
    }
    infolog(m_log, "Updating filter {}: {}", params.id, params.data);
    // The new tables count as if the old ones were freed; once both would not fit, the old
    // ones go first (the list gives no verdict until the new ones are in).
    int64_t free_now = m_memory_left.load();
    // With 40 bytes free and 60 in the old tables, the new load may take up to 100, and passing 40
    // drops the old ones. The load draws on this local count; `m_memory_left` is settled at the
    // swap.
    std::atomic<int64_t> room{free_now + int64_t(old_used)};
    Filter::LoadControl control;
    control.stop = &m_stop;
    // Clamped because the free budget can be negative, the last cost added to a load may
    // overshoot, and a negative value would turn into a huge unsigned one.
    control.spare = free_now > 0 ? uint64_t(free_now) : 0;
    control.on_over_spare = [this, index, id = params.id] {
        {
            std::unique_lock lock(m_filters_lock);
            m_memory_left.fetch_add(int64_t(m_filters[index].drop_tables()));
        }
        infolog(m_log, "Filter {}: old tables dropped to make room for the new ones", id);
    };
    // Nothing is spare, so the old tables go before the load starts; the callback is then cleared
    // so that it does not run a second time.
    if (m_mem_limit != 0 && free_now <= 0) {
        control.on_over_spare();
        control.on_over_spare = nullptr;
    }
    Filter fresh;
    Filter::LoadResult result = fresh.load(params, room, m_mem_limit, control);
    // Tested before the result is used: a load cut short by the flag can still return OK with
    // tables that are empty or partial.
    if (m_stop) {
        infolog(m_log, "Filter {}: load abandoned", params.id);
        return;
    }
    {
        // From here a query that finds the list changed again asks for one more load: a change
        // that the tables about to go in missed is never left unloaded.
        std::scoped_lock lock(m_reload_lock);
        m_reload_pending[index] = false;
    }
    Filter old;
    {
        std::unique_lock lock(m_filters_lock);
        // Dropped tables were credited when they went and count 0 here. From 40 free and 60 old,
        // new tables of 30 leave 40 + 60 - 30 = 70; new ones of 70 had the old dropped, so 100 + 0
        // - 70 = 30.
        m_memory_left.fetch_add(int64_t(m_filters[index].memory_used()));
        m_memory_left.fetch_sub(int64_t(fresh.memory_used()));
        old = std::move(m_filters[index]);
        m_filters[index] = std::move(fresh);
    }
    switch (result) {
    // The empty new filter has replaced the old one even so. It remembers the file's identity as
    // seen, so the list matches nothing and is loaded again when the file changes.
    case Filter::LoadResult::ERROR:
        errlog(m_log, "Filter {} was not updated because of an error", params.id);
        break;
    case Filter::LoadResult::MEM_LIMIT_REACHED:
        warnlog(m_log, "Filter {} updated partially (reached memory limit)", params.id);
        break;
    case Filter::LoadResult::OK:
        infolog(m_log, "Update {} successful", params.id);
        break;
    }
    // `old` is freed here, outside the lock.
}

bool Engine::wait_for_reloads(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_reload_lock);
    return m_reload_done.wait_for(lock, timeout, [this] {
        return m_reload_queue.empty() && !m_reload_running;
    });
}

std::vector<DnsFilter::Rule> Engine::match(DnsFilter::MatchParam param, DnsFilter::SharedBudget *budget) {
    tracelog(m_log, "Matching {}", param.domain);
    Filter::MatchContext context(param);
    match_lists(context, budget);
    // Set for PTR queries on reverse names without a final dot: "1.0.0.127.in-addr.arpa" is
    // matched first, then "1.0.0.127.in-addr.arpa." as a whole name. Both passes add to the same
    // rules, and a rule text already there is not added twice.
    if (!context.reverse_name.empty()) {
        context.use_reverse_name();
        match_lists(context, budget);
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
    // Doubling leaves the odd value 1 free for hosts rules: plain 0, hosts 1, exception 2,
    // important 4, important exception 6.
    return level * 2;
}

} // namespace

// On success the error may still carry a warning from `init`; on failure the handle is null, which
// `match` answers with no rules.
std::pair<DnsFilter::Handle, Error<DnsProxyInitError>> DnsFilter::create(const EngineParams &params) {
    Handle handle(new dnsfilter::Engine);
    auto [ok, error] = handle->init(params);
    if (!ok) {
        return {nullptr, std::move(error)};
    }
    return {std::move(handle), std::move(error)};
}

// Waits for a load in progress to notice the stop, and leaves the handle null.
void DnsFilter::destroy(Handle &handle) {
    handle.reset();
}

std::vector<DnsFilter::Rule> DnsFilter::match(const Handle &handle, MatchParam param) {
    if (handle == nullptr) {
        return {};
    }
    return handle->match(param);
}

std::vector<DnsFilter::Rule> DnsFilter::match(const Handle &handle, MatchParam param, SharedBudget &budget) {
    if (handle == nullptr) {
        return {};
    }
    return handle->match(param, &budget);
}

// The result points into `rules`, which must outlive it and stay unmodified.
DnsFilter::EffectiveRules DnsFilter::get_effective_rules(const std::vector<Rule> &rules) {
    // Collected in a pass of their own, so a badfilter rule disables its target wherever the two
    // stand in `rules`. The remaining text must equal the target's exactly.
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
            // Rewrite rules are all kept and take no part in the ranking, so neither an exception
            // nor an important rule removes them here.
            effective.dnsrewrite.push_back(&rule);
        } else {
            candidates.push_back(&rule);
        }
    }
    if (candidates.empty()) {
        return effective;
    }

    // Stable, so rules of equal rank keep the order of the lists they came from.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Rule *a, const Rule *b) {
        return rank(*a) > rank(*b);
    });
    const Rule *first = candidates.front();
    // A blocking adblock-style rule decides alone. Otherwise the whole top rank is returned: ranks
    // 1, 1, 0 give both hosts rules and leave out the plain one.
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
