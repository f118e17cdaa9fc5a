#pragma once

#include <cstddef>
#include <utility>

#include "common/logger.h"

namespace qv {

/**
 * A run of like failures: the first one's line goes at `first` level, the rest at debug, and
 * the success that ends the run reports how many there were.
 */
class LogEpisode {
public:
    /** The level of the line for one more failure. */
    LogLevel failure(LogLevel first = LOG_LEVEL_INFO) {
        return m_count++ == 0 ? first : LOG_LEVEL_DEBUG;
    }
    /** Ends the run: the number of its failures, 0 when there was none. */
    size_t end() {
        return std::exchange(m_count, 0);
    }

private:
    size_t m_count = 0;
};

} // namespace qv
