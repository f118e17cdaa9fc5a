#include "dns/net/socket_factory.h"

#include "common/net_utils.h"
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
}

SocketFactory::~SocketFactory() = default;

std::unique_ptr<Socket> SocketFactory::make_socket(SocketParameters params) const {
    // Routing through the outbound proxy (m_oproxy_settings) comes with the proxies; until
    // then every socket is direct.
    return make_direct_socket(std::move(params));
}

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

void SocketFactory::deinit() {
}

} // namespace qv::dns
