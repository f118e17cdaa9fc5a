#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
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
 * the lock; a list whose file changed is reloaded under the exclusive side between two passes
 * (so a reload waits for the running passes and holds new ones off). `init` runs alone.
 */
class Engine {
public:
    using InitResult = std::pair<bool, Error<DnsProxyInitError>>;

    Engine() = default;
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    /**
     * Loads the lists in order within `params.mem_limit` bytes (0: no limit).
     * @return {true, empty}; {true, MEM_LIMIT_REACHED} when a list reached the limit (it and the
     *         lists after it are left out); {true, NON_UNIQUE_FILTER_ID} for a repeated id (both
     *         lists stay); {false, FILTER_LOAD_ERROR} with the id of a list that could not be
     *         read (nothing stays loaded). A later warning replaces an earlier one.
     */
    InitResult init(const DnsFilter::EngineParams &params);

    /** The rules matching `param`, in list order; reloads the lists found outdated. */
    std::vector<DnsFilter::Rule> match(DnsFilter::MatchParam param);

    /** The budget still free; `mem_limit` minus what the lists' tables take. */
    [[nodiscard]] int64_t memory_left() const {
        return m_memory_left.load();
    }
    /** The lists in use. */
    [[nodiscard]] size_t filter_count() const;

private:
    /** One pass over every list, then reloads of the outdated ones and a pass over those again. */
    void match_lists(Filter::MatchContext &context);
    void inner_match_outdated(Filter::MatchContext &context, const std::vector<size_t> &outdated);

    std::atomic<int64_t> m_memory_left{0};
    uint64_t m_mem_limit = 0;
    Logger m_log{"dnsfilter"};
    std::vector<Filter> m_filters;
    mutable std::shared_mutex m_filters_lock;
};

} // namespace qv::dns::dnsfilter
