#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <sys/time.h>

#include "net/socket_manager.h"

namespace qv {

/** The tick period while any deadline is registered. */
std::optional<uint32_t> socket_manager_tick_period_ms(const SocketManager *manager);

/** Bufferevents whose close is still deferred. */
size_t socket_manager_deferred_count(const SocketManager *manager);

/** The id the next registration tries first, while any deadline is registered. */
void socket_manager_set_next_id(SocketManager *manager, int32_t id);

/** The manager's clock: the loop's cached time unless a test sets its own (null: back to it). */
using SocketManagerClock = timeval (*)(void *arg);
void socket_manager_set_clock(SocketManager *manager, SocketManagerClock clock, void *arg);

} // namespace qv
