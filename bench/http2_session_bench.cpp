// HTTP/2 client session throughput in-process, beside a bare nghttp2 client session that does the
// least an owner must: the same SETTINGS, the same 8 MiB connection window and 128 KiB stream
// windows, each stream's window consumed after its bytes are forwarded, uploads framed from the
// owner's chunks. Both talk to the same nghttp2 server session over the same byte pipe, one
// after the other in every iteration, so `ratio` (our throughput over the bare one's, from the
// median transfer times) is measured under the same conditions. `faults_per_MB` counts the
// page faults of our transfers.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>
#include <sys/resource.h>

#include "common/logger.h"
#include "net/http_session.h"

namespace {

// With ten streams each one carries 33554432 / 10 = 3355443 bytes, so 2 bytes of the total are
// left out and the check in run() rounds the same way.
constexpr size_t TOTAL_BYTES = 32 * 1024 * 1024;
constexpr size_t CHUNK = 16 * 1024;
// Eight CHUNKs per stream. Ten downloads may have 1.25 MiB in flight together, well under the 8
// MiB of the connection, so here the stream windows are the limit.
constexpr uint32_t STREAM_WINDOW = 131072;
constexpr int32_t CONNECTION_WINDOW = 8 * 1024 * 1024;

// Built on the first call and kept for the life of the process. Both directions read it from
// offset 0 for each stream, so it must hold at least the per-stream size, which is TOTAL_BYTES
// when there is one stream.
const std::string &payload() {
    static const std::string data(TOTAL_BYTES, 'd');
    return data;
}

// The count covers the whole process and keeps growing, so callers subtract two readings. A
// difference taken around a transfer therefore includes the faults of the server and the pipe as
// well as the client's.
long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

/** Bytes written by one side, read by the other; the buffers keep their memory. */
struct Pipe {
    std::string to_server;
    std::string to_client;
};

/** The server: answers GETs with `per_stream` bytes of the payload, reads POST bodies. */
class Server {
public:
    Server(Pipe &pipe, size_t per_stream)
            : m_pipe(pipe)
            , m_per_stream(per_stream) {
        nghttp2_session_callbacks *cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
        nghttp2_session_server_new(&m_ng, cb, this);
        // nghttp2 copies the callbacks into the session, so the table can be freed right after the
        // session is created.
        nghttp2_session_callbacks_del(cb);
        // Each upload stream gets 1 MiB of window. Ten of them could ask for 10 MiB, so the 8 MiB
        // connection window set below can become the limit. Both are only queued here and leave
        // with the first step().
        nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
                {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
        nghttp2_submit_settings(m_ng, NGHTTP2_FLAG_NONE, iv, 2);
        nghttp2_session_set_local_window_size(m_ng, NGHTTP2_FLAG_NONE, 0, CONNECTION_WINDOW);
    }
    ~Server() {
        nghttp2_session_del(m_ng);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    /** Reads what the client wrote and writes the answer; false when neither moved a byte. */
    bool step() {
        bool moved = !m_pipe.to_server.empty();
        if (moved) {
            nghttp2_session_mem_recv(m_ng, reinterpret_cast<const uint8_t *>(m_pipe.to_server.data()),
                    m_pipe.to_server.size());
            m_pipe.to_server.clear();
        }
        // Runs after the input has been processed, so answers and window updates caused by it go
        // out in the same step. The returned memory belongs to nghttp2 and is good until the next
        // call, which is why it is copied into the pipe at once.
        for (;;) {
            const uint8_t *data = nullptr;
            ssize_t n = nghttp2_session_mem_send(m_ng, &data);
            if (n <= 0) {
                break;
            }
            m_pipe.to_client.append(reinterpret_cast<const char *>(data), size_t(n));
            moved = true;
        }
        return moved;
    }

    size_t received = 0;

private:
    static int on_frame_recv(nghttp2_session *ng, const nghttp2_frame *frame, void *arg) {
        auto *self = static_cast<Server *>(arg);
        // A GET ends its stream with the HEADERS frame, a POST does not, so this test alone
        // separates them. Uploads get no response: their end arrives on a DATA frame, which is
        // passed over here.
        if (frame->hd.type != NGHTTP2_HEADERS || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            return 0;
        }
        nghttp2_nv status{(uint8_t *) ":status", (uint8_t *) "200", 7, 3, NGHTTP2_NV_FLAG_NONE};
        nghttp2_data_provider provider{};
        provider.source.ptr = self;
        provider.read_callback = read_body;
        // Progress of this stream's response, kept as its user data because one Server serves many
        // streams through the same callback. read_body() frees it when the last byte is handed
        // over.
        auto *sent = new size_t(0);
        nghttp2_session_set_stream_user_data(ng, frame->hd.stream_id, sent);
        nghttp2_submit_response(ng, frame->hd.stream_id, &status, 1, &provider);
        return 0;
    }
    // Fills one DATA frame from the stream's own offset. `n` never exceeds what remains, so the
    // subtraction cannot wrap: with 3355443 bytes per stream and 3342336 sent, at most 13107 are
    // copied and the stream ends.
    static ssize_t read_body(nghttp2_session *ng, int32_t stream_id, uint8_t *buf, size_t length, uint32_t *flags,
            nghttp2_data_source *source, void *) {
        auto *self = static_cast<Server *>(source->ptr);
        auto *sent = static_cast<size_t *>(nghttp2_session_get_stream_user_data(ng, stream_id));
        size_t n = std::min(length, self->m_per_stream - *sent);
        memcpy(buf, payload().data() + *sent, n);
        *sent += n;
        if (*sent == self->m_per_stream) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            delete sent;
            // The counter is gone, so the stream must not keep a pointer to it.
            nghttp2_session_set_stream_user_data(ng, stream_id, nullptr);
        }
        return ssize_t(n);
    }
    static int on_data(nghttp2_session *, uint8_t, int32_t, const uint8_t *, size_t len, void *arg) {
        static_cast<Server *>(arg)->received += len;
        return 0;
    }

    Pipe &m_pipe;
    size_t m_per_stream;
    nghttp2_session *m_ng = nullptr;
};

const nghttp2_settings_entry CLIENT_SETTINGS[] = {
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 65536},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, STREAM_WINDOW},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384},
};

