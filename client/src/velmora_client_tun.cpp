/*
 * Turns the TUN settings of the configuration into OS tunnel settings, brings the tunnel up and
 * wraps its descriptor in a listener. A stop request may arrive while this set-up runs, so one
 * mutex guards both the tunnel pointer and the stopped flag, and whichever side locks second sees
 * what the other did. A step that fails before the listener is created returns null.
 */
#include "client/velmora_client.h"

// The listener of an AutoSetup TUN configuration: the Linux tunnel (device, addresses, routes,
// policy rules, resolver) is made first and its descriptor goes to the TUN listener.

#include <vector>

#include "common/text_utils.h"

namespace qv {

void VelmoraClient::stop_setup() {
    std::lock_guard lock(m_tunnel_mutex);
    // Set even when there is no tunnel yet: the one created later then gets stop_retries() before
    // its init().
    m_setup_stopped = true;
    if (m_tunnel != nullptr) {
        m_tunnel->stop_retries();
    }
}

ClientListener *VelmoraClient::make_auto_setup_tun_listener() {
    auto excluded = tun_excluded_routes(m_config);
    if (!excluded.has_value()) {
        return nullptr;
    }
    const auto &tun = std::get<VelmoraConfig::TunSettings>(m_config.listener);
    // These arrays borrow the strings of `tun` and `excluded`, so both must outlive the init()
    // call.
    std::vector<const char *> included_texts;
    for (const std::string &route : tun.included_routes) {
        included_texts.push_back(route.c_str());
    }
    std::vector<const char *> excluded_texts;
    for (const std::string &route : *excluded) {
        excluded_texts.push_back(route.c_str());
    }
    const OsTunnelSettings *defaults = VpnOsTunnel::default_settings();
    OsTunnelSettings settings{};
    settings.ipv4_address = defaults->ipv4_address;
    settings.ipv6_address = defaults->ipv6_address;
    settings.included_routes = {included_texts.data(), uint32_t(included_texts.size())};
    settings.excluded_routes = {excluded_texts.data(), uint32_t(excluded_texts.size())};
    settings.mtu = int32_t(tun.mtu_size);
    settings.dns_servers = tun.change_system_dns ? defaults->dns_servers : OsTunnelStringList{nullptr, 0};

    {
        std::lock_guard lock(m_tunnel_mutex);
        m_tunnel = VpnOsTunnel::create();
        if (m_tunnel != nullptr && m_setup_stopped) {
            m_tunnel->stop_retries();
        }
    }
    if (m_tunnel == nullptr) {
        QV_LOG_(m_log, LOG_LEVEL_ERROR, "{}: Tunnel create error", "make_tun_listener");
        return nullptr;
    }
    // Runs without the mutex, so that stop_setup() can get in and cut the retries short.
    OsTunnelError result = m_tunnel->init(&settings, tun.netns);
    if (result.code != 0) {
        QV_LOG_(m_log, LOG_LEVEL_ERROR, "{}: Failed to initialize tunnel: {}", "make_tun_listener",
                utils::safe_string_view(result.text));
        m_tunnel->deinit();
        // stop_setup() may be using the pointer, so it is cleared under the lock.
        std::lock_guard lock(m_tunnel_mutex);
        m_tunnel.reset();
        return nullptr;
    }
    VpnTunListenerConfig config;
    config.fd = m_tunnel->get_fd();
    config.offload = m_tunnel->get_offload();
    config.mtu = int(tun.mtu_size);
    return vpn_create_tun_listener(m_vpn.load(), &config);
}

} // namespace qv
