#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "common/event_loop.h"
#include "common/logger.h"
#include "common/socket_address.h"
#include "net/socks5_listener.h"
#include "vpn/client_listener.h"

namespace qv {

struct VpnSocksListenerConfig {
    /** IPv4 or IPv6 address to listen on; all zero for 127.0.0.1 with a port the system chooses. */
    SockAddrStorage address{};
    /** May be null or empty for none. */
    const char *username = nullptr;
    /** May be null or empty for none. */
    const char *password = nullptr;
};

/**
 * The client listener that serves local SOCKS5 clients over the SOCKS5 server engine.
 * A non-loopback listen address needs credentials.
 */
class SocksListener : public ClientListener {
public:
    /** Copies the configuration. */
    explicit SocksListener(const VpnSocksListenerConfig &config);
    ~SocksListener() override;

    /**
     * Starts the engine on the parent's loop with the parent's connection time-out, socket
     * manager and buffer threshold, then records the listen address in the parent.
     * @return CLIR_ADDR_IN_USE when the address is taken; CLIR_ERROR when the engine refused
     *         the configuration or could not start.
     */
    int init(ListenerOwner *parent, ClientHandler handler) override;
    /** Stops and frees the engine and cancels pending asynchronous closes. */
    void deinit() override;
    /** CCR_PASS -> reply 0, CCR_DROP -> 6, CCR_REJECT -> 5, CCR_UNREACH -> 4. */
    void complete_connect_request(uint64_t id, ClientConnectResult result) override;
    void close_connection(uint64_t id, bool graceful, bool async) override;
    /** `length` when the engine took the data, -1 otherwise. */
    int send(uint64_t id, const uint8_t *data, size_t length) override;
    /** Nothing: the engine gives receive credit back as the tunnel drains its reads. */
    void consume(uint64_t id, size_t length) override;
    FlowControlInfo flow_control_info(uint64_t id) override;
    void turn_read(uint64_t id, bool on) override;

    /** The address listened on, with the port the system chose; valid only while initialised. */
    SocketAddress listen_address() const;

private:
    struct CloseTask;

    static void engine_handler(void *arg, int event, void *data);

    Socks5Listener *m_engine = nullptr;
    std::set<event_loop::AutoTaskId> m_pending_closes;
    SocketAddress m_listen_address;
    std::string m_username;
    std::string m_password;
    Logger m_log{"SOCKS_LISTENER"};
};

} // namespace qv
