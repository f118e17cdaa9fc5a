#include <netinet/in.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <openssl/sha.h>

#include "common/logger.h"
#include "http3_test_support.h"

using namespace qv;
using namespace qv::http;
using namespace qv::http::test;
using namespace std::chrono_literals;

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

/** A client and a server joined by memory datagrams; the server is made by the first Initial. */
class Pipe {
public:
    explicit Pipe(Http3Settings client_settings = DOH_SETTINGS, Http3Settings server_settings = DOH_SETTINGS)
            : m_server_settings(server_settings) {
        make_client(client_settings);
    }

    void make_client(Http3Settings client_settings) {
        auto r = Http3Client::make(client_settings, client_rec.client_callbacks(), client_path(),
                make_client_ssl(&verifier));
        if (r.has_value()) {
            client = std::move(r.value());
        }
    }

    QuicNetworkPath client_path() const {
        return {reinterpret_cast<const sockaddr *>(&m_client_addr), sizeof(m_client_addr),
                reinterpret_cast<const sockaddr *>(&m_server_addr), sizeof(m_server_addr)};
    }
    /** The path of the server's side: the client's address as the server sees it. */
    QuicNetworkPath server_path() const {
        return {reinterpret_cast<const sockaddr *>(&m_server_addr), sizeof(m_server_addr),
                reinterpret_cast<const sockaddr *>(&m_client_seen), sizeof(m_client_seen)};
    }
    /** From now on the server sees the client's datagrams come from `port`, as behind a NAT
        that rebound; the client knows nothing of it. */
    void rebind_client(uint16_t port) {
        m_client_seen = loopback(port);
    }

    /** Datagrams of the client to the server, and back, until both sides have nothing to send. */
    void exchange() {
        for (int round = 0; round < 100000; ++round) {
            bool moved = false;
            if (client != nullptr) {
                flush_client();
            }
            for (std::vector<uint8_t> &d : take(client_rec.output)) {
                moved = true;
                deliver_to_server(d);
            }
            if (server != nullptr) {
                size_t before = server_rec.output.size();
                EXPECT_FALSE(server->flush()) << "server flush";
                if (after_server_flush) {
                    after_server_flush();
                }
                largest_server_flush = std::max(largest_server_flush, server_rec.output.size() - before);
            }
            for (std::vector<uint8_t> &d : take(server_rec.output)) {
                moved = true;
                if (client != nullptr) {
                    EXPECT_FALSE(client->input(client_path(), {d.data(), d.size()})) << "client input";
                }
            }
            if (credit_client_body && client != nullptr) {
                for (auto &[id, n] : client_rec.uncredited) {
                    if (n > 0) {
                        EXPECT_FALSE(client->consume_stream(id, n));
                        n = 0;
                        moved = true;
                    }
                }
            }
            if (!moved) {
                return;
            }
        }
        ADD_FAILURE() << "the sessions never went quiet";
    }

    /** Exchanges and runs the timers due within `horizon` until `done` holds or time runs out. */
    bool run_until(const std::function<bool()> &done, std::chrono::milliseconds timeout = 20s,
            std::chrono::milliseconds horizon = 2s) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            exchange();
            if (done()) {
                return true;
            }
            std::optional<Clock::time_point> next = next_expiry();
            if (!next || *next > Clock::now() + horizon || Clock::now() >= deadline) {
                return done();
            }
            wait_for_timer(std::min(*next, deadline));
            run_expired();
        }
    }

    /** Lets every pending timer within `horizon` run: the sessions are at rest afterwards. */
    void settle(std::chrono::milliseconds horizon = 1s) {
        run_until([] { return false; }, 20s, horizon);
    }

    bool handshake() {
        return run_until([&] { return client_rec.handshakes == 1 && server != nullptr; });
    }

    void flush_client() {
        EXPECT_FALSE(client->flush()) << "client flush";
    }

    Recorder client_rec;
    Recorder server_rec;
    TestCert cert = TestCert::make();
    TestVerifier verifier{cert.cert.get()};
    // After the recorders and the certificate: the sessions report into them until destroyed.
    std::unique_ptr<Http3Client> client;
    std::unique_ptr<Http3Server> server;
    bool credit_client_body = true;
    bool credit_server_body = true;
    /** The most datagrams one server flush handed out. */
    size_t largest_server_flush = 0;
    /** Called with each client datagram instead of the server when set. */
    std::function<void(std::vector<uint8_t> &)> intercept;
    /** The server is made with `server_rec.deferring_server_callbacks()`. */
    bool deferring_server = false;
    /** Runs after each server flush of `exchange` when set. */
    std::function<void()> after_server_flush;

private:
    static std::vector<std::vector<uint8_t>> take(std::vector<std::vector<uint8_t>> &v) {
        std::vector<std::vector<uint8_t>> out;
        out.swap(v);
        return out;
    }

    void deliver_to_server(std::vector<uint8_t> &d) {
        if (intercept) {
            intercept(d);
            return;
        }
        if (server == nullptr) {
            auto r = Http3Server::accept(m_server_settings,
                    deferring_server ? server_rec.deferring_server_callbacks() : server_rec.server_callbacks(),
                    server_path(),
                    make_server_ssl(cert), {d.data(), d.size()});
            ASSERT_TRUE(r.has_value()) << r.error()->str();
            server = std::move(r.value());
        }
        auto r = server->input(server_path(), {d.data(), d.size()});
        EXPECT_TRUE(r.has_value()) << r.error()->str();
        if (credit_server_body) {
            for (auto &[id, n] : server_rec.uncredited) {
                if (n > 0) {
                    server->consume_stream(id, n);
                    n = 0;
                }
            }
        }
    }

    std::optional<Clock::time_point> next_expiry() const {
        std::optional<Clock::time_point> next;
        for (const Recorder *r : {&client_rec, &server_rec}) {
            if (r->expiry && (!next || *r->expiry < *next)) {
                next = r->expiry;
            }
        }
        return next;
    }

    void run_expired() {
        auto now = Clock::now();
        if (client != nullptr && client_rec.expiry && *client_rec.expiry <= now) {
            client_rec.expiry.reset();
            EXPECT_FALSE(client->handle_expiry());
        }
        if (server != nullptr && server_rec.expiry && *server_rec.expiry <= now) {
            server_rec.expiry.reset();
            EXPECT_FALSE(server->handle_expiry());
        }
    }

    sockaddr_in m_client_addr = loopback(40001);
    sockaddr_in m_client_seen = m_client_addr;
    sockaddr_in m_server_addr = loopback(443);
    Http3Settings m_server_settings;
};

