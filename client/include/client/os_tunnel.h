#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tcpip/tcpip.h"

namespace qv {

/** A counted list of NUL-terminated texts. */
struct OsTunnelStringList {
    const char **data;
    uint32_t size;
};

/** Settings of the host side of a TUN tunnel. Plain C data; deep copies come from `os_tunnel_settings_clone`. */
struct OsTunnelSettings {
    /** The tunnel's own IPv4 address, without prefix. */
    const char *ipv4_address;
    /** The tunnel's own IPv6 address, without prefix. */
    const char *ipv6_address;
    /** CIDR texts routed into the tunnel. */
    OsTunnelStringList included_routes;
    /** CIDR texts kept out of the tunnel. */
    OsTunnelStringList excluded_routes;
    /** Device MTU. */
    int32_t mtu;
    /** Resolver addresses set on the device's link; empty sets none. */
    OsTunnelStringList dns_servers;
};

/** Deep copy: every text duplicated (null stays null), every list of the same count. Free with `os_tunnel_settings_free`. */
OsTunnelSettings *os_tunnel_settings_clone(const OsTunnelSettings *settings);
/** Frees a copy made by `os_tunnel_settings_clone`; null is ignored. */
void os_tunnel_settings_free(OsTunnelSettings *settings);

/** Result of `VpnOsTunnel::init`: code 0 with null text on success, -1 with a static text on failure. */
struct OsTunnelError {
    int32_t code;
    const char *text;
};

struct OsTunnelSettingsDeleter {
    void operator()(OsTunnelSettings *settings) const {
        os_tunnel_settings_free(settings);
    }
};

/** The host side of a TUN tunnel: device, addresses, routes, policy rules and resolver. */
class VpnOsTunnel {
public:
    VpnOsTunnel() = default;
    VpnOsTunnel(const VpnOsTunnel &) = delete;
    VpnOsTunnel &operator=(const VpnOsTunnel &) = delete;

    /** A new, not yet initialised Linux tunnel. */
    static std::unique_ptr<VpnOsTunnel> create();
    /**
     * Built-in defaults: addresses 172.16.219.2 and fd01::2, included 0.0.0.0/0 and 2000::/3, the private,
     * link-local and multicast networks excluded, MTU 9000, two public resolvers. Static, never freed.
     */
    static const OsTunnelSettings *default_settings();

    /**
     * Sets everything up, optionally with the device moved into the network namespace `netns`.
     * The tunnel keeps its own copy of `settings`.
     * @return {0, null}, or {-1, "Failed to init tunnel"} when no device could be opened, or
     *         {-1, "Unable to setup routes for linuxtun session"} when a route or rule could not be added
     */
    virtual OsTunnelError init(const OsTunnelSettings *settings, std::optional<std::string> netns) = 0;
    /** Closes the descriptor and removes the policy rules. */
    virtual void deinit() = 0;
    /** The TUN descriptor; -1 before a device was opened. */
    virtual int get_fd() = 0;
    /** What the descriptor's packets look like (virtio-net headers, offloads the kernel took). */
    virtual TcpipTunOffload get_offload() {
        return TCPIP_TUN_OFFLOAD_NONE;
    }
    /** The device name the kernel gave; empty before. */
    virtual std::string get_name() = 0;
    /** True once the resolver is set (or there was nothing to set); false after a failed attempt and after `deinit`. */
    virtual bool is_system_dns_set() = 0;
    /** Frees the settings copy; closes nothing and removes no rule. */
    virtual ~VpnOsTunnel() = default;

    /**
     * Any thread: the set-up in progress, or the next one, gives up its retries and the waits
     * between them (the program is stopping). Harmless twice.
     */
    void stop_retries();

protected:
    /** Waits `pause` between two tries; false at once, or as soon as, the retries are stopped. */
    bool pause_before_retry(std::chrono::milliseconds pause);

    std::unique_ptr<OsTunnelSettings, OsTunnelSettingsDeleter> settings;

private:
    std::mutex m_retry_mutex;
    std::condition_variable m_retry_cv;
    bool m_retries_stopped = false;
};

} // namespace qv
