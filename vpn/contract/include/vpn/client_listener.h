#pragma once

// The interface of a traffic source of the VPN core. A listener accepts the connections and
// datagram flows of local applications, names each with a client id taken from its VPN
// client, reports every step of its life to one handler and carries out what the tunnel
// decides. Everything runs on the core's event loop; events are raised synchronously from
// the listener's own callbacks and the handler may call any operation of the same listener.
//
// Reading and flow control:
// 1. While reading is on for a connection, each piece of received data is offered with
//    CLIENT_EVENT_READ.
// 2. The handler writes into `result` how much it took. Taking less than offered, it turns
//    reading off for that connection inside the same call; taking nothing and leaving reading
//    on gets the rest offered again.
// 3. What was not taken is kept and offered again, before newer data, once reading is on.
// 4. Towards the application, `send` takes what can be passed on now, CLIENT_EVENT_DATA_SENT
//    reports what the application side has taken, `flow_control_info` gives the credit left
//    and `consume` returns receive credit for bytes the tunnel has passed on.
//
// Every connection first raises CLIENT_EVENT_CONNECT_REQUEST and its data is held until
// `complete_connect_request`; CCR_PASS leads to CLIENT_EVENT_CONNECTION_ACCEPTED, any other
// answer ends it. A connection ends with exactly one CLIENT_EVENT_CONNECTION_CLOSED, after
// which its id is unknown. The handler never closes a connection from inside a
// CLIENT_EVENT_READ for it: it writes a negative result and the listener ends it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/socket_address.h"
#include "vpn/tunnel_address.h"

namespace qv {

class ListenerOwner;
struct VpnPacket;
struct IcmpEchoReply;

enum ClientEvent {
    CLIENT_EVENT_CONNECT_REQUEST = 0,     ///< `ClientConnectRequestEvent *`
    CLIENT_EVENT_CONNECTION_ACCEPTED = 1, ///< a record that begins with the client id (uint64_t)
    CLIENT_EVENT_CONNECTION_CLOSED = 2,   ///< a record that begins with the client id; the rest is the listener's own
    CLIENT_EVENT_READ = 3,                ///< `ClientReadEvent *`
    CLIENT_EVENT_DATA_SENT = 4,           ///< `ClientDataSentEvent *`
    CLIENT_EVENT_OUTPUT = 5,              ///< the VPN client's output packet record, passed on unchanged
    CLIENT_EVENT_ICMP_ECHO_REQUEST = 6,   ///< an ICMP echo request followed by an int result (0 taken, -1 refused)
    /**
     * `ClientListenerFailedEvent *`: the traffic source is gone for good (a TUN device that was
     * deleted); raised once, and the listener takes no new traffic after it.
     */
    CLIENT_EVENT_LISTENER_FAILED = 7,
};

struct ClientHandler {
    void (*func)(void *arg, ClientEvent what, void *data);
    void *arg;
};

struct ClientConnectRequestEvent {
    uint64_t id;
    int protocol;                     ///< 6 (TCP) or 17 (UDP)
    const SocketAddress *source;      ///< may be null
    const TunnelAddress *destination;
    std::string_view app_name;        ///< empty when the listener knows none
};

struct ClientReadEvent {
    uint64_t id;
    const uint8_t *data;
    size_t length;
    /** 0 on entry; the handler writes the bytes it took (0..length) or a negative error. */
    int result;
};

struct ClientDataSentEvent {
    uint64_t id;
    /** Bytes the application side has taken since the previous report. */
    uint64_t bytes;
};

struct ClientListenerFailedEvent {
    /** What went, for the session's error, e.g. "TUN device tun0 is gone (read failed, errno 77)". */
    std::string_view reason;
};

/** The tunnel's answer to a connect request. */
enum ClientConnectResult {
    CCR_PASS = 0,    ///< connect
    CCR_DROP = 1,    ///< drop it
    CCR_REJECT = 2,  ///< refuse
    CCR_UNREACH = 3, ///< report the destination unreachable
};

/**
 * The answer for a request that ends with the close reason `error` (an errno value):
 * ETIMEDOUT gives CCR_DROP, ENETUNREACH and EHOSTUNREACH give CCR_UNREACH, anything else
 * (0 and -1 included) CCR_REJECT.
 */
ClientConnectResult client_connect_result_from_error(int error);

/** Credit of a client connection towards the application. */
struct FlowControlInfo {
    size_t send_buffer_size; ///< room left in its send buffer
    size_t send_window_size; ///< its send window
};

enum ClientListenerInitResult {
    CLIR_OK = 0,
    CLIR_ADDR_IN_USE = 1,
    CLIR_ERROR = 2,
};

class ClientListener {
public:
    ClientListener() = default;
    ClientListener(const ClientListener &) = delete;
    ClientListener &operator=(const ClientListener &) = delete;
    /** A listener is deinitialised before it is destroyed. */
    virtual ~ClientListener() = default;

    /**
     * Stores parent and handler and starts listening.
     * @return a ClientListenerInitResult; a listener that fails has already deinitialised itself.
     */
    virtual int init(ListenerOwner *parent, ClientHandler handler) = 0;
    /** Stops accepting, closes every connection, releases the traffic source; harmless twice. */
    virtual void deinit() = 0;
    /** The tunnel's answer to CLIENT_EVENT_CONNECT_REQUEST. */
    virtual void complete_connect_request(uint64_t id, ClientConnectResult result) = 0;
    /**
     * Closes one connection; `graceful` false closes at once (TCP: with a reset); `async` true
     * posts the close to the VPN client's event loop instead of closing inside the call.
     */
    virtual void close_connection(uint64_t id, bool graceful, bool async) = 0;
    /** Hands data towards the application: bytes taken (0..length), or negative for an error or unknown id. */
    virtual int send(uint64_t id, const uint8_t *data, size_t length) = 0;
    /** The tunnel has passed on `length` bytes read from this connection. */
    virtual void consume(uint64_t id, size_t length) = 0;
    /** Current credit towards the application; {0, 0} for an unknown id. */
    virtual FlowControlInfo flow_control_info(uint64_t id) = 0;
    /** Starts or stops delivering CLIENT_EVENT_READ for the connection. */
    virtual void turn_read(uint64_t id, bool on) = 0;
    /** Feeds packets handed in by the application; -1 when this listener takes none. */
    virtual int process_client_packets(VpnPacket *packets, uint32_t count);
    /** Hands an ICMP echo reply back to the application side; nothing by default. */
    virtual void process_icmp_reply(const IcmpEchoReply &reply);

protected:
    ListenerOwner *m_parent = nullptr;
    ClientHandler m_handler{};
};

} // namespace qv
