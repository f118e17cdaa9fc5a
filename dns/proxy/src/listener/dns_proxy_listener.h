#pragma once

#include <memory>

#include "common/error.h"
#include "common/logger.h"
#include "common/socket_address.h"
#include "dns/net/event_loop.h"
#include "dns/proxy/dns_message_handler.h"
#include "dns/proxy/dnsproxy_error.h"
#include "dns/proxy/dnsproxy_settings.h"

namespace qv::dns {

/**
 * One listening socket of a DNS proxy. Created before the proxy's loop thread runs, then
 * used and destroyed on that thread only. Destroying it closes its socket and connections;
 * requests still in flight then send nothing.
 */
class DnsProxyListener {
public:
    using CreateResult = Result<std::unique_ptr<DnsProxyListener>, DnsProxyInitError>;

    virtual ~DnsProxyListener() = default;

    /**
     * A UDP or TCP listener for `settings`, bound and receiving on `loop`, handing messages to
     * `proxy`; neither is owned and both must outlive the listener. Given a descriptor
     * (`fd` not -1) it serves a duplicate of it and ignores `address` and `port`.
     * Returns code 3 without a proxy, 4 for another protocol, 1 without a loop, 2 for an
     * address that forms no socket address, 5 when a socket operation fails (libuv's text).
     * `max_requests_in_flight` lowers the listener's own limit of requests held at once.
     */
    static CreateResult create_and_listen(const ListenerSettings &settings, DnsMessageHandler *proxy, EventLoop *loop,
            size_t max_requests_in_flight = SIZE_MAX);

    /** The address listened on; after binding to port 0 it holds the port the system chose. */
    virtual SocketAddress get_listen_address() const = 0;
};

/** The context of a message received on a listener. */
DnsMessageInfo make_message_info(utils::TransportProtocol proto, const SocketAddress &peer, std::optional<bool> block_ech);

/** State and set-up shared by the UDP and the TCP listener. */
class ListenerBase : public DnsProxyListener {
public:
    ~ListenerBase() override;

    SocketAddress get_listen_address() const override {
        return m_address;
    }

    /** Copies the settings (with a duplicate of the descriptor) and runs `before_run`. */
    Error<DnsProxyInitError> init(const ListenerSettings &settings, DnsMessageHandler *proxy, EventLoop *loop,
            size_t max_requests_in_flight = SIZE_MAX);

    /** Requests this listener holds at once at most. */
    size_t max_requests_in_flight() const {
        return m_max_in_flight;
    }

protected:
    ListenerBase(std::string_view proto_name, size_t max_in_flight);

    /** Creates, binds and starts the socket. */
    virtual Error<DnsProxyInitError> before_run() = 0;

    /** Takes the descriptor duplicate over (-1 afterwards). */
    int take_fd();
    /** Reads the bound address back after binding to port 0 or adopting a descriptor. */
    void read_back_address(const uv_handle_t *handle);
    Error<DnsProxyInitError> uv_failure(int code) const;

    Logger m_log{"listener"};
    std::string_view m_proto_name;
    DnsMessageHandler *m_proxy = nullptr;
    EventLoop *m_loop = nullptr;
    SocketAddress m_address;
    ListenerSettings m_settings;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    size_t m_max_in_flight;
};

} // namespace qv::dns
