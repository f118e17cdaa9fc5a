#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/route_resolver.h"
#include "common/socket_address.h"
#include "dns/net/certificate_verifier.h"
#include "dns/net/socket.h"

namespace qv::dns {

class EventLoop;
class OutboundProxy;
struct OutboundProxySettings;
struct SecureSocketParameters;

/**
 * Makes every socket of the DNS library and prepares each new descriptor (the
 * application's hook, then the outbound interface). Loop thread only. Sockets and proxies
 * keep a plain pointer to the factory: they must be gone before it.
 *
 * With outbound-proxy settings it owns the configured proxy (HTTP CONNECT for protocols 0
 * and 1, SOCKS for 2 to 4, none for other values) and a direct proxy as fall-back; a socket
 * whose transport the proxy carries is then a proxied socket, any other one is direct. The
 * connection to the proxy server itself is never proxied nor bound to an interface.
 */
class SocketFactory {
public:
    using SocketParameters = dns::SocketParameters;

    /** Resolves the outbound proxy's host name. */
    class ProxyBootstrapper {
    public:
        virtual ~ProxyBootstrapper() = default;
        /**
         * Starts resolving `host` with `bootstrap` resolvers; `on_resolved` is called once later
         * (no address on failure). False, without a call, when resolving cannot start.
         */
        virtual bool resolve(std::string_view host, const std::vector<std::string> &bootstrap,
                std::chrono::milliseconds timeout, const IfIdVariant &outbound_interface,
                std::function<void(std::optional<SocketAddress>)> on_resolved)
                = 0;
    };

    using OnSocketCreated
            = std::function<Error<SocketError>(int fd, const SocketAddress &peer, const IfIdVariant &outbound_interface)>;

    struct Parameters {
        EventLoop &loop;
        /** Not owned; must outlive the factory. Null: no outbound proxy. */
        const OutboundProxySettings *oproxy_settings = nullptr;
        std::unique_ptr<ProxyBootstrapper> proxy_bootstrapper;
        std::unique_ptr<CertificateVerifier> verifier;
        bool enable_route_resolver = false;
        OnSocketCreated on_socket_created;
    };

    explicit SocketFactory(Parameters parameters);
    ~SocketFactory();

    SocketFactory(const SocketFactory &) = delete;
    SocketFactory &operator=(const SocketFactory &) = delete;

    /**
     * A proxied socket when an outbound proxy carries `params.proto` and the proxy settings
     * are not ignored; else a TCP stream for TP_TCP, a UDP socket for TP_UDP, nothing for
     * any other protocol.
     */
    std::unique_ptr<Socket> make_socket(SocketParameters params) const;

    /** `make_socket` wrapped in a secured socket with the factory's verifier; empty when that is. */
    std::unique_ptr<Socket> make_secured_socket(SocketParameters params, SecureSocketParameters secure) const;

    /**
     * The hook, then (except for loopback peers) the outbound interface binding.
     * Errors: the hook's own, or SE_BIND_TO_IF_FAILED with the binding error as cause.
     */
    Error<SocketError> prepare_fd(int fd, const SocketAddress &peer, const IfIdVariant &outbound_interface) const;

    const OutboundProxySettings *get_outbound_proxy_settings() const {
        return m_oproxy_settings;
    }
    CertificateVerifier *get_certificate_verifier() const {
        return m_verifier.get();
    }

    /** Ends and destroys the outbound proxy; later sockets are direct. Without one it does nothing. */
    void deinit();

    /** The configured outbound proxy; null without one or after `deinit`. */
    OutboundProxy *get_outbound_proxy() const {
        return m_oproxy.get();
    }
    /** The direct proxy that local destinations of proxied sockets go through. */
    OutboundProxy *get_fallback_proxy() const {
        return m_fallback_oproxy.get();
    }

private:
    std::unique_ptr<Socket> make_direct_socket(SocketParameters params) const;
    static Error<SocketError> on_prepare_fd(
            void *arg, int fd, const SocketAddress &peer, const IfIdVariant &outbound_interface);
    static std::unique_ptr<Socket> on_make_proxy_socket(
            void *arg, utils::TransportProtocol proto, std::optional<SecureSocketParameters> secure);
    static void on_successful_proxy_connection(void *arg);
    static bool on_proxy_connection_failed(void *arg, Error<SocketError> error);
    static OutboundProxy *get_fallback_oproxy(void *arg);

    // Destroyed in reverse order: proxies, route resolver, hook, verifier, bootstrapper.
    EventLoop &m_loop;
    const OutboundProxySettings *m_oproxy_settings;
    std::unique_ptr<ProxyBootstrapper> m_proxy_bootstrapper;
    std::unique_ptr<CertificateVerifier> m_verifier;
    bool m_enable_route_resolver;
    OnSocketCreated m_on_socket_created;
    std::unique_ptr<RouteResolver> m_route_resolver;
    std::unique_ptr<OutboundProxy> m_oproxy;
    std::unique_ptr<OutboundProxy> m_fallback_oproxy;
};

} // namespace qv::dns
