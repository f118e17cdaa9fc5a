/*
 * Runs a QUIC server on one thread that polls a UDP socket and a stop pipe. Each datagram is
 * matched to a connection by sender address, or opens one, and goes to ngtcp2, whose callbacks
 * collect stream bytes and list the finished queries. After the read returns, the handler is asked
 * for answers, and due replies are written into packets; later ones go out when the loop services
 * its timers. Connections and streams belong to the server thread and need no lock; the statistics
 * are shared under a mutex. The destructor joins the thread before freeing connections.
 */
#include "doq_test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <unordered_map>
#include <utility>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_boringssl.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

namespace qv::test {

namespace {

using Clock = std::chrono::steady_clock;

// Sizes the send buffers as well as ngtcp2's own packet limit, so a packet it builds fits the
// buffer.
constexpr size_t MAX_UDP_PAYLOAD = 1452;
constexpr size_t SCID_LENGTH = 18;

// Time for ngtcp2 in nanoseconds: 2 s and 5 ns give 2000000005. Every timestamp passed to a
// connection has to come from this one clock.
ngtcp2_tstamp now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ngtcp2_tstamp(ts.tv_sec) * NGTCP2_SECONDS + ngtcp2_tstamp(ts.tv_nsec);
}

// The raw address bytes, port included, so two clients on one host get separate connections.
// Lookup goes by address, not by QUIC connection ID.
std::string key_of(const SocketAddress &address) {
    return std::string(reinterpret_cast<const char *>(address.c_sockaddr()), address.c_socklen());
}

} // namespace

struct DoqTestServer::Impl {
    struct Stream {
        Uint8Vector in;
        // ngtcp2 may refer to these bytes until they are acknowledged, so they must not change or
        // move once flush() has begun to hand them over.
        Uint8Vector out;
        // How many bytes of `out` ngtcp2 has taken; the reply is fully handed over when this
        // equals its size.
        size_t handed = 0;
        bool reply_due = false;
        // Holds for one flush() only: ngtcp2 refused data for this stream, so the others get their
        // turn.
        bool blocked = false;
        Clock::time_point send_at;
    };

    // ngtcp2 and the TLS object keep pointers to this object and to its conn_ref, so it lives on
    // the heap and must not move.
    struct Conn {
        Impl *impl = nullptr;
        SocketAddress remote;
        ngtcp2_crypto_conn_ref conn_ref{};
        bssl::UniquePtr<SSL> ssl;
        ngtcp2_conn *conn = nullptr;
        std::map<int64_t, Stream> streams;
        std::vector<int64_t> complete_queries;
        // This connection's row in Stats::stream_ids. Rows are not removed when connections close,
        // so the index stays valid.
        size_t stats_index = 0;
        bool handshake_done = false;
        ~Conn() {
            if (conn != nullptr) {
                ngtcp2_conn_del(conn);
            }
        }
    };

    DoqTestServer *owner = nullptr;
    int fd = -1;
    // The destructor writes a byte here to wake the poll() in run().
    int stop_pipe[2] = {-1, -1};
    bssl::UniquePtr<SSL_CTX> ctx;
    std::unordered_map<std::string, std::unique_ptr<Conn>> conns;
    std::array<uint8_t, 32> secret{};

    mutable std::mutex mutex;
    mutable std::condition_variable cond;
    Stats stats;

    // Changes the statistics under the lock and wakes wait_for(). `f` must not call update() or
    // stats(), since the mutex is not recursive.
    template <typename F>
    void update(F f) {
        std::scoped_lock l(mutex);
        f(stats);
        cond.notify_all();
    }

    static Conn *conn_of(void *user_data) {
        return static_cast<Conn *>(user_data);
    }

    // Lets the ngtcp2 crypto helpers get from a TLS object to its connection. The pointer is read
    // at call time because it is null until ngtcp2_conn_server_new() has filled it in.
    static ngtcp2_conn *get_conn(ngtcp2_crypto_conn_ref *ref) {
        return static_cast<Conn *>(ref->user_data)->conn;
    }

