/*
 * Exercises the TLS client objects that `qv::make_ssl` builds: by real handshakes with a local
 * server, by parsing the ClientHello they emit, and by direct calls to the helpers around them.
 * Parameters come from the small builders below, `make` turns them into an object, and the object
 * then goes to a handshake or to `capture_hello`. The session storage, the QUIC hook, the
 * post-quantum switch and the logger callback are shared by the whole process. Tests therefore
 * separate their sessions by host name or `drain`, and reset the hooks and switches they set. One
 * test also starts this binary again to run a second test in a new process.
 */
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "common/logger.h"
#include "common/utils.h"
#include "net/session_storage.h"
#include "net/tls.h"
#include "tls_test_support.h"

using namespace tlstest;

namespace {

// TLS extension numbers as sent on the wire, used as keys into the extensions of a parsed hello.
constexpr uint16_t EXT_SERVER_NAME = 0;
constexpr uint16_t EXT_STATUS_REQUEST = 5;
constexpr uint16_t EXT_SUPPORTED_GROUPS = 10;
constexpr uint16_t EXT_SIGNATURE_ALGORITHMS = 13;
constexpr uint16_t EXT_ALPN = 16;
constexpr uint16_t EXT_SCT = 18;
constexpr uint16_t EXT_COMPRESS_CERTIFICATE = 27;
constexpr uint16_t EXT_ALPS = 17513;
constexpr uint16_t EXT_ECH = 0xfe0d;

// The gtest assertions that abort a test work only in functions returning void, so a build error
// is recorded as a non-fatal failure and the caller goes on with a null pointer.
qv::SslPtr make(qv::MakeSslParams params) {
    qv::MakeSslResult r = qv::make_ssl(params);
    if (auto *err = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << *err;
        return nullptr;
    }
    // `std::get` yields an lvalue here, and returning it without the move would ask for a copy of
    // an owning pointer.
    return std::move(std::get<qv::SslPtr>(r));
}

qv::MakeSslParams tcp_params(std::string_view sni) {
    qv::MakeSslParams p;
    p.alpn = qv::TLS_ALPN_H2_HTTP1;
    p.sni = sni;
    return p;
}

// Only a handshake with a peer check leaves a session to resume; what the check decides is
// not under test where this is used.
qv::MakeSslParams checked_tcp_params(std::string_view sni) {
    // The callback ignores this object, but its address is needed: a callback with a null argument
    // is not installed at all. It is static so that the address outlives every object built from
    // these parameters.
    static int accept_all_arg;
    qv::MakeSslParams p = tcp_params(sni);
    p.verify_callback = [](X509_STORE_CTX *, void *) {
        return 1;
    };
    p.verify_argument = &accept_all_arg;
    return p;
}

// Objects made from these are only built or have their hello captured; no test here completes a
// handshake with one.
qv::MakeSslParams quic_params(std::string_view sni) {
    qv::MakeSslParams p;
    p.alpn = qv::TLS_ALPN_H3;
    p.sni = sni;
    p.quic = true;
    return p;
}

// Consumes the object by connecting it to a listener that merely records what arrives, so the
// outcome of the handshake is ignored. A hello that cannot be parsed gives a non-fatal failure and
// an empty `ClientHello`.
ClientHello capture_hello(qv::SslPtr ssl) {
    HelloCapture capture;
    run_client(std::move(ssl), capture.port(), false);
    auto hello = parse_client_hello(capture.take());
    EXPECT_TRUE(hello.has_value());
    return hello.value_or(ClientHello{});
}

// Reads big-endian 16-bit values after `skip` bytes, which callers use to step over the two-byte
// list length. With skip 2, the bytes 00 04 04 03 08 04 give 0x0403 and 0x0804. The length itself
// is not compared with the data, a trailing odd byte is dropped, and input too short for one value
// gives an empty list.
std::vector<uint16_t> u16_list(const std::vector<uint8_t> &bytes, size_t skip) {
    std::vector<uint16_t> out;
    for (size_t i = skip; i + 1 < bytes.size(); i += 2) {
        out.push_back(be16(&bytes[i]));
    }
    return out;
}

// Pops until the storage has no TCP session left for this name. Each popped session is released at
// once because nothing keeps the returned pointer.
void drain(std::string_view sni) {
    while (qv::pop_session_from_cache(sni, false)) {
    }
}

// GREASE values change from hello to hello, so lists are compared without them. The remaining
// values keep their order, which the extension order comparison depends on.
std::vector<uint16_t> without_grease(std::vector<uint16_t> v) {
    v.erase(std::remove_if(v.begin(), v.end(), is_grease), v.end());
    return v;
}

// The caller's check, as the endpoint upstreams do it: chain against a store, then the name.
struct Verifier {
    Verifier(X509_STORE *store, std::string name, bool by_ip = false)
            : store(store)
            , name(std::move(name))
            , by_ip(by_ip) {
    }
    // Borrowed: the test that owns the store has to keep it alive until the handshake is over. The
    // same holds for the `Verifier` itself, which is passed as a raw pointer.
    X509_STORE *store;
    std::string name;
    bool by_ip;
    // Lets a test tell a check that refused from one that never ran, as happens with a resumed
    // session.
    int calls = 0;
    // Stays empty when the peer is accepted; otherwise it names the step that refused.
    std::string error;

