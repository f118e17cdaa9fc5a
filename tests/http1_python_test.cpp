// The HTTP library's HTTP/1.1 client against python's http.server on loopback.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/http1.h"
#include "../net/test/http_peers.h"

using namespace qv;
using namespace qv::http;

namespace {

// /cl/N answers N bytes with a Content-Length; /close/N answers N bytes ended by the close.
constexpr const char *SERVER = R"PY(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_GET(self):
        kind, n = self.path.strip("/").split("/")
        body = bytes((i * 7) % 251 for i in range(int(n)))
        self.send_response(200)
        self.send_header("X-Path", self.path)
        if kind == "cl":
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)
srv = http.server.HTTPServer(("127.0.0.1", 0), H)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

// Repeats the formula of the Python handler, so both sides build the same bytes: byte 36 is 252 %
// 251, which is 1. The pattern repeats only every 251 bytes, so a lost or doubled piece shows
// unless its length is a multiple of that.
std::string expected_body(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(char((i * 7) % 251));
    }
    return out;
}

// One connection and its session, used for several requests in a row. The callbacks hold this
// object's address, so it must stay where it was built.
struct H1TestClient {
    int fd = -1;
    // Body pieces are not logged, because their number depends on how the reads fall; the log
    // keeps growing across requests.
    std::vector<std::string> events;
    std::string body;
    bool closed = false;
    std::string out;
    // Declared last and so destroyed first, while the strings its callbacks append to still exist.
    std::unique_ptr<Http1Client> session;

    explicit H1TestClient(int fd)
            : fd(fd) {
        Http1ClientCallbacks cb{};
        cb.arg = this;
        cb.on_response = [](void *arg, uint64_t id, Response r) {
            static_cast<H1TestClient *>(arg)->events.push_back(fmt::format("{} response {} {} {} x-path={}", id,
                    r.status_code(), r.status_string(), r.headers().has_body(), r.headers().get_field_value("x-path")));
        };
        cb.on_body = [](void *arg, uint64_t, Uint8View d) {
            static_cast<H1TestClient *>(arg)->body.append(reinterpret_cast<const char *>(d.data()), d.size());
        };
        cb.on_stream_read_finished = [](void *arg, uint64_t id) {
            static_cast<H1TestClient *>(arg)->events.push_back(fmt::format("{} finished", id));
        };
        cb.on_stream_closed = [](void *arg, uint64_t id, int error) {
            auto *self = static_cast<H1TestClient *>(arg);
            self->events.push_back(fmt::format("{} closed {}", id, error));
            self->closed = true;
        };
        cb.on_output = [](void *arg, Uint8View d) {
            static_cast<H1TestClient *>(arg)->out.append(reinterpret_cast<const char *>(d.data()), d.size());
        };
        session = std::make_unique<Http1Client>(cb);
    }
    ~H1TestClient() {
        close(fd);
    }

    // Sends a GET and reads until its stream closes (or the peer closes the connection).
    void get(const std::string &path) {
        // A flag left from the previous request would end the read loop before anything was read.
        closed = false;
        body.clear();
        Request r{HTTP_1_1, "GET", path};
        r.headers().put_field("Host", "127.0.0.1");
        ASSERT_TRUE(session->send_request(r).has_value());
        ASSERT_TRUE(http_peers::write_all(fd, out));
        // The callback only appends, so bytes kept here would go out again with the next request.
        out.clear();
        char buf[16384];
        while (!closed) {
            ssize_t n = http_peers::read_some(fd, buf, sizeof(buf));
            ASSERT_GE(n, 0) << "no answer";
            // A read of zero is the peer's close. The session has to be told, since for a reply
            // without a length that is the only sign that the body is complete.
            auto result = n == 0 ? session->input_eof() : session->input({reinterpret_cast<uint8_t *>(buf), size_t(n)});
            ASSERT_TRUE(result.has_value()) << result.error()->str();
            ASSERT_TRUE(std::holds_alternative<InputOk>(*result));
            if (n == 0) {
                break;
            }
        }
    }
};

} // namespace

TEST(Http1Python, KeepAliveThenCloseDelimitedReply) {
    http_peers::Child server;
    ASSERT_TRUE(server.start({"python3", "-c", SERVER}));
    // The server binds port 0 and prints the port it was given. Its socket listens before the line
    // is printed, so the connection below cannot come too early.
    std::optional<std::string> port = server.read_line();
    ASSERT_TRUE(port.has_value());
    int fd = http_peers::connect_loopback(std::stoi(*port));
    ASSERT_GE(fd, 0);
    H1TestClient client{fd};

    // 70000 bytes need at least five reads of the 16384-byte buffer, so the body has to be joined
    // from pieces.
    client.get("/cl/70000");
    EXPECT_EQ(client.body, expected_body(70000));
    client.get("/cl/0");
    EXPECT_EQ(client.body, "");
    // No Content-Length: the body ends with the connection, which completes it.
    client.get("/close/50000");
    EXPECT_EQ(client.body, expected_body(50000));
    // The empty reply has no body, so it closes without a "finished" event. The ids 1, 2 and 3
    // come from one session, which shows the connection was reused.
    EXPECT_EQ(client.events,
            (std::vector<std::string>{"1 response 200 OK true x-path=/cl/70000", "1 finished", "1 closed 0",
                    "2 response 200 OK false x-path=/cl/0", "2 closed 0", "3 response 200 OK true x-path=/close/50000",
                    "3 finished", "3 closed 0"}));
}