/** Our session as its owner drives it. */
class OurClient {
public:
    // The session gets `this` as its callback argument, so the object must stay at one address,
    // and the pipe must outlive it because closing the session may still write there.
    explicit OurClient(Pipe &pipe)
            : m_pipe(pipe) {
        qv::HttpSessionParams params;
        params.id = 1;
        params.handler = handler;
        params.arg = this;
        params.version = 0x200;
        params.stream_window = STREAM_WINDOW;
        m_session = http_session_open(&params);
        http_session_send_settings(m_session);
    }
    ~OurClient() {
        http_session_close(m_session);
    }
    OurClient(const OurClient &) = delete;
    OurClient &operator=(const OurClient &) = delete;

    void request(int stream_id, bool upload) {
        qv::HttpHeaders h;
        h.version = 0x200;
        h.method = upload ? "POST" : "GET";
        h.scheme = "https";
        h.authority = "bench";
        h.path = "/";
        // The last argument is true for a GET, which has no body. For a POST the end of the stream
        // is given later by upload(), with its final piece.
        http_session_send_headers(m_session, stream_id, &h, !upload);
    }
    /** Writes as much of the stream's body as the windows take, in CHUNK pieces. */
    void upload(int stream_id, size_t &sent, size_t total) {
        // Asks for room for a whole CHUNK even when the last piece is shorter. `sent` belongs to
        // the caller and carries the position over to the next round, when the server may have
        // reopened the windows.
        while (sent < total && http_session_available_to_write(m_session, stream_id) >= CHUNK) {
            size_t n = std::min(CHUNK, total - sent);
            http_session_send_data(m_session, stream_id,
                    reinterpret_cast<const uint8_t *>(payload().data()) + sent, n, sent + n == total);
            sent += n;
        }
    }
    void input() {
        if (!m_pipe.to_client.empty()) {
            // The session may write into the other direction meanwhile: that is another buffer.
            http_session_input(m_session, reinterpret_cast<const uint8_t *>(m_pipe.to_client.data()),
                    m_pipe.to_client.size());
            m_pipe.to_client.clear();
        }
    }

