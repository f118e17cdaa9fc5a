#pragma once

// What the tunnel relies on of the VPN DNS handling: the DNS handler, which takes DNS flows
// out of the tunnel (as an upstream) and hands the local DNS proxies' answers back into it
// (as a client listener), and the resolver that looks host names up through the tunnel.
// Both run on the VPN core's loop thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/socket_address.h"
#include "vpn/client_listener.h"
#include "vpn/server_upstream.h"

namespace qv {

class ListenerOwner;
class UpstreamOwner;
struct VpnEndpoint;
struct CertVerifyContext;

/** User name and password a SOCKS listener requires; both empty for none. */
struct SocksCredentials {
    std::string username;
    std::string password;
};

/** One configured DNS upstream; only the address text is filled by the tunnel. */
struct DnsUpstreamEntry {
    std::string address;
};

struct DnsHandlerParameters {
    /** The DNS proxy listener's address; empty when no DNS upstreams are configured. */
    SocketAddress listener_address;
    /** The credentials the DNS proxy listener requires of the DNS library's outbound side. */
    SocksCredentials listener_credentials;
    /** In the configured order. */
    std::vector<DnsUpstreamEntry> dns_upstreams;
    /** The VPN client's certificate check, for encrypted upstreams. */
    int (*cert_verify_func)(const char *host_name, const VpnEndpoint *endpoint, const CertVerifyContext *context,
            void *arg) = nullptr;
    void *cert_verify_arg = nullptr;
};

/**
 * The listener side of the DNS handler: the answers of the DNS proxies come back into the
 * tunnel through it. It is an object of its own, reached with `DnsHandler::listener_side`,
 * because both interfaces name `init`, `deinit`, `send` and `close_connection` alike.
 */
class DnsHandlerClientListenerBase : public ClientListener {
public:
    /** Stores parent and handler; CLIR_OK. */
    int init(ListenerOwner *parent, ClientHandler handler) override {
        m_parent = parent;
        m_handler = handler;
        return CLIR_OK;
    }
    void deinit() override {
    }
    void consume(uint64_t, size_t) override {
    }
    FlowControlInfo flow_control_info(uint64_t) override {
        return {8388608, 8388608};
    }
};

/** The upstream of DNS flows; its listener side raises the proxies' answers. */
class DnsHandler : public ServerUpstream {
public:
    using ServerUpstream::ServerUpstream;

    /** Binds both sides to their owner; false when the DNS proxies could not be started. */
    virtual bool initialize(UpstreamOwner *upstream_owner, ListenerOwner *listener_owner,
            ServerHandler upstream_handler, ClientHandler listener_handler) = 0;
    virtual bool update_parameters(DnsHandlerParameters parameters) = 0;
    virtual void on_network_change() = 0;
    /** Marks an upstream-side DNS flow as one of the VPN DNS resolver's. */
    virtual void notify_vpn_resolver_connection(uint64_t server_id) = 0;
    virtual bool is_vpn_resolver_connection(uint64_t client_id) const = 0;
    /** Lives as long as the handler. */
    virtual ClientListener *listener_side() = 0;
};

enum VpnDnsResolverQueue {
    VDRQ_BACKGROUND = 0,
    VDRQ_FOREGROUND = 1,
};

enum VpnDnsRecordType {
    RT_A = 0,
    RT_AAAA = 1,
};

/** Bit 1 << RT_A, bit 1 << RT_AAAA. */
using RecordTypeSet = uint32_t;

/** The addresses found (port 0), or an error text. */
using VpnDnsResolveResult = std::variant<std::vector<SocketAddress>, std::string>;

/** Looks host names up through the tunnel; its flows reach the tunnel from 127.0.0.11. */
class VpnDnsResolver : public ClientListener {
public:
    using Handler = void (*)(void *arg, uint32_t id, VpnDnsResolveResult result);

    /** Queues a query; the handler (if any) runs on the core's loop. None when not queued. */
    virtual std::optional<uint32_t> resolve(VpnDnsResolverQueue queue, std::string_view name, RecordTypeSet types,
            Handler handler, void *arg) = 0;
    virtual void cancel(uint32_t id) = 0;
    /** `queues`: bit 1 << VDRQ_BACKGROUND, bit 1 << VDRQ_FOREGROUND. */
    virtual void cancel_all(uint32_t queues) = 0;
    /** Cancels both queues and de-initialises. */
    virtual void stop() = 0;
};

} // namespace qv
