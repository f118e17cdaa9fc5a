// The HTTP library's HTTP/2 sessions against nghttp2's own tools on loopback, in cleartext
// with prior knowledge: our client against nghttpd, nghttp against our server.

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http2.h"
#include "../net/test/http_peers.h"

using namespace qv;
using namespace qv::http;
namespace fs = std::filesystem;

namespace {

// Runs the client and server sessions over loopback sockets against the nghttp2 tools. The
// sessions do no socket work themselves: bytes read go to input(), frames to send come back
// through on_output into a string, and the owner flushes the session, writes the string and clears
// it. Both directions use these settings and the same two generated bodies. The event logs then
// show the order in which requests, answers and closes came.
const Http2Settings DOH_SETTINGS{false, 65536, 1000, 131072, 8388608, 16384};
// 9437307 bytes, more than any number in DOH_SETTINGS, so a flow-control window of any of those
// sizes must be topped up before the body ends.
constexpr size_t BIG = 9 * 1024 * 1024 + 123;
constexpr size_t SMALL = 1000;

// Repeats the letters a to w. A period of 23 does not divide power-of-two buffer sizes, so a lost
// or doubled buffer changes the text.
std::string pattern(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        out[i] = char('a' + i % 23);
    }
    return out;
}

// Borrows the characters without copying them, so the string must outlive the view.
Uint8View bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// Our client on a blocking socket; the owner credits every body byte it takes.
struct H2TestClient {
    int fd;
    std::string out;
    std::string body;
    std::vector<std::string> events;
    bool closed = false;
    std::unique_ptr<Http2Client> session;

    explicit H2TestClient(int fd)
            : fd(fd) {
        Http2ClientCallbacks cb{};
        cb.arg = this;
        cb.on_response = [](void *arg, uint32_t id, Response r) {
            static_cast<H2TestClient *>(arg)->events.push_back(fmt::format("{} response {}", id, r.status_code()));
        };
        cb.on_body = [](void *arg, uint32_t id, Uint8View d) {
            auto *self = static_cast<H2TestClient *>(arg);
            self->body.append(reinterpret_cast<const char *>(d.data()), d.size());
            // Gives the window back as soon as the bytes are stored; without this credit the
            // sender would stop partway through the big body. A false result means no error.
            EXPECT_FALSE(self->session->consume_stream(id, d.size()));
        };
        cb.on_stream_read_finished = [](void *arg, uint32_t id) {
            static_cast<H2TestClient *>(arg)->events.push_back(fmt::format("{} finished", id));
        };
        cb.on_stream_closed = [](void *arg, uint32_t id, nghttp2_error_code e) {
            auto *self = static_cast<H2TestClient *>(arg);
            self->events.push_back(fmt::format("{} closed {}", id, int(e)));
            self->closed = true;
        };
        cb.on_output = [](void *arg, Uint8View d) {
            static_cast<H2TestClient *>(arg)->out.append(reinterpret_cast<const char *>(d.data()), d.size());
        };
        session = std::move(*Http2Client::make(DOH_SETTINGS, cb));
    }
    ~H2TestClient() {
        close(fd);
    }

    // The flush comes first because it makes the session hand its queued frames to on_output; only
    // then does the string hold all there is to write.
    void send_out() {
        ASSERT_FALSE(session->flush());
        ASSERT_TRUE(http_peers::write_all(fd, out));
        out.clear();
    }

    void get(const std::string &path, int port) {
        closed = false;
        body.clear();
        Request r{HTTP_2, "GET", path};
        // HTTP/2 carries the scheme and authority as pseudo-header fields, in place of the Host
        // field of HTTP/1.1.
        r.set_scheme("http");
        r.set_authority(fmt::format("127.0.0.1:{}", port));
        ASSERT_TRUE(session->submit_request(r, true).has_value());
        send_out();
        std::vector<char> buf(65536);
        while (!closed) {
            ssize_t n = http_peers::read_some(fd, buf.data(), buf.size());
            // A close by the peer is a failure here, as HTTP/2 marks the end of a stream with a
            // frame and not with the end of the connection.
            ASSERT_GT(n, 0) << "connection lost";
            auto consumed = session->input({reinterpret_cast<uint8_t *>(buf.data()), size_t(n)});
            ASSERT_TRUE(consumed.has_value()) << consumed.error()->str();
            // Input can queue replies such as window credit. They must leave before the next read,
            // or both sides could wait for each other.
            send_out();
        }
    }
};

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
        char tmpl[] = "/tmp/velmora-h2-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        fs::remove_all(path);
    }
};

} // namespace

TEST(Http2Nghttpd, BigBodyWithOwnerCreditThenSecondRequestThenGoaway) {
    TempDir dir;
    {
        // Each temporary stream closes at the end of its statement, so the files are complete
        // before nghttpd starts.
        std::ofstream(dir.path / "big", std::ios::binary) << pattern(BIG);
        std::ofstream(dir.path / "small", std::ios::binary) << pattern(SMALL);
    }
    http_peers::Child server;
    ASSERT_TRUE(server.start({"nghttpd", "--no-tls", "-v", "-a", "127.0.0.1", "-d", dir.path.string(), "0"}));
    ASSERT_TRUE(server.wait_for("listen")) << server.text();
    // Port 0 lets the system choose, so the real port is looked up from the process, once its log
    // says it is listening.
    int port = http_peers::listening_port(server.pid());
    ASSERT_GT(port, 0);
    int fd = http_peers::connect_loopback(port);
    ASSERT_GE(fd, 0);
    auto client = std::make_unique<H2TestClient>(fd);

    client->get("/big", port);
    EXPECT_EQ(client->body.size(), BIG);
    EXPECT_TRUE(client->body == pattern(BIG));
    client->get("/small", port);
    EXPECT_EQ(client->body, pattern(SMALL));
    // Streams opened by a client have odd numbers, so the second request on the connection is 3.
    EXPECT_EQ(client->events,
            (std::vector<std::string>{"1 response 200", "1 finished", "1 closed 0", "3 response 200", "3 finished",
                    "3 closed 0"}));

    // Destruction says goodbye with NO_ERROR.
    client->session.reset();
    ASSERT_TRUE(http_peers::write_all(fd, client->out));
    EXPECT_TRUE(server.wait_for("recv GOAWAY")) << server.text().substr(0, 2000);
    EXPECT_TRUE(server.wait_for("error_code=NO_ERROR(0x00)"));
}