    size_t received = 0;
    int finished = 0;

private:
    static void handler(void *arg, int event, void *data) {
        auto *self = static_cast<OurClient *>(arg);
        switch (event) {
        case qv::HTTP_EVENT_OUTPUT: {
            auto *out = static_cast<qv::HttpOutputEvent *>(data);
            self->m_pipe.to_server.append(reinterpret_cast<const char *>(out->data), out->length);
            break;
        }
        case qv::HTTP_EVENT_DATA: {
            auto *d = static_cast<qv::HttpDataEvent *>(data);
            self->received += d->length;
            // Returns the credit for these bytes. A stream's body is far larger than its 128 KiB
            // window, so the download depends on this being done for each piece.
            http_session_data_consume(self->m_session, d->stream_id, d->length);
            break;
        }
        case qv::HTTP_EVENT_STREAM_PROCESSED:
            ++self->finished;
            break;
        default:
            break;
        }
    }

    Pipe &m_pipe;
    qv::HttpSession *m_session = nullptr;
};

/** nghttp2's client session with nothing around it. */
class BareClient {
public:
    explicit BareClient(Pipe &pipe)
            : m_pipe(pipe) {
        nghttp2_session_callbacks *cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_send_callback(cb, on_send);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_close);
        nghttp2_option *option = nullptr;
        nghttp2_option_new(&option);
        // nghttp2 would otherwise reopen the windows by itself on receipt. With this set, credit
        // goes back through the nghttp2_session_consume() call in on_data().
        nghttp2_option_set_no_auto_window_update(option, 1);
        nghttp2_option_set_max_reserved_remote_streams(option, 0);
        nghttp2_session_client_new2(&m_ng, cb, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(cb);
        nghttp2_submit_settings(m_ng, NGHTTP2_FLAG_NONE, CLIENT_SETTINGS, std::size(CLIENT_SETTINGS));
        // The SETTINGS value applies to streams. The connection window starts at 65535 bytes by
        // the protocol and has to be raised separately.
        nghttp2_session_set_local_window_size(m_ng, NGHTTP2_FLAG_NONE, 0, CONNECTION_WINDOW);
        nghttp2_session_send(m_ng);
    }
    ~BareClient() {
        nghttp2_session_del(m_ng);
    }
    BareClient(const BareClient &) = delete;
    BareClient &operator=(const BareClient &) = delete;

