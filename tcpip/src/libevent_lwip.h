#pragma once

// lwIP's port to the VPN event loop: no operating-system layer, lwIP's timers run as
// libevent timers on the loop of the one instance, and the TCP timers run only while lwIP
// has active or TIME-WAIT TCP pcbs. A process-wide mutex guards creating and destroying the
// port state; everything else runs on the loop's thread.

#include "tcpip_internal.h"

namespace qv {

/** 0, or ERR_ALREADY (-9) when the port state exists already. Calls lwip_init. */
int libevent_lwip_init(TcpipCtx *ctx);
/** Frees the port state; nothing without one. */
void libevent_lwip_deinit();
/** Initialisation function of the interface given to netif_add_noaddr. */
err_t libevent_lwip_netif_init(netif *nif);
/** Whether the TCP fast and slow timers are armed. */
bool libevent_lwip_tcp_timers_active();

} // namespace qv
