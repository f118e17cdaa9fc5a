/*
 * Builds a Linux TUN device and points addresses, routes, policy rules and DNS at it by running
 * `ip` and `resolvectl` in a shell. The steps of `init` depend on their order, because each leaves
 * members that later ones read: the device name and namespace go into the commands, while
 * `ipv6_set` and `sport_rules_supported` decide which routes and rules are added. Only missing
 * settings, a device that does not open or a refused route or rule make `init` fail; address and
 * DNS trouble is logged and set-up goes on.
 */
#include "client/linux_tunnel.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "client/route_list.h"
#include "common/logger.h"
#include "common/text_utils.h"

namespace qv {

static const Logger g_logger{"OS_TUNNEL_LINUX"};

// The kernel tries rules with lower numbers first, so the source-port rules win over the rule that
// sends everything else to the tunnel table.
static constexpr int RULE_PRIO_SPORT = 30800;
static constexpr int RULE_PRIO_TABLE = 30801;
// Packets from these source ports are looked up in the main table first: replies of a service on
// port 22, for example, do not follow the tunnel routes.
static constexpr const char *SPORT_RANGES[] = {"1-1024", "5900-5920"};
static constexpr int DNS_ATTEMPTS = 5;
static constexpr auto DNS_RETRY_PAUSE = std::chrono::seconds(1);

// An empty `netns` means the host. Only the namespace name is quoted here, so callers quote the
// arguments inside `cmd`. Pass one simple command: with "a; b" the shell would run b outside the
// namespace.
std::string wrap_in_netns(const std::string &netns, const std::string &cmd) {
    if (netns.empty()) {
        return cmd;
    }
    return fmt::format("ip netns exec {} {}", utils::escape_shell_arg(netns), cmd);
}

// A shell that could not be run and a command that failed both give false; only the debug log
// tells them apart.
bool sys_cmd_bool(std::string cmd) {
    cmd += " 2>&1";
    dbglog(g_logger, "{} {}", command_prompt(), cmd);
    auto result = exec_with_output(cmd);
    if (result.has_error()) {
        dbglog(g_logger, "{}", result.error()->str());
        return false;
    }
    if (!result->output.empty()) {
        dbglog(g_logger, "{}", utils::trim(result->output));
    }
    if (result->exit_code != 0) {
        dbglog(g_logger, "Exit code: {}", result->exit_code);
    }
    // The exit status is the outcome; what the command printed is only logged.
    return result->exit_code == 0;
}

bool netns_sys_cmd_bool(const std::string &netns, const std::string &cmd) {
    return sys_cmd_bool(wrap_in_netns(netns, cmd));
}

Result<std::string, tunnel_utils::ExecError> netns_sys_cmd_with_output(const std::string &netns, const std::string &cmd) {
    return tunnel_utils::sys_cmd_with_output(wrap_in_netns(netns, cmd));
}

// For commands whose failure is normal, such as deleting a rule that is not there. The caller
// learns nothing of the outcome.
void sys_cmd_netns_ignore_errors(const std::string &netns, const std::string &cmd) {
    std::string line = wrap_in_netns(netns, cmd) + " 2>&1";
    dbglog(g_logger, "{} {}", command_prompt(), line);
    auto result = exec_with_output(line);
    if (result.has_error()) {
        dbglog(g_logger, "{} (ignored)", result.error()->str());
        return;
    }
    if (!result->output.empty()) {
        dbglog(g_logger, "{}", utils::trim(result->output));
    }
    if (result->exit_code != 0) {
        dbglog(g_logger, "Exit code: {} (ignored)", result->exit_code);
    }
}

// Null data gives an empty span whatever the size says. The span only points into the list, so it
// must not outlive the settings.
static std::span<const char *const> as_span(const OsTunnelStringList &list) {
    if (list.data == nullptr) {
        return {};
    }
    return {list.data, list.size};
}

// Works on its own deep copy of the settings, so the caller's may go away after the call. A
// failure after the device was opened leaves the device and the rules added so far in place;
// `deinit` closes and removes them.
OsTunnelError VpnLinuxTunnel::init(const OsTunnelSettings *settings, std::optional<std::string> netns_name) {
    this->settings.reset(os_tunnel_settings_clone(settings));
    netns = netns_name.value_or("");
    if (this->settings == nullptr || tun_open() < 0) {
        return {-1, "Failed to init tunnel"};
    }
    setup_if();
    // Must follow `setup_if`, since the IPv6 probe is skipped when no IPv6 address was set.
    sport_rules_supported = check_sport_rule_support();
    // Rules are not tied to the device and outlive the process, so those left by a run that ended
    // without `deinit` are cleared before new ones are added.
    remove_rules(LINUX_TUNNEL_ROUTING_TABLE);
    if (!setup_routes(LINUX_TUNNEL_ROUTING_TABLE)) {
        return {-1, "Unable to setup routes for linuxtun session"};
    }
    setup_dns();
    return {0, nullptr};
}

// The device is not persistent: closing its last descriptor removes it together with its routes.
// The rules would stay, so they are deleted one by one.
void VpnLinuxTunnel::deinit() {
    close(fd);
    remove_rules(LINUX_TUNNEL_ROUTING_TABLE);
    system_dns_set = false;
}

/** The device with IFF_VNET_HDR, or without it when the kernel refuses; -1 when neither opens. */
static int open_tun_device(ifreq &ifr, bool &vnet_hdr) {
    for (bool with_header : {true, false}) {
        int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (tun < 0) {
            // The header flag plays no part in opening the node, so a failure here ends the
            // attempt without a second round.
            errlog(g_logger, "Failed to open /dev/net/tun: {}", strerror(errno));
            return -1;
        }
        ifr = {};
        // IFF_NO_PI drops the packet-information prefix in front of each packet. The name is left
        // empty, so the kernel picks one, such as tun0, and writes it back into `ifr`.
        ifr.ifr_flags = short(IFF_TUN | IFF_NO_PI | (with_header ? IFF_VNET_HDR : 0));
        if (ioctl(tun, TUNSETIFF, &ifr) == 0) {
            vnet_hdr = with_header;
            return tun;
        }
        // Saved first, because close() may overwrite errno.
        int error = errno;
        close(tun);
        if (!with_header) {
            errlog(g_logger, "ioctl TUNSETIFF failed: {}", strerror(error));
        } else {
            dbglog(g_logger, "ioctl TUNSETIFF with IFF_VNET_HDR failed: {}", strerror(error));
        }
    }
    return -1;
}

// Not in every <linux/if_tun.h> yet.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

// Asks for the most and steps down. The descriptor must come from a device with IFF_VNET_HDR,
// since that header describes the large segments. Even the last result is HEADER and not NONE:
// without offloads the header still precedes every packet.
TcpipTunOffload linux_tun_set_offloads(int fd) {
    // Segmentation offload is accepted only together with checksum offload.
    constexpr unsigned TSO = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (ioctl(fd, TUNSETOFFLOAD, TSO | TUN_F_USO4 | TUN_F_USO6) == 0) {
        return TCPIP_TUN_OFFLOAD_USO;
    }
    // Kernels before 6.2 know no USO and refuse the whole request.
    dbglog(g_logger, "ioctl TUNSETOFFLOAD with USO failed: {}", strerror(errno));
    if (ioctl(fd, TUNSETOFFLOAD, TSO) == 0) {
        return TCPIP_TUN_OFFLOAD_TSO;
    }
    warnlog(g_logger, "ioctl TUNSETOFFLOAD failed, the device runs without offloads: {}", strerror(errno));
    return TCPIP_TUN_OFFLOAD_HEADER;
}

int VpnLinuxTunnel::tun_open() {
    ifreq ifr{};
    bool vnet_hdr = false;
    int tun = open_tun_device(ifr, vnet_hdr);
    if (tun < 0) {
        return -1;
    }
    offload = vnet_hdr ? linux_tun_set_offloads(tun) : TCPIP_TUN_OFFLOAD_NONE;
    fd = tun;
    // The length is bounded because a name filling the whole array would have no terminator.
    name.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
    // Looked up now, while the device is still in this process's namespace; once `setup_if` has
    // moved it, the name no longer resolves here.
    if_index = if_nametoindex(name.c_str());
    infolog(g_logger, "Device {} opened{}", name,
            offload == TCPIP_TUN_OFFLOAD_USO       ? " with offloads (checksum, TSO, USO)"
                    : offload == TCPIP_TUN_OFFLOAD_TSO ? " with offloads (checksum, TSO)"
                                                       : "");
    return fd;
}

void VpnLinuxTunnel::setup_if() {
    if (!netns.empty()) {
        // Runs on the host, where the device still is; the commands after it run inside the
        // namespace. The move comes first because changing namespace drops the addresses of an
        // interface.
        if (!sys_cmd_bool(fmt::format("ip link set {} netns {}", name, utils::escape_shell_arg(netns)))) {
            errlog(g_logger, "Failed to move tunnel interface to network namespace {}", netns);
            return;
        }
        infolog(g_logger, "Moved tunnel interface {} to network namespace {}", name, netns);
    }
    std::string ipv4 = make_host_range(utils::safe_string_view(settings->ipv4_address)).to_string();
    if (!netns_sys_cmd_bool(netns, fmt::format("ip addr add {} dev {}", ipv4, name))) {
        errlog(g_logger, "Failed to set IPv4 address");
        return;
    }
    std::string ipv6 = make_host_range(utils::safe_string_view(settings->ipv6_address)).to_string();
    auto result = netns_sys_cmd_with_output(netns, fmt::format("ip -6 addr add {} dev {}", ipv6, name));
    if (result.has_error()) {
        warnlog(g_logger, "Failed to set IPv6 address: {}", result.error()->str());
    } else {
        ipv6_set = true;
    }
    // Has to happen before `setup_routes`: the kernel refuses routes over a device that is down.
    if (!netns_sys_cmd_bool(netns, fmt::format("ip link set dev {} mtu {} up", name, settings->mtu))) {
        errlog(g_logger, "Failed to bring up tunnel interface");
    }
}

// The probes run on the host: the source ports in question are those of the host's own sockets.
bool VpnLinuxTunnel::check_sport_rule_support() {
    // Listing changes nothing, and an `ip` that does not know the sport selector exits with an
    // error, so the exit status is the answer.
    auto result = tunnel_utils::sys_cmd_with_output("ip rule show sport 65535");
    if (result.has_error()) {
        dbglog(g_logger, "IPv4 sport rule not supported: {}", result.error()->str());
        return false;
    }
    if (!ipv6_set) {
        return true;
    }
    result = tunnel_utils::sys_cmd_with_output("ip -6 rule show sport 65535");
    if (result.has_error()) {
        dbglog(g_logger, "IPv6 sport rule not supported: {}", result.error()->str());
        // One family without support turns the rules off for both, as there is a single flag.
        return false;
    }
    return true;
}

// Covers both families whatever `ipv6_set` says, since leftovers may come from a run that had
// IPv6. The selectors must match those `setup_routes` adds, or old rules would survive.
void VpnLinuxTunnel::remove_rules(int16_t table) {
    for (const char *family : {"ip", "ip -6"}) {
        sys_cmd_netns_ignore_errors(netns, fmt::format("{} rule del prio {} lookup {}", family, RULE_PRIO_TABLE, table));
        for (const char *ports : SPORT_RANGES) {
            sys_cmd_netns_ignore_errors(
                    netns, fmt::format("{} rule del prio {} sport {} lookup main", family, RULE_PRIO_SPORT, ports));
        }
    }
}

// A route the kernel refuses is tried once more as its two halves (the kernel refuses, for one, a
// default route where one exists already).
bool VpnLinuxTunnel::add_route(const CidrRange &range, const std::string &table) {
    const char *family = range.get_address().size() == 16 ? "ip -6" : "ip";
    auto add = [&](const CidrRange &r) {
        return netns_sys_cmd_bool(netns, fmt::format("{} ro add {} dev {} table {}", family, r.to_string(), name, table));
    };
    if (add(range)) {
        return true;
    }
    auto halves = split_in_halves(range);
    return halves.has_value() && add(halves->first) && add(halves->second);
}

// Fills the table before any rule leads to it, and stops at the first route or rule that is
// refused.
bool VpnLinuxTunnel::setup_routes(int16_t table) {
    RouteLists lists = build_route_lists(as_span(settings->included_routes), as_span(settings->excluded_routes));
    // Without source-port rules no separate table is used: the routes go to main, which is
    // consulted without a rule of ours.
    std::string table_text = sport_rules_supported ? std::to_string(table) : "main";
    if (!ipv6_set) {
        // The emptied list also keeps the IPv6 rules from being added below.
        lists.ipv6.clear();
    }
    for (const auto *list : {&lists.ipv4, &lists.ipv6}) {
        for (const CidrRange &range : *list) {
            if (!add_route(range, table_text)) {
                return false;
            }
        }
    }
    if (!sport_rules_supported) {
        return true;
    }
    // The table rule goes last, so at no moment are packets from the excepted ports looked up in
    // the tunnel table.
    auto add_rules = [&](const char *family) {
        for (const char *ports : SPORT_RANGES) {
            if (!netns_sys_cmd_bool(
                        netns, fmt::format("{} rule add prio {} sport {} lookup main", family, RULE_PRIO_SPORT, ports))) {
                return false;
            }
        }
        return netns_sys_cmd_bool(netns, fmt::format("{} rule add prio {} lookup {}", family, RULE_PRIO_TABLE, table));
    };
    if (!lists.ipv4.empty() && !add_rules("ip")) {
        return false;
    }
    if (!lists.ipv6.empty() && !add_rules("ip -6")) {
        return false;
    }
    return true;
}

// The outcome is left in `system_dns_set`. Only servers that were accepted but do not show up in
// the listing are tried again; a failing command ends the attempt. With five tries there are four
// pauses, about four seconds.
void VpnLinuxTunnel::setup_dns() {
    system_dns_set = false;
    auto servers = as_span(settings->dns_servers);
    if (servers.empty()) {
        // Nothing to set counts as done.
        system_dns_set = true;
        return;
    }
    std::string quoted;
    for (const char *server : servers) {
        if (!quoted.empty()) {
            quoted += ' ';
        }
        quoted += utils::escape_shell_arg(utils::safe_string_view(server));
    }
    for (int attempt = 1; attempt <= DNS_ATTEMPTS; ++attempt) {
        if (netns_sys_cmd_with_output(netns, fmt::format("resolvectl dns {} {}", name, quoted)).has_error()) {
            warnlog(g_logger, "System DNS servers are not set");
            return;
        }
        auto current = netns_sys_cmd_with_output(netns, fmt::format("resolvectl dns {}", name));
        if (current.has_error()) {
            warnlog(g_logger, "Can't get the list of system DNS servers set");
            return;
        }
        bool applied = false;
        // One of the servers in the listing is enough.
        for (const char *server : servers) {
            if (current->find(utils::safe_string_view(server)) != std::string::npos) {
                applied = true;
                break;
            }
        }
        if (applied) {
            // The domain "~." makes systemd-resolved prefer this interface's servers for all
            // names; the quotes keep the shell from touching the tilde.
            if (netns_sys_cmd_with_output(netns, fmt::format("resolvectl domain {} '~.'", name)).has_error()) {
                warnlog(g_logger, "Can't enable DNS leak protection settings on the interface");
            } else {
                system_dns_set = true;
                infolog(g_logger, "System DNS servers are successfully set");
            }
            return;
        }
        if (attempt == DNS_ATTEMPTS) {
            warnlog(g_logger, "System DNS servers are not set after {} tries", DNS_ATTEMPTS);
            return;
        }
        warnlog(g_logger, "System DNS servers are set but not applied, retrying");
        // False means `stop_retries` was called, possibly during the pause.
        if (!pause_before_retry(DNS_RETRY_PAUSE)) {
            warnlog(g_logger, "System DNS servers are not set: the program is stopping");
            return;
        }
    }
}

} // namespace qv