/** The server answers every request with 200 and `body`, which must outlive the exchange. */
void answer_every_request_with(Pipe &pipe, const std::string &body) {
    pipe.server_rec.on_request_hook = [&pipe, &body](uint64_t id, const Request &) {
        ASSERT_FALSE(pipe.server->submit_response(id, Response{int32_t(HTTP_3), 200}, false));
        ASSERT_FALSE(pipe.server->submit_body(id, bytes(body), true));
    };
}

std::string pattern(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        out[i] = char('a' + (i * 7 + i / 251) % 26);
    }
    return out;
}

TEST(Http3Session, MakeWithoutTlsObjectFails) {
    Recorder rec;
    auto r = Http3Client::make(DOH_SETTINGS, rec.client_callbacks(), Pipe{}.client_path(), nullptr);
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error()->code, NGTCP2_ERR_INTERNAL);
    EXPECT_EQ(r.error()->message, "SSL handle mustn't be null");
    EXPECT_EQ(r.error()->description(),
            fmt::format("{} ({}): SSL handle mustn't be null", ngtcp2_strerror(NGTCP2_ERR_INTERNAL), NGTCP2_ERR_INTERNAL));
    EXPECT_TRUE(rec.output.empty());
}

TEST(Http3Session, FirstInitialAndTheServersConnectionIds) {
    Pipe pipe;
    ASSERT_NE(pipe.client, nullptr);
    // The pacing timer can be due microseconds after the flush: compare with the time before it.
    Clock::time_point before_flush = Clock::now();
    pipe.flush_client();
    ASSERT_EQ(pipe.client_rec.output.size(), 1u);
    ASSERT_TRUE(pipe.client_rec.expiry.has_value());
    EXPECT_GE(*pipe.client_rec.expiry, before_flush);
    std::vector<uint8_t> initial = pipe.client_rec.output.front();
    EXPECT_GE(initial.size(), 1200u);
    ngtcp2_pkt_hd hd{};
    ASSERT_EQ(ngtcp2_accept(&hd, initial.data(), initial.size()), 0);
    EXPECT_EQ(hd.dcid.datalen, 18u);
    EXPECT_EQ(hd.scid.datalen, 0u);

    // The server's own ID: the first 12 bytes of SHA-1 of the client's (empty) source ID.
    pipe.intercept = [&](std::vector<uint8_t> &) {};
    pipe.exchange();
    Recorder srec;
    auto server = Http3Server::accept(DOH_SETTINGS, srec.server_callbacks(), pipe.server_path(),
            make_server_ssl(pipe.cert), {initial.data(), initial.size()});
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(server.value()->id(), pipe.client->id() + 1);
    ASSERT_TRUE(server.value()->input(pipe.server_path(), {initial.data(), initial.size()}).has_value());
    ASSERT_FALSE(server.value()->flush());
    ASSERT_FALSE(srec.output.empty());
    ngtcp2_version_cid vc{};
    const std::vector<uint8_t> &reply = srec.output.front();
    ASSERT_EQ(ngtcp2_pkt_decode_version_cid(&vc, reply.data(), reply.size(), 0), 0);
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(nullptr, 0, digest);
    EXPECT_EQ(std::vector<uint8_t>(vc.scid, vc.scid + vc.scidlen), std::vector<uint8_t>(digest, digest + 12));
    EXPECT_EQ(std::vector<uint8_t>(vc.dcid, vc.dcid + vc.dcidlen).size(), 0u);
}

TEST(Http3Session, AServerFlightOfSeveralDatagramsLeavesInOneFlush) {
    // A certificate with many names makes the server's handshake flight span datagrams; all of
    // them leave at once instead of waiting for a probe time-out.
    Pipe pipe;
    pipe.cert = TestCert::make("localhost", 40);
    pipe.verifier.trusted = pipe.cert.cert.get();
    std::vector<std::vector<uint8_t>> initial;
    pipe.intercept = [&](std::vector<uint8_t> &d) { initial.push_back(d); };
    pipe.exchange();
    ASSERT_EQ(initial.size(), 1u);
    pipe.intercept = nullptr;
    std::vector<uint8_t> first = initial[0];
    auto server = Http3Server::accept(DOH_SETTINGS, pipe.server_rec.server_callbacks(), pipe.server_path(),
            make_server_ssl(pipe.cert), {first.data(), first.size()});
    ASSERT_TRUE(server.has_value());
    pipe.server = std::move(server.value());
    ASSERT_TRUE(pipe.server->input(pipe.server_path(), {first.data(), first.size()}).has_value());
    ASSERT_FALSE(pipe.server->flush());
    std::vector<std::vector<uint8_t>> flight = std::move(pipe.server_rec.output);
    pipe.server_rec.output.clear();
    EXPECT_GE(flight.size(), 2u);
    for (std::vector<uint8_t> &d : flight) {
        ASSERT_FALSE(pipe.client->input(pipe.client_path(), {d.data(), d.size()}));
    }
    EXPECT_EQ(pipe.verifier.calls, 1);
    ASSERT_TRUE(pipe.handshake());
}

