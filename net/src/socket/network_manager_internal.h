#pragma once

#include <cstdint>

namespace qv {

/** Replaces the monotonic clock (nanoseconds) of the app-request domain cache; null restores it. */
void network_manager_set_clock(int64_t (*clock)());

} // namespace qv
