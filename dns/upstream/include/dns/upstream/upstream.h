#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/socket_address.h"
#include "dns/net/cancellation.h"
#include "dns/net/coro.h"
#include "dns/net/ldns_pkt_ptr.h"
#include "dns/net/socket.h"
#include "dns/upstream/dns_message_info.h"
#include "dns/upstream/url.h"

namespace qv {

/** A duration in whole milliseconds. */
using Millis = std::chrono::milliseconds;

namespace dns {

class EventLoop;
class SocketFactory;

/** Errors of `Upstream::exchange`, the framed connections and the DNSCrypt client. */
enum DnsError : int32_t {
    DE_ENCODE_ERROR = 0,
    DE_DECODE_ERROR = 1,
    DE_ENCRYPT_ERROR = 2,
    DE_DECRYPT_ERROR = 3,
    DE_BOOTSTRAP_ERROR = 4,
    DE_HANDSHAKE_ERROR = 5,
    DE_RETRY_CONNECTION = 6,
    DE_REPLY_ID_MISMATCH = 7,
    DE_REQUEST_PACKET_TOO_SHORT = 8,
    DE_RESPONSE_PACKET_TOO_SHORT = 9,
    DE_TRUNCATED_RESPONSE = 10,
    DE_NESTED_DNS_ERROR = 11,
    DE_CURL_ERROR = 12,
    DE_BAD_RESPONSE = 13,
    DE_SOCKET_ERROR = 14,
    DE_OUTBOUND_PROXY_ERROR = 15,
    DE_CONNECTION_ERROR = 16,
    DE_INTERNAL_ERROR = 17,
    DE_TIMED_OUT = 18,
    DE_SHUTTING_DOWN = 19,
    DE_EXCHANGE_ERROR = 20,
};

/** One DNS upstream as configured. The time-out is the factory's (`UpstreamFactoryConfig`). */
struct UpstreamOptions {
    /** A URL with a scheme, a DNS stamp, or a bare server address with an optional port. */
    std::string address;
    /** Resolvers of the server's host name (encrypted upstreams). */
    std::vector<std::string> bootstrap;
    /** The server's address when already known: used in place of resolving its name. */
    IpAddress resolved_server_ip;
    /** Written into log lines. */
    int32_t id = 0;
    IfIdVariant outbound_interface;
    /** Certificate pins: base64 of SHA-256 digests of the public-key information. */
    std::vector<std::string> fingerprints;
    /** The sockets never go through the outbound proxy. */
    bool ignore_proxy_settings = false;
    bool enable_post_quantum_cryptography = false;
};

/** What the factory copies into every upstream; the loop and socket factory outlive them all. */
struct UpstreamFactoryConfig {
    EventLoop &loop;
    SocketFactory *socket_factory = nullptr;
    bool ipv6_available = true;
    /** "https://" upstreams may use HTTP/3 too ("h3://" always does). */
    bool enable_http3 = false;
    /** Time limit of one exchange; the factory stores 5000 ms for 0. */
    Millis timeout{0};
};

/** The last ten response times of an upstream and how many were recorded. */
struct UpstreamRttHistory {
    std::array<Millis, 10> samples;
    uint64_t count = 0;
};

/** Result of `Upstream::exchange`. */
using ExchangeResult = Result<ldns_pkt_ptr, DnsError>;

/**
 * One DNS server spoken to in one protocol. Owned through a shared handle (the factory
 * makes it so); everything runs on the thread of `config.loop`.
 */
class Upstream : public std::enable_shared_from_this<Upstream> {
public:
    enum InitError : int32_t {
        IE_EMPTY_SERVER_NAME = 0,
        IE_EMPTY_BOOTSTRAP = 1,
        IE_BOOTSTRAPPER_INIT_FAILED = 2,
        IE_INVALID_ADDRESS = 3,
        IE_SSL_CONTEXT_INIT_FAILED = 4,
        IE_SYSTEM_RESOLVER_INIT_FAILED = 5,
    };

    Upstream(UpstreamOptions options, const UpstreamFactoryConfig &config);
    virtual ~Upstream() = default;

    Upstream(const Upstream &) = delete;
    Upstream &operator=(const Upstream &) = delete;

    /** Called once by the factory before any exchange; an error makes it discard the upstream. */
    virtual Error<InitError> init() = 0;

    /**
     * Sends `request` (the caller's, valid until the task ends) and completes with the reply,
     * which carries the request's id, or with an error. `info` may be null.
     * Several exchanges may run at once.
     */
    virtual coro::Task<ExchangeResult> exchange(const ldns_pkt *request, const DnsMessageInfo *info) = 0;

    /**
     * `exchange`, which `cancel` (may be null; valid until the task ends) may end early: the
     * exchange then completes with DE_SHUTTING_DOWN as soon as it can and frees its socket.
     * Upstreams that cannot end early run `exchange` to its end.
     */
    virtual coro::Task<ExchangeResult> exchange(
            const ldns_pkt *request, const DnsMessageInfo *info, coro::Cancellation *cancel);

    /** Records a response time; the first call fills the ten slots with 50 ms. */
    void add_rtt_sample(Millis sample);
    /** The mean of the last ten samples; none before ten samples. */
    std::optional<Millis> average_rtt() const;

    const UpstreamOptions &options() const {
        return m_options;
    }
    const UpstreamFactoryConfig &config() const {
        return m_config;
    }
    const Url &url() const {
        return m_url;
    }
    uint16_t port() const {
        return m_port;
    }

protected:
    /**
     * Checks `options().address` as a URL and stores it with its port (`default_port` when
     * it gives none). IE_INVALID_ADDRESS with "Invalid URL", "Host cannot be empty",
     * "Both username and password should be specified", "Unexpected credentials" or
     * "Unexpected path"; on error `url()` and `port()` are left as they were.
     * With `allow_path`, a non-special URL without a path gets "/".
     */
    Error<InitError> init_url_port(bool allow_creds, bool allow_path, uint16_t default_port, bool lowercase_host);

    UpstreamOptions m_options;
    Url m_url;
    uint16_t m_port = 0;
    UpstreamFactoryConfig m_config;

private:
    std::optional<UpstreamRttHistory> m_rtt;
};

using UpstreamPtr = std::shared_ptr<Upstream>;

} // namespace dns

template <>
struct ErrorCodeText<dns::DnsError> {
    std::string operator()(dns::DnsError code) const;
};

template <>
struct ErrorCodeText<dns::Upstream::InitError> {
    std::string operator()(dns::Upstream::InitError code) const;
};

} // namespace qv
