#pragma once

// A DNS-over-QUIC server for the tests: one thread, one loopback UDP socket, ngtcp2 server
// connections with our BoringSSL (ALPN "doq" by default). Every query stream is answered by
// a handler (now, later, or never); the server records what it saw.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/defs.h"
#include "common/socket_address.h"

namespace qv::test {

struct DoqTestServerOptions {
    /** PEM files: the certificate chain (leaf first) and its key. */
    std::string cert_chain_file;
    std::string key_file;
    /** The address to listen on; port 0 picks a free one. */
    SocketAddress bind{"127.0.0.1", 0};
    /** Bidirectional streams a client may open at first; one more for each stream closed. */
    uint64_t max_streams_bidi = 100;
    /** Application protocols accepted in the handshake. */
    std::vector<std::string> alpn{"doq"};
};

class DoqTestServer {
public:
    struct Reply {
        Reply(Uint8Vector message = {}, std::chrono::milliseconds delay = {}, bool send = true)
                : message(std::move(message))
                , delay(delay)
                , send(send) {
        }

        /** The DNS message to send back (without the length prefix). */
        Uint8Vector message;
        /** Wait this long before sending. */
        std::chrono::milliseconds delay{0};
        /** False: never answer the query. */
        bool send = true;
        /** When set: the stream's bytes as they are, in place of the length and `message`. */
        std::optional<Uint8Vector> raw;
    };
    /** Called on the server thread with each query (without its length prefix). */
    using Handler = std::function<Reply(const Uint8Vector &query)>;

    DoqTestServer(DoqTestServerOptions options, Handler handler);
    ~DoqTestServer();

    DoqTestServer(const DoqTestServer &) = delete;
    DoqTestServer &operator=(const DoqTestServer &) = delete;

    /** The socket is bound and the TLS context loaded. */
    bool running() const {
        return m_running;
    }
    const SocketAddress &address() const {
        return m_address;
    }
    uint16_t port() const {
        return m_address.port();
    }

    /** Forwards each query over UDP to `resolver` and returns its answer (none after 2 s). */
    static Handler forward_to(SocketAddress resolver);

    struct Stats {
        int connections = 0;
        int handshakes = 0;
        int resumed = 0;
        /** Ids of the streams that carried a query, in order of arrival, per connection. */
        std::vector<std::vector<int64_t>> stream_ids;
        /** The message ids of the queries as they arrived. */
        std::vector<uint16_t> query_ids;
        /** The SNI the clients sent ("" when none). */
        std::vector<std::string> server_names;
        /** The application protocol chosen in each handshake. */
        std::vector<std::string> alpns;
        /** The application error codes of streams the client ended early (reset or stopped). */
        std::vector<uint64_t> stream_errors;
        /** Datagrams from an unknown sender that open no connection. */
        int rejected = 0;
    };
    Stats stats() const;

    /** Waits until `pred(stats())` holds; false after 30 s. */
    bool wait_for(const std::function<bool(const Stats &)> &pred) const;

private:
    struct Impl;
    void run();

    DoqTestServerOptions m_options;
    Handler m_handler;
    bool m_running = false;
    SocketAddress m_address;
    std::unique_ptr<Impl> m_impl;
    std::thread m_thread;
};

} // namespace qv::test
