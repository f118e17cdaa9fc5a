#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "net/socket_manager.h"

namespace qv {

/** The tick period while any deadline is registered. */
std::optional<uint32_t> socket_manager_tick_period_ms(const SocketManager *manager);

/** Bufferevents whose close is still deferred. */
size_t socket_manager_deferred_count(const SocketManager *manager);

} // namespace qv