    static int callback(X509_STORE_CTX *ctx, void *arg) {
        auto *self = static_cast<Verifier *>(arg);
        ++self->calls;
        // The library puts the connection into the store context under this index. The pointer is
        // not used further; the lookup only checks that the factory's verification path provides
        // it.
        SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
        if (ssl == nullptr) {
            self->error = "no SSL in context";
            return 0;
        }
        X509 *leaf = tls_get_cert(ctx);
        // A null result means the chain is good. The name is looked at only after that, so a
        // certificate with both problems reports the chain error.
        if (const char *err = tls_verify_cert_chain(leaf, tls_get_chain(ctx), self->store)) {
            self->error = err;
            return 0;
        }
        bool ok = self->by_ip ? tls_verify_cert_ip(leaf, self->name.c_str())
                              : tls_verify_cert_host_name(leaf, self->name.c_str());
        if (!ok) {
            self->error = "name mismatch";
        }
        return ok ? 1 : 0;
    }
};

} // namespace

// The verdict has to agree in three places: the handshake result, the text left in the `Verifier`,
// and the library's error reason.
TEST(TlsFactory, HandshakeWithOpensslServer) {
    Pki pki;
    Pki other("Other CA");
    auto store = pki.store();
    auto other_store = other.store();
    auto named = pki.issue("named", CertParams("vpn.factory.test", "DNS:vpn.factory.test"));
    auto by_ip = pki.issue("ip", CertParams("ip", "IP:127.0.0.1"));
    // Both validity offsets are negative, so the certificate had already run out before the test
    // began, while its name and issuer are right. Expiry is then the only possible cause of
    // refusal.
    auto expired = pki.issue("expired",
            CertParams("vpn.factory.test", "DNS:vpn.factory.test").valid(-7200, -3600));
    OpensslServer named_server(named.cert_path, named.key_path);
    OpensslServer ip_server(by_ip.cert_path, by_ip.key_path);
    OpensslServer expired_server(expired.cert_path, expired.key_path);
    ASSERT_NE(named_server.port(), 0);
    ASSERT_NE(ip_server.port(), 0);
    ASSERT_NE(expired_server.port(), 0);

    // `sni` is both the name given to the factory and the name the `Verifier` compares with the
    // certificate, so a mismatch is made by changing this one field.
    struct Case {
        const char *what;
        uint16_t port;
        X509_STORE *store;
        std::string sni;
        bool by_ip;
        bool accepted;
        std::string error;
    } cases[] = {
            {"trusted, right name", named_server.port(), store.get(), "vpn.factory.test", false, true, ""},
            {"wrong CA", named_server.port(), other_store.get(), "vpn.factory.test", false, false,
                    "unable to get local issuer certificate"},
            {"another name", named_server.port(), store.get(), "other.factory.test", false, false, "name mismatch"},
            {"expired", expired_server.port(), store.get(), "vpn.factory.test", false, false,
                    "certificate has expired"},
            {"IP entry", ip_server.port(), store.get(), "127.0.0.1", true, true, ""},
            {"IP wanted, name given", named_server.port(), store.get(), "127.0.0.1", true, false, "name mismatch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A resumed session would skip the certificate.
        drain(c.sni);
        // A new one for each case keeps the count and error from carrying over, and it stays in
        // scope until `run_client` has returned.
        Verifier v{c.store, c.sni, c.by_ip};
        auto params = tcp_params(c.sni);
        params.verify_callback = &Verifier::callback;
        params.verify_argument = &v;
        ClientResult r = run_client(make(params), c.port);
        // One call covers the whole chain, rather than one per certificate. Zero would mean that
        // the handshake resumed a session.
        EXPECT_EQ(v.calls, 1);
        EXPECT_EQ(r.handshake_ok, c.accepted);
        EXPECT_EQ(v.error, c.error);
        if (c.accepted) {
            // The answer is plain HTTP/1.0 although h2 was negotiated. The response check shows
            // only that application data passes in both directions.
            EXPECT_EQ(r.alpn, "h2");
            EXPECT_NE(r.response.find("HTTP/1.0 200"), std::string::npos);
        } else {
            // The library gives the same reason whichever step refused; only `v.error` tells them
            // apart.
            EXPECT_EQ(ERR_GET_REASON(r.error), SSL_R_CERTIFICATE_VERIFY_FAILED);
        }
    }
}

TEST(TlsFactory, VerificationNeedsCallbackAndArgumentOrLaterAttach) {
    Pki pki;
    Pki other("Other CA");
    auto other_store = other.store();
    auto named = pki.issue("named", CertParams("attach.test", "DNS:attach.test"));
    OpensslServer server(named.cert_path, named.key_path);
    ASSERT_NE(server.port(), 0);

    // No verification at all (the pinger's objects): any certificate is taken.
    EXPECT_TRUE(run_client(make(tcp_params("attach.test")), server.port()).handshake_ok);

    // A callback without its argument configures nothing either.
    auto params = tcp_params("attach.test");
    // This callback would refuse any peer, so a successful handshake proves that it was not
    // installed.
    params.verify_callback = [](X509_STORE_CTX *, void *) { return 0; };
    EXPECT_TRUE(run_client(make(params), server.port()).handshake_ok);

    // Attached to an existing object, the check runs and refuses.
    drain("attach.test");
    // The store holds a CA that did not issue the server's certificate, so the check must fail if
    // it runs.
    Verifier v{other_store.get(), "attach.test"};
    qv::SslPtr ssl = make(tcp_params("attach.test"));
    qv::tls_set_verify_callback(ssl.get(), &Verifier::callback, &v);
    ClientResult r = run_client(std::move(ssl), server.port());
    EXPECT_FALSE(r.handshake_ok);
    EXPECT_EQ(v.calls, 1);
    EXPECT_EQ(v.error, "unable to get local issuer certificate");
}

// `verified` needs a check that accepted, or a session stored after one. `passed` is also true
// when the check was deliberately skipped, which is the one row where the two differ. Only a
// verified connection leaves a session behind.
TEST(TlsFactory, PeerVerifiedOnlyByACheckThatRanAndAcceptedOrAStoredSession) {
    Pki pki;
    auto named = pki.issue("mark", CertParams("mark.factory.test", "DNS:mark.factory.test"));
    OpensslServer server(named.cert_path, named.key_path);
    ASSERT_NE(server.port(), 0);
    const std::string sni = "mark.factory.test";
    drain(sni);
    // Handshake, one request and its answer (which brings the session tickets); `ssl` is kept.
    auto exchange = [&](SSL *ssl) {
        int fd = connect_loopback(server.port());
        SSL_set_fd(ssl, fd);
        bool ok = SSL_connect(ssl) == 1;
        if (ok) {
            static constexpr char REQ[] = "GET / HTTP/1.0\r\n\r\n";
            SSL_write(ssl, REQ, sizeof(REQ) - 1);
            char buf[4096];
            // Messages sent after the handshake are processed inside `SSL_read`, so without
            // reading to the end the tickets would not reach the session storage.
            while (SSL_read(ssl, buf, sizeof(buf)) > 0) {
            }
        }
        // `SSL_set_fd` leaves the descriptor with the caller. Closing it here ends the connection
        // while the object remains available for inspection.
        close(fd);
        return ok;
    };
    struct Case {
        const char *what;
        bool check;           // an accepting check given to make_ssl
        bool attach_after;    // an accepting check attached once the handshake is over
        bool skip;
        bool verified;
        bool passed;
        bool leaves_session;
    } cases[] = {
            {"checked", true, false, false, true, true, true},
            {"resumed from the stored session, without a check of its own", false, false, false, true, true, true},
            {"not checked", false, false, false, false, false, false},
            {"check attached too late", false, true, false, false, false, false},
            {"check skipped", false, false, true, false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qv::SslPtr ssl = make(c.check ? checked_tcp_params(sni) : tcp_params(sni));
        if (c.skip) {
            // Has to be set before the handshake, since that is when the missing check would
            // matter.
            qv::tls_set_verification_skipped(ssl.get());
        }
        ASSERT_TRUE(exchange(ssl.get()));
        if (c.attach_after) {
            static int arg;
            // The certificate has already been processed, so this callback never runs and must not
            // make the peer count as verified. The static argument is there because a null one
            // would install nothing.
            qv::tls_set_verify_callback(ssl.get(), [](X509_STORE_CTX *, void *) { return 1; }, &arg);
        }
        EXPECT_EQ(qv::tls_peer_verified(ssl.get()), c.verified);
        // Compares addresses, so it is true for the second row only. The order of the first two
        // rows is therefore part of the test.
        EXPECT_EQ(qv::tls_peer_check_passed(ssl.get()), c.passed);
        // The first case left a session; the second one resumed it.
        EXPECT_EQ(bool(SSL_session_reused(ssl.get())), &c == &cases[1]);
        bssl::UniquePtr<SSL_SESSION> left = qv::pop_session_from_cache(sni, false);
        EXPECT_EQ(bool(left), c.leaves_session);
        if (&c == &cases[0]) {
            // Back for the next case to resume.
            ASSERT_EQ(qv::cache_session(ssl.get(), left.release(), false), 1);
        }
        // The first row keeps its sessions for the second to resume. Draining after the others
        // makes the later rows start with a full handshake.
        if (&c != &cases[0]) {
            drain(sni);
        }
    }
}

TEST(TlsFactory, SessionResumedAndSurvivesDiskCache) {
    Pki pki;
    auto named = pki.issue("resume", CertParams("resume.factory.test", "DNS:resume.factory.test"));
    OpensslServer server(named.cert_path, named.key_path);
    ASSERT_NE(server.port(), 0);
    const std::string sni = "resume.factory.test";

    ClientResult first = run_client(make(checked_tcp_params(sni)), server.port());
    ASSERT_TRUE(first.handshake_ok);
    EXPECT_FALSE(first.reused);
    ClientResult second = run_client(make(checked_tcp_params(sni)), server.port());
    ASSERT_TRUE(second.handshake_ok);
    EXPECT_TRUE(second.reused);

    TempDir cache_dir;
    qv::save_ssl_session_cache(cache_dir.path);
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(cache_dir.path)) {
        ++files;
        // The files hold session secrets, so the mode must be exactly 0600. The mask removes the
        // bits outside the permission triplets before comparing.
        EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    EXPECT_GT(files, 0u);

    // Empty the in-memory storage: nothing left to resume with.
    drain(sni);
    // A full handshake here proves that the memory is empty, but it may also store new sessions.
    // The second `drain` removes those; otherwise the resumption after loading could come from
    // memory instead of from the files.
    EXPECT_FALSE(run_client(make(checked_tcp_params(sni)), server.port(), false).reused);
    drain(sni);

    qv::load_ssl_session_cache(cache_dir.path);
    // Loading uses up the files, so the same saved session is not picked up again by a later load.
    EXPECT_TRUE(std::filesystem::is_empty(cache_dir.path));
    ClientResult after_load = run_client(make(checked_tcp_params(sni)), server.port());
    ASSERT_TRUE(after_load.handshake_ok);
    EXPECT_TRUE(after_load.reused);

    // QUIC sessions are kept apart from TCP ones.
    EXPECT_FALSE(qv::pop_session_from_cache(sni, true));
}

// Runs only as the child of SessionResumedInANewProcess: loads the cache directory it is
// given and exits 0 when the connection resumed a session from it.
TEST(TlsFactoryChild, ResumeFromCacheDirectory) {
    // The parent passes its directory and port through the environment. In an ordinary run of the
    // whole binary they are absent and the test skips itself.
    const char *dir = getenv("VELMORA_TEST_RESUME_DIR");
    const char *port = getenv("VELMORA_TEST_RESUME_PORT");
    if (dir == nullptr || port == nullptr) {
        GTEST_SKIP() << "started by SessionResumedInANewProcess only";
    }
    const std::string sni = "process.factory.test";
    // If the storage already held a session for this name, the reuse checked below would say
    // nothing about the files.
    EXPECT_FALSE(qv::pop_session_from_cache(sni, false)) << "a fresh process starts empty";
    qv::load_ssl_session_cache(dir);
    ClientResult r = run_client(make(checked_tcp_params(sni)), uint16_t(atoi(port)));
    ASSERT_TRUE(r.handshake_ok);
    EXPECT_TRUE(r.reused);
}

TEST(TlsFactory, SessionResumedInANewProcess) {
    Pki pki;
    auto named = pki.issue("process", CertParams("process.factory.test", "DNS:process.factory.test"));
    OpensslServer server(named.cert_path, named.key_path);
    ASSERT_NE(server.port(), 0);
    ASSERT_TRUE(run_client(make(checked_tcp_params("process.factory.test")), server.port()).handshake_ok);

    TempDir cache_dir;
    qv::save_ssl_session_cache(cache_dir.path);
    ASSERT_FALSE(std::filesystem::is_empty(cache_dir.path));

    std::string port = std::to_string(server.port());
    // A bare fork would copy the parent's session storage and the resumption would prove nothing.
    // The exec replaces that memory, leaving the directory as the only source. Setting the
    // variables after the fork keeps them out of the parent's environment.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("VELMORA_TEST_RESUME_DIR", cache_dir.path.c_str(), 1);
        setenv("VELMORA_TEST_RESUME_PORT", port.c_str(), 1);
        // On Linux this path is the running test binary, and the filter limits the child to the
        // one test.
        execl("/proc/self/exe", "tls_test", "--gtest_filter=TlsFactoryChild.ResumeFromCacheDirectory",
                static_cast<char *>(nullptr));
        // Reached only if the exec fails. `_exit` leaves without running the exit handlers copied
        // from the parent, and 127 makes the parent's status check fail.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // A skipped test also exits with 0, so the empty directory checked next is what shows that the
    // child really loaded the sessions.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(std::filesystem::is_empty(cache_dir.path)) << "loaded files are deleted";
}

// A mask bit of 1 keeps the value's bit and 0 makes it random; bytes past the end of the mask are
// kept, and bytes past the end of the value are random. For example, value byte 0xa5 under mask
// 0xf0 keeps the high half a, while the low half varies.
TEST(TlsFactory, ClientHelloRandomPreset) {
    std::vector<uint8_t> value(32);
    for (size_t i = 0; i < value.size(); ++i) {
        // Gives 0xa0 to 0xbf with no repeats, so a shifted or partly copied value would be
        // noticed.
        value[i] = uint8_t(0xa0 + i);
    }
    std::vector<uint8_t> zero_mask(32, 0x00);
    std::vector<uint8_t> nibble_mask(32, 0xf0);
    std::vector<uint8_t> short_mask(8, 0x00);
    std::vector<uint8_t> four(value.begin(), value.begin() + 4);
    std::vector<uint8_t> long_value(40, 0x5c);

    struct Case {
        const char *what;
        std::vector<uint8_t> value;
        std::vector<uint8_t> mask;
        // Per byte: 0xff = must equal the value, 0x00 = random, else the bits that must equal.
        std::vector<uint8_t> kept;
    } cases[] = {
            {"value, no mask", value, {}, std::vector<uint8_t>(32, 0xff)},
            {"all-zero mask", value, zero_mask, std::vector<uint8_t>(32, 0x00)},
            {"bits under a 1 kept", value, nibble_mask, std::vector<uint8_t>(32, 0xf0)},
            {"short mask keeps the rest", value, short_mask, [] {
                 std::vector<uint8_t> k(32, 0xff);
                 std::fill_n(k.begin(), 8, 0x00);
                 return k;
             }()},
            {"4-byte value", four, {}, [] {
                 std::vector<uint8_t> k(32, 0x00);
                 std::fill_n(k.begin(), 4, 0xff);
                 return k;
             }()},
            {"longer value cut to 32", long_value, {}, std::vector<uint8_t>(32, 0xff)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::array<uint8_t, 32> seen[2];
        for (auto &random : seen) {
            auto params = tcp_params("random.factory.test");
            params.client_random = c.value;
            params.client_random_mask = c.mask;
            random = capture_hello(make(params)).random;
        }
        for (size_t i = 0; i < 32; ++i) {
            // Past the end of a short value the 0 is only a filler: `kept` is 0x00 there, so both
            // sides of the comparison become 0.
            uint8_t expected = i < c.value.size() ? c.value[i] : 0;
            for (const auto &random : seen) {
                EXPECT_EQ(random[i] & c.kept[i], expected & c.kept[i]) << "byte " << i;
            }
        }
        // Where bits are random, two hellos differ somewhere (a chance of 2^-96 or less to fail).
        size_t random_bits = 0;
        for (uint8_t k : c.kept) {
            random_bits += 8 - __builtin_popcount(k);
        }
        // The 0xf0 mask leaves 32 * 4 = 128 random bits and is compared. The 8-byte mask leaves
        // only 64 and is not, and the rows without random bits must produce equal hellos.
        if (random_bits >= 96) {
            EXPECT_NE(seen[0], seen[1]);
        }
    }

    // Without a preset the random is fresh.
    EXPECT_NE(capture_hello(make(tcp_params("random.factory.test"))).random,
            capture_hello(make(tcp_params("random.factory.test"))).random);
}

TEST(TlsFactory, PresetRandomRefusedWithoutTls13) {
    std::vector<uint8_t> value(32, 0x11);
    auto params = tcp_params("random.factory.test");
    params.client_random = value;
    qv::SslPtr ssl = make(params);
    // Lowered after the factory is done, so the conflict with the preset can only come up when the
    // handshake starts.
    SSL_set_max_proto_version(ssl.get(), TLS1_2_VERSION);
    HelloCapture capture;
    ClientResult r = run_client(std::move(ssl), capture.port(), false);
    EXPECT_FALSE(r.handshake_ok);
    EXPECT_EQ(ERR_GET_REASON(r.error), SSL_R_UNSUPPORTED_PROTOCOL);
    // The refusal comes before anything is sent, so no hello with a different random gets out.
    EXPECT_TRUE(capture.take().empty());

    // A plain object made outside the factory is unchanged by the library patch.
    bssl::UniquePtr<SSL_CTX> ctx{SSL_CTX_new(TLS_method())};
    bssl::UniquePtr<SSL> plain{SSL_new(ctx.get())};
    // The random is 32 bytes long, so 31 must be refused. The error queue is cleared afterwards so
    // that a later check of the error reason does not pick this one up.
    EXPECT_EQ(SSL_set1_client_random(plain.get(), value.data(), 31), 0);
    ERR_clear_error();
    // Nothing is asserted; the call just has to return when there is no object.
    qv::set_client_hello_random(nullptr, value.data(), value.size());
}

TEST(TlsFactory, TcpProfileOnTheWire) {
    ClientHello a = capture_hello(make(tcp_params("profile.factory.test")));
    ClientHello b = capture_hello(make(tcp_params("profile.factory.test")));

    ASSERT_TRUE(a.has(EXT_SERVER_NAME));
    const auto &sni = a.extensions[EXT_SERVER_NAME];
    // The name follows five bytes: two of list length, one of name type and two of name length.
    EXPECT_EQ(std::string(sni.begin() + 5, sni.end()), "profile.factory.test");

    EXPECT_TRUE(is_grease(a.ciphers.front()));
    EXPECT_TRUE(std::any_of(a.extension_order.begin(), a.extension_order.end(), is_grease));
    // Order differs between two hellos (ignoring GREASE, whose values change too).
    EXPECT_NE(without_grease(a.extension_order), without_grease(b.extension_order));

    // Dropping the two-byte list length leaves the length-prefixed names, the same form as the
    // factory's constant.
    std::vector<uint8_t> alpn(a.extensions[EXT_ALPN].begin() + 2, a.extensions[EXT_ALPN].end());
    EXPECT_EQ(alpn, std::vector<uint8_t>(std::begin(qv::TLS_ALPN_H2_HTTP1), std::end(qv::TLS_ALPN_H2_HTTP1)));
    // A list of 3 bytes holding one name of 2 bytes.
    EXPECT_EQ(a.extensions[EXT_ALPS], (std::vector<uint8_t>{0, 3, 2, 'h', '2'}));
    // A list of 2 bytes holding the single algorithm 2, which is brotli.
    EXPECT_EQ(a.extensions[EXT_COMPRESS_CERTIFICATE], (std::vector<uint8_t>{2, 0, 2}));
    EXPECT_TRUE(a.has(EXT_STATUS_REQUEST));
    EXPECT_TRUE(a.has(EXT_SCT));
    EXPECT_TRUE(a.has(EXT_ECH));
    EXPECT_EQ(u16_list(a.extensions[EXT_SIGNATURE_ALGORITHMS], 2),
            (std::vector<uint16_t>{0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}));
    // 3DES and PSK-only suites are out.
    for (uint16_t c : a.ciphers) {
        EXPECT_NE(c, 0x000a);
        EXPECT_NE(c, 0x008c);
    }
}

// The server name extension is meant for host names, so an address must be recognised with a port,
// in brackets or with a zone suffix too.
TEST(TlsFactory, NoSniForAddressLiterals) {
    for (const char *literal : {"127.0.0.1", "127.0.0.1:443", "::1", "[::1]:443", "[::1]", "fe80::1%lo"}) {
        SCOPED_TRACE(literal);
        EXPECT_FALSE(capture_hello(make(tcp_params(literal))).has(EXT_SERVER_NAME));
    }
    // A name without dots must still be sent, so recognising addresses cannot rest on the absence
    // of a domain.
    EXPECT_TRUE(capture_hello(make(tcp_params("localhost"))).has(EXT_SERVER_NAME));
}

TEST(TlsFactory, QuicProfile) {
    ClientHello tcp = capture_hello(make(tcp_params("quic.factory.test")));
    // The QUIC object is captured over the same TCP listener, since only the contents of its hello
    // are compared.
    ClientHello quic
            = capture_hello(make(quic_params("quic.factory.test")));

    EXPECT_FALSE(is_grease(quic.ciphers.front()));
    EXPECT_FALSE(std::any_of(quic.extension_order.begin(), quic.extension_order.end(), is_grease));
    EXPECT_FALSE(quic.has(EXT_STATUS_REQUEST));
    EXPECT_FALSE(quic.has(EXT_SCT));
    // Only the difference from the TCP list is required; the QUIC list itself is not fixed here.
    EXPECT_NE(quic.extensions[EXT_SIGNATURE_ALGORITHMS], tcp.extensions[EXT_SIGNATURE_ALGORITHMS]);
    EXPECT_TRUE(quic.has(EXT_ECH));
    EXPECT_EQ(quic.extensions[EXT_ALPS], (std::vector<uint8_t>{0, 3, 2, 'h', '3'}));
    EXPECT_EQ(quic.extensions[EXT_ALPN], (std::vector<uint8_t>{0, 3, 2, 'h', '3'}));
}

TEST(TlsFactory, QuicContextHook) {
    static int calls;
    // Reset because the static keeps its value when the test is repeated in one process.
    calls = 0;
    qv::tls_set_quic_context_hook([](SSL_CTX *) {
        ++calls;
        return 0;
    });
    make(quic_params("hook.test"));
    make(tcp_params("hook.test"));
    // One QUIC and one TCP object were built, so a count of 1 means that the TCP one did not go
    // through the hook.
    EXPECT_EQ(calls, 1);
    qv::tls_set_quic_context_hook([](SSL_CTX *) { return -1; });
    // Calls the factory directly because `make` would report the expected error as a test failure.
    auto r = qv::make_ssl(quic_params("hook.test"));
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), "Failed to configure QUIC context");
    // The hook is shared by the process; left in place, it would make every later QUIC object fail
    // to build.
    qv::tls_set_quic_context_hook(nullptr);
}

TEST(TlsFactory, PostQuantumSwitchWarnsOnceAndOffersClassicalGroups) {
    std::mutex mtx;
    std::vector<std::string> warnings;
    // The callback refers to local variables, so it has to be removed before the function returns.
    // The lock allows for log lines coming from other threads.
    qv::Logger::set_callback([&](qv::LogLevel level, std::string_view text) {
        std::scoped_lock l(mtx);
        if (level == qv::LOG_LEVEL_WARN) {
            warnings.emplace_back(text);
        }
    });
    qv::set_post_quantum_group_enabled(true);
    ClientHello first = capture_hello(make(tcp_params("pq.factory.test")));
    // Built only to show that a second object does not repeat the warning.
    capture_hello(make(tcp_params("pq.factory.test")));
    // Switch and logger are reset ahead of the checks, because a failing `ASSERT_EQ` returns at
    // once and would leave them set for other tests.
    qv::set_post_quantum_group_enabled(false);
    qv::Logger::set_callback({});

    // Once per process.
    static bool first_run = true;
    // When the test is repeated in one process the warning has already been given, so later rounds
    // expect none.
    ASSERT_EQ(warnings.size(), first_run ? 1u : 0u);
    if (first_run) {
        EXPECT_NE(warnings[0].find("NET_UTILS"), std::string::npos);
        EXPECT_NE(warnings[0].find("X25519MLKEM768"), std::string::npos);
    }
    first_run = false;
    // Even with the switch on, just the three classical groups are offered, in this order.
    EXPECT_EQ(without_grease(u16_list(first.extensions[EXT_SUPPORTED_GROUPS], 2)),
            (std::vector<uint16_t>{SSL_CURVE_X25519, SSL_CURVE_SECP256R1, SSL_CURVE_SECP384R1}));
}

namespace {

int compress_brotli(SSL *, CBB *out, const uint8_t *in, size_t in_len) {
    std::vector<uint8_t> buf(BrotliEncoderMaxCompressedSize(in_len));
    size_t len = buf.size();
    // `len` goes in as the buffer's capacity and comes back as the compressed size, which is what
    // gets copied to `out`.
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in_len, in, &len,
                buf.data())) {
        return 0;
    }
    return CBB_add_bytes(out, buf.data(), len);
}

