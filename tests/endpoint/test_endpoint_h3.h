#pragma once

// The HTTP/3 side of the test endpoint: a QUIC server (the HTTP library's HTTP/3 server
// session over ngtcp2 and nghttp3) on UDP, with the endpoint's switches and request log.
// The first loop's listener socket takes new connections; each gets a UDP socket of its own
// connected to its client (same port, SO_REUSEPORT) on the next loop in turn, whose thread
// then serves it alone; its datagrams are sealed and leave on the sender's thread (or its
// own, by the switch). A method taking a loop index runs on that loop's thread.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "test_endpoint.h"
#include "datagram_sender.h"
#include "target_reader.h"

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
    /** Reads the relayed streams' targets (outlives the side). */
    endpoint_util::TargetReader *reader = nullptr;
    /** Sends the datagrams (outlives the side). */
    endpoint_util::DatagramSender *sender = nullptr;
    /** Counts the body bytes of TCP CONNECT streams. */
    std::atomic<uint64_t> *upload_bytes = nullptr;
};

/** A loop thread the side may serve connections on. */
struct H3Loop {
    event_base *base = nullptr;
    /** Runs a function on that loop's thread, in the order posted. */
    std::function<void(std::function<void()>)> post;
    /** Where target bytes for that loop's streams arrive. */
    endpoint_util::ReadInbox *inbox = nullptr;
};

class H3Side {
public:
    /** Binds UDP `address` (host order):`port`, listening on the first of `loops`; null when that fails. */
    static std::unique_ptr<H3Side> start(std::vector<H3Loop> loops, uint16_t port, X509 *cert, EVP_PKEY *key,
            H3SideHooks hooks, uint32_t address = INADDR_LOOPBACK);
    /** Once every loop is stopped or its thread has ended. */
    ~H3Side();
    H3Side(const H3Side &) = delete;
    H3Side &operator=(const H3Side &) = delete;

    /** Drops the connections of `loop` and frees its events; loop 0 also stops listening. */
    void stop(size_t loop);
    /** Drops every connection of `loop` without a word. */
    void close_all(size_t loop);
    /** Queues raw bytes on the newest "_udp2" stream of each connection of `loop`. */
    void inject_udp2(size_t loop, const std::string &bytes);
    /** QUIC connections accepted so far. */
    int accepted() const;

    struct Impl;

private:
    H3Side() = default;
    std::unique_ptr<Impl> m_impl;
};

} // namespace qv::test
