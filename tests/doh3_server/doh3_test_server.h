#pragma once

// A DNS-over-HTTPS server over HTTP/3 for the tests and benchmarks, on the HTTP library's
// Http3Server: GET /dns-query?dns=... is answered by forwarding the query over TCP to a
// local resolver on loopback. One thread, one UDP socket, connections keyed by peer address.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

class Doh3TestServer {
public:
    struct Options {
        /** PEM chain and key of the server certificate. */
        std::string cert_file;
        std::string key_file;
        /** The resolver on 127.0.0.1 that answers the queries. */
        uint16_t backend_port = 0;
        /** The IPv4 address to listen on, and the port (0: an ephemeral one). */
        std::string host = "127.0.0.1";
        uint16_t port = 0;
        /** Refuse every handshake (no ALPN accepted): the client sees its Initial closed. */
        bool reject_handshakes = false;
        /** The path the queries go to; other paths get 404. */
        std::string path = "/dns-query";
    };

    explicit Doh3TestServer(Options options);
    ~Doh3TestServer();

    Doh3TestServer(const Doh3TestServer &) = delete;
    Doh3TestServer &operator=(const Doh3TestServer &) = delete;

    bool running() const;
    uint16_t port() const;
    /** Connections accepted so far. */
    int connections() const;
    /** Requests answered so far (any status). */
    int requests() const;
    /** The "authorization" values of the requests received, in order. */
    std::vector<std::string> authorizations() const;
    /** The server name of each ClientHello received (none: no server name indication), in order. */
    std::vector<std::optional<std::string>> server_names() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace qv::test
