#include "client/velmora_client.h"

// The listener of an AutoSetup TUN configuration: the Linux tunnel (device, addresses, routes,
// policy rules, resolver) is made first and its descriptor goes to the TUN listener.

namespace qv {

ClientListener *VelmoraClient::make_auto_setup_tun_listener() {
    if (!tun_excluded_routes(m_config).has_value()) {
        return nullptr;
    }
    QV_LOG_(m_log, LOG_LEVEL_ERROR, "{}: TUN listener is not available in this build: the Linux tunnel set-up is missing",
            "make_tun_listener");
    return nullptr;
}

} // namespace qv
