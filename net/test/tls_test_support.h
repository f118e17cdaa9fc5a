/*
 * Gives TLS tests real peers on the local host, with keys and certificates made at run time and
 * ports picked by the kernel. Certificates start from CertParams and go through make_cert; Pki
 * also writes them as PEM files, because the s_server child reads its certificate and key from
 * disk. The listeners have their port by the time their constructor returns, so a test builds the
 * peer first, then passes port() to run_client or to the client under test. Bytes taken from
 * HelloCapture are meant for parse_client_hello, while InProcessServer needs no port or second
 * thread. Descriptors, child processes and temporary files belong to the objects that made them
 * and go away in their destructors.
 */
#pragma once

// Test peers and fixtures for the TLS tests: certificates made in-process, an OpenSSL
// s_server child, a raw TCP listener that captures one ClientHello, an in-process BoringSSL
// server over a socketpair, and a ClientHello parser.

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tlstest {

// Guards against a hang only: a loaded machine may take long over what normally takes a second.
inline constexpr auto DEADLINE = std::chrono::seconds(120);

// Owns a fresh directory and removes it with all its contents on destruction, so paths from file()
// are good for as long as this object lives.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/velmora-tls-XXXXXX";
        char *p = mkdtemp(tmpl);
        path = p ? p : "";
    }
    ~TempDir() {
        // The error_code overload reports failure without throwing, which matters inside a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(std::string_view name) const {
        return path + "/" + std::string(name);
    }
};

using KeyPtr = bssl::UniquePtr<EVP_PKEY>;
using CertPtr = bssl::UniquePtr<X509>;

// Makes a P-256 key. The EVP_PKEY takes over the EC_KEY on assignment, hence release() and not
// get(), which would free it twice.
inline KeyPtr make_key() {
    bssl::UniquePtr<EC_KEY> ec{EC_KEY_new_by_curve_name(NID_X9_62_prime256v1)};
    EC_KEY_generate_key(ec.get());
    KeyPtr key{EVP_PKEY_new()};
    EVP_PKEY_assign_EC_KEY(key.get(), ec.release());
    return key;
}

// Describes a certificate for make_cert. The setters return the object itself, so calls can be
// chained on a temporary, as Pki does with as_ca().
struct CertParams {
    std::string cn;
    std::string san; // "DNS:a.test,IP:127.0.0.1" or empty
    bool ca = false;
    long not_before = -3600; // seconds from now
    long not_after = 86400;

    explicit CertParams(std::string cn, std::string san = {})
            : cn(std::move(cn))
            , san(std::move(san)) {
    }
    CertParams &as_ca() {
        ca = true;
        return *this;
    }
    // Both bounds are offsets from the current time: valid(-7200, -3600) gives a certificate that
    // expired an hour ago, valid(3600, 7200) one that starts in an hour.
    CertParams &valid(long from_s, long to_s) {
        not_before = from_s;
        not_after = to_s;
        return *this;
    }
};

// `value` is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores a
// copy, so the local extension is freed on return; -1 appends it after those already there.
inline void add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    bssl::UniquePtr<X509_EXTENSION> ext{X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value)};
    X509_add_ext(cert, ext.get(), -1);
}

/** Signs with `issuer_key`; a null issuer makes the certificate self-signed. */
inline CertPtr make_cert(const CertParams &params, EVP_PKEY *key, X509 *issuer = nullptr, EVP_PKEY *issuer_key = nullptr) {
    // Incremented before use, so the first certificate gets 1001. One counter serves the whole
    // process, which keeps serials under the same issuer apart.
    static long serial = 1000;
    CertPtr cert{X509_new()};
    // Extensions, which are added below, exist in version 3 certificates only.
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), params.not_before);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), params.not_after);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_UTF8, reinterpret_cast<const uint8_t *>(params.cn.c_str()), -1, -1, 0);
    // Without an issuer the certificate stands in as its own signer. Its subject must be filled in
    // before this point, because the issuer name is copied from it on the next line.
    X509 *signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    X509_set_pubkey(cert.get(), key);
    // A CA may sign certificates and revocation lists; a leaf is marked as not a CA and limited to
    // server authentication.
    if (params.ca) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    if (!params.san.empty()) {
        add_ext(cert.get(), signer, NID_subject_alt_name, params.san.c_str());
    }
    // Signing comes last because the signature covers the fields and extensions set above; a later
    // change would invalidate it. Without an issuer key the certificate's own key signs.
    X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

