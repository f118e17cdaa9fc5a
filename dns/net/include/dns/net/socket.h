#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/defs.h"
#include "common/error.h"
#include "common/logger.h"
#include "common/socket_address.h"

namespace qv {

/** No outbound interface, an interface index, or an interface name. */
using IfIdVariant = std::variant<std::monostate, uint32_t, std::string>;

namespace utils {
enum TransportProtocol : int32_t {
    TP_UDP = 0, ///< datagrams, a UDP socket
    TP_TCP = 1, ///< a byte stream, a TCP stream
};

/** "TP_UDP", "TP_TCP", or "TP_UNKNOWN" for any other value. */
constexpr std::string_view transport_name(TransportProtocol proto) {
    switch (proto) {
    case TP_UDP:
        return "TP_UDP";
    case TP_TCP:
        return "TP_TCP";
    }
    return "TP_UNKNOWN";
}
} // namespace utils

namespace dns {

/** A host name and a port: the peer of a connect through a proxy that resolves names. */
struct NamePort {
    std::string name;
    uint16_t port = 0;
};

/** The peer of a connect. */
using AddressVariant = std::variant<SocketAddress, NamePort>;

/** "variant(" + the address's "{}:{}" text, or name and port joined by ":", + ")" */
std::string address_variant_str(const AddressVariant &peer);

enum SocketError : int32_t {
    SE_GENERIC_ERROR = 0,
    SE_ALREADY_CONNECTED = 1,
    SE_PREPARE_ERROR = 2,
    SE_SET_TIMEOUT_FAILED = 3,
    SE_TIMED_OUT = 4,
    SE_CONNECTION_REFUSED = 5,
    SE_NONEXISTENT_CONNECTION_ID = 6,
    SE_DUPLICATE_CONNECTION_ID = 7,
    SE_INVALID_CONNECTION_STATE = 8,
    SE_UNEXPECTED_DATA = 9,
    SE_UDP_ASSOCIATION_TERMINATED = 10,
    SE_UDP_ASSOCIATION_NOT_FOUND = 11,
    SE_BAD_PROXY_REPLY = 12,
    SE_TLS_ERROR = 13,
    SE_PROXY_ERROR = 14,
    SE_ASYNC_OPERATION_IN_PROGRESS = 15,
    SE_BIND_TO_IF_FAILED = 16,
    SE_INVALID_SOCKET_PARAMETERS = 17,
};

/** What a socket is asked for: its transport, outbound interface and proxy bypass. */
struct SocketParameters {
    utils::TransportProtocol proto = utils::TP_UDP;
    IfIdVariant outbound_interface;
    /** Make a direct socket even when an outbound proxy is configured. */
    bool ignore_proxy_settings = false;
};

class EventLoop;

/**
 * The socket interface: connect with a loop, a peer, callbacks and an optional time-out,
 * then send; everything else arrives through the callbacks, on the loop thread.
 * A successful `connect` only means the attempt started: its outcome (`on_connected` or
 * `on_close` with the error) always comes after `connect` has returned. After `on_close`
 * the owner destroys the socket; a destroyed socket calls nothing.
 */
class Socket {
public:
    struct Callbacks {
        void (*on_connected)(void *arg) = nullptr;
        /** Null: the socket does not read. The data is valid during the call only. */
        void (*on_read)(void *arg, Uint8View data) = nullptr;
        /** Empty error: orderly end of stream. */
        void (*on_close)(void *arg, Error<SocketError> error) = nullptr;
        void *arg = nullptr;
    };

    struct ConnectParameters {
        EventLoop *loop = nullptr;
        const AddressVariant *peer = nullptr;
        Callbacks callbacks;
        std::optional<std::chrono::microseconds> timeout;
    };

    /** Called once with a new descriptor before it connects; an error fails the connect. */
    struct PrepareFdCallback {
        Error<SocketError> (*func)(void *arg, int fd, const SocketAddress &peer, const IfIdVariant &outbound_interface)
                = nullptr;
        void *arg = nullptr;
    };

    Socket(std::string log_name, SocketParameters parameters, PrepareFdCallback prepare_fd);
    virtual ~Socket() = default;

    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    /** The negotiated application protocol; empty except on TLS sockets. */
    virtual std::optional<std::string> get_alpn() const {
        return std::nullopt;
    }
    /** Empty when there is no descriptor. */
    virtual std::optional<int> get_fd() const = 0;
    virtual Error<SocketError> connect(ConnectParameters params) = 0;
    /** Copies the data. */
    virtual Error<SocketError> send(Uint8View data) = 0;
    /** False when the timer could not be armed. */
    virtual bool set_timeout(std::chrono::microseconds timeout) = 0;
    virtual Error<SocketError> set_callbacks(Callbacks callbacks) = 0;

    utils::TransportProtocol get_protocol() const {
        return m_parameters.proto;
    }
    /** The connected peer; the empty address when there is no descriptor or it is unknown. */
    SocketAddress get_peer() const;
    /** Process-wide socket number: 0 for the first socket, then counting up. */
    uint64_t get_id() const {
        return m_id;
    }

protected:
    /** Runs the descriptor hook, if any, on the socket's descriptor before it connects to `peer`. */
    Error<SocketError> prepare_descriptor(const SocketAddress &peer) const;
    /**
     * The socket address a connect goes to. SE_INVALID_SOCKET_PARAMETERS when the peer is
     * missing or not a socket address, SE_ALREADY_CONNECTED when `connected`.
     */
    Result<SocketAddress, SocketError> connect_peer(const ConnectParameters &params, bool connected) const;

    Logger m_log;
    uint64_t m_id;
    SocketParameters m_parameters;
    PrepareFdCallback m_prepare_fd;
};

} // namespace dns

template <>
struct ErrorCodeText<dns::SocketError> {
    std::string operator()(dns::SocketError code) const;
};

} // namespace qv

// Socket log lines: "{function}: [id={}] {function}(): {text}"
#define QV_SOCK_LOG_(lvl, fmtstr, ...) QV_LOG_(m_log, lvl, "{}: [id={}] {}(): " fmtstr, __func__, m_id, __func__, ##__VA_ARGS__)
