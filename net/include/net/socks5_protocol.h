#pragma once

// SOCKS5 wire format and negotiation steps, free of sockets: bytes in, a decision out.
// The server engine (net/socks5_listener.h) feeds these with what a client sent and
// carries the decision out on the connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/defs.h"
#include "common/socket_address.h"

namespace qv {

/** Connection states of the SOCKS5 server; the names appear in log lines. */
enum Socks5ConnState : int {
    S5CONNS_IDLE = 0,                      ///< waiting for the greeting; a new UDP flow
    S5CONNS_WAITING_USERNAME_PASSWORD = 1, ///< user name and password method chosen
    S5CONNS_WAITING_REQUEST = 2,           ///< waiting for the request
    S5CONNS_WAITING_CONNECT_RESULT = 3,    ///< connect request raised, waiting for the answer
    S5CONNS_WAITING_ACCEPT = 4,            ///< success reply queued, waiting until it is written
    S5CONNS_ESTABLISHED = 5,               ///< relaying
    S5CONNS_FAILED = 6,                    ///< failure reply queued or sent
};

/** "S5CONNS_IDLE" ...; "UNKNOWN" for a value out of range. */
std::string_view socks5_conn_state_name(int state);

/** Authentication methods; 0x80 and 0x82 are private twins of 0x00 and 0x02. */
enum Socks5AuthMethod : uint8_t {
    S5AM_NO_AUTHENTICATION = 0x00,
    S5AM_USERNAME_PASSWORD = 0x02,
    S5AM_PRIVATE_NO_AUTHENTICATION = 0x80,
    S5AM_PRIVATE_USERNAME_PASSWORD = 0x82,
    S5AM_NO_ACCEPTABLE_METHODS = 0xff,
};

enum Socks5Command : uint8_t {
    S5CMD_CONNECT = 1,
    S5CMD_BIND = 2,
    S5CMD_UDP_ASSOCIATE = 3,
};

/** Address types; the 0xFx types carry the requesting application's name first. */
enum Socks5AddressType : uint8_t {
    S5AT_IPV4 = 0x01,
    S5AT_DOMAINNAME = 0x03,
    S5AT_IPV6 = 0x04,
    S5AT_APPNAME_IPV4 = 0xf1,
    S5AT_APPNAME_DOMAINNAME = 0xf3,
    S5AT_APPNAME_IPV6 = 0xf4,
};

/** Reply codes (REP) the server sends. */
enum Socks5ReplyCode : uint8_t {
    S5RC_SUCCEEDED = 0,
    S5RC_GENERAL_FAILURE = 1,
    S5RC_HOST_UNREACHABLE = 4,
    S5RC_CONNECTION_REFUSED = 5,
    S5RC_TTL_EXPIRED = 6,
    S5RC_COMMAND_NOT_SUPPORTED = 7,
    S5RC_ADDRESS_TYPE_NOT_SUPPORTED = 8,
};

constexpr uint8_t SOCKS5_VERSION = 5;
constexpr uint8_t SOCKS5_AUTH_VERSION = 1;

/** Where a request or a datagram goes. */
struct Socks5Destination {
    enum Kind : int {
        ADDRESS = 0,
        HOST_NAME = 1,
    };
    int kind = ADDRESS;
    SocketAddress address; ///< kind ADDRESS, port included
    std::string host;      ///< kind HOST_NAME
    uint16_t port = 0;     ///< both kinds
};

/** Length of a DST.ADDR field, read from ATYP onwards. */
struct Socks5AddressLength {
    enum Status {
        KNOWN,        ///< `length` is the size of DST.ADDR
        INCOMPLETE,   ///< at least `length` bytes from ATYP on are needed to know it
        UNKNOWN_TYPE, ///< ATYP is not one of ours; `length` is 0
    };
    Status status;
    size_t length;
};

/**
 * The length of DST.ADDR of the address whose ATYP byte is `from_atyp[0]`.
 * An empty view is INCOMPLETE with length 1.
 */
Socks5AddressLength socks5_address_length(Uint8View from_atyp);

/** Configured credentials: both empty for none. */
struct Socks5Credentials {
    std::string_view username;
    std::string_view password;
};

/** What one negotiation step decided. */
struct Socks5Step {
    enum Action {
        /// The message is incomplete: nothing is consumed; `need` bytes in all must be there
        /// before the step can decide (a lower bound while a length byte is still missing).
        WAIT,
        /// Send `reply`, consume `consumed` bytes and go to `next_state`.
        REPLY,
        /// A CONNECT request of `consumed` bytes; `destination` and `app_name` are filled.
        CONNECT,
        /// A UDP ASSOCIATE request of `consumed` bytes; `destination` is where the client will
        /// send from, as it stated it.
        UDP_ASSOCIATE,
    };
    Action action = WAIT;
    size_t need = 0;
    size_t consumed = 0;
    Socks5ConnState next_state = S5CONNS_IDLE;
    Uint8Vector reply;
    /// 6 once the request named CONNECT (even if it then failed), else 0.
    int protocol = 0;
    Socks5Destination destination;
    std::string app_name;
};

/**
 * Runs the negotiation step of `state` (S5CONNS_IDLE, S5CONNS_WAITING_USERNAME_PASSWORD or
 * S5CONNS_WAITING_REQUEST) over the buffered bytes `data`, which start at a message
 * boundary. `local_port` is the port the client connected to (BND.PORT of failure replies);
 * `id` and `protocol` only label log lines. Failures answer with a REPLY whose next state is
 * S5CONNS_FAILED. Any other state gives a REPLY into S5CONNS_FAILED with an empty reply.
 */
Socks5Step socks5_negotiate(int state, const Socks5Credentials &credentials, Uint8View data, uint16_t local_port,
        uint64_t id = 0, int protocol = 0);

/**
 * Reply {5, rep, 0, ATYP, BND.ADDR, BND.PORT} with an address: ATYP 1 for IPv4 and IPv4-mapped
 * addresses, ATYP 4 for IPv6. An empty address is sent as 0.0.0.0.
 */
Uint8Vector socks5_make_reply(uint8_t rep, const SocketAddress &address, uint16_t port);
/** Reply with ATYP 3: the host name's length byte and the name (cut to 255 bytes). */
Uint8Vector socks5_make_reply(uint8_t rep, std::string_view host, uint16_t port);

/** A parsed UDP relay datagram header. */
struct Socks5UdpHeader {
    enum Status {
        OK,
        TOO_SHORT,          ///< fewer bytes than the header needs
        BAD_RESERVED,       ///< RSV not 0
        FRAGMENTED,         ///< FRAG not 0
        UNSUPPORTED_TYPE,   ///< ATYP other than 1 and 4
    };
    Status status = TOO_SHORT;
    uint8_t atyp = 0;
    size_t length = 0;       ///< header length; the payload follows
    SocketAddress destination;
};

/** Parses {RSV(2), FRAG, ATYP, DST.ADDR, DST.PORT} at the start of `datagram`. */
Socks5UdpHeader socks5_parse_udp_header(Uint8View datagram);
/** The header {0, 0, 0, ATYP, address, port} for a datagram coming from `source`. */
Uint8Vector socks5_make_udp_header(const SocketAddress &source);

/** Log-line suffix of a connection: "-TCP" for 6, "-UDP" for 17, else "". */
std::string_view socks5_protocol_suffix(int protocol);

} // namespace qv