inline void write_cert(const std::string &path, X509 *cert) {
    bssl::UniquePtr<BIO> bio{BIO_new_file(path.c_str(), "w")};
    PEM_write_bio_X509(bio.get(), cert);
}

// The null cipher and password leave the PEM unencrypted, so a server can load the key without a
// prompt.
inline void write_key(const std::string &path, EVP_PKEY *key) {
    bssl::UniquePtr<BIO> bio{BIO_new_file(path.c_str(), "w")};
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
}

/** A CA in a temp dir that issues server certificates as PEM files. */
struct Pki {
    // Declared first and so destroyed last: the directory outlives the other members.
    TempDir dir;
    KeyPtr ca_key = make_key();
    CertPtr ca;
    std::string ca_path;

    explicit Pki(const std::string &ca_name = "Velmora Test CA") {
        ca = make_cert(CertParams(ca_name).as_ca(), ca_key.get());
        ca_path = dir.file("ca-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".pem");
        write_cert(ca_path, ca.get());
    }

    // Holds the certificate and key both in memory and as files. The files lie in the Pki's
    // directory and vanish with it, while the in-memory objects belong to the caller.
    struct Issued {
        CertPtr cert;
        KeyPtr key;
        std::string cert_path;
        std::string key_path;
    };

    // `label` becomes the file name, so issuing twice under one label overwrites the first pair of
    // files.
    Issued issue(const std::string &label, CertParams params) {
        Issued out;
        out.key = make_key();
        out.cert = make_cert(params, out.key.get(), ca.get(), ca_key.get());
        out.cert_path = dir.file(label + ".crt");
        out.key_path = dir.file(label + ".key");
        write_cert(out.cert_path, out.cert.get());
        write_key(out.key_path, out.key.get());
        return out;
    }

    // Makes a new store on every call, trusting just this CA. The store takes its own reference to
    // the certificate, so it may outlive the Pki.
    bssl::UniquePtr<X509_STORE> store() const {
        bssl::UniquePtr<X509_STORE> s{X509_STORE_new()};
        X509_STORE_add_cert(s.get(), ca.get());
        return s;
    }
};

/** `openssl s_server -www` on 127.0.0.1 with an ephemeral port; killed on destruction. */
class OpensslServer {
public:
    // Starts the child and blocks until it has printed its port. If the pipe, the fork, the exec
    // or the wait fails, port() stays 0, so a test should check it before connecting.
    OpensslServer(const std::string &cert, const std::string &key, std::vector<std::string> extra = {}) {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key,
                "-www", "-alpn", "h2,http/1.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_pid = fork();
        if (m_pid == 0) {
            // Only stdout is of interest, since the port is announced there; stdin and stderr go
            // to /dev/null.
            dup2(out[1], STDOUT_FILENO);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, STDIN_FILENO);
            dup2(devnull, STDERR_FILENO);
            close(out[0]);
            close(out[1]);
            std::vector<char *> argv;
            for (auto &a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execvp("openssl", argv.data());
            // Reached only if exec failed. _exit skips the parent's exit handlers and buffered
            // output, which the fork copied. The parent then sees the pipe close and stops
            // waiting.
            _exit(127);
        }
        // The parent must drop its copy of the write end, or a child that dies early would never
        // show up as end of file and the loop below would run to the deadline.
        close(out[1]);
        m_out = out[0];
        // Wait for "ACCEPT 127.0.0.1:<port>".
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + DEADLINE;
        while (m_port == 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{m_out, POLLIN, 0};
            // Polls in slices of one second so that the deadline is looked at again even when the
            // child prints nothing.
            if (poll(&pfd, 1, 1000) <= 0) {
                continue;
            }
            char buf[256];
            ssize_t n = read(m_out, buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            text.append(buf, size_t(n));
            if (size_t pos = text.find("ACCEPT 127.0.0.1:"); pos != std::string::npos) {
                size_t end = text.find('\n', pos);
                if (end != std::string::npos) {
                    m_port = uint16_t(std::stoi(text.substr(pos + 17, end - pos - 17)));
                }
            }
        }
    }
    ~OpensslServer() {
        // The check matters: kill with -1 would signal every process the user may signal. Waiting
        // reaps the child, and the pipe is closed only afterwards, so the child can still write to
        // it until it ends.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) {
            close(m_out);
        }
    }
    uint16_t port() const {
        return m_port;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    uint16_t m_port = 0;
};

// Returns a connected descriptor that the caller must close, or -1. The ten-second limits are set
// before connect, because on Linux the send timeout bounds the connect as well.
inline int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What run_client saw. With handshake_ok false and error 0, the TCP connection may have failed
// before TLS began.
struct ClientResult {
    bool handshake_ok = false;
    unsigned long error = 0; // first error queue entry on failure
    std::string alpn;
    bool reused = false;
    std::string response;
};

/**
 * Blocking handshake of `ssl` (taken over) with 127.0.0.1:`port`; with `http_get` it then
 * sends a request and reads to the end, which also takes in the TLS 1.3 session tickets.
 */
inline ClientResult run_client(bssl::UniquePtr<SSL> ssl, uint16_t port, bool http_get = true) {
    ClientResult r;
    int fd = connect_loopback(port);
    if (fd < 0) {
        return r;
    }
    SSL_set_fd(ssl.get(), fd);
    // An entry left by an earlier call on this thread would otherwise be reported as this
    // handshake's error.
    ERR_clear_error();
    if (SSL_connect(ssl.get()) != 1) {
        r.error = ERR_peek_error();
        close(fd);
        return r;
    }
    r.handshake_ok = true;
    const uint8_t *alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(ssl.get(), &alpn, &alpn_len);
    r.alpn.assign(reinterpret_cast<const char *>(alpn), alpn_len);
    r.reused = SSL_session_reused(ssl.get());
    if (http_get) {
        // HTTP/1.0 without keep-alive has the server close after its answer, which ends the read
        // loop below. The size less one leaves out the terminating NUL.
        static constexpr char REQ[] = "GET / HTTP/1.0\r\n\r\n";
        SSL_write(ssl.get(), REQ, sizeof(REQ) - 1);
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl.get(), buf, sizeof(buf))) > 0) {
            r.response.append(buf, size_t(n));
        }
    }
    SSL_shutdown(ssl.get());
    // SSL_set_fd does not hand over the descriptor, so it is closed here, after the SSL that uses
    // it is gone.
    ssl.reset();
    close(fd);
    return r;
}