TEST(Http3Session, RequestsAndAnswers) {
    Pipe pipe;
    ASSERT_TRUE(pipe.handshake());
    struct Case {
        const char *method;
        std::string request_body;
        std::string response_body;
        bool trailers;
    };
    const Case cases[] = {
            {"GET", "", "hello", false},
            {"HEAD", "", "never sent", false},
            {"POST", "question", pattern(100000), true},
    };
    pipe.server_rec.on_request_hook = [&](uint64_t id, const Request &r) {
        const Case *c = nullptr;
        for (const Case &k : cases) {
            if (r.method() == k.method) {
                c = &k;
            }
        }
        ASSERT_NE(c, nullptr);
        Response resp{int32_t(HTTP_3), 200};
        resp.headers().put_field("content-type", "text/plain");
        // A HEAD answer never gets a data reader, whatever the caller says.
        ASSERT_FALSE(pipe.server->submit_response(id, resp, false));
        if (r.method() == "HEAD") {
            return;
        }
        ASSERT_FALSE(pipe.server->submit_body(id, bytes(c->response_body), !c->trailers));
        if (c->trailers) {
            Headers t;
            t.put_field("x-checksum", "42");
            ASSERT_FALSE(pipe.server->submit_trailer(id, t));
        }
    };
    std::map<uint64_t, const Case *> by_stream;
    for (const Case &c : cases) {
        bool has_body = !c.request_body.empty();
        bool head = std::string_view(c.method) == "HEAD";
        // A HEAD request ends with its head even when the caller announces a body.
        auto id = pipe.client->submit_request(make_get(c.method, "/x"), !has_body && !head);
        ASSERT_TRUE(id.has_value());
        by_stream[*id] = &c;
        if (has_body) {
            ASSERT_FALSE(pipe.client->submit_body(*id, bytes(c.request_body), true));
        }
    }
    ASSERT_TRUE(pipe.run_until([&] {
        for (auto &[id, c] : by_stream) {
            if (!pipe.client_rec.streams[id].closed) {
                return false;
            }
        }
        return true;
    }));
    for (auto &[id, c] : by_stream) {
        SCOPED_TRACE(c->method);
        const StreamRecord &server_side = pipe.server_rec.streams[id];
        ASSERT_TRUE(server_side.request.has_value());
        EXPECT_EQ(server_side.request->method(), c->method);
        EXPECT_EQ(server_side.request->path(), "/x");
        EXPECT_EQ(server_side.request->scheme(), "https");
        EXPECT_EQ(server_side.request->authority(), "localhost");
        EXPECT_EQ(server_side.request->version(), HTTP_3);
        EXPECT_EQ(server_side.request->headers().get_field_value("user-agent"), "velmora-test");
        EXPECT_EQ(server_side.request->headers().has_body(), !c->request_body.empty());
        EXPECT_EQ(server_side.body, c->request_body);

        const StreamRecord &s = pipe.client_rec.streams[id];
        ASSERT_EQ(s.responses.size(), 1u);
        EXPECT_EQ(s.responses[0].status_code(), 200);
        EXPECT_EQ(s.responses[0].status_string(), "200");
        EXPECT_EQ(s.responses[0].headers().get_field_value("content-type"), "text/plain");
        bool head = std::string_view(c->method) == "HEAD";
        EXPECT_EQ(s.responses[0].headers().has_body(), !head);
        EXPECT_EQ(s.body, head ? "" : c->response_body);
        EXPECT_TRUE(s.read_finished);
        EXPECT_EQ(*s.closed, NGHTTP3_H3_NO_ERROR);
        EXPECT_EQ(s.trailer.has_value(), c->trailers);
        if (c->trailers) {
            EXPECT_EQ(s.trailer->get_field_value("x-checksum"), "42");
        }
    }
}

TEST(Http3Session, BodyBytesAreReportedSentOnlyOnceAcknowledged) {
    Pipe pipe;
    ASSERT_TRUE(pipe.handshake());
    pipe.server_rec.on_request_hook = [&](uint64_t id, const Request &) {
        ASSERT_FALSE(pipe.server->submit_response(id, Response{int32_t(HTTP_3), 204}, true));
    };
    auto id = pipe.client->submit_request(make_get("POST", "/up"), false);
    ASSERT_TRUE(id.has_value());
    ASSERT_FALSE(pipe.client->submit_body(*id, bytes("0123456789"), true));
    pipe.flush_client();
    EXPECT_FALSE(pipe.client_rec.output.empty());
    EXPECT_EQ(pipe.client_rec.streams[*id].acked, 0u);
    ASSERT_TRUE(pipe.run_until([&] { return pipe.client_rec.streams[*id].acked == 10; }));
    EXPECT_EQ(pipe.server_rec.streams[*id].body, "0123456789");
    pipe.settle();
    EXPECT_EQ(pipe.client_rec.streams[*id].acked, 10u);
}

TEST(Http3Session, ABodyThatIsNotThereYetParksTheStreamUntilSubmitted) {
    Pipe pipe;
    ASSERT_TRUE(pipe.handshake());
    std::optional<uint64_t> request;
    pipe.server_rec.on_request_hook = [&](uint64_t id, const Request &) {
        request = id;
        ASSERT_FALSE(pipe.server->submit_response(id, Response{int32_t(HTTP_3), 200}, false));
    };
    auto id = pipe.client->submit_request(make_get("GET", "/late"), true);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(pipe.run_until([&] { return !pipe.client_rec.streams[*id].responses.empty(); }));
    pipe.settle();
    const StreamRecord &s = pipe.client_rec.streams[*id];
    EXPECT_TRUE(s.body.empty());
    EXPECT_FALSE(s.read_finished);
    ASSERT_TRUE(request.has_value());
    ASSERT_FALSE(pipe.server->submit_body(*request, bytes("first "), false));
    ASSERT_TRUE(pipe.run_until([&] { return s.body == "first "; }));
    pipe.settle();
    EXPECT_FALSE(s.read_finished);
    ASSERT_FALSE(pipe.server->submit_body(*request, bytes("last"), true));
    ASSERT_TRUE(pipe.run_until([&] { return s.closed.has_value(); }));
    EXPECT_EQ(s.body, "first last");
    EXPECT_TRUE(s.read_finished);
    // The stream record is gone with the stream, once the server's fin is acknowledged.
    ASSERT_TRUE(pipe.run_until([&] { return pipe.server_rec.streams[*request].closed.has_value(); }));
    Error<Http3Error> late = pipe.server->submit_body(*request, bytes("more"), true);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->code, NGTCP2_ERR_STREAM_NOT_FOUND);
}

