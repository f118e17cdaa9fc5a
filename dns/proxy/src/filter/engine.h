#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "dns/proxy/filter/dnsfilter.h"
#include "dns/proxy/dnsproxy_error.h"
#include "filter.h"

namespace qv::dns::dnsfilter {

/**
 * The filter lists of one `DnsFilter` handle and their shared memory budget.
 *
 * Threads: `match` from any number of threads at once: a matching pass holds the shared side of
 * the lock. A list whose file changed is loaded anew on the engine's loading thread, outside the
 * lock, and swapped in under its exclusive side. Meanwhile its old tables answer while their open
 * file still holds what they indexed (the path renamed to another file, say); a list whose file
 * changed in place gives no verdict until the new tables are in. `init` runs alone; the
 * destructor abandons a load in progress within a few thousand of its lines.
 */
class Engine {
public:
    using InitResult = std::pair<bool, Error<DnsProxyInitError>>;

    Engine() = default;
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
    ~Engine();

    /**
     * Loads the lists in order within `params.mem_limit` bytes (0: no limit).
     * @return {true, empty}; {true, MEM_LIMIT_REACHED} when a list reached the limit (it and the
     *         lists after it are left out); {true, NON_UNIQUE_FILTER_ID} for a repeated id (both
     *         lists stay); {false, FILTER_LOAD_ERROR} with the id of a list that could not be
     *         read (nothing stays loaded). A later warning replaces an earlier one.
     */
    InitResult init(const DnsFilter::EngineParams &params);

    /** The rules matching `param`, in list order; reloads the lists found outdated. */
    std::vector<DnsFilter::Rule> match(DnsFilter::MatchParam param, DnsFilter::SharedBudget *budget = nullptr);

    /** The budget still free; `mem_limit` minus what the lists' tables take. */
    [[nodiscard]] int64_t memory_left() const {
        return m_memory_left.load();
    }
    /** The lists in use. */
    [[nodiscard]] size_t filter_count() const;

    /** For tests: waits until no reload is queued or running. @return false when `timeout` passed first. */
    bool wait_for_reloads(std::chrono::milliseconds timeout);

private:
    /** Queues a reload of the list (once while one is queued or running); starts the loading thread. */
    void request_reload(size_t index);
    void run_reloads();
    void reload(size_t index);
    void stop_reloads();

    /** One pass over every list, then reloads of the outdated ones and a pass over those again. */
    void match_lists(Filter::MatchContext &context, DnsFilter::SharedBudget *budget);
    void inner_match_outdated(
            Filter::MatchContext &context, const std::vector<size_t> &outdated, DnsFilter::SharedBudget *budget);

    std::atomic<int64_t> m_memory_left{0};
    uint64_t m_mem_limit = 0;
    Logger m_log{"dnsfilter"};
    std::vector<Filter> m_filters;
    mutable std::shared_mutex m_filters_lock;

    /** The reloads: a queue of list indices, served by one thread started at the first. */
    std::mutex m_reload_lock;
    std::condition_variable m_reload_wakeup;
    std::condition_variable m_reload_done;
    std::deque<size_t> m_reload_queue;
    /** By list: queued or running. */
    std::vector<bool> m_reload_pending;
    bool m_reload_running = false;
    std::atomic<bool> m_stop{false};
    std::thread m_loader;
};

} // namespace qv::dns::dnsfilter