    void request(int stream_id, bool upload) {
        // The lengths are counted by hand and must match the strings, including the method: 4 for
        // POST, 3 for GET.
        nghttp2_nv nva[] = {
                {(uint8_t *) ":method", (uint8_t *) (upload ? "POST" : "GET"), 7, upload ? 4u : 3u,
                        NGHTTP2_NV_FLAG_NONE},
                {(uint8_t *) ":scheme", (uint8_t *) "https", 7, 5, NGHTTP2_NV_FLAG_NONE},
                {(uint8_t *) ":authority", (uint8_t *) "bench", 10, 5, NGHTTP2_NV_FLAG_NONE},
                {(uint8_t *) ":path", (uint8_t *) "/", 5, 1, NGHTTP2_NV_FLAG_NONE},
        };
        // Makes nghttp2 use exactly the id the caller passes. Ids must be odd and rising, and
        // upload() and read_upload() rely on them to find their entry.
        nghttp2_session_set_next_stream_id(m_ng, stream_id);
        nghttp2_data_provider provider{};
        // Points to the client and not to the Upload entry, since a later request grows the vector
        // and may move its entries.
        provider.source.ptr = this;
        provider.read_callback = read_upload;
        // Ids 1, 3, 5 map to entries 0, 1, 2. The entry must exist before the send below, because
        // nghttp2 may call read_upload() from there.
        m_uploads.resize(size_t(stream_id / 2 + 1));
        nghttp2_submit_request(m_ng, nullptr, nva, std::size(nva), upload ? &provider : nullptr, nullptr);
        nghttp2_session_send(m_ng);
    }
    /** Hands nghttp2 the stream's next CHUNK pieces as far as the windows go. */
    void upload(int stream_id, size_t &sent, size_t total) {
        Upload &u = m_uploads[size_t(stream_id / 2)];
        u.total = total;
        // The tighter of the two windows counts. nghttp2 returns -1 for a stream it does not know,
        // and the floor of 0 keeps that from turning into a huge size_t.
        size_t window = size_t(std::max(0, std::min(nghttp2_session_get_stream_remote_window_size(m_ng, stream_id),
                                                   nghttp2_session_get_remote_window_size(m_ng))));
        // Bytes offered but not yet framed have not been charged to the window, so they are set
        // against it here. Before the server's SETTINGS arrive the window is 65535: three pieces
        // fit (49152 bytes), a fourth would need 65536. The next stream then finds 16383 left on
        // the connection, one byte short of a CHUNK, and waits.
        while (sent < total && window >= CHUNK + (u.offered - u.framed)) {
            size_t n = std::min(CHUNK, total - sent);
            u.offered += n;
            sent += n;
        }
        if (u.offered > u.framed) {
            // read_upload() defers the stream when it runs dry, and nghttp2 does not ask it again
            // until it is resumed.
            nghttp2_session_resume_data(m_ng, stream_id);
            nghttp2_session_send(m_ng);
        }
    }
    void input() {
        if (!m_pipe.to_client.empty()) {
            nghttp2_session_mem_recv(m_ng, reinterpret_cast<const uint8_t *>(m_pipe.to_client.data()),
                    m_pipe.to_client.size());
            m_pipe.to_client.clear();
            // Receiving only queues replies such as window updates and the SETTINGS
            // acknowledgement. This call writes them to the pipe.
            nghttp2_session_send(m_ng);
        }
    }

    size_t received = 0;
    int finished = 0;

private:
    // Progress of one POST body, with framed <= offered <= total once upload() has run. `offered`
    // is what the owner has released, `framed` what nghttp2 has taken; a `total` of 0 means
    // upload() has not been called for the stream yet.
    struct Upload {
        size_t total = 0;
        size_t offered = 0;
        size_t framed = 0;
    };

    static ssize_t on_send(nghttp2_session *, const uint8_t *data, size_t length, int, void *arg) {
        static_cast<BareClient *>(arg)->m_pipe.to_server.append(reinterpret_cast<const char *>(data), length);
        return ssize_t(length);
    }
    static int on_data(nghttp2_session *ng, uint8_t, int32_t stream_id, const uint8_t *, size_t len, void *arg) {
        static_cast<BareClient *>(arg)->received += len;
        // Forwarded at once: both windows reopen.
        nghttp2_session_consume(ng, stream_id, len);
        return 0;
    }
    static int on_close(nghttp2_session *, int32_t, uint32_t, void *arg) {
        ++static_cast<BareClient *>(arg)->finished;
        return 0;
    }
    static ssize_t read_upload(nghttp2_session *, int32_t stream_id, uint8_t *buf, size_t length, uint32_t *flags,
            nghttp2_data_source *source, void *) {
        auto *self = static_cast<BareClient *>(source->ptr);
        Upload &u = self->m_uploads[size_t(stream_id / 2)];
        size_t n = std::min(length, u.offered - u.framed);
        // Nothing to give yet, but the body is not over. This is the normal answer right after
        // request(), before the first upload().
        if (n == 0 && (u.total == 0 || u.framed < u.total)) {
            return NGHTTP2_ERR_DEFERRED;
        }
        memcpy(buf, payload().data() + u.framed, n);
        u.framed += n;
        if (u.total != 0 && u.framed == u.total) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return ssize_t(n);
    }