// Body bytes after the body's end was handed out, or after the trailers, would never be
// sent: refused, and nothing of them arrives.
TEST(Http3Session, BodyAfterTheEndIsRefused) {
    struct Case {
        const char *name;
        std::function<uint64_t(Pipe &)> end;
        std::function<Error<Http3Error>(Pipe &, uint64_t)> late;
    };
    auto client_late = [](Pipe &p, uint64_t id) {
        return p.client->submit_body(id, bytes("late"), true);
    };
    const Case cases[] = {
            {"request ended with its head",
                    [](Pipe &p) { return p.client->submit_request(make_get("POST", "/"), true).value(); }, client_late},
            {"request body whose end has left",
                    [](Pipe &p) {
                        uint64_t id = p.client->submit_request(make_get("POST", "/"), false).value();
                        EXPECT_FALSE(p.client->submit_body(id, bytes("body"), true));
                        EXPECT_TRUE(p.run_until([&] { return p.server_rec.streams[id].read_finished; }));
                        return id;
                    },
                    client_late},
            {"request body after its trailers",
                    [](Pipe &p) {
                        uint64_t id = p.client->submit_request(make_get("POST", "/"), false).value();
                        EXPECT_FALSE(p.client->submit_body(id, bytes("body"), false));
                        Headers t;
                        t.put_field("x-t", "1");
                        EXPECT_FALSE(p.client->submit_trailer(id, t));
                        return id;
                    },
                    client_late},
            {"response body whose end has left",
                    [](Pipe &p) {
                        // The request stays open: the server's stream outlives its answer.
                        p.server_rec.on_request_hook = [&p](uint64_t id, const Request &) {
                            EXPECT_FALSE(p.server->submit_response(id, Response{int32_t(HTTP_3), 200}, false));
                            EXPECT_FALSE(p.server->submit_body(id, bytes("body"), true));
                        };
                        uint64_t id = p.client->submit_request(make_get("POST", "/"), false).value();
                        EXPECT_FALSE(p.client->submit_body(id, bytes("q"), false));
                        EXPECT_TRUE(p.run_until([&] { return p.client_rec.streams[id].read_finished; }));
                        return id;
                    },
                    [](Pipe &p, uint64_t id) { return p.server->submit_body(id, bytes("late"), true); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        ASSERT_TRUE(pipe.handshake());
        uint64_t id = c.end(pipe);
        Error<Http3Error> e = c.late(pipe, id);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, NGTCP2_ERR_STREAM_SHUT_WR);
        pipe.settle();
        EXPECT_EQ(pipe.server_rec.streams[id].body.find("late"), std::string::npos);
        EXPECT_EQ(pipe.client_rec.streams[id].body.find("late"), std::string::npos);
    }
    // Until the end has left, a body with eof can still be followed by more.
    Pipe pipe;
    ASSERT_TRUE(pipe.handshake());
    uint64_t id = pipe.client->submit_request(make_get("POST", "/"), false).value();
    ASSERT_FALSE(pipe.client->submit_body(id, bytes("ab"), true));
    ASSERT_FALSE(pipe.client->submit_body(id, bytes("cd"), true));
    ASSERT_TRUE(pipe.run_until([&] { return pipe.server_rec.streams[id].read_finished; }));
    EXPECT_EQ(pipe.server_rec.streams[id].body, "abcd");
}

TEST(Http3Session, BodyBeyondTheWindowsArrivesOnlyWithTheOwnersCredit) {
    constexpr size_t SIZE = (9 << 20) + 12345;
    const std::string body = pattern(SIZE);
    Pipe pipe;
    ASSERT_TRUE(pipe.handshake());
    answer_every_request_with(pipe, body);
    // Without credit the stream stops at its window.
    pipe.credit_client_body = false;
    auto first = pipe.client->submit_request(make_get("GET", "/big"), true);
    ASSERT_TRUE(first.has_value());
    pipe.settle();
    const StreamRecord &s = pipe.client_rec.streams[*first];
    EXPECT_GT(s.body.size(), 0u);
    EXPECT_LE(s.body.size(), DOH_SETTINGS.initial_max_stream_data_bidi_local);
    EXPECT_FALSE(s.read_finished);

    pipe.credit_client_body = true;
    ASSERT_TRUE(pipe.run_until([&] { return s.closed.has_value(); }, 60s));
    EXPECT_EQ(s.body.size(), SIZE);
    EXPECT_TRUE(s.body == body);
    EXPECT_TRUE(s.read_finished);

    // The connection window was credited too: a second request on the same connection.
    auto second = pipe.client->submit_request(make_get("GET", "/big"), true);
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(pipe.run_until([&] { return pipe.client_rec.streams[*second].closed.has_value(); }, 60s));
    EXPECT_TRUE(pipe.client_rec.streams[*second].body == body);
    EXPECT_EQ(pipe.server_rec.streams[*first].acked, SIZE);
}

/** Each release of referenced body bytes: the pointer and the length it was given. */
struct Releases {
    std::vector<std::pair<const void *, size_t>> calls;

    static void release(const void *data, size_t length, void *arg) {
        static_cast<Releases *>(arg)->calls.emplace_back(data, length);
    }
};

TEST(Http3Session, ReferencedBodyArrivesWholeAndEachPieceIsReleasedOnceAcknowledged) {
    // Pieces of one buffer, an empty one among them; the second spans many packets.
    const std::string body = pattern(200000);
    const Uint8View all = bytes(body);
    const std::vector<Uint8View> pieces = {all.substr(0, 1), all.substr(1, 70000), all.substr(70001, 0),
            all.substr(70001)};
    Pipe pipe;
    ASSERT_TRUE(pipe.handshake());
    auto id = pipe.client->submit_request(make_get("GET", "/referenced"), true);
    ASSERT_TRUE(id.has_value());
    pipe.exchange();
    ASSERT_TRUE(pipe.server_rec.streams[*id].request.has_value());

    Releases releases;
    ASSERT_FALSE(pipe.server->submit_response(*id, Response{int32_t(HTTP_3), 200}, false));
    for (size_t i = 0; i < pieces.size(); ++i) {
        ASSERT_FALSE(pipe.server->submit_body_reference(
                *id, pieces[i], &Releases::release, &releases, i + 1 == pieces.size()));
    }
    ASSERT_FALSE(pipe.server->flush());
    EXPECT_FALSE(pipe.server_rec.output.empty());
    EXPECT_TRUE(releases.calls.empty()) << "released while the packets are still unacknowledged";

    const StreamRecord &s = pipe.client_rec.streams[*id];
    ASSERT_TRUE(pipe.run_until([&] { return s.closed.has_value() && releases.calls.size() == 3; }));
    EXPECT_TRUE(s.body == body);
    EXPECT_TRUE(s.read_finished);
    EXPECT_EQ(pipe.server_rec.streams[*id].acked, body.size());
    std::vector<std::pair<const void *, size_t>> expected;
    for (Uint8View p : pieces) {
        if (!p.empty()) {
            expected.emplace_back(p.data(), p.size());
        }
    }
    EXPECT_EQ(releases.calls, expected);

    // Once the stream is gone, nothing is linked and nothing is released.
    pipe.settle();
    Error<Http3Error> late = pipe.server->submit_body_reference(*id, all, &Releases::release, &releases, true);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->code, NGTCP2_ERR_STREAM_NOT_FOUND);
    EXPECT_EQ(releases.calls.size(), 3u);
}

