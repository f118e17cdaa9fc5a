#pragma once

// The HTTP/3 side of the test endpoint: a QUIC server (the HTTP library's HTTP/3 server
// session over ngtcp2 and nghttp3) on a UDP socket of the endpoint's own loop, with the
// endpoint's switches and request log. Everything but `start` runs on that loop's thread.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <openssl/ssl.h>

#include "test_endpoint.h"

struct event_base;

namespace qv::test {

struct H3SideHooks {
    TestEndpoint::Switches *switches = nullptr;
    std::string expected_auth;
    std::function<bool(const sockaddr *)> allowed_target;
    std::function<void(const EndpointRequest &)> record_request;
    /** Takes the complete echo requests off `in`, records them and returns the replies. */
    std::function<std::string(std::string &in)> record_icmp;
    /** "x-warning" (empty: none) and whether "x-tarsel-vpn-error" goes with a refusal. */
    std::function<std::pair<std::string, bool>()> refusal_headers;
};

class H3Side {
public:
    /** Binds UDP 127.0.0.1:`port`; null when that fails. */
    static std::unique_ptr<H3Side> start(event_base *base, uint16_t port, X509 *cert, EVP_PKEY *key, H3SideHooks hooks);
    ~H3Side();
    H3Side(const H3Side &) = delete;
    H3Side &operator=(const H3Side &) = delete;

    /** Drops every connection without a word (loop thread). */
    void close_all();
    /** Queues raw bytes on the newest "_udp2" stream (loop thread). */
    void inject_udp2(const std::string &bytes);
    /** QUIC connections accepted so far. */
    int accepted() const;

    struct Impl;

private:
    H3Side() = default;
    std::unique_ptr<Impl> m_impl;
};

} // namespace qv::test
