/*
 * Carries HTTP exchanges over one HTTP/3 connection, with TLS 1.3 inside QUIC on a UDP socket.
 * establish() prepares TLS, connects the socket, creates the client and runs drive_io() itself
 * until the handshake is done; a later drive_io() call reads the answers. Received data goes
 * through on_socket_read() into the client, whose stream events join the base connection's queue
 * and whose deadlines become a loop timer that calls back into the client. handshake_state ties
 * callbacks and coroutines together: 1 once the client exists, 2 after the handshake.
 */
#include <ngtcp2/ngtcp2_crypto_boringssl.h>
#include <openssl/err.h>

#include "common/net_utils.h"
#include "dns/net/socket_factory.h"
#include "dns/upstream/doh/doh_connection.h"
#include "doh_log.h"
#include "doh_read_end.h"

namespace qv::dns {

namespace {

// A request stream can hold 262144 unconsumed body bytes and the connection 8388608, which is 32
// full streams; after that the server has to wait until consume() gives credit back.
constexpr http::Http3Settings H3_SETTINGS{
        .cc_algo = NGTCP2_CC_ALGO_CUBIC,
        .max_tx_udp_payload_size = 1350,
        .initial_max_stream_data_bidi_local = 262144,
        .initial_max_stream_data_bidi_remote = 262144,
        .initial_max_stream_data_uni = 262144,
        .initial_max_data = 8388608,
        .initial_max_streams_bidi = 1024,
        .initial_max_streams_uni = 3,
        .max_idle_timeout = 180000000,
};

constexpr int32_t H3_REQUEST_CANCELLED = 0x010c;

// Only flips the state. on_socket_read() notices the step from 1 to 2 by comparing the state
// before and after the input, and ends the receive.
void h3_on_handshake_done(void *arg) {
    static_cast<DohUpstream::Http3Connection *>(arg)->handshake_state = 2;
}

// An error object is made for every code, a normal close included. The cast keeps the hex text
// unsigned: -1 appears as 0xffffffff rather than 0x-1.
void h3_on_stream_closed(void *arg, uint64_t stream_id, int error) {
    DohUpstream::HttpConnection::on_session_stream_closed(
            arg, stream_id, make_error(DE_EXCHANGE_ERROR, fmt::format("Stream closed: 0x{:x}", uint32_t(error))));
}

void h3_on_close(void *arg, uint64_t error) {
    DohUpstream::HttpConnection::on_close(arg, make_error(DE_EXCHANGE_ERROR, fmt::format("Session closed: 0x{:x}", error)));
}

// The path can be ignored because the socket is connected to a single peer.
void h3_on_output(void *arg, const http::QuicNetworkPath &, Uint8View data) {
    DohUpstream::HttpConnection::on_output(arg, data);
}

// Takes the oldest entry off the thread's TLS error queue, so a second call describes the next
// error and not the same one again.
std::string last_tls_error() {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
    return buf;
}

} // namespace

// The guard goes first, so that events raised while the client is destroyed are dropped. The timer
// is cancelled because its task holds a raw pointer to this object, and the client goes before the
// socket it writes to.
DohUpstream::Http3Connection::~Http3Connection() {
    shutdown_guard.reset();
    if (expiry_timer.has_value()) {
        loop->cancel(*expiry_timer);
    }
    input_error.reset();
    client.reset();
    socket.reset();
}

// Keeps the first error. When the session closes during an input, on_socket_read() finds the error
// right afterwards and ends the receive.
void DohUpstream::Http3Connection::fail_establishment(Error<DnsError> error) {
    if (!input_error) {
        input_error = std::move(error);
    }
}

// Returns without an error only when the QUIC handshake has finished, so requests can be submitted
// straight away. It works once per connection: an existing socket or client is refused.
coro::Task<Error<DnsError>> DohUpstream::Http3Connection::establish(std::string host_name, AddressVariant address) {
    const auto *peer = std::get_if<SocketAddress>(&address);
    if (peer == nullptr) {
        co_return make_error(DE_INTERNAL_ERROR, fmt::format("Unsupported peer address: {}", address_variant_str(address)));
    }
    if (socket.has_value() || client) {
        co_return make_error(DE_INTERNAL_ERROR, "Unreachable");
    }
    // Kept in a member because on_certificate_verify() needs the name later, in the middle of the
    // handshake.
    host = host_name;
    // The context can be local: the SSL object made from it holds its own reference.
    bssl::UniquePtr<SSL_CTX> ctx{SSL_CTX_new(TLS_method())};
    if (!ctx) {
        co_return make_error(DE_INTERNAL_ERROR, last_tls_error());
    }
    // QUIC is defined on top of TLS 1.3, so both bounds are pinned to that version.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Replaces the library's built-in chain check with on_certificate_verify(). `this` is handed
    // over as a raw pointer, so the connection must exist whenever the handshake advances.
    SSL_CTX_set_cert_verify_callback(ctx.get(), &Http3Connection::on_certificate_verify, this);
    TlsSessionCache::prepare_ssl_ctx(ctx.get());
    SSL_CTX_set_permute_extensions(ctx.get(), 1);
    if (ngtcp2_crypto_boringssl_configure_client_context(ctx.get()) != 0) {
        co_return make_error(DE_INTERNAL_ERROR, "Couldn't configure SSL object for QUIC");
    }
    UniquePtr<ssl_st, SSL_free> ssl{SSL_new(ctx.get())};
    if (!ssl) {
        co_return make_error(DE_INTERNAL_ERROR, last_tls_error());
    }
    // ALPN wire format: each name is preceded by its length, here 2 for "h3".
    static constexpr uint8_t ALPN[] = {2, 'h', '3'};
    // This call returns 0 on success, the reverse of most functions of the library.
    if (SSL_set_alpn_protos(ssl.get(), ALPN, sizeof(ALPN)) != 0) {
        co_return make_error(DE_INTERNAL_ERROR, "Couldn't configure ALPN");
    }
    // no server name indication for an address literal
    if (!SocketAddress(host, 0).valid()) {
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    }
    CertificateVerifier *verifier = upstream->config().socket_factory->get_certificate_verifier();
    upstream->tls_session_cache().prepare_ssl(ssl.get(), verifier, upstream->fingerprints());
    if (bssl::UniquePtr<SSL_SESSION> session = upstream->tls_session_cache().get_session(verifier, upstream->fingerprints())) {
        DOH_OWN_LOG_(LOG_LEVEL_DEBUG, "establish", "Using a cached TLS session");
        // The SSL object takes its own reference to the session, so `session` may be released at
        // the end of this block.
        SSL_set_session(ssl.get(), session.get());
    } else {
        DOH_OWN_LOG_(LOG_LEVEL_TRACE, "establish", "No cached TLS sessions available");
    }
    SSL_set_connect_state(ssl.get());

    std::weak_ptr<bool> guard = shutdown_guard;
    Error<DnsError> socket_error = co_await connect_socket(*peer);
    // The connection may be gone after the await; the members used below exist only if the guard
    // still holds.
    if (guard.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (socket_error) {
        co_return socket_error;
    }

    http::Http3ClientCallbacks callbacks{};
    callbacks.arg = this;
    callbacks.on_handshake_done = &h3_on_handshake_done;
    callbacks.on_response = &HttpConnection::on_session_response;
    callbacks.on_body = &HttpConnection::on_session_body;
    callbacks.on_stream_read_finished = &HttpConnection::on_session_read_finished;
    callbacks.on_stream_closed = &h3_on_stream_closed;
    callbacks.on_close = &h3_on_close;
    callbacks.on_output = &h3_on_output;
    callbacks.on_expiry_update = &Http3Connection::on_expiry_update;
    // received body bytes are credited in on_body; the acknowledged-data callback stays unset
    http::QuicNetworkPath path{
            local_address.c_sockaddr(), local_address.c_socklen(), peer_address.c_sockaddr(), peer_address.c_socklen()};
    // `path` points into local_address and peer_address, so connect_socket() must have filled them
    // before this call.
    auto made = http::Http3Client::make(H3_SETTINGS, callbacks, path, std::move(ssl));
    if (made.has_error()) {
        co_return make_error(DE_INTERNAL_ERROR, "", made.error());
    }
    client = std::move(*made);
    // Has to be set before drive_io() starts, as it remembers the state at its start and reports
    // success only for a step from 1 to 2.
    handshake_state = 1;
    // Sends the first handshake packet. The server speaks only after it, so without this flush the
    // read below would wait in vain.
    if (auto error = client->flush()) {
        co_return make_error(DE_INTERNAL_ERROR, "", error);
    }
    Error<DnsError> io_error = co_await drive_io();
    // drive_io() reports a shutdown as well, but the wrapping below would turn it into a handshake
    // error.
    if (guard.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (io_error) {
        co_return make_error(DE_HANDSHAKE_ERROR, "", io_error);
    }
    co_return Error<DnsError>{};
}

// Opens the UDP socket and records both ends of the network path, which the client needs when it
// is created and for every input.
coro::Task<Error<DnsError>> DohUpstream::Http3Connection::connect_socket(SocketAddress peer) {
    const UpstreamOptions &options = upstream->options();
    std::unique_ptr<Socket> udp = upstream->config().socket_factory->make_socket(
            {utils::TP_UDP, options.outbound_interface, options.ignore_proxy_settings});
    if (!udp) {
        co_return make_error(DE_SOCKET_ERROR, "No UDP socket");
    }
    socket.emplace(std::move(udp));
    DOH_OWN_LOG_(LOG_LEVEL_DEBUG, "connect_socket", "{}", peer.str());
    std::weak_ptr<bool> guard = shutdown_guard;
    // A local copy, because connect() takes a pointer and the coroutine frame keeps the copy alive
    // across the await.
    AddressVariant target = peer;
    Error<SocketError> error = co_await socket->connect({loop, &target, std::nullopt});
    if (guard.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (error) {
        socket.reset();
        co_return make_error(DE_SOCKET_ERROR, "", error);
    }
    // The local address is optional: if there is no descriptor or the lookup fails, local_address
    // keeps its previous value and the connection goes on.
    if (std::optional<int> fd = socket->get_underlying()->get_fd()) {
        if (std::optional<SocketAddress> local = utils::get_local_address(*fd); local.has_value() && local->valid()) {
            local_address = *local;
        }
    }
    peer_address = peer;
    DOH_OWN_LOG_(LOG_LEVEL_TRACE, "connect_socket", "Network path: {} -> {}", local_address.str(), peer_address.str());
    co_return Error<DnsError>{};
}

// Needs the client made by establish() and doesn't test for it, unlike reset_stream() and
// consume(), which do nothing without one.
Result<uint64_t, DnsError> DohUpstream::Http3Connection::submit_request(const http::Request &request) {
    auto stream = client->submit_request(request, true);
    if (stream.has_error()) {
        return make_error(DE_INTERNAL_ERROR, "", stream.error());
    }
    return *stream;
}

Error<DnsError> DohUpstream::Http3Connection::reset_stream(uint64_t stream_id) {
    if (!client) {
        return {};
    }
    if (auto error = client->reset_stream(stream_id, H3_REQUEST_CANCELLED)) {
        return make_error(DE_INTERNAL_ERROR, "", error);
    }
    return {};
}

Error<DnsError> DohUpstream::Http3Connection::flush() {
    if (auto error = client->flush()) {
        return make_error(DE_INTERNAL_ERROR, "", error);
    }
    return {};
}

// Gives the bytes back to the flow-control windows. The new credit reaches the server with the
// next flush, such as the one at the end of deliver_events().
void DohUpstream::Http3Connection::consume(uint64_t stream_id, size_t size) {
    if (client) {
        (void) client->consume_stream(stream_id, size);
    }
}

// Feeds received data to the client and sends whatever it wants to answer. False ends the receive,
// either on a failure or once when the handshake completes, so that establish() can resume.
bool DohUpstream::Http3Connection::on_socket_read(void *arg, Uint8View data) {
    auto *self = static_cast<Http3Connection *>(arg);
    if (self->upstream->read_timer_armed()) {
        self->upstream->refresh_read_timer();
    }
    // Read before the input, because the handshake callback changes the state inside input().
    int32_t before = self->handshake_state;
    http::QuicNetworkPath path{self->local_address.c_sockaddr(), self->local_address.c_socklen(),
            self->peer_address.c_sockaddr(), self->peer_address.c_socklen()};
    if (auto error = self->client->input(path, data)) {
        // A session that closes during input() may already have stored its own error through
        // fail_establishment(); that earlier one is kept.
        if (!self->input_error) {
            self->input_error = make_error(DE_INTERNAL_ERROR, "", error);
        }
        return false;
    }
    if (auto error = self->client->flush()) {
        if (!self->input_error) {
            self->input_error = make_error(DE_INTERNAL_ERROR, "", error);
        }
        return false;
    }
    // a candidate whose session closed while reading
    if (self->input_error) {
        return false;
    }
    // With 1 before and 2 after, the receive stops; later data finds 2 on both sides and reading
    // continues.
    return !(before == 1 && self->handshake_state == 2);
}

// Serves two phases. Started in state 1, it returns without an error once the handshake is done;
// started in state 2, it reads answers until the connection ends and always returns an error.
coro::Task<Error<DnsError>> DohUpstream::Http3Connection::drive_io() {
    std::weak_ptr<bool> guard = shutdown_guard;
    int32_t before = handshake_state;
    Error<SocketError> error = co_await socket->receive({&Http3Connection::on_socket_read, this}, std::nullopt);
    if (Error<DnsError> failure = doh_read_failure(guard, input_error, std::move(error))) {
        co_return failure;
    }
    // `before` lives in the coroutine frame, but handshake_state is a member and may be read only
    // now that doh_read_failure() has checked the guard.
    if (before == 1 && handshake_state == 2) {
        co_return Error<DnsError>{};
    }
    co_return make_error(DE_INTERNAL_ERROR, "Unreachable");
}

// Replaces the connection's single timer whenever the client moves its next deadline.
void DohUpstream::Http3Connection::on_expiry_update(void *arg, int64_t delay_ns) {
    auto *self = static_cast<Http3Connection *>(arg);
    // The log macro expands to `upstream`, `id` and `protocol_name()`, which a static function
    // doesn't have as members, so these locals provide them.
    DohUpstream *upstream = self->upstream;
    int32_t id = self->id;
    auto protocol_name = [] {
        return "h3";
    };
    DOH_OWN_LOG_(LOG_LEVEL_TRACE, "on_expiry_update", "{}", delay_ns);
    if (self->expiry_timer.has_value()) {
        self->loop->cancel(*self->expiry_timer);
    }
    // Nanoseconds are cut down to whole microseconds: 1500 becomes 1 and 999 becomes 0. A deadline
    // already past is raised to 0, so it fires as soon as the loop can run it.
    self->expiry_timer = self->loop->schedule(std::chrono::microseconds(std::max<int64_t>(delay_ns, 0) / 1000),
            [self, weak = std::weak_ptr<bool>(self->shutdown_guard)] {
                if (weak.expired()) {
                    return;
                }
                // Cleared before handle_expiry(), which may reach on_expiry_update() through the
                // client and store a new timer; clearing it afterwards would lose that one.
                self->expiry_timer.reset();
                Error<DnsError> error = self->handle_expiry();
                if (error && !self->upstream_guard.expired() && self->upstream->connection() == self) {
                    self->upstream->reset_connection(std::move(error));
                }
            });
}

// Lets the client act on its deadline. An idle close becomes DE_TIMED_OUT, which sets it apart
// from other timer failures, reported as DE_SOCKET_ERROR.
Error<DnsError> DohUpstream::Http3Connection::handle_expiry() {
    DOH_OWN_LOG_(LOG_LEVEL_TRACE, "handle_expiry", "Handling expiry timer");
    if (!client) {
        return {};
    }
    if (auto error = client->handle_expiry()) {
        if (error->code == NGTCP2_ERR_IDLE_CLOSE) {
            DOH_OWN_LOG_(LOG_LEVEL_DEBUG, "handle_expiry", "Closing idle connection");
            return make_error(DE_TIMED_OUT);
        }
        DOH_OWN_LOG_(LOG_LEVEL_DEBUG, "handle_expiry", "Connection timer handling error: {}", error->str());
        return make_error(DE_SOCKET_ERROR, "", error);
    }
    // An expired timer can leave packets to send, such as retransmissions, and they go out only
    // with a flush.
    if (auto error = flush()) {
        DOH_OWN_LOG_(LOG_LEVEL_DEBUG, "handle_expiry", "Connection timer handling error: {}", error->str());
        return error;
    }
    return {};
}

// Called by the TLS library during the handshake; 1 accepts the certificate and 0 rejects it,
// which fails the handshake. A missing verifier rejects as well. The verifier returns an error
// text, so an empty optional means success.
int DohUpstream::Http3Connection::on_certificate_verify(X509_STORE_CTX *store, void *arg) {
    auto *self = static_cast<Http3Connection *>(arg);
    DohUpstream *upstream = self->upstream;
    int32_t id = self->id;
    auto protocol_name = [] {
        return "h3";
    };
    CertificateVerifier *verifier = upstream->config().socket_factory->get_certificate_verifier();
    if (verifier == nullptr) {
        DOH_OWN_LOG_(LOG_LEVEL_DEBUG, "on_certificate_verify", "Cannot verify certificate due to verifier is not set");
        return 0;
    }
    if (std::optional<std::string> error = verifier->verify(store, self->host, upstream->fingerprints())) {
        DOH_OWN_LOG_(LOG_LEVEL_DEBUG, "on_certificate_verify", "Failed to verify certificate: {}", *error);
        return 0;
    }
    DOH_OWN_LOG_(LOG_LEVEL_TRACE, "on_certificate_verify", "Verified successfully");
    return 1;
}

} // namespace qv::dns