TEST(Http3Session, UnacknowledgedReferencedBodyIsReleasedOnceWhenItsStreamOrSessionGoes) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "session destroyed" : "stream reset");
        const std::string body = pattern(100000);
        Pipe pipe;
        ASSERT_TRUE(pipe.handshake());
        auto id = pipe.client->submit_request(make_get("GET", "/dropped"), true);
        ASSERT_TRUE(id.has_value());
        pipe.exchange();
        Releases releases;
        ASSERT_FALSE(pipe.server->submit_response(*id, Response{int32_t(HTTP_3), 200}, false));
        ASSERT_FALSE(pipe.server->submit_body_reference(*id, bytes(body), &Releases::release, &releases, false));
        // The first packets leave and are lost: none of the bytes is acknowledged.
        ASSERT_FALSE(pipe.server->flush());
        pipe.server_rec.output.clear();
        if (destroy) {
            pipe.server.reset();
        } else {
            ASSERT_FALSE(pipe.server->reset_stream(*id, NGHTTP3_H3_REQUEST_CANCELLED));
            ASSERT_TRUE(pipe.run_until([&] { return pipe.server_rec.streams[*id].closed.has_value(); }));
            pipe.settle();
        }
        ASSERT_EQ(releases.calls.size(), 1u);
        EXPECT_EQ(releases.calls[0], std::make_pair(static_cast<const void *>(body.data()), body.size()));
    }
}

TEST(Http3Session, RetryPacketFitsAndTheClientComesBackWithTheToken) {
    Pipe pipe;
    std::vector<std::vector<uint8_t>> seen;
    pipe.intercept = [&](std::vector<uint8_t> &d) { seen.push_back(d); };
    pipe.exchange();
    ASSERT_EQ(seen.size(), 1u);
    ngtcp2_pkt_hd hd{};
    ASSERT_EQ(ngtcp2_accept(&hd, seen[0].data(), seen[0].size()), 0);
    EXPECT_EQ(hd.token.len, 0u);

    Recorder srec;
    auto server = Http3Server::accept(DOH_SETTINGS, srec.server_callbacks(), pipe.server_path(),
            make_server_ssl(pipe.cert), {seen[0].data(), seen[0].size()});
    ASSERT_TRUE(server.has_value());
    QuicNetworkPath path = pipe.server_path();
    auto none = server.value()->prepare_retry(hd, path.remote, path.remote_len, 0);
    ASSERT_TRUE(none.has_error());
    EXPECT_EQ(none.error()->message, "Couldn't write retry packet");
    auto retry = server.value()->prepare_retry(hd, path.remote, path.remote_len, 1500);
    ASSERT_TRUE(retry.has_value()) << retry.error()->str();
    EXPECT_LE(retry->size(), 1200u);
    EXPECT_GT(retry->size(), 0u);

    ASSERT_FALSE(pipe.client->input(pipe.client_path(), {retry->data(), retry->size()}));
    pipe.exchange();
    ASSERT_EQ(seen.size(), 2u);
    ngtcp2_pkt_hd again{};
    ASSERT_EQ(ngtcp2_accept(&again, seen[1].data(), seen[1].size()), 0);
    EXPECT_GT(again.token.len, 0u);
    EXPECT_EQ(again.dcid.datalen, 18u);
    EXPECT_FALSE(ngtcp2_cid_eq(&again.dcid, &hd.dcid));
}

TEST(Http3Session, DestructionClosesOpenStreamsAndSendsOneConnectionClose) {
    Pipe pipe;
    ASSERT_TRUE(pipe.handshake());
    std::vector<uint64_t> ids;
    for (int i = 0; i < 2; ++i) {
        auto id = pipe.client->submit_request(make_get("GET", "/pending"), true);
        ASSERT_TRUE(id.has_value());
        ids.push_back(*id);
    }
    pipe.exchange();
    pipe.client_rec.output.clear();
    pipe.client.reset();
    for (uint64_t id : ids) {
        EXPECT_EQ(pipe.client_rec.streams[id].closed, NGHTTP3_H3_REQUEST_CANCELLED);
    }
    ASSERT_EQ(pipe.client_rec.output.size(), 1u);
    std::vector<uint8_t> close = pipe.client_rec.output[0];
    EXPECT_FALSE(close.empty());
    // The server reports the close once, however often the datagram arrives.
    for (int i = 0; i < 2; ++i) {
        auto r = pipe.server->input(pipe.server_path(), {close.data(), close.size()});
        ASSERT_TRUE(r.has_value()) << r.error()->str();
    }
    // The client's clean close is a transport NO_ERROR.
    EXPECT_EQ(pipe.server_rec.closes, std::vector<uint64_t>{1000});
}

TEST(Http3Session, CloseErrorCarriesAlertsAndApplicationCodes) {
    struct Case {
        int32_t code;
        uint64_t reported;
    };
    for (Case c : {Case{1040, 1040}, Case{258, 258 & 0xff}, Case{256, 1000}}) {
        SCOPED_TRACE(c.code);
        Pipe pipe;
        ASSERT_TRUE(pipe.handshake());
        pipe.client->set_close_error(c.code, "going away");
        pipe.client.reset();
        ASSERT_EQ(pipe.client_rec.output.size(), 1u);
        std::vector<uint8_t> close = pipe.client_rec.output[0];
        ASSERT_TRUE(pipe.server->input(pipe.server_path(), {close.data(), close.size()}).has_value());
        EXPECT_EQ(pipe.server_rec.closes, std::vector<uint64_t>{c.reported});
    }
}