    Pipe &m_pipe;
    nghttp2_session *m_ng = nullptr;
    std::vector<Upload> m_uploads;
};

struct Transfer {
    double seconds = 0;
    size_t bytes = 0;
    long faults = 0;
};

/** One complete download or upload of TOTAL_BYTES over `streams` streams. */
template <typename Client>
Transfer transfer(Pipe &pipe, int streams, bool upload) {
    const size_t per_stream = TOTAL_BYTES / size_t(streams);
    // What the last pair left (a GOAWAY) is not for this one.
    pipe.to_server.clear();
    pipe.to_client.clear();
    long faults = minor_faults();
    auto start = std::chrono::steady_clock::now();
    Server server(pipe, per_stream);
    Client client(pipe);
    for (int i = 0; i < streams; ++i) {
        client.request(1 + 2 * i, upload);
    }
    std::vector<size_t> sent(size_t(streams), 0);
    for (;;) {
        if (upload) {
            for (int i = 0; i < streams; ++i) {
                client.upload(1 + 2 * i, sent[size_t(i)], per_stream);
            }
        }
        bool moved = server.step();
        client.input();
        // If the server neither read nor wrote, the client had nothing more to send either, and
        // another round would change nothing. The loop ends this way for a stalled transfer too,
        // so run() has to check the byte count.
        if (!moved && pipe.to_server.empty()) {
            break;
        }
    }
    Transfer t;
    // Setting up both sessions is inside the measured time. Closing them is not, as the
    // destructors run after the clock and the fault count have been read.
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Counted on the receiving side, so bytes that were sent but never arrived do not pass as
    // transferred.
    t.bytes = upload ? server.received : client.received;
    t.faults = minor_faults() - faults;
    return t;
}

// Takes a copy, so sorting leaves the caller's list in order. An even count gives the upper of the
// two middle values: of four, the third smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void run(benchmark::State &state, bool upload) {
    qv::Logger::set_log_level(qv::LOG_LEVEL_ERROR);
    const int streams = int(state.range(0));
    Pipe pipe;
    Transfer ours;
    Transfer bare;
    std::vector<double> our_times;
    std::vector<double> bare_times;
    // The time the benchmark library reports for an iteration spans both transfers; the separate
    // figures are in the counters.
    for (auto _ : state) {
        // The bare client goes first, so in the first iteration its transfer is the one that fills
        // the payload and grows the pipe's buffers. In the other order those page faults would be
        // counted as ours.
        Transfer b = transfer<BareClient>(pipe, streams, upload);
        Transfer o = transfer<OurClient>(pipe, streams, upload);
        const size_t expected = TOTAL_BYTES / size_t(streams) * size_t(streams);
        if (o.bytes != expected || b.bytes != expected) {
            state.SkipWithError("short transfer");
            return;
        }
        our_times.push_back(o.seconds);
        bare_times.push_back(b.seconds);
        ours.seconds += o.seconds;
        ours.bytes += o.bytes;
        ours.faults += o.faults;
        bare.seconds += b.seconds;
        bare.bytes += b.bytes;
    }
    // Totals over all iterations, in units of 1e6 bytes, so one stream's 32 MiB counts as about
    // 33.55 MB.
    state.counters["MB/s"] = double(ours.bytes) / 1e6 / ours.seconds;
    state.counters["bare_MB/s"] = double(bare.bytes) / 1e6 / bare.seconds;
    // Medians: a shared machine that stalls one transfer now and then moves neither.
    state.counters["ratio"] = median(bare_times) / median(our_times);
    state.counters["faults_per_MB"] = double(ours.faults) / (double(ours.bytes) / 1e6);
}

void BM_Download(benchmark::State &state) {
    run(state, false);
}

void BM_Upload(benchmark::State &state) {
    run(state, true);
}

} // namespace

// The argument is the number of concurrent streams. The total stays about the same, so the two
// cases compare one long body with ten interleaved ones.
BENCHMARK(BM_Download)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upload)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
