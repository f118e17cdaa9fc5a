/*
 * Decides whether a requested socket goes through the configured outbound proxy or straight to the
 * network, and prepares the descriptors of both kinds. make_socket picks the route and
 * make_secured_socket wraps its result in a SecuredSocket. The proxies call back into
 * on_make_proxy_socket for their own transport sockets, which are always direct. Descriptor
 * preparation ends in prepare_fd, which runs the user's callback and then binds to an interface.
 * The proxies and sockets borrow raw pointers to the factory's members, so the factory has to
 * outlive them.
 */
#include "dns/net/socket_factory.h"

#include "common/net_utils.h"
#include "dns/net/direct_oproxy.h"
#include "dns/net/http_oproxy.h"
#include "dns/net/proxied_socket.h"
#include "dns/net/secured_socket.h"
#include "dns/net/socks_oproxy.h"
#include "dns/net/tcp_stream.h"
#include "dns/net/udp_socket.h"

namespace qv::dns {

SocketFactory::SocketFactory(Parameters parameters)
        : m_loop(parameters.loop)
        , m_oproxy_settings(parameters.oproxy_settings)
        , m_proxy_bootstrapper(std::move(parameters.proxy_bootstrapper))
        , m_verifier(std::move(parameters.verifier))
        , m_enable_route_resolver(parameters.enable_route_resolver)
        , m_on_socket_created(std::move(parameters.on_socket_created)) {
    if (m_enable_route_resolver) {
        m_route_resolver = RouteResolver::create();
    }
    // Without proxy settings both m_oproxy and m_fallback_oproxy stay null, and make_socket then
    // returns direct sockets.
    if (m_oproxy_settings == nullptr) {
        return;
    }
    OutboundProxy::Parameters proxy_parameters{
            m_verifier.get(), m_proxy_bootstrapper.get(), &SocketFactory::on_make_proxy_socket, this};
    switch (m_oproxy_settings->protocol) {
    case HTTP_CONNECT:
    case HTTPS_CONNECT:
        m_oproxy = std::make_unique<HttpOProxy>(m_oproxy_settings, proxy_parameters);
        break;
    case SOCKS4:
    case SOCKS5:
    case SOCKS5_UDP:
        m_oproxy = std::make_unique<SocksOProxy>(m_oproxy_settings, proxy_parameters);
        break;
    }
    // Cleared only after m_oproxy was built with the bootstrapper, so just the fallback proxy goes
    // without one.
    proxy_parameters.bootstrapper = nullptr;
    m_fallback_oproxy = std::make_unique<DirectOProxy>(proxy_parameters);
}

// The proxies hold raw pointers to the verifier, the bootstrapper and this factory, so they are
// destroyed before any of those members.
SocketFactory::~SocketFactory() {
    m_fallback_oproxy.reset();
    m_oproxy.reset();
}

std::unique_ptr<Socket> SocketFactory::make_socket(SocketParameters params) const {
    // The size check comes before test(), so the transport set is never asked about an index
    // outside its range. A transport that the proxy does not support, such as UDP with plain
    // SOCKS5, goes direct instead of failing.
    if (params.ignore_proxy_settings || !m_oproxy || size_t(params.proto) >= OutboundProxy::Transports{}.size()
            || !m_oproxy->get_supported_transports().test(size_t(params.proto))) {
        return make_direct_socket(std::move(params));
    }
    auto *self = const_cast<SocketFactory *>(this);
    return std::make_unique<ProxiedSocket>(ProxiedSocket::Parameters{m_oproxy.get(), std::move(params),
            {&SocketFactory::on_prepare_fd, self},
            {&SocketFactory::on_successful_proxy_connection, &SocketFactory::on_proxy_connection_failed,
                    &SocketFactory::get_fallback_oproxy, self}});
}

// The verifier is lent, not handed over. A null socket is passed on unwrapped, so callers still
// have to check for null.
std::unique_ptr<Socket> SocketFactory::make_secured_socket(SocketParameters params, SecureSocketParameters secure) const {
    std::unique_ptr<Socket> socket = make_socket(std::move(params));
    if (!socket) {
        return socket;
    }
    return std::make_unique<SecuredSocket>(std::move(socket), m_verifier.get(), std::move(secure));
}

// Called by a proxy that needs a socket to its server. It uses make_direct_socket rather than
// make_socket, since the latter could route the proxy's own connection back into the proxy.
std::unique_ptr<Socket> SocketFactory::on_make_proxy_socket(
        void *arg, utils::TransportProtocol proto, std::optional<SecureSocketParameters> secure) {
    auto *self = static_cast<SocketFactory *>(arg);
    std::unique_ptr<Socket> socket = self->make_direct_socket({proto, {}, false});
    if (socket && secure.has_value()) {
        return std::make_unique<SecuredSocket>(std::move(socket), self->m_verifier.get(), std::move(*secure));
    }
    return socket;
}

void SocketFactory::on_successful_proxy_connection(void *) {
}

bool SocketFactory::on_proxy_connection_failed(void *, Error<SocketError>) {
    // A connection that failed through the proxy is not retried directly.
    return false;
}

OutboundProxy *SocketFactory::get_fallback_oproxy(void *arg) {
    return static_cast<SocketFactory *>(arg)->m_fallback_oproxy.get();
}

// Returns null for a transport other than TCP and UDP; the callers above check for it.
std::unique_ptr<Socket> SocketFactory::make_direct_socket(SocketParameters params) const {
    Socket::PrepareFdCallback prepare{&SocketFactory::on_prepare_fd, const_cast<SocketFactory *>(this)};
    switch (params.proto) {
    case utils::TP_TCP:
        return std::make_unique<TcpStream>(std::move(params), prepare);
    case utils::TP_UDP:
        return std::make_unique<UdpSocket>(std::move(params), prepare);
    }
    return nullptr;
}

Error<SocketError> SocketFactory::on_prepare_fd(
        void *arg, int fd, const SocketAddress &peer, const IfIdVariant &outbound_interface) {
    return static_cast<const SocketFactory *>(arg)->prepare_fd(fd, peer, outbound_interface);
}

// The user's callback runs first and its error ends the preparation before any binding. Loopback
// peers are not bound to an interface. For others, an index or name given by the caller takes
// precedence over the route resolver.
Error<SocketError> SocketFactory::prepare_fd(
        int fd, const SocketAddress &peer, const IfIdVariant &outbound_interface) const {
    if (m_on_socket_created) {
        if (auto error = m_on_socket_created(fd, peer, outbound_interface)) {
            return error;
        }
    }
    if (peer.is_loopback()) {
        return {};
    }
    int family = peer.family();
    if (const auto *index = std::get_if<uint32_t>(&outbound_interface)) {
        if (auto error = utils::bind_socket_to_if(fd, family, *index)) {
            return make_error(SE_BIND_TO_IF_FAILED, "", error);
        }
    } else if (const auto *name = std::get_if<std::string>(&outbound_interface)) {
        if (auto error = utils::bind_socket_to_if(fd, family, name->c_str())) {
            return make_error(SE_BIND_TO_IF_FAILED, "", error);
        }
    } else if (m_route_resolver) {
        std::optional<uint32_t> index = m_route_resolver->resolve(peer);
        // The resolver may have answered from an outdated cache, so the first failed bind only
        // flushes the cache and asks again. An error is returned if the second bind fails too. If
        // no route is found, the descriptor stays unbound and the result is still success.
        if (index.has_value() && utils::bind_socket_to_if(fd, family, *index)) {
            m_route_resolver->flush_cache();
            index = m_route_resolver->resolve(peer);
            if (index.has_value()) {
                if (auto error = utils::bind_socket_to_if(fd, family, *index)) {
                    return make_error(SE_BIND_TO_IF_FAILED, "", error);
                }
            }
        }
    }
    return {};
}

// After this, make_socket sees a null m_oproxy and returns direct sockets. A repeated call does
// nothing.
void SocketFactory::deinit() {
    if (m_oproxy) {
        m_oproxy->deinit();
        m_oproxy.reset();
    }
}

} // namespace qv::dns
