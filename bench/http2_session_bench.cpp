// HTTP/2 client session data throughput in-process, against an nghttp2 server session joined by
// byte pipes. Counters: MB/s of body delivered, bytes the client session copies per body byte
// delivered, and the share of the run that those copies take (timed separately on the same
// volume through the same buffer type). The pipe's own copies are not counted.

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>
#include <event2/buffer.h>

#include "../net/test/http2_test_server.h"
#include "common/logger.h"
#include "net/http_session.h"

namespace {

constexpr size_t TOTAL_BYTES = 32 * 1024 * 1024;
constexpr size_t CHUNK = 16 * 1024;

struct Client {
    std::string output;
    qv::HttpSession *session = nullptr;
    size_t received = 0;
    size_t copied = 0;
    int finished = 0;

    static void handler(void *arg, int event, void *data) {
        auto *self = static_cast<Client *>(arg);
        switch (event) {
        case qv::HTTP_EVENT_OUTPUT: {
            auto *out = static_cast<qv::HttpOutputEvent *>(data);
            self->output.append(reinterpret_cast<const char *>(out->data), out->length);
            break;
        }
        case qv::HTTP_EVENT_DATA: {
            auto *d = static_cast<qv::HttpDataEvent *>(data);
            self->received += d->length;
            http_session_data_consume(self->session, d->stream_id, d->length);
            break;
        }
        case qv::HTTP_EVENT_DATA_SENT:
            // Each byte framed was moved out of the stream's send buffer into the DATA frame.
            self->copied += static_cast<qv::HttpDataSentEvent *>(data)->length;
            break;
        case qv::HTTP_EVENT_STREAM_PROCESSED:
            ++self->finished;
            break;
        default:
            break;
        }
    }
};

struct Pair {
    http_test::Http2Server server;
    Client client;

    Pair() {
        qv::HttpSessionParams params;
        params.id = 1;
        params.handler = Client::handler;
        params.arg = &client;
        params.version = 0x200;
        params.stream_window = 131072;
        client.session = http_session_open(&params);
        http_session_send_settings(client.session);
        pump();
    }
    ~Pair() {
        http_session_close(client.session);
    }

    // One round of both directions; false when nothing moved.
    bool step() {
        std::string to_server;
        to_server.swap(client.output);
        server.receive(to_server);
        std::string to_client = server.produce();
        if (!to_client.empty()) {
            http_session_input(client.session, reinterpret_cast<const uint8_t *>(to_client.data()), to_client.size());
        }
        return !to_server.empty() || !to_client.empty();
    }
    void pump() {
        while (step()) {
        }
    }

    void open_streams(int streams, const char *method, bool eof) {
        for (int i = 0; i < streams; ++i) {
            qv::HttpHeaders h;
            h.version = 0x200;
            h.method = method;
            h.scheme = "https";
            h.authority = "bench";
            h.path = "/";
            http_session_send_headers(client.session, 1 + 2 * i, &h, eof);
        }
        pump();
    }
};

// The copies the session makes for an upload, done alone on the same volume.
double copy_seconds(size_t bytes) {
    static std::string chunk(CHUNK, 'c');
    static std::string frame(CHUNK, '\0');
    evbuffer *buf = evbuffer_new();
    auto start = std::chrono::steady_clock::now();
    for (size_t done = 0; done < bytes; done += CHUNK) {
        evbuffer_add(buf, chunk.data(), CHUNK);
        evbuffer_remove(buf, frame.data(), CHUNK);
    }
    benchmark::DoNotOptimize(frame.data());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    evbuffer_free(buf);
    return s;
}

void BM_Download(benchmark::State &state) {
    qv::Logger::set_log_level(qv::LOG_LEVEL_ERROR);
    const int streams = int(state.range(0));
    const std::string body(TOTAL_BYTES / size_t(streams), 'd');
    size_t delivered = 0;
    size_t copied = 0;
    for (auto _ : state) {
        Pair p;
        p.open_streams(streams, "GET", true);
        for (int i = 0; i < streams; ++i) {
            p.server.respond(1 + 2 * i, 200, body);
        }
        while (p.client.finished < streams && p.step()) {
        }
        delivered += p.client.received;
        copied += p.client.copied;
    }
    state.SetBytesProcessed(int64_t(delivered));
    state.counters["MB/s"] = benchmark::Counter(double(delivered) / 1e6, benchmark::Counter::kIsRate);
    // Received DATA reaches the owner as a pointer into the input: no copy in the session.
    state.counters["copied_per_byte"] = delivered ? double(copied) / double(delivered) : 0;
}

void BM_Upload(benchmark::State &state) {
    qv::Logger::set_log_level(qv::LOG_LEVEL_ERROR);
    const int streams = int(state.range(0));
    const size_t per_stream = TOTAL_BYTES / size_t(streams);
    const std::string chunk(CHUNK, 'u');
    size_t delivered = 0;
    size_t copied = 0;
    double copy_time = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Pair p;
        p.open_streams(streams, "POST", false);
        std::vector<size_t> sent(size_t(streams), 0);
        size_t total_sent = 0;
        // Keep each stream's buffer within what the peer lets us send, as an owner would.
        while (total_sent < TOTAL_BYTES) {
            for (int i = 0; i < streams; ++i) {
                int id = 1 + 2 * i;
                while (sent[size_t(i)] < per_stream && http_session_available_to_write(p.client.session, id) >= CHUNK) {
                    bool eof = sent[size_t(i)] + CHUNK >= per_stream;
                    http_session_send_data(p.client.session, id, reinterpret_cast<const uint8_t *>(chunk.data()),
                            CHUNK, eof);
                    p.client.copied += CHUNK;
                    sent[size_t(i)] += CHUNK;
                    total_sent += CHUNK;
                }
            }
            if (!p.step() && total_sent < TOTAL_BYTES) {
                // Windows closed with nothing in flight: the server reads everything it gets.
                break;
            }
        }
        p.pump();
        for (const auto &[id, s] : p.server.streams) {
            delivered += s.data.size();
        }
        copied += p.client.copied;
        state.PauseTiming();
        copy_time += copy_seconds(p.client.copied / 2);
        state.ResumeTiming();
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - copy_time;
    state.SetBytesProcessed(int64_t(delivered));
    state.counters["MB/s"] = benchmark::Counter(double(delivered) / 1e6, benchmark::Counter::kIsRate);
    state.counters["copied_per_byte"] = delivered ? double(copied) / double(delivered) : 0;
    state.counters["copy_time_share"] = elapsed > 0 ? copy_time / elapsed : 0;
}

} // namespace

BENCHMARK(BM_Download)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upload)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
