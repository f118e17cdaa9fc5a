/*
 * Lets a test run a client and a server HTTP/3 session and inspect what each one reports. One
 * `TestCert` serves both sides: `make_server_ssl` presents it, and `TestVerifier` accepts a chain
 * only if it leads to the certificate in `trusted`. A `Recorder` hands out callback tables whose
 * `arg` points back to itself; the static callbacks cast it back and file events, mostly by stream
 * id, while `send` can carry datagrams onward as they appear. Sessions and TLS objects keep raw
 * pointers to recorder and verifier, so both must stay alive and in place. `expiry` is the
 * deadline to give `wait_for_timer`.
 */
#pragma once

// Fixtures for the HTTP/3 session tests: a throw-away certificate made in memory, QUIC TLS
// objects for both sides, recorders of the session callbacks and a timer wait.

#include <sys/timerfd.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2_crypto_boringssl.h>
#include <openssl/bn.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "http/http3.h"

namespace qv::http::test {

using Clock = std::chrono::steady_clock;

/** A self-signed P-256 certificate for "localhost" and 127.0.0.1. */
struct TestCert {
    bssl::UniquePtr<EVP_PKEY> key;
    bssl::UniquePtr<X509> cert;

    /** `extra_names` long DNS names beyond the two above make the certificate larger. */
    static TestCert make(const char *cn = "localhost", int extra_names = 0) {
        TestCert out;
        bssl::UniquePtr<EC_KEY> ec{EC_KEY_new_by_curve_name(NID_X9_62_prime256v1)};
        EC_KEY_generate_key(ec.get());
        out.key.reset(EVP_PKEY_new());
        // On success the EVP_PKEY owns the EC key, hence the `release()`: a second owner would
        // free it twice.
        EVP_PKEY_assign_EC_KEY(out.key.get(), ec.release());
        out.cert.reset(X509_new());
        X509 *x = out.cert.get();
        // The field is zero-based, so 2 means X.509 v3, the version that allows the extension
        // added below.
        X509_set_version(x, 2);
        // The serial is the current second, so two certificates made within one second share it.
        ASN1_INTEGER_set(X509_get_serialNumber(x), long(time(nullptr)));
        // Starting an hour in the past keeps the certificate valid if the verifying clock runs
        // slightly behind.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 2 * 86400);
        X509_NAME *name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const uint8_t *>(cn), -1, -1, 0);
        // Issuer equals subject, which together with signing by its own key makes the certificate
        // self-signed.
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, out.key.get());
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        std::string names = "DNS:localhost,IP:127.0.0.1";
        for (int i = 0; i < extra_names; ++i) {
            // A name with a one-digit index has 40 characters and takes 42 bytes in DER, so
            // `extra_names` = 10 adds 420 bytes of names.
            names += ",DNS:name-" + std::to_string(i) + ".a-rather-long-test-domain.example";
        }
        X509_EXTENSION *ext = X509V3_EXT_nconf_nid(nullptr, &ctx, NID_subject_alt_name, names.data());
        // The certificate stores a copy (-1 appends it), so `ext` is still ours to free.
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
        // Signing comes last because the signature covers all fields set above; a later change
        // would invalidate it.
        X509_sign(x, out.key.get(), EVP_sha256());
        return out;
    }

    // Writes both as PEM, the key unencrypted. Both files are opened first, so a failure can leave
    // an empty or partial file behind; whichever file did open is closed before false is returned.
    bool write(const std::string &key_path, const std::string &cert_path) const {
        FILE *k = fopen(key_path.c_str(), "w");
        FILE *c = fopen(cert_path.c_str(), "w");
        bool ok = k != nullptr && c != nullptr
                && PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr)
                && PEM_write_X509(c, cert.get());
        if (k != nullptr) {
            fclose(k);
        }
        if (c != nullptr) {
            fclose(c);
        }
        return ok;
    }
};

/** Our verifier: the chain must lead to `trusted`, the name must be "localhost". */
struct TestVerifier {
    // Borrowed, not owned; set it before the handshake starts.
    X509 *trusted = nullptr;
    int calls = 0;

    // Takes the place of the library's own chain check. It takes the peer's leaf and intermediates
    // from `store_ctx` and verifies them again in a fresh context whose store holds `trusted`
    // alone, so system roots play no part. Returns 1 to accept and 0 to reject.
    static int callback(X509_STORE_CTX *store_ctx, void *arg) {
        auto *self = static_cast<TestVerifier *>(arg);
        ++self->calls;
        bssl::UniquePtr<X509_STORE> store{X509_STORE_new()};
        X509_STORE_add_cert(store.get(), self->trusted);
        bssl::UniquePtr<X509_STORE_CTX> ctx{X509_STORE_CTX_new()};
        X509_STORE_CTX_init(ctx.get(), store.get(), X509_STORE_CTX_get0_cert(store_ctx),
                X509_STORE_CTX_get0_untrusted(store_ctx));
        // The last argument is the length of "localhost". With a host set, X509_verify_cert also
        // fails on a name mismatch.
        X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), "localhost", 9);
        return X509_verify_cert(ctx.get()) == 1 ? 1 : 0;
    }
};