    static void rand_cb(uint8_t *dest, size_t len, const ngtcp2_rand_ctx *) {
        RAND_bytes(dest, len);
    }

    static int get_new_connection_id(ngtcp2_conn *, ngtcp2_cid *cid, uint8_t *token, size_t cidlen, void *user_data) {
        Conn *c = conn_of(user_data);
        RAND_bytes(cid->data, cidlen);
        cid->datalen = cidlen;
        // The reset token is derived from the connection ID and the per-server secret, so nothing
        // has to be stored for each ID.
        return ngtcp2_crypto_generate_stateless_reset_token(
                       token, c->impl->secret.data(), c->impl->secret.size(), cid)
                        == 0
                ? 0
                : NGTCP2_ERR_CALLBACK_FAILURE;
    }

    static int handshake_completed(ngtcp2_conn *, void *user_data) {
        Conn *c = conn_of(user_data);
        c->handshake_done = true;
        const uint8_t *alpn = nullptr;
        unsigned alpn_len = 0;
        SSL_get0_alpn_selected(c->ssl.get(), &alpn, &alpn_len);
        const char *sni = SSL_get_servername(c->ssl.get(), TLSEXT_NAMETYPE_host_name);
        bool resumed = SSL_session_reused(c->ssl.get());
        c->impl->update([&](Stats &s) {
            ++s.handshakes;
            s.resumed += resumed ? 1 : 0;
            s.alpns.emplace_back(reinterpret_cast<const char *>(alpn), alpn_len);
            // A missing SNI still adds an entry, so server_names and alpns keep the same index for
            // the same handshake.
            s.server_names.emplace_back(sni != nullptr ? sni : "");
        });
        return 0;
    }

