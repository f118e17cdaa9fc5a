#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "dns/net/coro.h"
#include "dns/net/ldns_pkt_ptr.h"
#include "dns/net/socket_factory.h"
#include "dns/upstream/dnscrypt/dnscrypt_server_info.h"
#include "dns/upstream/stamp/server_stamp.h"
#include "dns/upstream/upstream.h"

namespace qv::dns::dnscrypt {

/**
 * The two client operations of DNSCrypt over one transport: `dial` prepares a server from
 * its stamp (new key pair, certificate fetch), `exchange` sends one encrypted query to a
 * prepared server. Holds nothing but the transport; every call is independent. The tasks do
 * no work until awaited; they run on `loop` and reach the network only through the factory.
 * The socket parameters' protocol is replaced by `protocol`.
 */
class Client {
public:
    enum DialError : int32_t {
        DIAL_STAMP_PARSE_ERROR = 0,
        DIAL_NOT_DNSCRYPT_STAMP = 1,
        DIAL_KEYPAIR_ERROR = 2,
        DIAL_EMPTY_PROVIDER_NAME = 3,
        DIAL_CERT_FETCH_ERROR = 4,
    };

    struct DialInfo {
        ServerInfo server_info;
        /** How long the certificate fetch took. */
        Millis rtt{0};
    };

    struct ExchangeInfo {
        ldns_pkt_ptr packet;
        /** Whole milliseconds from encoding the query to the decoded reply. */
        Millis rtt{0};
    };

    using DialResult = Result<DialInfo, DialError>;
    using ExchangeResult = Result<ExchangeInfo, DnsError>;

    explicit Client(utils::TransportProtocol protocol)
            : protocol(protocol) {
    }

    /**
     * A fresh key pair, the stamp's provider key, address (port 443 when it has none) and
     * provider name (a final dot added), and the server's current certificate. The stamp's
     * protocol is not checked. The stamp is read before the first wait only.
     * Errors: DIAL_KEYPAIR_ERROR, DIAL_EMPTY_PROVIDER_NAME (nothing sent),
     * DIAL_CERT_FETCH_ERROR caused by the fetch's error.
     */
    coro::Task<DialResult> dial(const ServerStamp &stamp, EventLoop &loop, Millis timeout,
            const SocketFactory *socket_factory, SocketFactory::SocketParameters socket_parameters) const;

    /** The same from a stamp's text: also DIAL_STAMP_PARSE_ERROR and DIAL_NOT_DNSCRYPT_STAMP. */
    coro::Task<DialResult> dial(std::string_view stamp_str, EventLoop &loop, Millis timeout,
            const SocketFactory *socket_factory, SocketFactory::SocketParameters socket_parameters) const;

    /**
     * Encrypts `message` for `server_info`, sends it once and decrypts the reply; neither its
     * id nor its truncation flag is checked. Errors: DE_ENCODE_ERROR, DE_ENCRYPT_ERROR,
     * DE_NESTED_DNS_ERROR (the network exchange's error as cause), DE_DECRYPT_ERROR,
     * DE_DECODE_ERROR. `message` and `server_info` must outlive the task.
     */
    coro::Task<ExchangeResult> exchange(const ldns_pkt &message, const ServerInfo &server_info, EventLoop &loop,
            Millis timeout, const SocketFactory *socket_factory,
            SocketFactory::SocketParameters socket_parameters) const;

    utils::TransportProtocol protocol;
};

} // namespace qv::dns::dnscrypt

template <>
struct qv::ErrorCodeText<qv::dns::dnscrypt::Client::DialError> {
    std::string operator()(qv::dns::dnscrypt::Client::DialError code) const;
};