// Reports success so that the server sends the bytes; the failure then has to come from the
// client's decompression.
int compress_garbage(SSL *, CBB *out, const uint8_t *, size_t) {
    static constexpr uint8_t GARBAGE[] = {1, 2, 3, 4, 5, 6, 7, 8};
    return CBB_add_bytes(out, GARBAGE, sizeof(GARBAGE));
}

int compress_truncated(SSL *ssl, CBB *out, const uint8_t *in, size_t in_len) {
    // A valid stream of fewer bytes than the announced length.
    return compress_brotli(ssl, out, in, in_len - 1);
}

} // namespace

TEST(TlsFactory, BrotliCertificateDecompression) {
    struct Case {
        const char *what;
        ssl_cert_compression_func_t compress;
        bool ok;
    } cases[] = {
            {"brotli", &compress_brotli, true},
            {"garbage", &compress_garbage, false},
            {"short output", &compress_truncated, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        InProcessServer server;
        // The server only compresses, so no decompressor is given. The client has no certificate
        // check set, which leaves decompression to decide the result. Each case has its own server
        // because the algorithm stays registered in the context.
        ASSERT_TRUE(SSL_CTX_add_cert_compression_alg(server.ctx(), 2, c.compress, nullptr));
        EXPECT_EQ(server.handshake(make(tcp_params("brotli.factory.test")).get()), c.ok);
    }
}

// The argument is the library's NID, not the number used on the wire: X25519MLKEM768 is known as
// 965, while its wire number 4588 is not. Unknown values are printed in hex with at least four
// digits, so 4588 gives 11ec, 1 is padded to 0001 and 0x123456 is not cut.
TEST(TlsFactory, GroupNames) {
    struct {
        int nid;
        const char *name;
    } cases[] = {
            {415, "P-256"},
            {713, "P-224"},
            {715, "P-384"},
            {716, "P-521"},
            {948, "X25519"},
            {965, "X25519MLKEM768"},
            {4588, "Unknown 11ec"},
            {1, "Unknown 0001"},
            {0x123456, "Unknown 123456"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(qv::tls_group_name(c.nid), c.name);
    }

    InProcessServer server;
    qv::SslPtr ssl = make(tcp_params("group.factory.test"));
    ASSERT_TRUE(server.handshake(ssl.get()));
    EXPECT_EQ(qv::tls_group_name(qv::tls_negotiated_group_nid(ssl.get())), "X25519");
    EXPECT_EQ(qv::tls_selected_alpn(ssl.get()), "h2");
    // Without a connection the result is 0 rather than a crash.
    EXPECT_EQ(qv::tls_negotiated_group_nid(nullptr), 0);
}