/** A client TLS object for QUIC with the given ALPN wire list, checked by `verifier`. */
inline UniquePtr<ssl_st, SSL_free> make_client_ssl(TestVerifier *verifier, std::string_view alpn = "\x02h3") {
    bssl::UniquePtr<SSL_CTX> ctx{SSL_CTX_new(TLS_method())};
    // QUIC requires TLS 1.3, so minimum and maximum are both pinned to it.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), &TestVerifier::callback, verifier);
    if (ngtcp2_crypto_boringssl_configure_client_context(ctx.get()) != 0) {
        return nullptr;
    }
    // The SSL object holds its own reference to the context, so `ctx` may go out of scope on
    // return.
    UniquePtr<ssl_st, SSL_free> ssl{SSL_new(ctx.get())};
    SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const uint8_t *>(alpn.data()), alpn.size());
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    SSL_set_connect_state(ssl.get());
    return ssl;
}

inline int select_h3(SSL *, const uint8_t **out, uint8_t *outlen, const uint8_t *in, unsigned inlen, void *) {
    // Static because `*out` may point into this array after the function has returned.
    static const uint8_t H3[] = {2, 'h', '3'};
    uint8_t *selected = nullptr;
    // Without a common protocol the call still sets a fallback in `selected`, so the return code
    // decides, not the pointer. On a match `*outlen` is 2, the name without its length byte.
    if (SSL_select_next_proto(&selected, outlen, H3, sizeof(H3), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

/** A server TLS object for QUIC that speaks "h3" only. */
inline UniquePtr<ssl_st, SSL_free> make_server_ssl(const TestCert &cert) {
    bssl::UniquePtr<SSL_CTX> ctx{SSL_CTX_new(TLS_method())};
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    // The context takes its own references to certificate and key, so `cert` is needed only during
    // this call.
    SSL_CTX_use_certificate(ctx.get(), cert.cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), cert.key.get());
    SSL_CTX_set_alpn_select_cb(ctx.get(), select_h3, nullptr);
    if (ngtcp2_crypto_boringssl_configure_server_context(ctx.get()) != 0) {
        return nullptr;
    }
    UniquePtr<ssl_st, SSL_free> ssl{SSL_new(ctx.get())};
    SSL_set_accept_state(ssl.get());
    return ssl;
}

/** Waits on a timer for `deadline` (the session's own expiry). */
inline void wait_for_timer(Clock::time_point deadline) {
    auto delay = deadline - Clock::now();
    // Besides skipping a wait that is already over, this keeps a zero time from reaching
    // timerfd_settime, where it would disarm the timer and leave the poll below blocked forever.
    if (delay <= Clock::duration::zero()) {
        return;
    }
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
    itimerspec spec{};
    // `tv_nsec` must stay below one second, so 1500000000 ns becomes 1 s and 500000000 ns. The
    // interval stays zero, so the timer fires once.
    spec.it_value.tv_sec = time_t(ns / 1000000000);
    spec.it_value.tv_nsec = long(ns % 1000000000);
    timerfd_settime(fd, 0, &spec, nullptr);
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, -1);
    close(fd);
}

/** What one session reported, by stream. */
struct StreamRecord {
    std::optional<Request> request;
    // Each `on_response` call appends, so several heads on one stream stay in arrival order.
    std::vector<Response> responses;
    std::optional<Headers> trailer;
    std::string body;
    bool read_finished = false;
    // Empty until the stream closes, which keeps "still open" apart from a close with error 0.
    std::optional<int> closed;
    // Sum of the lengths reported through `on_data_sent`.
    uint64_t acked = 0;
};

struct Recorder {
    std::map<uint64_t, StreamRecord> streams;
    // One error code per `on_close` call, so the size also shows how often the session reported
    // closing.
    std::vector<uint64_t> closes;
    std::vector<std::vector<uint8_t>> output;
    std::optional<Clock::time_point> expiry;
    // Raised only through the table of `client_callbacks`; the server tables do not install this
    // callback.
    int handshakes = 0;
    std::vector<uint64_t> close_order_check;
    /** Body bytes received and not yet credited with `consume_stream`. */
    std::map<uint64_t, size_t> uncredited;
    // When false, body bytes are counted in `uncredited` but not kept, which saves memory in large
    // transfers.
    bool store_body = true;
    /** Called with each datagram of `on_output` when set. */
    std::function<void(Uint8View)> send;
    /** Called from `on_request` on a server. */
    std::function<void(uint64_t, const Request &)> on_request_hook;
    /** A server made with `deferring_server_callbacks` hands its unsealed outputs and keys here. */
    std::function<void(std::span<uint8_t>, size_t, std::span<const QuicPendingSeal>)> unsealed;
    std::function<void(QuicKeyRelease)> key_release;
    /** Where a deferring server builds its next run when set (its result may be null). */
    std::function<uint8_t *()> output_buffer;

    static Recorder *of(void *arg) {
        return static_cast<Recorder *>(arg);
    }
    static void on_handshake_done(void *arg) {
        ++of(arg)->handshakes;
    }
    static void on_response(void *arg, uint64_t id, Response r) {
        of(arg)->streams[id].responses.push_back(std::move(r));
    }
    static void on_request(void *arg, uint64_t id, Request r) {
        Recorder *self = of(arg);
        // Copied rather than moved because the hook still needs `r`; stored first so that the hook
        // already finds the request in `streams`.
        self->streams[id].request = r;
        if (self->on_request_hook) {
            self->on_request_hook(id, r);
        }
    }
    static void on_trailer(void *arg, uint64_t id, Headers h) {
        of(arg)->streams[id].trailer = std::move(h);
    }
    static void on_body(void *arg, uint64_t id, Uint8View data) {
        Recorder *self = of(arg);
        if (self->store_body) {
            self->streams[id].body.append(reinterpret_cast<const char *>(data.data()), data.size());
        }
        // Counted whether or not the body is stored. Nothing here lowers the count, so the code
        // that calls `consume_stream` must subtract what it credits.
        self->uncredited[id] += data.size();
    }
    static void on_read_finished(void *arg, uint64_t id) {
        of(arg)->streams[id].read_finished = true;
    }
    static void on_stream_closed(void *arg, uint64_t id, int error) {
        of(arg)->streams[id].closed = error;
    }
    static void on_close(void *arg, uint64_t error) {
        of(arg)->closes.push_back(error);
    }
    static void on_output(void *arg, const QuicNetworkPath &, Uint8View data) {
        Recorder *self = of(arg);
        // The view does not own its bytes, so each datagram is copied to outlast the call.
        self->output.emplace_back(data.begin(), data.end());
        if (self->send) {
            self->send(data);
        }
    }
    static void on_output_unsealed(void *arg, const QuicNetworkPath &, std::span<uint8_t> data, size_t segment,
            std::span<const QuicPendingSeal> seals) {
        of(arg)->unsealed(data, segment, seals);
    }
    static void on_key_release(void *arg, QuicKeyRelease key) {
        of(arg)->key_release(key);
    }
    static uint8_t *on_output_buffer(void *arg) {
        Recorder *self = of(arg);
        return self->output_buffer ? self->output_buffer() : nullptr;
    }
    static void on_data_sent(void *arg, uint64_t id, uint64_t length) {
        of(arg)->streams[id].acked += length;
    }
    static void on_expiry_update(void *arg, int64_t delay_ns) {
        // Turns the relative delay into an absolute time: 25000000 means 25 ms from now. A newer
        // update replaces the older one.
        of(arg)->expiry = Clock::now() + std::chrono::nanoseconds(delay_ns);
    }

    Http3ClientCallbacks client_callbacks() {
        Http3ClientCallbacks cb{};
        cb.arg = this;
        cb.on_handshake_done = on_handshake_done;
        cb.on_response = on_response;
        cb.on_trailer = on_trailer;
        cb.on_body = on_body;
        cb.on_stream_read_finished = on_read_finished;
        cb.on_stream_closed = on_stream_closed;
        cb.on_close = on_close;
        cb.on_output = on_output;
        cb.on_data_sent = on_data_sent;
        cb.on_expiry_update = on_expiry_update;
        return cb;
    }

    Http3ServerCallbacks server_callbacks() {
        Http3ServerCallbacks cb{};
        cb.arg = this;
        cb.on_request = on_request;
        cb.on_trailer = on_trailer;
        cb.on_body = on_body;
        cb.on_stream_read_finished = on_read_finished;
        cb.on_stream_closed = on_stream_closed;
        cb.on_close = on_close;
        cb.on_output = on_output;
        cb.on_data_sent = on_data_sent;
        cb.on_expiry_update = on_expiry_update;
        return cb;
    }

    // Set `unsealed` and `key_release` before the session runs: they are called without a test,
    // and an empty std::function throws. `output_buffer` may stay unset, which yields null.
    Http3ServerCallbacks deferring_server_callbacks() {
        Http3ServerCallbacks cb = server_callbacks();
        cb.on_output_unsealed = on_output_unsealed;
        cb.on_key_release = on_key_release;
        cb.output_buffer = on_output_buffer;
        return cb;
    }
};

/** The settings of the DNS-over-HTTPS upstream. */
constexpr Http3Settings DOH_SETTINGS{1, 1350, 262144, 262144, 262144, 8388608, 1024, 3, 180000000};

// Takes any method despite its name. The authority matches the name in the test certificate.
inline Request make_get(std::string method, std::string path) {
    Request r{HTTP_3, std::move(method), std::move(path)};
    r.set_scheme("https");
    r.set_authority("localhost");
    r.headers().put_field("user-agent", "velmora-test");
    return r;
}

// Borrows the characters of `s`, so they must outlive the returned view.
inline Uint8View bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

} // namespace qv::http::test
