// The HTTP/2 client session over TLS against nghttpd, a real HTTP/2 server, on loopback.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "http_test_support.h"
#include "net/http_session.h"

using http_test::Recorder;
using namespace qv;
namespace fs = std::filesystem;

namespace {

// Runs a command found through PATH and waits for it, with its error output discarded. Returns the
// exit status, or -1 when it could not be started or was ended by a signal.
int run(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv) {
        // The pointers refer to the strings in argv, which stay alive until the function returns.
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Fixture with a temporary directory, a fresh certificate, an nghttpd child process and a TLS
// connection whose traffic runs through the session under test.
class Http2Nghttpd : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/velmora-nghttpd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The certificate is self-signed and names localhost, the host that connect_tls() checks
        // for.
        ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", dir / "key.pem", "-out", dir / "cert.pem", "-days", "1", "-subj",
                          "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"}),
                0);
        fs::create_directory(dir / "www");
        // 6 MiB is more than the 4 MiB at which the test expects the stream to stop, so the file
        // can't run out first. The 1 MiB file is eight stream windows long and arrives in full
        // only if its window is refilled.
        write_file(dir / "www" / "slow", 6 * 1024 * 1024);
        write_file(dir / "www" / "fast", 1024 * 1024);

        // Port 0 lets the system choose a free port, which is looked up from the process once it
        // listens. With -v the server logs the frames that the test searches for.
        ASSERT_TRUE(server.start({"nghttpd", "-v", "-a", "127.0.0.1", "-d", dir / "www", "0", dir / "key.pem",
                dir / "cert.pem"}));
        ASSERT_TRUE(server.wait_for("listen")) << server.text();
        port = http_peers::listening_port(server.pid());
        ASSERT_GT(port, 0);
        connect_tls();
    }

    void TearDown() override {
        // The session goes first because closing it sends output through ssl. The guards matter
        // when SetUp stopped early or the test has already closed the session.
        if (session != nullptr) {
            http_session_close(session);
        }
        if (ssl != nullptr) {
            SSL_free(ssl);
        }
        if (ctx != nullptr) {
            SSL_CTX_free(ctx);
        }
        if (fd >= 0) {
            // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
            close(fd);
        }
        server.stop();
        fs::remove_all(dir);
    }

    static void write_file(const fs::path &path, size_t size) {
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < size; ++i) {
            out.put(char('a' + i % 23));
        }
    }

    void connect_tls() {
        fd = http_peers::connect_loopback(port);
        ASSERT_GE(fd, 0);
        ctx = SSL_CTX_new(TLS_method());
        // The self-signed certificate serves as its own root, so verification works without the
        // system's store.
        ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, (dir / "cert.pem").c_str(), nullptr), 1);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        static const uint8_t alpn[] = {2, 'h', '2'};
        // Unlike the OpenSSL calls around it, this one returns 0 on success.
        ASSERT_EQ(SSL_CTX_set_alpn_protos(ctx, alpn, sizeof(alpn)), 0);
        ssl = SSL_new(ctx);
        SSL_set_tlsext_host_name(ssl, "localhost");
        X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl), "localhost", strlen("localhost"));
        SSL_set_fd(ssl, fd);
        ASSERT_EQ(SSL_connect(ssl), 1) << ERR_error_string(ERR_get_error(), nullptr);
        const uint8_t *proto = nullptr;
        unsigned proto_len = 0;
        SSL_get0_alpn_selected(ssl, &proto, &proto_len);
        ASSERT_EQ(std::string(reinterpret_cast<const char *>(proto), proto_len), "h2");

        // Set before the session is opened, because the settings sent below already go out through
        // this handler.
        rec.on_event = [this](int event, void *data) {
            if (event == HTTP_EVENT_OUTPUT) {
                auto *out = static_cast<HttpOutputEvent *>(data);
                ASSERT_EQ(SSL_write(ssl, out->data, int(out->length)), int(out->length));
                // The bytes are on the wire by now; clearing keeps the recorder from piling them
                // up.
                rec.output.clear();
            } else if (event == HTTP_EVENT_DATA && consume) {
                auto *d = static_cast<HttpDataEvent *>(data);
                // Consuming gives the bytes back to the stream's receive window. When consume says
                // no, the window shrinks until the server has to stop.
                if (consume(d->stream_id)) {
                    http_session_data_consume(session, d->stream_id, d->length);
                }
            }
        };
        HttpSessionParams params;
        params.id = 42;
        params.handler = Recorder::handler;
        params.arg = &rec;
        params.version = 0x200;
        params.stream_window = 131072;
        session = http_session_open(&params);
        ASSERT_NE(session, nullptr);
        ASSERT_EQ(http_session_send_settings(session), 0);
    }

    // Reads from TLS into the session until `done` holds; false when the connection fails first.
    template <typename Pred>
    bool read_until(Pred done) {
        // The condition is tested before reading, so SSL_read does not block for data that is no
        // longer needed.
        while (!done()) {
            uint8_t buf[16384];
            int n = SSL_read(ssl, buf, sizeof(buf));
            if (n <= 0) {
                return false;
            }
            int rc = http_session_input(session, buf, size_t(n));
            EXPECT_EQ(rc, n);
            if (rc != n) {
                return false;
            }
        }
        return true;
    }

    void get(int stream_id, const std::string &path) {
        HttpHeaders h;
        h.version = 0x200;
        h.method = "GET";
        h.scheme = "https";
        h.authority = "localhost:" + std::to_string(port);
        h.path = path;
        // eof is true because a GET has no body, which closes the request side with the head.
        ASSERT_EQ(http_session_send_headers(session, stream_id, &h, true), 0);
    }

    fs::path dir;
    http_peers::Child server;
    int port = 0;
    int fd = -1;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    Recorder rec;
    HttpSession *session = nullptr;
    std::function<bool(int)> consume;
};

} // namespace