namespace {

// Our server on one accepted connection: /big and /small, the second answered only after the
// first has closed, so the connection carries them one after the other.
struct Server {
    int fd = -1;
    std::string out;
    std::unique_ptr<Http2Server> session;
    std::vector<std::string> events;
    // Requests wait here until answer() runs after input(), so nothing is submitted from inside
    // the request callback.
    std::vector<std::pair<uint32_t, std::string>> pending;
    size_t data_sent = 0;
    // Zero until /big is requested; no request can have that id, as stream 0 stands for the
    // connection itself.
    uint32_t big_id = 0;
    bool big_done = false;
    std::string big = pattern(BIG);

    static Server *of(void *arg) {
        return static_cast<Server *>(arg);
    }

    Server() {
        Http2ServerCallbacks cb{};
        cb.arg = this;
        cb.on_request = [](void *arg, uint32_t id, Request r) {
            of(arg)->events.push_back(fmt::format("request {} {}", r.method(), r.path()));
            if (r.path() == "/big") {
                of(arg)->big_id = id;
            }
            of(arg)->pending.emplace_back(id, std::string(r.path()));
        };
        cb.on_stream_closed = [](void *arg, uint32_t id, nghttp2_error_code e) {
            of(arg)->events.push_back(fmt::format("{} closed {}", id == of(arg)->big_id ? "big" : "small", int(e)));
            if (id == of(arg)->big_id) {
                of(arg)->big_done = true;
            }
        };
        cb.on_output = [](void *arg, Uint8View d) {
            of(arg)->out.append(reinterpret_cast<const char *>(d.data()), d.size());
        };
        cb.on_data_sent = [](void *arg, uint32_t, size_t n) {
            of(arg)->data_sent += n;
        };
        session = std::move(*Http2Server::make(DOH_SETTINGS, cb));
    }

    // Submits what can be answered now. A /small that arrives while /big is open stays in the
    // list, and a later call picks it up once big_done is set.
    void answer() {
        for (auto it = pending.begin(); it != pending.end();) {
            const auto &[id, path] = *it;
            const std::string *body = nullptr;
            std::string small = pattern(SMALL);
            if (path == "/big") {
                body = &big;
            } else if (big_done) {
                body = &small;
            } else {
                ++it;
                continue;
            }
            Response r{int32_t(HTTP_2), 200};
            r.headers().put_field("content-length", std::to_string(body->size()));
            // The last argument leaves the stream open after the headers; the body call below ends
            // it.
            ASSERT_FALSE(session->submit_response(id, r, false));
            ASSERT_FALSE(session->submit_body(id, bytes(*body), true));
            it = pending.erase(it);
        }
    }

    void run(int listener) {
        fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<char> buf(65536);
        for (;;) {
            ssize_t n = http_peers::read_some(fd, buf.data(), buf.size());
            if (n <= 0) {
                break;
            }
            auto consumed = session->input({reinterpret_cast<uint8_t *>(buf.data()), size_t(n)});
            ASSERT_TRUE(consumed.has_value()) << consumed.error()->str();
            answer();
            ASSERT_FALSE(session->flush());
            // The first answer may have finished inside the flush: the second follows at once.
            answer();
            // Sends an answer queued just above. Without this it would wait for another read,
            // which a client that is itself waiting might never cause.
            ASSERT_FALSE(session->flush());
            if (!http_peers::write_all(fd, out)) {
                break;
            }
            out.clear();
        }
        session.reset();
        close(fd);
    }
};

} // namespace

TEST(Http2Nghttp, ClientAgainstOurServer) {
    int port = 0;
    int listener = http_peers::listen_loopback(&port);
    ASSERT_GE(listener, 0);
    Server server;
    // The listener is already open, so nghttp can connect even before this thread reaches accept4.
    std::thread thread([&] { server.run(listener); });

    http_peers::Child client;
    std::string base = fmt::format("http://127.0.0.1:{}", port);
    ASSERT_TRUE(client.start({"nghttp", "-nv", "-s", base + "/big", base + "/small"}));
    int rc = client.wait();
    // The thread writes the log and the byte count, so they are read only after it has ended.
    thread.join();
    close(listener);
    std::string text = client.text();
    EXPECT_EQ(rc, 0) << text.substr(0, 3000);
    EXPECT_EQ(server.events,
            (std::vector<std::string>{"request GET /big", "request GET /small", "big closed 0", "small closed 0"}));
    EXPECT_EQ(server.data_sent, BIG + SMALL);
    // nghttp read our SETTINGS (six entries, the header-list limit last) and both answers.
    EXPECT_NE(text.find("recv SETTINGS frame <length=36, flags=0x00, stream_id=0>"), std::string::npos);
    // A SETTINGS entry takes six bytes, so six entries make the length of 36 checked above.
    EXPECT_NE(text.find("[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):65536]"), std::string::npos) << text.substr(0, 3000);
    EXPECT_NE(text.find(fmt::format("content-length: {}", BIG)), std::string::npos);
    EXPECT_NE(text.find(fmt::format("content-length: {}", SMALL)), std::string::npos);
}