TEST(Http3Session, ResetStreamReachesThePeer) {
    Pipe pipe;
    ASSERT_TRUE(pipe.handshake());
    auto id = pipe.client->submit_request(make_get("POST", "/slow"), false);
    ASSERT_TRUE(id.has_value());
    ASSERT_FALSE(pipe.client->submit_body(*id, bytes("part"), false));
    ASSERT_TRUE(pipe.run_until([&] { return pipe.server_rec.streams[*id].body == "part"; }));
    ASSERT_FALSE(pipe.client->reset_stream(*id, NGHTTP3_H3_REQUEST_CANCELLED));
    ASSERT_TRUE(pipe.run_until([&] {
        return pipe.server_rec.streams[*id].closed.has_value() && pipe.client_rec.streams[*id].closed.has_value();
    }));
    EXPECT_EQ(*pipe.server_rec.streams[*id].closed, NGHTTP3_H3_REQUEST_CANCELLED);
    EXPECT_EQ(pipe.client->submit_body(*id, bytes("x"), true)->message, "Stream not found");
}

// A section counts name + value + 32 bytes per field; past 64 KiB the stream is reset with
// H3_EXCESSIVE_LOAD and nothing of it reaches the owner.
TEST(Http3Session, FieldSectionBeyondTheLimitResetsTheStream) {
    enum Where { RESPONSE_HEAD, RESPONSE_TRAILER, REQUEST_HEAD };
    struct Case {
        Where where;
        int fields;
        bool refused;
    };
    const Case cases[] = {
            {RESPONSE_HEAD, 60, false},
            {RESPONSE_HEAD, 70, true},
            {RESPONSE_TRAILER, 70, true},
            {REQUEST_HEAD, 70, true},
    };
    const std::string value(1000, 'v');
    for (const Case &c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", int(c.where), c.fields));
        Pipe pipe;
        ASSERT_TRUE(pipe.handshake());
        Headers many;
        for (int i = 0; i < c.fields; ++i) {
            many.put_field("x-f", value);
        }
        pipe.server_rec.on_request_hook = [&](uint64_t id, const Request &) {
            Response resp{int32_t(HTTP_3), 200};
            if (c.where == RESPONSE_HEAD) {
                resp.headers() = many;
            }
            ASSERT_FALSE(pipe.server->submit_response(id, resp, false));
            ASSERT_FALSE(pipe.server->submit_body(id, bytes("body"), c.where != RESPONSE_TRAILER));
            if (c.where == RESPONSE_TRAILER) {
                ASSERT_FALSE(pipe.server->submit_trailer(id, many));
            }
        };
        Request request = make_get("GET", "/fields");
        if (c.where == REQUEST_HEAD) {
            for (const Field &f : many) {
                request.headers().put_field(f.name, f.value);
            }
        }
        auto id = pipe.client->submit_request(request, true);
        ASSERT_TRUE(id.has_value());
        const StreamRecord &s = pipe.client_rec.streams[*id];
        ASSERT_TRUE(pipe.run_until([&] { return s.closed.has_value(); }));
        if (!c.refused) {
            ASSERT_EQ(s.responses.size(), 1u);
            EXPECT_EQ(s.responses[0].headers().size(), size_t(c.fields));
            EXPECT_EQ(s.body, "body");
            EXPECT_EQ(*s.closed, NGHTTP3_H3_NO_ERROR);
            continue;
        }
        EXPECT_EQ(*s.closed, NGHTTP3_H3_EXCESSIVE_LOAD);
        EXPECT_FALSE(s.trailer.has_value());
        EXPECT_FALSE(s.read_finished);
        if (c.where == REQUEST_HEAD) {
            EXPECT_FALSE(pipe.server_rec.streams[*id].request.has_value());
        } else {
            EXPECT_EQ(s.responses.size(), c.where == RESPONSE_TRAILER ? 1u : 0u);
        }
        // The connection goes on.
        pipe.server_rec.on_request_hook = [&](uint64_t next, const Request &) {
            ASSERT_FALSE(pipe.server->submit_response(next, Response{int32_t(HTTP_3), 204}, true));
        };
        auto next = pipe.client->submit_request(make_get("GET", "/next"), true);
        ASSERT_TRUE(next.has_value());
        ASSERT_TRUE(pipe.run_until([&] { return pipe.client_rec.streams[*next].closed.has_value(); }));
        EXPECT_EQ(pipe.client_rec.streams[*next].responses.size(), 1u);
    }
}

// One flush hands out at most a send quantum (64 KiB at most): a grown congestion window
// would otherwise leave at once and overrun the caller's socket buffer.
TEST(Http3Session, AFlushSendsAtMostASendQuantum) {
    constexpr size_t SIZE = 6 << 20;
    const std::string body = pattern(SIZE);
    Pipe pipe;
    ASSERT_TRUE(pipe.handshake());
    answer_every_request_with(pipe, body);
    auto id = pipe.client->submit_request(make_get("GET", "/big"), true);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(pipe.run_until([&] { return pipe.client_rec.streams[*id].closed.has_value(); }, 60s));
    EXPECT_TRUE(pipe.client_rec.streams[*id].body == body);
    EXPECT_GT(pipe.largest_server_flush, 1u);
    EXPECT_LE(pipe.largest_server_flush, 65536u / DOH_SETTINGS.max_tx_udp_payload_size);
}

} // namespace

