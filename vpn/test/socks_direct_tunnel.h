/*
 * Client events arrive through one static callback and are matched by id to an entry in a map,
 * which owns that connection's socket. Socket events come back through static callbacks holding a
 * raw pointer to the same entry. A connect request creates the socket and is answered with a
 * result code, and reading from a TCP destination starts once the listener reports the connection
 * accepted. From then on reading from one side is switched off when the other has no room, and on
 * again when space appears. Nothing here is locked, so calls belong on the client's event loop.
 */
#pragma once

// A stand-in for the tunnel behind a client listener: every connection goes straight to its
// destination (loopback only) over the TCP or UDP socket, and data is relayed both ways
// keeping the listener's flow-control contract.

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <variant>

#include "net/tcp_socket.h"
#include "net/udp_socket.h"
#include "vpn/client_listener.h"
#include "vpn/vpn_client.h"

namespace qv::test {

class DirectTunnel {
public:
    explicit DirectTunnel(VpnClient *client)
            : m_client(client) {
    }
    ~DirectTunnel() {
        m_connections.clear();
    }
    DirectTunnel(const DirectTunnel &) = delete;
    DirectTunnel &operator=(const DirectTunnel &) = delete;

    // The callback keeps a bare pointer to this object, so the tunnel has to outlive the listener
    // that was given the handler.
    ClientHandler handler() {
        return {&DirectTunnel::on_client_event, this};
    }
    // Needed before the first connect request, because the pointer is used unchecked. It cannot be
    // a constructor argument: the listener's init already takes this tunnel's handler.
    void set_listener(ClientListener *listener) {
        m_listener = listener;
    }

    // Loop thread only.
    size_t connect_requests = 0;
    size_t closed = 0;

private:
    struct TcpDeleter {
        void operator()(TcpSocket *s) const {
            tcp_socket_destroy(s);
        }
    };
    struct UdpDeleter {
        void operator()(UdpSocket *s) const {
            udp_socket_destroy(s);
        }
    };
    // Sits on the heap behind a unique_ptr, so the raw pointer given to socket callbacks stays
    // good when the map rehashes. The protocol decides which of tcp and udp is set, and testing
    // them for null tells the two kinds apart.
    struct Connection {
        DirectTunnel *tunnel;
        uint64_t id;
        bool accepted = false;
        bool client_blocked = false;
        std::unique_ptr<TcpSocket, TcpDeleter> tcp;
        std::unique_ptr<UdpSocket, UdpDeleter> udp;
    };

    static SocketAddress resolve(const TunnelAddress &destination) {
        if (const auto *address = std::get_if<SocketAddress>(&destination)) {
            return *address;
        }
        const auto &name = std::get<NamePort>(destination);
        return name.name == "localhost" ? SocketAddress("127.0.0.1", name.port) : SocketAddress{};
    }

    Connection *find(uint64_t id) {
        auto it = m_connections.find(id);
        return it != m_connections.end() ? it->second.get() : nullptr;
    }

    static void on_client_event(void *arg, ClientEvent what, void *data) {
        auto *self = static_cast<DirectTunnel *>(arg);
        switch (what) {
        case CLIENT_EVENT_CONNECT_REQUEST:
            self->on_connect_request(*static_cast<ClientConnectRequestEvent *>(data));
            break;
        case CLIENT_EVENT_CONNECTION_ACCEPTED:
            if (Connection *c = self->find(*static_cast<uint64_t *>(data))) {
                // From here on a socket error is reported by closing the connection instead of
                // answering the request.
                c->accepted = true;
                self->m_listener->turn_read(c->id, true);
                if (c->tcp != nullptr) {
                    tcp_socket_set_read_enabled(c->tcp.get(), true);
                }
            }
            break;
        case CLIENT_EVENT_READ:
            self->on_client_read(*static_cast<ClientReadEvent *>(data));
            break;
        case CLIENT_EVENT_DATA_SENT:
            // The application took data: room for more from the destination.
            if (Connection *c = self->find(static_cast<ClientDataSentEvent *>(data)->id); c && c->tcp) {
                tcp_socket_set_read_enabled(c->tcp.get(), true);
            }
            break;
        case CLIENT_EVENT_CONNECTION_CLOSED:
            ++self->closed;
            self->m_connections.erase(*static_cast<uint64_t *>(data));
            break;
        default:
            break;
        }
    }

    void on_connect_request(const ClientConnectRequestEvent &request) {
        ++connect_requests;
        SocketAddress peer = resolve(*request.destination);
        if (!peer.valid() || !peer.is_loopback()) {
            m_listener->complete_connect_request(request.id, CCR_REJECT);
            return;
        }
        auto c = std::make_unique<Connection>();
        c->tunnel = this;
        c->id = request.id;
        // Taken before the move below, which leaves c empty.
        Connection *conn = c.get();
        m_connections[request.id] = std::move(c);
        if (request.protocol == 17) {
            UdpSocketParameters parameters{m_client->parameters.ev_loop, {&DirectTunnel::on_udp_event, conn}, 0, peer,
                    m_client->socket_manager(), "direct"};
            conn->udp.reset(udp_socket_create(&parameters));
            if (conn->udp == nullptr) {
                m_connections.erase(request.id);
                m_listener->complete_connect_request(request.id, CCR_REJECT);
                return;
            }
            // UDP has no handshake, so the request passes as soon as the socket exists.
            m_listener->complete_connect_request(request.id, CCR_PASS);
            return;
        }
        TcpSocketParameters parameters{m_client->parameters.ev_loop, {&DirectTunnel::on_tcp_event, conn}, 0,
                m_client->socket_manager(), 0, "direct"};
        conn->tcp.reset(tcp_socket_create(&parameters));
        TcpSocketConnectParameters connect{peer.c_sockaddr(), nullptr, false, false};
        VpnError error = tcp_socket_connect(conn->tcp.get(), &connect);
        // A connect that fails at once is answered here; otherwise the answer comes from
        // on_tcp_event, on connected or error.
        if (error.code != 0) {
            m_connections.erase(request.id);
            m_listener->complete_connect_request(request.id, client_connect_result_from_error(error.code));
        }
    }