TEST_F(Http2Nghttpd, SlowStreamStopsAloneAndTheCloseSaysGoodbye) {
    // Stream 1 is read by a client that forwards nothing; stream 3 flows.
    consume = [](int stream_id) { return stream_id == 3; };
    get(1, "/slow");
    get(3, "/fast");
    // Nothing is consumed on stream 1, so it halts after one window of 131072 bytes, while stream
    // 3 is refilled and delivers its whole 1048576.
    ASSERT_TRUE(read_until([&] { return rec.count(HTTP_EVENT_STREAM_PROCESSED, 3) == 1 && rec.body_size(1) >= 131072; }));
    ASSERT_TRUE(server.wait_for("recv HEADERS frame <length=")) << server.text();
    std::string log = server.text();
    // Flags 0x05 are END_STREAM (0x01) plus END_HEADERS (0x04): the request fits in one frame and
    // has no body.
    EXPECT_NE(log.find("flags=0x05, stream_id=1>"), std::string::npos);
    EXPECT_NE(log.find("flags=0x05, stream_id=3>"), std::string::npos);
    EXPECT_EQ(log.find("stream_id=5>"), std::string::npos);
    EXPECT_EQ(rec.body_size(3), 1024u * 1024u);
    EXPECT_EQ(rec.body_size(1), 131072u);
    EXPECT_EQ(http_session_available_to_read(session, 1), 0u);

    // Raising the window lets the server go on, up to 4 MiB and no further.
    ASSERT_EQ(http_session_set_recv_window(session, 1, 10000000), 0);
    ASSERT_TRUE(read_until([&] { return rec.body_size(1) >= 4194304; }));
    EXPECT_EQ(rec.body_size(1), 4194304u);
    EXPECT_EQ(http_session_available_to_read(session, 1), 0u);
    std::string slow = rec.body(1);
    // Samples the pattern from write_file(). 4099 % 23 is 5, so the expected letter moves on by
    // five each time: a, f, k and so on.
    for (size_t i = 0; i < slow.size(); i += 4099) {
        ASSERT_EQ(slow[i], char('a' + i % 23)) << i;
    }

    // Closing sends GOAWAY(NO_ERROR) and reports the stream that never finished.
    rec.events.clear();
    ASSERT_EQ(http_session_close(session), 0);
    // Keeps TearDown from closing the session a second time.
    session = nullptr;
    // Stream 3 was reported as processed before the events were cleared, so stream 1 alone is left
    // to report.
    ASSERT_EQ(rec.kinds(), (std::vector<int>{HTTP_EVENT_STREAM_PROCESSED}));
    EXPECT_EQ(rec.events[0].stream_id, 1);
    EXPECT_EQ(rec.events[0].error, HTTP_SESSION_INVALID_STATE_ERROR);
    EXPECT_TRUE(server.wait_for("recv GOAWAY frame")) << server.text().substr(server.text().size() - 2000);
    EXPECT_TRUE(server.wait_for("error_code=NO_ERROR(0x00)"));
}