/** Accepts one connection on 127.0.0.1 and returns the first TLS record it receives. */
class HelloCapture {
public:
    // Binds to port 0 and reads the chosen port back with getsockname. The socket is listening
    // before the task starts, so a client may connect as soon as the constructor returns.
    HelloCapture() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
        listen(m_fd, 1);
        socklen_t len = sizeof(sin);
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&sin), &len);
        m_port = ntohs(sin.sin_port);
        // The task gets the descriptor by value and touches no member, so it does not depend on
        // how far construction has come.
        m_result = std::async(std::launch::async, [fd = m_fd] {
            std::vector<uint8_t> data;
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, int(std::chrono::milliseconds(DEADLINE).count())) <= 0) {
                return data;
            }
            int conn = accept(fd, nullptr, nullptr);
            if (conn < 0) {
                return data;
            }
            timeval tv{10, 0};
            setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            uint8_t buf[4096];
            // A TLS record has a 5-byte header with its length, big-endian, in bytes 3 and 4. For
            // 16 03 01 02 00 the length is 0x0200 = 512, so reading goes on until 517 bytes are
            // there. The size test comes first so that bytes 3 and 4 are not read too early. On a
            // timeout or a close the bytes so far are returned.
            while (data.size() < 5 || data.size() < 5 + size_t((data[3] << 8) | data[4])) {
                ssize_t n = recv(conn, buf, sizeof(buf), 0);
                if (n <= 0) {
                    break;
                }
                data.insert(data.end(), buf, buf + n);
            }
            close(conn);
            return data;
        });
    }
    ~HelloCapture() {
        if (m_result.valid()) {
            // Unblock a listener nobody connected to.
            shutdown(m_fd, SHUT_RDWR);
            m_result.wait();
        }
        // Closed only after the task has ended; otherwise the number could be reused while the
        // task still polls it.
        close(m_fd);
    }
    uint16_t port() const {
        return m_port;
    }
    // Blocks until the task is done. Call it once: get() leaves the future invalid, which is also
    // how the destructor knows there is nothing left to wait for.
    std::vector<uint8_t> take() {
        return m_result.get();
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    std::future<std::vector<uint8_t>> m_result;
};

