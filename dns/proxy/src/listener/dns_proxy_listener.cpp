/*
 * Builds a UDP or TCP listener from its settings and does the set-up both kinds share. The factory
 * picks the class by protocol, then `init` stores the settings, the handler and the loop and ends
 * in the subclass's `before_run`, which opens the socket. An error from `init` goes back to the
 * caller, and the half-built listener is destroyed on the way.
 */
#include "dns_proxy_listener.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "tcp_listener.h"
#include "udp_listener.h"

namespace qv::dns {

DnsMessageInfo make_message_info(utils::TransportProtocol proto, const SocketAddress &peer, std::optional<bool> block_ech) {
    DnsMessageInfo info;
    info.proto = proto;
    info.peer = peer;
    info.block_ech = block_ech;
    info.transparent = false;
    return info;
}

DnsProxyListener::CreateResult DnsProxyListener::create_and_listen(
        const ListenerSettings &settings, DnsMessageHandler *proxy, EventLoop *loop, size_t max_requests_in_flight) {
    if (proxy == nullptr) {
        return make_error(PROXY_IS_NULL);
    }
    std::unique_ptr<ListenerBase> listener;
    switch (settings.protocol) {
    case utils::TP_UDP:
        listener = std::make_unique<UdpListener>();
        break;
    case utils::TP_TCP:
        listener = std::make_unique<TcpListener>();
        break;
    default:
        return make_error(PROTOCOL_NOT_IMPLEMENTED);
    }
    if (Error<DnsProxyInitError> error = listener->init(settings, proxy, loop, max_requests_in_flight)) {
        return error;
    }
    return std::unique_ptr<DnsProxyListener>(std::move(listener));
}

ListenerBase::ListenerBase(std::string_view proto_name, size_t max_in_flight)
        : m_proto_name(proto_name)
        , m_max_in_flight(max_in_flight) {
}

ListenerBase::~ListenerBase() {
    // Not -1 here means the duplicate was not taken over, for instance because `init` failed after
    // the `dup`.
    if (m_settings.fd != -1) {
        ::close(m_settings.fd);
    }
}

Error<DnsProxyInitError> ListenerBase::init(
        const ListenerSettings &settings, DnsMessageHandler *proxy, EventLoop *loop, size_t max_requests_in_flight) {
    // The smaller limit wins, but at least 1 remains: 100 and 0 give 1.
    m_max_in_flight = std::max<size_t>(1, std::min(m_max_in_flight, max_requests_in_flight));
    m_settings = settings;
    // Replaces the copied number, so that the destructor closes the duplicate and not the caller's
    // descriptor.
    m_settings.fd = settings.fd == -1 ? -1 : ::dup(settings.fd);
    if (settings.fd != -1 && m_settings.fd == -1) {
        return make_error(LISTENER_INIT_ERROR, std::string(strerror(errno)));
    }
    if (proxy == nullptr) {
        return make_error(PROXY_NOT_SET);
    }
    if (loop == nullptr) {
        return make_error(EVENT_LOOP_NOT_SET);
    }
    m_proxy = proxy;
    m_loop = loop;
    if (m_settings.fd == -1) {
        m_address = SocketAddress(m_settings.address, m_settings.port);
        if (!m_address.valid()) {
            return make_error(INVALID_ADDRESS, m_settings.address);
        }
    }
    return before_run();
}

int ListenerBase::take_fd() {
    // Leaving -1 behind keeps the destructor from closing a descriptor that has a new owner.
    return std::exchange(m_settings.fd, -1);
}

void ListenerBase::read_back_address(const uv_handle_t *handle) {
    // Port 53 is final as configured; port 0 is looked up. If the handle yields no descriptor,
    // `m_address` stays unchanged.
    if (m_address.valid() && m_address.port() != 0) {
        return;
    }
    if (std::optional<int> fd = uv_handle_fd(handle)) {
        SockAddrStorage local = ::local_sockaddr_from_fd(*fd);
        m_address = SocketAddress(&local.sa);
    }
}

Error<DnsProxyInitError> ListenerBase::uv_failure(int code) const {
    return make_error(LISTENER_INIT_ERROR, std::string(uv_strerror(code)));
}

} // namespace qv::dns
