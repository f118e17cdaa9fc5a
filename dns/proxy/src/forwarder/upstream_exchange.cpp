/*
 * Sends a query to the upstreams and picks the result to use. do_upstreams_exchange either races
 * all main upstreams or asks them one at a time, favouring short round-trip times, and may then
 * turn to the fallbacks, whose results are all awaited and ranked. Each path ends in
 * do_upstream_exchange, which retries once on connection errors and feeds the averages used by
 * later choices. The same path serves background refreshes of cached answers. The forwarder may go
 * away during any wait, so each coroutine holds a weak guard and tests it before it touches
 * members again.
 */
#include <stdbool.h>

#include <algorithm>
#include <cmath>

#include <ldns/ldns.h>

#include "dns/net/parallel.h"
#include "forwarder_internal.h"

namespace qv::dns {

namespace {

constexpr double MINSTD_RANGE = double(MINSTD_MODULUS - 1);

/** The plain pointers of a list of upstreams, and what their round-trip times tell. */
struct Candidates {
    // Not owned: valid only as long as the list they were taken from.
    std::vector<Upstream *> upstreams;
    bool some_without_average = false;
    // Stays 0 when no upstream has an average yet, which makes the time-out derived from it 0 as
    // well.
    Millis max_average{0};
};

Candidates candidates_of(const std::vector<UpstreamPtr> &list) {
    Candidates out;
    for (const UpstreamPtr &upstream : list) {
        out.upstreams.push_back(upstream.get());
        std::optional<Millis> average = upstream->average_rtt();
        if (!average.has_value()) {
            out.some_without_average = true;
        } else {
            out.max_average = std::max(out.max_average, *average);
        }
    }
    return out;
}

UpstreamExchangeResult shutting_down() {
    return {make_error(DE_SHUTTING_DOWN), nullptr};
}

UpstreamExchangeResult nobody_asked() {
    return {make_error(DE_INTERNAL_ERROR, "No upstreams have been asked"), nullptr};
}

/**
 * The round-trip sample of a failed exchange: its time plus the time-out it was given, at most
 * `cap`. The time-out is twice the largest average, which may be this upstream's own, so
 * without the cap a dead upstream's average would grow with every failure.
 */
Millis error_rtt_sample(Millis elapsed, Millis timeout, Millis cap) {
    // Compares by subtraction, because the sum itself could overflow. With 300 ms elapsed and a
    // time-out of 200 ms the sample is 500 ms, unless the cap is lower.
    Millis sample = timeout > Millis::max() - elapsed ? Millis::max() : elapsed + timeout;
    return std::min(sample, cap);
}

bool is_retried_error(DnsError code) {
    return code == DE_CURL_ERROR || code == DE_CONNECTION_ERROR;
}

/** Wait-for-all order: a response before an error, NOERROR first, then more answers first. */
bool better_result(const UpstreamExchangeResult &a, const UpstreamExchangeResult &b) {
    if (a.result.has_value() != b.result.has_value()) {
        return a.result.has_value();
    }
    if (!a.result.has_value()) {
        return false;
    }
    bool a_ok = ldns_pkt_get_rcode(a.result->get()) == LDNS_RCODE_NOERROR;
    bool b_ok = ldns_pkt_get_rcode(b.result->get()) == LDNS_RCODE_NOERROR;
    if (a_ok != b_ok) {
        return a_ok;
    }
    // Two responses that are both not NOERROR count as equal, as do two errors, so a stable sort
    // leaves them in the order the upstreams were listed. Example: NXDOMAIN, NOERROR with 1 answer
    // and NOERROR with 3 are ordered 3, 1, NXDOMAIN.
    return a_ok && ldns_pkt_ancount(a.result->get()) > ldns_pkt_ancount(b.result->get());
}

} // namespace

// Joins two draws into one number of two digits in base MINSTD_RANGE, `x2` being the high digit,
// for a finer result than one draw gives. Both must be at least 1, or the unsigned subtraction
// wraps.
double uniform_from_minstd(uint32_t x1, uint32_t x2) {
    double u = (double(x1 - 1) + double(x2 - 1) * MINSTD_RANGE) / (MINSTD_RANGE * MINSTD_RANGE);
    // The largest pair gives a quotient so near 1 that it rounds to 1.0, which would break the
    // half-open range [0, 1).
    return u >= 1.0 ? std::nextafter(1.0, 0.0) : u;
}

// Works in place and needs an average for each weight. Weights of 1 with averages of 10 ms and 30
// ms become 0.1 and 0.033.
void divide_by_averages(std::vector<double> &weights, const std::vector<Millis> &averages) {
    for (size_t i = 0; i < weights.size(); ++i) {
        // A loopback or LAN server averages 0 ms: count it as 1 ms, or every weight is infinite.
        weights[i] /= double(std::max(averages[i], Millis{1}).count());
    }
}

// Weights 0.1 and 0.033 are shares of 0.75 and 0.25: u = 0.6 gives index 0 and u = 0.8 gives index
// 1.
size_t weighted_index(const std::vector<double> &weights, double u) {
    double total = 0;
    for (double w : weights) {
        total += w;
    }
    double running = 0;
    for (size_t i = 0; i + 1 < weights.size(); ++i) {
        running += weights[i] / total;
        if (running >= u) {
            return i;
        }
    }
    // The last index is not tested in the loop, so a running sum that rounding leaves just under
    // `u` still gives a valid index.
    return weights.empty() ? 0 : weights.size() - 1;
}

coro::Task<UpstreamExchangeResult> DnsForwarder::do_upstreams_exchange(
        std::string_view domain, ldns_pkt *request, bool retransmitted, const DnsMessageInfo *info) {
    std::weak_ptr<bool> guard = m_shutdown_guard;
    if (guard.expired()) {
        co_return shutting_down();
    }
    // A repeated query, or a name matched by the fallback filter, goes straight to the fallbacks:
    // the candidates stay empty and the main upstreams are not asked.
    bool fallback_wanted = !m_fallbacks.empty()
            && (retransmitted
                    || (m_filter_manager != nullptr && m_filter_manager->apply_fallback_filter(domain, request)));
    std::optional<UpstreamExchangeResult> last;
    Candidates candidates = fallback_wanted ? Candidates{} : candidates_of(m_upstreams);
    Millis timeout = 2 * candidates.max_average;
    if (candidates.upstreams.empty()) {
        // nothing to ask but the fallbacks
    } else if (candidates.some_without_average || m_settings->enable_parallel_upstream_queries) {
        // One upstream without an average is enough to race them all, since the weighted choice
        // needs an average for each. The race also yields samples for those that have none.
        last = co_await do_parallel_exchange(candidates.upstreams, request, info, timeout, false);
        if (guard.expired()) {
            co_return shutting_down();
        }
        if (last->result.has_value()) {
            co_return std::move(*last);
        }
    } else {
        std::vector<Upstream *> &list = candidates.upstreams;
        std::vector<double> weights(list.size(), 1.0);
        std::vector<Millis> averages;
        for (Upstream *upstream : list) {
            // Holds a value: this branch is reached only when candidates_of found an average for
            // each upstream.
            averages.push_back(*upstream->average_rtt());
        }
        while (!list.empty()) {
            divide_by_averages(weights, averages);
            size_t index = 0;
            // With a single upstream left there is nothing to choose, and no random numbers are
            // used up.
            if (list.size() > 1) {
                uint32_t x1 = next_random();
                uint32_t x2 = next_random();
                index = weighted_index(weights, uniform_from_minstd(x1, x2));
            }
            last = co_await do_upstream_exchange(list[index], request, info, timeout);
            if (guard.expired()) {
                co_return shutting_down();
            }
            if (last->result.has_value()) {
                co_return std::move(*last);
            }
            // A time-out ends the tries among the main upstreams, while other errors move on to
            // the next one. Either way the fallbacks may still follow.
            if (last->result.error()->code == DE_TIMED_OUT) {
                break;
            }
            // Removes the failed upstream by putting the last one in its place. The three vectors
            // share their indices and must change in the same way.
            list[index] = list.back();
            list.pop_back();
            weights[index] = weights.back();
            weights.pop_back();
            averages[index] = averages.back();
            averages.pop_back();
        }
    }

    if (!m_fallbacks.empty() && (fallback_wanted || m_settings->enable_fallback_on_upstreams_failure)) {
        Candidates fallbacks = candidates_of(m_fallbacks);
        // This result is final, even if it is an error: an earlier error from the main upstreams
        // is then not reported.
        co_return co_await do_parallel_exchange(
                fallbacks.upstreams, request, info, 2 * fallbacks.max_average, true);
    }
    // Without fallbacks the caller gets the error of the upstream asked last, along with that
    // upstream.
    if (last.has_value()) {
        co_return std::move(*last);
    }
    co_return nobody_asked();
}

namespace {

// One exchange of an any-of race; owns what it needs, since it may outlive the race.
coro::Task<UpstreamExchangeResult> race_entry([[maybe_unused]] std::shared_ptr<coro::Cancellation> cancel,
        coro::Task<UpstreamExchangeResult> exchange, [[maybe_unused]] std::shared_ptr<ldns_pkt> request,
        [[maybe_unused]] std::shared_ptr<std::optional<DnsMessageInfo>> info) {
    co_return co_await exchange;
}

} // namespace

coro::Task<UpstreamExchangeResult> DnsForwarder::do_parallel_exchange(std::vector<Upstream *> upstreams,
        ldns_pkt *request, const DnsMessageInfo *info, Millis timeout, bool wait_all) {
    std::weak_ptr<bool> guard = m_shutdown_guard;
    if (upstreams.empty()) {
        co_return nobody_asked();
    }
    // The caller's request and info can be passed on as they are, because this coroutine waits for
    // each exchange before it returns.
    if (wait_all) {
        std::vector<coro::Task<UpstreamExchangeResult>> tasks;
        for (Upstream *upstream : upstreams) {
            tasks.push_back(do_upstream_exchange(upstream, request, info, timeout));
        }
        std::vector<UpstreamExchangeResult> results = co_await parallel::all_of(std::move(tasks));
        if (guard.expired()) {
            co_return shutting_down();
        }
        std::stable_sort(results.begin(), results.end(), better_result);
        co_return std::move(results.front());
    }

    // A race returns with its first response while other exchanges may still run, and the caller
    // may then free its request. They work on a shared copy, kept alive by race_entry.
    auto shared_request = std::shared_ptr<ldns_pkt>(ldns_pkt_clone(request), LdnsPktDeleter{});
    auto shared_info = std::make_shared<std::optional<DnsMessageInfo>>();
    if (info != nullptr) {
        *shared_info = *info;
    }
    struct LastError {
        Error<DnsError> error;
        Upstream *upstream = nullptr;
    };
    // Shared with the condition, which may still be called by late exchanges after this coroutine
    // has returned.
    auto last_error = std::make_shared<LastError>();
    auto race = std::make_shared<parallel::AnyOfCondSharedState<UpstreamExchangeResult>>(
            [last_error](const UpstreamExchangeResult &r) {
                // A response with any rcode wins the race, SERVFAIL too; only failed exchanges let
                // it go on. Each failure overwrites the one before, so the last to arrive is
                // reported when all fail.
                if (r.result.has_value()) {
                    return true;
                }
                *last_error = {r.result.error(), r.upstream};
                return false;
            });
    // The exchanges still running when the race is decided end at once: their sockets count
    // against the proxy's share only while their request is in flight.
    auto cancel = std::make_shared<coro::Cancellation>();
    for (Upstream *upstream : upstreams) {
        const DnsMessageInfo *entry_info = shared_info->has_value() ? &**shared_info : nullptr;
        race->add(race_entry(cancel,
                do_upstream_exchange(upstream, shared_request.get(), entry_info, timeout, cancel.get()),
                shared_request, shared_info));
    }
    std::optional<UpstreamExchangeResult> first = co_await race->wait();
    cancel->cancel();
    if (guard.expired()) {
        co_return shutting_down();
    }
    if (first.has_value()) {
        co_return std::move(*first);
    }
    if (last_error->error) {
        co_return UpstreamExchangeResult{last_error->error, last_error->upstream};
    }
    co_return nobody_asked();
}

// `timeout` does not go to the upstream; it only enters the round-trip sample of a failure.
// `request` and `info` must outlive the exchange, which the callers see to.
coro::Task<UpstreamExchangeResult> DnsForwarder::do_upstream_exchange(Upstream *upstream, const ldns_pkt *request,
        const DnsMessageInfo *info, Millis timeout, coro::Cancellation *cancel) {
    using Clock = std::chrono::steady_clock;
    PendingWork pending{m_pending_work};
    std::weak_ptr<bool> guard = m_shutdown_guard;
    if (guard.expired()) {
        co_return shutting_down();
    }
    uint16_t id = ldns_pkt_id(request);
    int32_t upstream_id = upstream->options().id;
    const std::string &address = upstream->options().address;
    // Ended by the race that asked it or by the forwarder's deinit, whichever comes first.
    std::shared_ptr<coro::Cancellation> stop = m_stop_exchanges;
    // The upstream takes one cancellation, so this one joins both sources. The hooks refer to it
    // and are declared after it, so that they are destroyed first.
    coro::Cancellation own;
    coro::Cancellation::Hook on_stop = stop->on_cancel([&own] {
        own.cancel();
    });
    coro::Cancellation::Hook on_race;
    if (cancel != nullptr) {
        on_race = cancel->on_cancel([&own] {
            own.cancel();
        });
        // Covers a race decided before the hook was set.
        if (cancel->cancelled()) {
            own.cancel();
        }
    }
    tracelog(m_log, "[{}] Upstream [{}] ({}) exchange starting", id, upstream_id, address);
    Clock::time_point start = Clock::now();
    ExchangeResult result = co_await upstream->exchange(request, info, &own);
    if (guard.expired()) {
        co_return shutting_down();
    }
    auto elapsed = std::chrono::duration_cast<Millis>(Clock::now() - start);
    tracelog(m_log, "[{}] Upstream [{}] ({}) exchange done", id, upstream_id, address);
    // One retry at most, and only for connection and curl errors. The clock starts anew, so the
    // sample measures the second try alone.
    if (result.has_error() && is_retried_error(result.error()->code)) {
        tracelog(m_log, "[{}] Upstream [{}] ({}) exchange retry starting", id, upstream_id, address);
        start = Clock::now();
        result = co_await upstream->exchange(request, info, &own);
        if (guard.expired()) {
            co_return shutting_down();
        }
        elapsed = std::chrono::duration_cast<Millis>(Clock::now() - start);
        tracelog(m_log, "[{}] Upstream [{}] ({}) exchange retry done", id, upstream_id, address);
    }
    // Any response counts as a success here, whatever its rcode: the sample is about speed, not
    // about the content.
    if (result.has_value()) {
        upstream->add_rtt_sample(elapsed);
    } else {
        if (result.error()->code == DE_TIMED_OUT) {
            dbglog(m_log, "[{}] Upstream [{}] ({}) exchange timed out", id, upstream_id, address);
        }
        // Twice the request time-out; halving the maximum first keeps the doubling from
        // overflowing.
        Millis cap = 2 * std::min(request_timeout(), Millis::max() / 2);
        upstream->add_rtt_sample(error_rtt_sample(elapsed, timeout, cap));
    }
    co_return UpstreamExchangeResult{std::move(result), upstream};
}

namespace {

// Takes a refreshed key out of the forwarder's set when the refresh ends, unless the forwarder
// is gone by then, and gives back the refresh's place in the count in any case: its exchange,
// and the socket of it, ends only now.
struct RefreshSlot {
    // Neither inserts the key nor raises the count: it takes over an entry and a place that exist
    // already, and the destructor gives them up.
    RefreshSlot(std::weak_ptr<bool> guard, std::unordered_set<std::string> &keys, std::string key,
            std::shared_ptr<size_t> count)
            : guard(std::move(guard))
            , keys(keys)
            , key(std::move(key))
            , count(std::move(count)) {
    }
    RefreshSlot(const RefreshSlot &) = delete;
    RefreshSlot &operator=(const RefreshSlot &) = delete;
    ~RefreshSlot() {
        if (*count > 0) {
            --*count;
        }
        if (!guard.expired()) {
            keys.erase(key);
        }
    }