// The map sorts by type, so extension_order keeps the order on the wire. A type sent twice appears
// twice there, while the map holds the last body.
struct ClientHello {
    std::array<uint8_t, 32> random{};
    std::vector<uint16_t> ciphers;
    std::vector<uint16_t> extension_order;
    std::map<uint16_t, std::vector<uint8_t>> extensions;

    bool has(uint16_t type) const {
        return extensions.count(type) != 0;
    }
};

// GREASE values have two equal bytes whose low nibble is a. 0x2a2a passes both tests; 0x1a2a
// passes the mask but fails the comparison of the bytes.
inline bool is_grease(uint16_t v) {
    return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff);
}

inline uint16_t be16(const uint8_t *p) {
    return uint16_t((p[0] << 8) | p[1]);
}

/** Parses one ClientHello record; nullopt when it is not one. */
inline std::optional<ClientHello> parse_client_hello(const std::vector<uint8_t> &rec) {
    CBS cbs, body, random, session_id, ciphers, compression, exts;
    uint8_t type, hs_type;
    uint16_t version, client_version;
    CBS_init(&cbs, rec.data(), rec.size());
    // Record type 22 is a handshake and message type 1 a ClientHello. `cbs` is reused: it first
    // walks the record, then is pointed at the message body inside it, so the order of the checks
    // matters. A message that goes on into a second record fails the 24-bit length and gives
    // nullopt.
    if (!CBS_get_u8(&cbs, &type) || type != 22 || !CBS_get_u16(&cbs, &version) || !CBS_get_u16_length_prefixed(&cbs, &body)
            || !CBS_get_u8(&body, &hs_type) || hs_type != 1 || !CBS_get_u24_length_prefixed(&body, &cbs)
            || !CBS_get_u16(&cbs, &client_version) || !CBS_get_bytes(&cbs, &random, 32)
            || !CBS_get_u8_length_prefixed(&cbs, &session_id) || !CBS_get_u16_length_prefixed(&cbs, &ciphers)
            || !CBS_get_u8_length_prefixed(&cbs, &compression) || !CBS_get_u16_length_prefixed(&cbs, &exts)) {
        return std::nullopt;
    }
    ClientHello hello;
    std::memcpy(hello.random.data(), CBS_data(&random), 32);
    uint16_t v;
    while (CBS_get_u16(&ciphers, &v)) {
        hello.ciphers.push_back(v);
    }
    while (CBS_len(&exts) > 0) {
        uint16_t ext_type;
        CBS ext;
        // A truncated extension rejects the whole message, so callers never get a partial list.
        if (!CBS_get_u16(&exts, &ext_type) || !CBS_get_u16_length_prefixed(&exts, &ext)) {
            return std::nullopt;
        }
        hello.extension_order.push_back(ext_type);
        hello.extensions[ext_type].assign(CBS_data(&ext), CBS_data(&ext) + CBS_len(&ext));
    }
    return hello;
}