    static int recv_stream_data(ngtcp2_conn *conn, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t *data,
            size_t datalen, void *user_data, void *) {
        Conn *c = conn_of(user_data);
        // The bytes are copied just below, so the credit for them is returned at once, for the
        // stream and for the connection. Without this a client would stall after using up the
        // initial windows set in accept().
        ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
        ngtcp2_conn_extend_max_offset(conn, datalen);
        Stream &stream = c->streams[stream_id];
        stream.in.insert(stream.in.end(), data, data + datalen);
        // The stream is only noted here. Answering leads to flush(), and ngtcp2 does not allow
        // packets to be written from inside its callbacks.
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
            c->complete_queries.push_back(stream_id);
        }
        return 0;
    }

    static int stream_close(
            ngtcp2_conn *conn, uint32_t flags, int64_t stream_id, uint64_t app_error_code, void *user_data, void *) {
        Conn *c = conn_of(user_data);
        if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && app_error_code != 0) {
            c->impl->update([&](Stats &s) {
                s.stream_errors.push_back(app_error_code);
            });
        }
        // The id may still be listed in complete_queries, which is why answer_queries() looks each
        // stream up again.
        c->streams.erase(stream_id);
        if (ngtcp2_is_bidi_stream(stream_id)) {
            // Gives the client one new stream for each one closed, so the number it may have open
            // stays at max_streams_bidi.
            ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        }
        return 0;
    }

    static int select_alpn(SSL *ssl, const uint8_t **out, uint8_t *outlen, const uint8_t *in, unsigned inlen, void *) {
        auto *c = static_cast<Conn *>(static_cast<ngtcp2_crypto_conn_ref *>(SSL_get_app_data(ssl))->user_data);
        // The outer loop runs over the server's own list, so its order decides when the client
        // offers several matches.
        for (const std::string &proto : c->impl->owner->m_options.alpn) {
            // The client's list is a row of names, each after a length byte. With "h3" and "doq"
            // offered, the lengths stand at 0 and 3; a match on "doq" checks 3 + 1 + 3 <= 7 and
            // returns a pointer to offset 4, inside the client's list.
            for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
                if (in[i] == proto.size() && i + 1 + in[i] <= inlen
                        && std::memcmp(in + i + 1, proto.data(), proto.size()) == 0) {
                    *out = in + i + 1;
                    *outlen = in[i];
                    return SSL_TLSEXT_ERR_OK;
                }
            }
        }
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }

    bool init_tls(const DoqTestServerOptions &options) {
        ctx.reset(SSL_CTX_new(TLS_method()));
        if (!ctx) {
            return false;
        }
        // QUIC works only with TLS 1.3 or later, so both limits are pinned to it.
        SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
        if (ngtcp2_crypto_boringssl_configure_server_context(ctx.get()) != 0) {
            return false;
        }
        SSL_CTX_set_alpn_select_cb(ctx.get(), &Impl::select_alpn, nullptr);
        return SSL_CTX_use_certificate_chain_file(ctx.get(), options.cert_chain_file.c_str()) == 1
                && SSL_CTX_use_PrivateKey_file(ctx.get(), options.key_file.c_str(), SSL_FILETYPE_PEM) == 1;
    }

    Conn *accept(const SocketAddress &local, const SocketAddress &remote, const uint8_t *data, size_t len) {
        ngtcp2_pkt_hd hd{};
        // Succeeds only for a packet that can start a connection. For anything else the null
        // result makes on_datagram() count a rejected datagram.
        if (ngtcp2_accept(&hd, data, len) != 0) {
            return nullptr;
        }
        auto c = std::make_unique<Conn>();
        c->impl = this;
        c->remote = remote;
        c->conn_ref.get_conn = &Impl::get_conn;
        c->conn_ref.user_data = c.get();
        c->ssl.reset(SSL_new(ctx.get()));
        // Both the crypto helpers and select_alpn() find the connection through this pointer, so
        // it must be set before the handshake starts.
        SSL_set_app_data(c->ssl.get(), &c->conn_ref);
        SSL_set_accept_state(c->ssl.get());

        ngtcp2_callbacks callbacks{};
        callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
        callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
        callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
        callbacks.update_key = ngtcp2_crypto_update_key_cb;
        callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        callbacks.rand = &Impl::rand_cb;
        callbacks.get_new_connection_id = &Impl::get_new_connection_id;
        callbacks.handshake_completed = &Impl::handshake_completed;
        callbacks.recv_stream_data = &Impl::recv_stream_data;
        callbacks.stream_close = &Impl::stream_close;

        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now_ns();
        settings.max_tx_udp_payload_size = MAX_UDP_PAYLOAD;

        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        // "Remote" means streams the client opens, which are the ones that carry queries here.
        params.initial_max_stream_data_bidi_remote = 262144;
        params.initial_max_stream_data_bidi_local = 262144;
        params.initial_max_data = 1048576;
        params.initial_max_streams_bidi = owner->m_options.max_streams_bidi;
        params.initial_max_streams_uni = 0;
        params.max_idle_timeout = 60 * NGTCP2_SECONDS;
        // The client compares this with the destination ID of its first packet and fails the
        // handshake if they differ.
        params.original_dcid = hd.dcid;

        ngtcp2_cid scid{};
        scid.datalen = SCID_LENGTH;
        RAND_bytes(scid.data, scid.datalen);

        ngtcp2_path path{};
        path.local.addr = const_cast<sockaddr *>(local.c_sockaddr());
        path.local.addrlen = local.c_socklen();
        path.remote.addr = const_cast<sockaddr *>(c->remote.c_sockaddr());
        path.remote.addrlen = c->remote.c_socklen();
        if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params,
                    nullptr, c.get())
                != 0) {
            return nullptr;
        }
        ngtcp2_conn_set_tls_native_handle(c->conn, c->ssl.get());
        Conn *raw = c.get();
        update([&](Stats &s) {
            ++s.connections;
            // The index is taken before the row is added: with two rows present, this connection
            // gets index 2.
            raw->stats_index = s.stream_ids.size();
            s.stream_ids.emplace_back();
        });
        conns[key_of(remote)] = std::move(c);
        return raw;
    }

    // The path points into the server's address and the connection's `remote` without copying, so
    // it must not outlive either.
    ngtcp2_path path_of(Conn &c) {
        ngtcp2_path path{};
        path.local.addr = const_cast<sockaddr *>(owner->m_address.c_sockaddr());
        path.local.addrlen = owner->m_address.c_socklen();
        path.remote.addr = const_cast<sockaddr *>(c.remote.c_sockaddr());
        path.remote.addrlen = c.remote.c_socklen();
        return path;
    }

    void answer_queries(Conn &c) {
        // Takes the list and leaves it empty, so each finished stream is answered once.
        std::vector<int64_t> ids = std::exchange(c.complete_queries, {});
        for (int64_t id : ids) {
            auto it = c.streams.find(id);
            if (it == c.streams.end()) {
                continue;
            }
            Stream &stream = it->second;
            // Drops the two-byte length that DNS over QUIC puts before a message. With fewer than
            // two bytes the handler still gets an empty query.
            Uint8Vector query = stream.in.size() >= 2 ? Uint8Vector(stream.in.begin() + 2, stream.in.end()) : Uint8Vector{};
            update([&](Stats &s) {
                s.stream_ids[c.stats_index].push_back(id);
                // The DNS id is big-endian: bytes 0x12 0x34 give 0x1234. A query too short to hold
                // one is recorded as 0, so there is an entry for each query.
                s.query_ids.push_back(query.size() >= 2 ? uint16_t((query[0] << 8) | query[1]) : 0);
            });
            // Runs without the mutex, but on the server thread, so a slow handler holds up all
            // connections.
            Reply reply = owner->m_handler(query);
            if (!reply.send) {
                continue;
            }
            if (reply.raw.has_value()) {
                stream.out = std::move(*reply.raw);
            } else {
                // The length prefix, high byte first: 300 bytes give 0x01 0x2C.
                stream.out = {uint8_t(reply.message.size() >> 8), uint8_t(reply.message.size())};
                stream.out.insert(stream.out.end(), reply.message.begin(), reply.message.end());
            }
            stream.reply_due = true;
            // With no delay the reply is already due in the flush() that follows in on_datagram();
            // otherwise service() picks it up.
            stream.send_at = Clock::now() + reply.delay;
        }
    }

    // False when the connection is done for.
    bool flush(Conn &c) {
        uint8_t buf[MAX_UDP_PAYLOAD];
        ngtcp2_path path = path_of(c);
        ngtcp2_pkt_info pi{};
        Clock::time_point now = Clock::now();
        // Credit may have arrived since the last pass, so every stream may be tried again.
        for (auto &[id, stream] : c.streams) {
            stream.blocked = false;
        }
        for (;;) {
            // With no stream to offer, -1 still lets ngtcp2 write acknowledgements, handshake data
            // and retransmissions.
            int64_t stream_id = -1;
            ngtcp2_vec vec{};
            Stream *chosen = nullptr;
            for (auto &[id, stream] : c.streams) {
                if (stream.reply_due && !stream.blocked && stream.send_at <= now && stream.handed < stream.out.size()) {
                    stream_id = id;
                    chosen = &stream;
                    vec.base = stream.out.data() + stream.handed;
                    vec.len = stream.out.size() - stream.handed;
                    break;
                }
            }
            // MORE lets several replies share a packet. FIN can be set each time because `vec`
            // covers all that is left; ngtcp2 sends it only with the last byte.
            uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (chosen ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
            ngtcp2_ssize accepted = -1;
            ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, &path, &pi, buf, sizeof(buf), &accepted, flags,
                    stream_id, chosen ? &vec : nullptr, chosen ? 1 : 0, now_ns());
            if (chosen && accepted > 0) {
                // Only part may fit: if 1300 of 5000 bytes are taken, the next round offers the
                // remaining 3700.
                chosen->handed += size_t(accepted);
            }
            // The packet in `buf` still has room, so the loop must go on until ngtcp2 finishes it.
            if (n == NGTCP2_ERR_WRITE_MORE) {
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
                // Without this mark the same stream would be chosen again in every round and the
                // loop would not end.
                chosen->blocked = true;
                continue;
            }
            if (n < 0) {
                return false;
            }
            // Nothing to send now, or congestion control holds it back. Remaining bytes wait for a
            // later flush().
            if (n == 0) {
                return true;
            }
            sendto(fd, buf, size_t(n), 0, c.remote.c_sockaddr(), c.remote.c_socklen());
        }
    }

    void close_conn(Conn &c, int liberr) {
        // In these states the peer has closed, a close is already under way, or the connection has
        // timed out, so no closing packet is sent.
        if (liberr != NGTCP2_ERR_DRAINING && liberr != NGTCP2_ERR_CLOSING && liberr != NGTCP2_ERR_IDLE_CLOSE) {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_default(&ccerr);
            if (liberr == NGTCP2_ERR_CRYPTO) {
                ngtcp2_connection_close_error_set_transport_error_tls_alert(
                        &ccerr, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
            } else {
                ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
            }
            uint8_t buf[MAX_UDP_PAYLOAD];
            ngtcp2_path path = path_of(c);
            ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.conn, &path, nullptr, buf, sizeof(buf), &ccerr, now_ns());
            if (n > 0) {
                sendto(fd, buf, size_t(n), 0, c.remote.c_sockaddr(), c.remote.c_socklen());
            }
        }
        // Destroys `c`, so callers must not touch it afterwards. Later datagrams from that address
        // are treated as coming from an unknown sender.
        conns.erase(key_of(c.remote));
    }

    void on_datagram(const SocketAddress &remote, const uint8_t *data, size_t len) {
        Conn *c = nullptr;
        if (auto it = conns.find(key_of(remote)); it != conns.end()) {
            c = it->second.get();
        } else {
            c = accept(owner->m_address, remote, data, len);
            if (c == nullptr) {
                update([](Stats &s) {
                    ++s.rejected;
                });
                return;
            }
        }
        ngtcp2_path path = path_of(*c);
        ngtcp2_pkt_info pi{};
        // Runs the callbacks above, which fill the streams and complete_queries that the next step
        // uses.
        if (int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, now_ns()); rv != 0) {
            close_conn(*c, rv);
            return;
        }
        answer_queries(*c);
        if (!flush(*c)) {
            close_conn(*c, NGTCP2_ERR_INTERNAL);
        }
    }

    // Timers and delayed replies; the next wake-up in milliseconds (-1: none).
    int service() {
        ngtcp2_tstamp now = now_ns();
        Clock::time_point clock_now = Clock::now();
        // close_conn() erases from `conns`, which would break a loop over the map itself. It
        // removes only its own connection, so the other pointers stay valid.
        std::vector<Conn *> all;
        for (auto &[key, c] : conns) {
            all.push_back(c.get());
        }
        int64_t wait = -1;
        for (Conn *c : all) {
            if (ngtcp2_conn_get_expiry(c->conn) <= now) {
                if (int rv = ngtcp2_conn_handle_expiry(c->conn, now); rv != 0) {
                    close_conn(*c, rv);
                    continue;
                }
            }
            if (!flush(*c)) {
                close_conn(*c, NGTCP2_ERR_INTERNAL);
                continue;
            }
            ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c->conn);
            now = now_ns();
            // Rounded up, so 1.2 ms gives 2: waking early would find the timer not yet expired. An
            // expiry already past gives 0.
            int64_t ms = expiry > now ? int64_t((expiry - now + NGTCP2_MILLISECONDS - 1) / NGTCP2_MILLISECONDS) : 0;
            for (auto &[id, stream] : c->streams) {
                if (stream.reply_due && stream.handed < stream.out.size() && stream.send_at > clock_now) {
                    auto left = std::chrono::ceil<std::chrono::milliseconds>(stream.send_at - clock_now).count();
                    ms = std::min<int64_t>(ms, left);
                }
            }
            wait = wait < 0 ? ms : std::min(wait, ms);
        }
        // With no connections -1 passes through the minimum unchanged, and poll() then waits
        // without a time limit. Otherwise the loop wakes at least once a second.
        return int(std::min<int64_t>(wait, 1000));
    }
};

