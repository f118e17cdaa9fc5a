#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/os_tunnel.h"
#include "client/shell_command.h"
#include "common/cidr_range.h"

namespace qv {

/** Routing table of the tunnel's routes. */
constexpr int16_t LINUX_TUNNEL_ROUTING_TABLE = 880;

/**
 * The Linux tunnel: a TUN device (optionally moved into a network namespace) with its addresses, MTU,
 * routes in table 880, policy rules 30800 (source ports 1-1024 and 5900-5920 to "main") and 30801
 * (everything else to table 880), and the per-link resolver through `resolvectl`.
 * Every command runs through the shell; see linux_tunnel.md for the order and the failure handling.
 */
class VpnLinuxTunnel : public VpnOsTunnel {
public:
    VpnLinuxTunnel() = default;
    ~VpnLinuxTunnel() override = default;

    OsTunnelError init(const OsTunnelSettings *settings, std::optional<std::string> netns) override;
    void deinit() override;
    int get_fd() override {
        return fd;
    }
    TcpipTunOffload get_offload() override {
        return offload;
    }
    std::string get_name() override {
        return name;
    }
    bool is_system_dns_set() override {
        return system_dns_set;
    }

private:
    int tun_open();
    void setup_if();
    bool check_sport_rule_support();
    void remove_rules(int16_t table);
    bool setup_routes(int16_t table);
    bool add_route(const CidrRange &range, const std::string &table);
    void setup_dns();

    uint32_t if_index = 0;
    bool system_dns_set = false;
    bool ipv6_set = false;
    int fd = -1;
    TcpipTunOffload offload = TCPIP_TUN_OFFLOAD_NONE;
    std::string name;
    bool sport_rules_supported = false;
    std::string netns;
};

/**
 * Asks the kernel for the offloads of a TUN descriptor opened with IFF_VNET_HDR: checksum, TSO
 * and USO; without USO when that is refused; then none. What it took (HEADER for none).
 */
TcpipTunOffload linux_tun_set_offloads(int fd);

/** `cmd` prefixed with "ip netns exec <quoted netns> "; unchanged for an empty `netns`. */
std::string wrap_in_netns(const std::string &netns, const std::string &cmd);

/** Runs and logs `cmd` with " 2>&1"; true when it ran and exited with status 0. */
bool sys_cmd_bool(std::string cmd);

/** `sys_cmd_bool` of `cmd` inside `netns`. */
bool netns_sys_cmd_bool(const std::string &netns, const std::string &cmd);

/** `tunnel_utils::sys_cmd_with_output` of `cmd` inside `netns`. */
Result<std::string, tunnel_utils::ExecError> netns_sys_cmd_with_output(const std::string &netns, const std::string &cmd);

/** Runs and logs `cmd` inside `netns`; every failure is logged as ignored. */
void sys_cmd_netns_ignore_errors(const std::string &netns, const std::string &cmd);

} // namespace qv