    // Reports through event.result how many bytes were taken, or -1 on failure. With 10 bytes
    // offered on TCP and room for 4, it writes 4, sets the result to 4 and turns client reading
    // off; the listener offers the other 6 again after reading resumes.
    void on_client_read(ClientReadEvent &event) {
        Connection *c = find(event.id);
        if (c == nullptr) {
            event.result = -1;
            return;
        }
        if (c->udp != nullptr) {
            event.result = udp_socket_write(c->udp.get(), event.data, event.length).code == 0 ? int(event.length) : -1;
            return;
        }
        size_t n = std::min(event.length, tcp_socket_available_to_write(c->tcp.get()));
        if (n > 0 && tcp_socket_write(c->tcp.get(), event.data, n).code != 0) {
            event.result = -1;
            return;
        }
        event.result = int(n);
        if (n < event.length) {
            c->client_blocked = true;
            m_listener->turn_read(c->id, false);
        }
    }

    static void on_tcp_event(void *arg, TcpSocketEvent what, void *data) {
        auto *c = static_cast<Connection *>(arg);
        DirectTunnel *self = c->tunnel;
        switch (what) {
        case TCP_SOCKET_EVENT_CONNECTED:
            self->m_listener->complete_connect_request(c->id, CCR_PASS);
            break;
        case TCP_SOCKET_EVENT_READABLE:
            self->forward_to_client(c);
            break;
        case TCP_SOCKET_EVENT_SENT:
        case TCP_SOCKET_EVENT_WRITE_FLUSH:
            if (c->client_blocked && tcp_socket_available_to_write(c->tcp.get()) > 0) {
                // Cleared before turn_read, so that a read delivered from inside that call could
                // set it again.
                c->client_blocked = false;
                self->m_listener->turn_read(c->id, true);
            }
            break;
        case TCP_SOCKET_EVENT_ERROR: {
            int code = static_cast<VpnError *>(data)->code;
            // Copied because erasing the entry destroys c, and the listener is told afterwards.
            uint64_t id = c->id;
            if (!c->accepted) {
                self->m_connections.erase(id);
                self->m_listener->complete_connect_request(id, client_connect_result_from_error(code));
            } else {
                tcp_socket_set_read_enabled(c->tcp.get(), false);
                // The entry stays in the map until the closed event erases it.
                self->m_listener->close_connection(id, false, true);
            }
            break;
        }
        case TCP_SOCKET_EVENT_PROTECT:
            break;
        }
    }

    // Peeks, sends, then drains only what the listener accepted, so untaken bytes remain in the
    // socket. With 1000 bytes waiting and room for 300, 300 are sent and drained; if the next
    // round finds no room, reading stops until a data-sent event turns it back on.
    void forward_to_client(Connection *c) {
        for (;;) {
            TcpSocketPeekResult peek = tcp_socket_peek(c->tcp.get());
            if (peek.status == TCP_SOCKET_PEEK_NOTHING) {
                return;
            }
            if (peek.status == TCP_SOCKET_PEEK_EOF) {
                // Everything before it has been handed on.
                tcp_socket_set_read_enabled(c->tcp.get(), false);
                m_listener->close_connection(c->id, true, true);
                return;
            }
            size_t room = m_listener->flow_control_info(c->id).send_buffer_size;
            if (room == 0) {
                tcp_socket_set_read_enabled(c->tcp.get(), false);
                return;
            }
            int sent = m_listener->send(c->id, peek.data, std::min(room, peek.length));
            if (sent < 0) {
                tcp_socket_set_read_enabled(c->tcp.get(), false);
                m_listener->close_connection(c->id, false, true);
                return;
            }
            tcp_socket_drain(c->tcp.get(), size_t(sent));
        }
    }

    static void on_udp_event(void *arg, UdpSocketEvent what, void *) {
        auto *c = static_cast<Connection *>(arg);
        if (what != UDP_SOCKET_EVENT_READABLE) {
            return;
        }
        // The UDP length field has 16 bits, so no datagram can exceed this buffer.
        uint8_t buffer[65536];
        for (;;) {
            ssize_t n = udp_socket_recv(c->udp.get(), buffer, sizeof(buffer));
            // A negative count ends the loop; zero is an empty datagram and is passed on.
            if (n < 0) {
                return;
            }
            c->tunnel->m_listener->send(c->id, buffer, size_t(n));
        }
    }

    VpnClient *m_client;
    ClientListener *m_listener = nullptr;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> m_connections;
};

} // namespace qv::test