DoqTestServer::DoqTestServer(DoqTestServerOptions options, Handler handler)
        : m_options(std::move(options))
        , m_handler(std::move(handler))
        , m_impl(std::make_unique<Impl>()) {
    m_impl->owner = this;
    RAND_bytes(m_impl->secret.data(), m_impl->secret.size());
    // On this or a later failure m_running stays false and no thread starts; the destructor closes
    // whatever was opened.
    if (!m_impl->init_tls(m_options)) {
        return;
    }
    // Non-blocking, because run() reads until recvfrom() fails; a blocking socket would keep it
    // from reaching service().
    m_impl->fd = socket(m_options.bind.family(), SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (m_impl->fd < 0 || bind(m_impl->fd, m_options.bind.c_sockaddr(), m_options.bind.c_socklen()) != 0) {
        return;
    }
    socklen_t len = sizeof(sockaddr_storage);
    sockaddr_storage storage{};
    // Finds the real port when port 0 was asked for. It must come before the thread starts, as
    // each connection's path uses m_address.
    getsockname(m_impl->fd, reinterpret_cast<sockaddr *>(&storage), &len);
    m_address = SocketAddress(reinterpret_cast<sockaddr *>(&storage));
    if (pipe(m_impl->stop_pipe) != 0) {
        return;
    }
    m_running = true;
    m_thread = std::thread([this] {
        run();
    });
}

DoqTestServer::~DoqTestServer() {
    if (m_thread.joinable()) {
        (void) !write(m_impl->stop_pipe[1], "x", 1);
        m_thread.join();
    }
    // Only after the join, since the server thread uses these connections without a lock.
    m_impl->conns.clear();
    for (int fd : {m_impl->fd, m_impl->stop_pipe[0], m_impl->stop_pipe[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void DoqTestServer::run() {
    int wait = -1;
    for (;;) {
        pollfd fds[2] = {{m_impl->stop_pipe[0], POLLIN, 0}, {m_impl->fd, POLLIN, 0}};
        poll(fds, 2, wait);
        if (fds[0].revents) {
            return;
        }
        // At most 64 datagrams per round, so a busy socket cannot hold back timers and delayed
        // replies. What is left makes the next poll() return at once.
        for (int i = 0; i < 64; ++i) {
            uint8_t buf[65536];
            sockaddr_storage from{};
            socklen_t len = sizeof(from);
            ssize_t r = recvfrom(m_impl->fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (r < 0) {
                break;
            }
            m_impl->on_datagram(SocketAddress(reinterpret_cast<sockaddr *>(&from)), buf, size_t(r));
        }
        wait = m_impl->service();
    }
}

DoqTestServer::Stats DoqTestServer::stats() const {
    std::scoped_lock l(m_impl->mutex);
    return m_impl->stats;
}

bool DoqTestServer::wait_for(const std::function<bool(const Stats &)> &pred) const {
    std::unique_lock l(m_impl->mutex);
    // `pred` is called with the mutex held, so it must not call stats(), which would deadlock.
    return m_impl->cond.wait_for(l, std::chrono::seconds(30), [&] {
        return pred(m_impl->stats);
    });
}

DoqTestServer::Handler DoqTestServer::forward_to(SocketAddress resolver) {
    return [resolver](const Uint8Vector &query) -> Reply {
        int fd = socket(resolver.family(), SOCK_DGRAM, 0);
        Reply reply;
        // Stays false on every failure below, so the query is then left unanswered.
        reply.send = false;
        if (fd < 0) {
            return reply;
        }
        // Connecting the UDP socket makes the kernel drop datagrams from other addresses.
        if (connect(fd, resolver.c_sockaddr(), resolver.c_socklen()) == 0
                && send(fd, query.data(), query.size(), 0) == ssize_t(query.size())) {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 2000) > 0) {
                uint8_t buf[65536];
                ssize_t r = recv(fd, buf, sizeof(buf), 0);
                if (r > 0) {
                    reply.message.assign(buf, buf + r);
                    reply.send = true;
                }
            }
        }
        close(fd);
        return reply;
    };
}

} // namespace qv::test
