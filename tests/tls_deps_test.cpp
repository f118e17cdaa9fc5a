// BoringSSL (static, hidden) and the ngtcp2 crypto helper work in a process that also
// loads ldns, which brings in the system OpenSSL.
#include <stdbool.h>

#include <gtest/gtest.h>

#include <ldns/ldns.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_boringssl.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <cstring>

namespace {

// The `ref` is what the crypto helper is handed, and its `user_data` points back to the `Conn`
// around it. The object must therefore stay at one address for as long as the SSL is in use.
struct Conn {
    ngtcp2_crypto_conn_ref ref;
    ngtcp2_conn *conn = nullptr;
};

// `conn` is read at the time of the call, so the ref can be registered with the SSL while `conn`
// is still null.
ngtcp2_conn *get_conn(ngtcp2_crypto_conn_ref *ref) {
    return static_cast<Conn *>(ref->user_data)->conn;
}

void rand_cb(uint8_t *dest, size_t len, const ngtcp2_rand_ctx *) {
    RAND_bytes(dest, len);
}

int get_new_cid(ngtcp2_conn *, ngtcp2_cid *cid, uint8_t *token, size_t cidlen, void *) {
    // ngtcp2 chooses `cidlen`; the callback has to fill that many bytes, record the length, and
    // fill a whole reset token as well.
    RAND_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

} // namespace

TEST(TlsDeps, BoringSslAndNgtcp2HelperBesideLdns) {
    // ldns pulls in OpenSSL's libcrypto; make it do something.
    ldns_rdf *name = ldns_dname_new_frm_str("example.org.");
    ASSERT_NE(name, nullptr);
    ldns_rdf_deep_free(name);

    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    ASSERT_NE(ctx, nullptr);
    // This must come before SSL_new, because an SSL takes its settings from the context when it is
    // created.
    EXPECT_EQ(ngtcp2_crypto_boringssl_configure_client_context(ctx), 0);
    SSL *ssl = SSL_new(ctx);
    ASSERT_NE(ssl, nullptr);
    SSL_set_connect_state(ssl);
    // ALPN wire format: a length byte, then the name, so 2 is followed by 'h' and '3'.
    const uint8_t alpn[] = {2, 'h', '3'};
    SSL_set_alpn_protos(ssl, alpn, sizeof(alpn));
    SSL_set_tlsext_host_name(ssl, "localhost");

    Conn c;
    c.ref.get_conn = get_conn;
    c.ref.user_data = &c;
    // The app data is the address of the ref, not of the `Conn`, since the helper casts it to
    // `ngtcp2_crypto_conn_ref`.
    SSL_set_app_data(ssl, &c.ref);

    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = get_new_cid;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;

    ngtcp2_cid dcid{}, scid{};
    // QUIC wants at least 8 bytes in a client's first destination id; 16 satisfies that.
    dcid.datalen = 16;
    RAND_bytes(dcid.data, dcid.datalen);
    scid.datalen = 16;
    RAND_bytes(scid.data, scid.datalen);

    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(4433);
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<sockaddr *>(&local);
    path.local.addrlen = sizeof(local);
    path.remote.addr = reinterpret_cast<sockaddr *>(&remote);
    path.remote.addrlen = sizeof(remote);

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // Timestamps may not run backwards: the connection starts at 1 and the packet is written at 2.
    settings.initial_ts = 1;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 10;
    params.initial_max_data = 1 << 20;

    ASSERT_EQ(ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                      nullptr, &c),
            0);
    // The handle has to be set before the first write, which starts the TLS handshake through it.
    ngtcp2_conn_set_tls_native_handle(c.conn, ssl);

    // The first flight: a real Initial with a ClientHello produced by our BoringSSL.
    uint8_t buf[1500];
    ngtcp2_pkt_info pi;
    ngtcp2_ssize n = ngtcp2_conn_write_pkt(c.conn, &path, &pi, buf, sizeof(buf), 2);
    // A client pads datagrams that carry an Initial to at least 1200 bytes; a negative error code
    // fails here too.
    EXPECT_GE(n, 1200);

    ngtcp2_conn_del(c.conn);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}
