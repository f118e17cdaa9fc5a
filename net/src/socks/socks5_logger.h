#pragma once

#include "common/logger.h"

namespace qv {

/** The one logger of the SOCKS5 server engine, "SOCKS5_LISTENER". */
extern Logger g_socks5_logger;

} // namespace qv
