/*
 * Makes and frees deep copies of the C-style tunnel settings, supplies the defaults and creates
 * the Linux tunnel. It also provides a wait that another thread can cut short: `stop_retries` sets
 * a flag that `pause_before_retry` watches under the same mutex. Nothing here clears the flag, so
 * after a stop each later pause ends at once.
 */
#include "client/os_tunnel.h"

#include <cstdlib>
#include <cstring>

#include "client/linux_tunnel.h"
#include "common/text_utils.h"

namespace qv {

namespace {

// Overwrites `to` without freeing it, so it must not own a list yet. Each string is copied on its
// own, as `free_list` expects.
void clone_list(OsTunnelStringList &to, const OsTunnelStringList &from) {
    to = {nullptr, 0};
    if (from.size == 0 || from.data == nullptr) {
        return;
    }
    to.size = from.size;
    to.data = static_cast<const char **>(calloc(from.size, sizeof(char *)));
    for (uint32_t i = 0; i < from.size; ++i) {
        to.data[i] = safe_strdup(from.data[i]);
    }
}

// Only for lists made by `clone_list`: it frees the strings as well as the array. The list is left
// empty, so a second call does nothing.
void free_list(OsTunnelStringList &list) {
    for (uint32_t i = 0; list.data != nullptr && i < list.size; ++i) {
        free(const_cast<char *>(list.data[i]));
    }
    free(static_cast<void *>(list.data));
    list = {nullptr, 0};
}

const char *DEFAULT_INCLUDED[] = {"0.0.0.0/0", "2000::/3"};
const char *DEFAULT_EXCLUDED[] = {"10.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/3"};
const char *DEFAULT_DNS_SERVERS[] = {VELMORA_PUBLIC_RESOLVER_1, VELMORA_PUBLIC_RESOLVER_2};

// Points at static arrays and literals, so it must never reach `os_tunnel_settings_free`; clone it
// to get a copy that may.
const OsTunnelSettings DEFAULT_SETTINGS{
        .ipv4_address = "172.16.219.2",
        .ipv6_address = "fd01::2",
        .included_routes = {DEFAULT_INCLUDED, std::size(DEFAULT_INCLUDED)},
        .excluded_routes = {DEFAULT_EXCLUDED, std::size(DEFAULT_EXCLUDED)},
        .mtu = 9000,
        .dns_servers = {DEFAULT_DNS_SERVERS, std::size(DEFAULT_DNS_SERVERS)},
};

} // namespace

void VpnOsTunnel::stop_retries() {
    {
        std::lock_guard lock(m_retry_mutex);
        // Set under the mutex, so a waiter that has just checked the flag cannot fall asleep and
        // miss the wake-up.
        m_retries_stopped = true;
    }
    m_retry_cv.notify_all();
}

bool VpnOsTunnel::pause_before_retry(std::chrono::milliseconds pause) {
    std::unique_lock lock(m_retry_mutex);
    // True when the full pause has passed, false when stopped. The flag is checked before
    // sleeping, so an earlier stop counts too.
    return !m_retry_cv.wait_for(lock, pause, [this] {
        return m_retries_stopped;
    });
}

OsTunnelSettings *os_tunnel_settings_clone(const OsTunnelSettings *settings) {
    if (settings == nullptr) {
        return nullptr;
    }
    auto *copy = static_cast<OsTunnelSettings *>(calloc(1, sizeof(OsTunnelSettings)));
    copy->ipv4_address = safe_strdup(settings->ipv4_address);
    copy->ipv6_address = safe_strdup(settings->ipv6_address);
    clone_list(copy->included_routes, settings->included_routes);
    clone_list(copy->excluded_routes, settings->excluded_routes);
    copy->mtu = settings->mtu;
    clone_list(copy->dns_servers, settings->dns_servers);
    return copy;
}

void os_tunnel_settings_free(OsTunnelSettings *settings) {
    if (settings == nullptr) {
        return;
    }
    free(const_cast<char *>(settings->ipv4_address));
    free(const_cast<char *>(settings->ipv6_address));
    free_list(settings->included_routes);
    free_list(settings->excluded_routes);
    free_list(settings->dns_servers);
    free(settings);
}

std::unique_ptr<VpnOsTunnel> VpnOsTunnel::create() {
    return std::make_unique<VpnLinuxTunnel>();
}

const OsTunnelSettings *VpnOsTunnel::default_settings() {
    return &DEFAULT_SETTINGS;
}

} // namespace qv