/**
 * An in-process BoringSSL server over a socketpair; both sides are driven from the calling
 * thread with non-blocking descriptors.
 */
class InProcessServer {
public:
    InProcessServer() {
        m_key = make_key();
        m_cert = make_cert(CertParams("inproc.test", "DNS:inproc.test"), m_key.get());
        m_ctx.reset(SSL_CTX_new(TLS_method()));
        SSL_CTX_use_certificate(m_ctx.get(), m_cert.get());
        SSL_CTX_use_PrivateKey(m_ctx.get(), m_key.get());
        // ALPN wire format: a length byte followed by the name.
        static constexpr uint8_t ALPN_H2[] = {2, 'h', '2'};
        SSL_CTX_set_alpn_select_cb(
                m_ctx.get(),
                [](SSL *, const uint8_t **out, uint8_t *out_len, const uint8_t *in, unsigned in_len, void *) {
                    uint8_t *selected = nullptr;
                    int rc = SSL_select_next_proto(&selected, out_len, ALPN_H2, sizeof(ALPN_H2), in, in_len);
                    *out = selected;
                    // Without a common protocol SSL_select_next_proto still fills in a fallback,
                    // so the return code has to decide. NOACK lets the handshake go on with no
                    // ALPN.
                    return rc == OPENSSL_NPN_NEGOTIATED ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
                },
                nullptr);
    }

    // Borrowed, not handed over. Settings changed here reach later handshakes, because handshake()
    // makes its server SSL from this context.
    SSL_CTX *ctx() {
        return m_ctx.get();
    }
    X509 *cert() {
        return m_cert.get();
    }

    /**
     * Runs a full handshake of `client` (not taken over) against a new server connection,
     * then lets the client read the server's post-handshake messages (session tickets).
     * @return true when both sides completed.
     */
    bool handshake(SSL *client) {
        int sv[2];
        // Non-blocking descriptors are essential: with one thread driving both ends, a blocking
        // read would wait for a peer that never gets its turn.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
            return false;
        }
        bssl::UniquePtr<SSL> server{SSL_new(m_ctx.get())};
        SSL_set_accept_state(server.get());
        SSL_set_fd(server.get(), sv[1]);
        SSL_set_fd(client, sv[0]);
        bool client_done = false;
        bool server_done = false;
        bool ok = true;
        // In each round a side goes as far as its input allows and then reports WANT_READ or
        // WANT_WRITE, which is no failure here. The limit of 1000 rounds ends a handshake that
        // makes no progress.
        for (int round = 0; round < 1000 && !(client_done && server_done); ++round) {
            if (!client_done) {
                int rc = SSL_do_handshake(client);
                if (rc == 1) {
                    client_done = true;
                } else if (int e = SSL_get_error(client, rc); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                    ok = false;
                    break;
                }
            }
            if (!server_done) {
                int rc = SSL_do_handshake(server.get());
                if (rc == 1) {
                    server_done = true;
                } else if (int e = SSL_get_error(server.get(), rc);
                           e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                    ok = false;
                    break;
                }
            }
        }
        if (ok && client_done && server_done) {
            uint8_t buf[16];
            SSL_read(client, buf, sizeof(buf)); // takes in the tickets, then would block
        }
        // The SSL objects do not own these descriptors. `client` still refers to the closed number
        // afterwards, so it is good for inspecting the result or its session but not for more
        // traffic.
        close(sv[0]);
        close(sv[1]);
        return ok && client_done && server_done;
    }

private:
    KeyPtr m_key;
    CertPtr m_cert;
    bssl::UniquePtr<SSL_CTX> m_ctx;
};

} // namespace tlstest