    std::weak_ptr<bool> guard;
    // Belongs to the forwarder and may be touched only while `guard` holds. `count` is shared
    // instead, so it can be lowered after the forwarder is gone.
    std::unordered_set<std::string> &keys;
    std::string key;
    std::shared_ptr<size_t> count;
};

} // namespace

// Takes its arguments by value, since it may run on after the request that started it has been
// answered.
coro::Task<void> DnsForwarder::optimistic_cache_background_resolve(
        ldns_pkt_ptr request, std::string domain, std::string key, std::optional<DnsMessageInfo> info) {
    std::weak_ptr<bool> guard = m_shutdown_guard;
    // Comes before the first wait and the first return, so that each way out releases the key and
    // the place.
    RefreshSlot slot{guard, m_refreshing, key, m_refreshes};
    uint16_t id = ldns_pkt_id(request.get());
    dbglog(m_log, "[{}] Starting async upstream exchange for {}", id, domain);
    const ldns_rr *question = ldns_rr_list_rr(ldns_pkt_question(request.get()), 0);
    uint16_t qtype = question != nullptr ? uint16_t(ldns_rr_get_type(question)) : 0;
    // The event of a refresh is never reported.
    QueryProcessedEvent event = QueryProcessedEvent::fresh();
    FilteringContext context{domain, qtype, request.get(), nullptr, event, false};
    // Fills the kept rules as the request path did, so that its exceptions hold in the passes
    // over the new answer; rules that block the query now end the entry.
    std::optional<ldns_pkt_ptr> blocked = co_await apply_filter(context);
    if (guard.expired()) {
        co_return;
    }
    if (blocked.has_value()) {
        dbglog(m_log, "[{}] Async upstream exchange request blocked, removing entry from cache", id);
        cache_erase(key);
        co_return;
    }
    // Passes no message info, so the upstream gets none for a refresh; the stored `info` is used
    // for processing the response below.
    UpstreamExchangeResult exchanged = co_await do_upstreams_exchange(domain, request.get(), false, nullptr);
    if (guard.expired()) {
        co_return;
    }
    if (exchanged.result.has_error()) {
        dbglog(m_log, "[{}] Async upstream exchange failed, removing entry from cache: {}", id,
                exchanged.result.error()->str());
        cache_erase(key);
        co_return;
    }
    ldns_pkt_ptr answer = std::move(*exchanged.result);
    log_packet(m_log, answer.get(), "Async upstream exchange result");
    std::optional<int32_t> upstream_id
            = exchanged.upstream != nullptr ? std::optional{exchanged.upstream->options().id} : std::nullopt;
    // Other rcodes skip the response filters and go straight to the cache, which decides whether
    // to take them.
    if (ldns_pkt_get_rcode(answer.get()) == LDNS_RCODE_NOERROR) {
        context.response = std::move(answer);
        const DnsMessageInfo *info_ptr = info.has_value() ? &*info : nullptr;
        std::optional<ldns_pkt_ptr> replaced
                = co_await process_response(context, exchanged.upstream, domain, qtype, info_ptr);
        if (guard.expired()) {
            co_return;
        }
        // A returned answer means that a filter replaced the response. It is not cached; the old
        // entry is removed instead, so the next query cannot be served from it.
        if (replaced.has_value()) {
            dbglog(m_log, "[{}] Async upstream exchange result blocked, removing entry from cache", id);
            cache_erase(key);
            co_return;
        }
        // Taken back from the context, because processing may have edited the response or put
        // another in its place.
        answer = std::move(context.response);
    }
    if (!cache_put(key, answer, upstream_id)) {
        // Serving the old answer on would hide what the upstream says now.
        dbglog(m_log, "[{}] Async upstream exchange result not cacheable, removing entry from cache", id);
        cache_erase(key);
    }
}

} // namespace qv::dns