namespace {

/** The sessions' clock, in nanoseconds. */
ngtcp2_tstamp session_now() {
    return ngtcp2_tstamp(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

/** The server session's QUIC connection. */
struct ConnAccess : Http3Session<Http3Server> {
    static ngtcp2_conn *get(Http3Session<Http3Server> &session) {
        return (session.*(&ConnAccess::m_conn)).get();
    }
};

/**
 * Seals a deferring server's outputs and frees its keys on a thread of its own, in the order
 * given, as a sender would; `hold` keeps jobs queued. With `own_buffers`, the server builds its
 * runs in buffers of the sealer, which takes them as they are and scribbles over the rest of
 * each at once and over all of it once it is sent: bytes read after they were handed out
 * would leave mangled.
 */
class Sealer {
public:
    Sealer() {
        m_thread = std::thread([this] {
            run();
        });
    }
    ~Sealer() {
        {
            std::scoped_lock l(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
        for (Job &j : m_jobs) {
            if (j.key) {
                release_quic_key(*j.key);
            }
        }
    }

    /** Feeds the pipe's server through this sealer. */
    void attach(Pipe &pipe, bool own_buffers = false) {
        pipe.deferring_server = true;
        if (own_buffers) {
            pipe.server_rec.output_buffer = [this] {
                std::scoped_lock l(m_mutex);
                if (m_current == nullptr) {
                    if (m_free.empty()) {
                        m_current = std::make_unique<uint8_t[]>(QUIC_OUTPUT_BUFFER_SIZE);
                    } else {
                        m_current = std::move(m_free.back());
                        m_free.pop_back();
                    }
                }
                return m_current.get();
            };
        }
        pipe.server_rec.unsealed = [this](std::span<uint8_t> data, size_t segment,
                                           std::span<const QuicPendingSeal> seals) {
            std::scoped_lock l(m_mutex);
            Job job{{}, segment, std::vector<QuicPendingSeal>(seals.begin(), seals.end()), std::nullopt, {}, 0};
            if (m_current != nullptr && data.data() == m_current.get()) {
                job.built = std::move(m_current);
                job.length = data.size();
                ++built_in_place;
                // The buffer is ours now, past the run too.
                std::memset(data.data() + data.size(), 0xee, QUIC_OUTPUT_BUFFER_SIZE - data.size());
            } else {
                job.data.assign(data.begin(), data.end());
            }
            m_jobs.push_back(std::move(job));
            std::set<void *> keys;
            for (const QuicPendingSeal &s : seals) {
                keys.insert(s.aead_ctx.native_handle);
            }
            aead_keys.insert(keys.begin(), keys.end());
            mixed_outputs += keys.size() > 1 ? 1 : 0;
            seals_queued += seals.size();
            m_cv.notify_all();
        };
        pipe.server_rec.key_release = [this](QuicKeyRelease key) {
            std::scoped_lock l(m_mutex);
            m_jobs.push_back({{}, 0, {}, key, {}, 0});
            ++releases_queued;
            m_cv.notify_all();
        };
        pipe.after_server_flush = [this, &pipe] {
            for (std::vector<uint8_t> &d : drain()) {
                pipe.server_rec.output.push_back(std::move(d));
            }
        };
    }

    void hold(bool on) {
        {
            std::scoped_lock l(m_mutex);
            m_held = on;
        }
        m_cv.notify_all();
    }

    /** Waits for every job queued so far; the sealed datagrams since the last call. */
    std::vector<std::vector<uint8_t>> drain() {
        std::unique_lock l(m_mutex);
        m_cv.wait(l, [this] {
            return m_held || (m_jobs.empty() && !m_busy);
        });
        return std::move(m_out);
    }

    // Written on the session's thread only.
    std::set<void *> aead_keys;
    size_t seals_queued = 0;
    size_t releases_queued = 0;
    /** Outputs with packets under two keys: a key update in the middle of a flush. */
    size_t mixed_outputs = 0;
    /** Outputs that came in a buffer of the sealer. */
    size_t built_in_place = 0;
    std::atomic<size_t> failures{0};
    /** Seals that came after the release of their key. */
    std::atomic<size_t> sealed_with_released_key{0};

private:
    struct Job {
        std::vector<uint8_t> data;
        size_t segment;
        std::vector<QuicPendingSeal> seals;
        std::optional<QuicKeyRelease> key;
        /** The sealer's buffer the output was built in, and its length. */
        std::unique_ptr<uint8_t[]> built;
        size_t length;
    };

    void run() {
        std::unique_lock l(m_mutex);
        for (;;) {
            m_cv.wait(l, [this] {
                return m_stop || (!m_held && !m_jobs.empty());
            });
            if (m_stop) {
                return;
            }
            Job j = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_busy = true;
            l.unlock();
            std::vector<std::vector<uint8_t>> out;
            for (const QuicPendingSeal &s : j.seals) {
                sealed_with_released_key += m_released.count(s.aead_ctx.native_handle);
            }
            if (j.key) {
                m_released.insert(j.key->native_handle);
                release_quic_key(*j.key);
            } else if (sealed_with_released_key.load() != 0) {
                ++failures;
            } else {
                uint8_t *data = j.built != nullptr ? j.built.get() : j.data.data();
                size_t length = j.built != nullptr ? j.length : j.data.size();
                if (!seal_quic_packets(data, length, j.seals)) {
                    ++failures;
                } else {
                    for (size_t off = 0; off < length; off += j.segment) {
                        out.emplace_back(data + off, data + std::min(off + j.segment, length));
                    }
                }
                if (j.built != nullptr) {
                    std::memset(j.built.get(), 0xee, QUIC_OUTPUT_BUFFER_SIZE);
                }
            }
            l.lock();
            if (j.built != nullptr) {
                m_free.push_back(std::move(j.built));
            }
            for (auto &d : out) {
                m_out.push_back(std::move(d));
            }
            m_busy = false;
            m_cv.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Job> m_jobs;
    std::vector<std::vector<uint8_t>> m_out;
    /** The buffer given for the server's next run, and those sent. */
    std::unique_ptr<uint8_t[]> m_current;
    std::vector<std::unique_ptr<uint8_t[]>> m_free;
    /** Sealing thread only. */
    std::set<void *> m_released;
    bool m_held = false;
    bool m_busy = false;
    bool m_stop = false;
    std::thread m_thread;
};

/**
 * A GET of `body` from the pipe's server whose answer stops at the client's stream window: the
 * client credits nothing until the caller sets `credit_client_body` again.
 */
void start_stalled_download(Pipe &pipe, const std::string &body, uint64_t *id) {
    answer_every_request_with(pipe, body);
    pipe.credit_client_body = false;
    auto made = pipe.client->submit_request(make_get("GET", "/big"), true);
    ASSERT_TRUE(made.has_value());
    *id = *made;
    pipe.settle();
    ASSERT_GT(pipe.client_rec.streams[*id].body.size(), 0u);
    ASSERT_FALSE(pipe.client_rec.streams[*id].closed.has_value());
}

/** Whether the server's congestion controller has ever seen a loss. */
bool server_lost_packets(Pipe &pipe) {
    ngtcp2_conn_stat cstat;
    ngtcp2_conn_get_conn_stat(ConnAccess::get(*pipe.server), &cstat);
    return cstat.congestion_recovery_start_ts != UINT64_MAX;
}

// A deferring server's 1-RTT packets are sealed on another thread and decrypt at the client:
// the body arrives byte-exact with no packet lost (a mis-sealed packet would be dropped there
// and counted lost), across a key update made while packets of the old key wait unsealed:
// one the server's owner starts, and one ngtcp2 starts itself at the key's use limit in the
// middle of a flush, whose run holds packets of both keys; in the session's buffer and in
// the sealer's.
TEST(Http3Session, ADeferringServerHasItsPacketsSealedOnAnotherThreadAcrossAKeyUpdate) {
    constexpr size_t SIZE = (4 << 20) + 4321;
    const std::string body = pattern(SIZE);
    for (auto [at_use_limit, own_buffers] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(at_use_limit ? "ngtcp2 updates at the use limit" : "the owner updates");
        SCOPED_TRACE(own_buffers ? "runs built in the sealer's buffers" : "runs built in the session's buffer");
        // Before the pipe: the session hands its last keys over when it goes.
        Sealer sealer;
        Pipe pipe;
        sealer.attach(pipe, own_buffers);
        ASSERT_TRUE(pipe.handshake());
        uint64_t id = 0;
        ASSERT_NO_FATAL_FAILURE(start_stalled_download(pipe, body, &id));
        const StreamRecord &s = pipe.client_rec.streams[id];
        EXPECT_EQ(sealer.aead_keys.size(), 1u);

        // The credit lets packets under the first key out; they stay queued while the key
        // update drops that key.
        sealer.hold(true);
        ngtcp2_conn *conn = ConnAccess::get(*pipe.server);
        // The 1-RTT context itself, which ngtcp2 reads before every packet (its setter only
        // works during the handshake).
        auto *crypto = const_cast<ngtcp2_crypto_ctx *>(ngtcp2_conn_get_crypto_ctx(conn));
        const uint64_t use_limit = crypto->max_encryption;
        size_t releases = sealer.releases_queued;
        if (at_use_limit) {
            // A few packets into the next flush.
            crypto->max_encryption = sealer.seals_queued + 8;
        }
        pipe.credit_client_body = true;
        size_t before = sealer.seals_queued;
        pipe.exchange();
        ASSERT_GT(sealer.seals_queued, before);
        if (at_use_limit) {
            crypto->max_encryption = use_limit;
            ASSERT_GT(sealer.mixed_outputs, 0u);
        } else {
            ASSERT_EQ(ngtcp2_conn_initiate_key_update(conn, session_now()), 0);
        }
        EXPECT_GT(sealer.releases_queued, releases);
        sealer.hold(false);
        pipe.after_server_flush();

        ASSERT_TRUE(pipe.run_until([&] { return s.closed.has_value(); }, 60s));
        EXPECT_EQ(s.body.size(), SIZE);
        EXPECT_TRUE(s.body == body);
        EXPECT_EQ(sealer.sealed_with_released_key.load(), 0u);
        EXPECT_EQ(sealer.failures.load(), 0u);
        EXPECT_GE(sealer.aead_keys.size(), 2u);
        EXPECT_EQ(sealer.built_in_place > 0, own_buffers);
        EXPECT_FALSE(server_lost_packets(pipe));
    }
}

// Runs built in the caller's buffers while the client's address changes under a download:
// the server sends on both paths (the old one and the one it validates), so a packet often
// cannot join the run before it and starts the next one; it must leave the buffer of that run
// before the run is handed out (the sealer scribbles over a buffer it has taken), or it
// arrives mangled and is lost.
TEST(Http3Session, ADeferringServerBuildsItsRunsInTheCallersBuffersAcrossANewClientPath) {
    constexpr size_t SIZE = 2 << 20;
    const std::string body = pattern(SIZE);
    Sealer sealer;
    Pipe pipe;
    sealer.attach(pipe, true);
    ASSERT_TRUE(pipe.handshake());
    uint64_t id = 0;
    ASSERT_NO_FATAL_FAILURE(start_stalled_download(pipe, body, &id));
    const StreamRecord &s = pipe.client_rec.streams[id];
    pipe.rebind_client(40002);
    pipe.credit_client_body = true;
    ASSERT_TRUE(pipe.run_until([&] { return s.closed.has_value(); }, 60s));
    EXPECT_TRUE(s.body == body);
    EXPECT_GT(sealer.built_in_place, 0u);
    EXPECT_EQ(sealer.failures.load(), 0u);
    EXPECT_FALSE(server_lost_packets(pipe));
}

} // namespace

namespace {

TEST(Http3Session, QuicLibraryLogsOnlyWhenTraceWasOnAtCreation) {
    LogLevel saved = Logger::get_log_level();
    for (bool trace_at_creation : {false, true}) {
        SCOPED_TRACE(trace_at_creation);
        std::vector<std::string> lines;
        Logger::set_log_level(trace_at_creation ? LOG_LEVEL_TRACE : LOG_LEVEL_INFO);
        Logger::set_callback([&](LogLevel, std::string_view text) { lines.emplace_back(text); });
        uint32_t client_id = 0;
        {
            Pipe pipe;
            ASSERT_NE(pipe.client, nullptr);
            client_id = pipe.client->id();
            Logger::set_log_level(LOG_LEVEL_TRACE);
            ASSERT_TRUE(pipe.handshake());
        }
        Logger::set_callback(nullptr);
        Logger::set_log_level(saved);
        std::string prefix = fmt::format("H3 log_quic: [{}] ", client_id);
        size_t client_quic_lines = std::count_if(
                lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
        EXPECT_EQ(client_quic_lines > 0, trace_at_creation);
        // The session's own trace lines are written either way once TRACE is on.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                [&](const std::string &l) { return l.rfind("H3 flush_impl: [", 0) == 0; }));
    }
}

} // namespace
