// Loopback throughput of the TCP socket next to a raw read/write loop and a bare libevent
// bufferevent (which libevent 2.1 limits to 4 KiB per read event) in the same run.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include "common/event_loop.h"
#include "common/logger.h"
#include "common/socket_address.h"
#include "net/tcp_socket.h"
#include "../net/test/socket_test_utils.h"

using namespace qv;

namespace {

// Measures how fast 16 MiB chunks cross a loopback TCP connection, both ways through TcpSocket and
// plain system calls, and for receiving also through a bufferevent. In the receive cases a Sender
// thread fills one end of a Pair on request, and the other end is drained by the benchmark thread
// or by an event loop that reports to a Counter. In the send cases a loop or a thread writes while
// the benchmark thread reads. An iteration waits for its whole chunk before the next begins.
// Sockets that live on a loop are created, used and destroyed inside loop.run.
constexpr size_t CHUNK = 16 << 20; // bytes per iteration

using Loop = qv::test::LoopThread;

/** A connected loopback pair: `a` is the client end, `b` the accepted one. */
struct Pair {
    int a = -1;
    int b = -1;
    Pair() {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        // Port 0 lets the kernel pick a free port, which is read back from the listener below for
        // the client to connect to.
        SocketAddress any("127.0.0.1", 0);
        bind(l, any.c_sockaddr(), any.c_socklen());
        listen(l, 1);
        SockAddrStorage local = local_sockaddr_from_fd(l);
        a = socket(AF_INET, SOCK_STREAM, 0);
        // The kernel completes the connection into the listen backlog, so this blocking connect
        // returns before accept is called and one thread can make both ends.
        connect(a, &local.sa, sizeof(sockaddr_in));
        b = accept(l, nullptr, nullptr);
        close(l);
    }
    ~Pair() {
        close(a);
        close(b);
    }
};

/** Counts received bytes and lets the benchmark wait for a total. */
struct Counter {
    std::mutex mutex;
    std::condition_variable cond;
    uint64_t received = 0;

    void add(uint64_t n) {
        std::scoped_lock l(mutex);
        received += n;
        cond.notify_all();
    }
    // `total` counts from the start of the benchmark, since `received` is not reset: the second
    // iteration waits for 2 * 16 MiB = 33554432 bytes. Bytes counted before the call are not
    // missed, as the condition is checked before sleeping.
    void wait_for(uint64_t total) {
        std::unique_lock l(mutex);
        cond.wait(l, [&] {
            return received >= total;
        });
    }
};

/** Sends CHUNK bytes per request from a blocking descriptor on its own thread. */
class Sender {
public:
    // The descriptor stays the caller's and has to remain open until the destructor has joined the
    // thread; declaring the Sender after the Pair gives that order.
    explicit Sender(int fd)
            : m_fd(fd)
            , m_data(1 << 20, 'x') {
        m_thread = std::thread([this] {
            std::unique_lock l(m_mutex);
            for (;;) {
                m_cond.wait(l, [&] {
                    return m_requests > 0 || m_stop;
                });
                // Looked at only between chunks: a stop wins over queued requests but does not cut
                // short a chunk being sent.
                if (m_stop) {
                    return;
                }
                --m_requests;
                l.unlock();
                for (size_t sent = 0; sent < CHUNK;) {
                    // Clipped to what is left, so short sends still add up to exactly CHUNK: with
                    // 16776000 of 16777216 bytes sent, the last piece is 1216. MSG_NOSIGNAL turns
                    // a closed peer into an error return instead of a SIGPIPE, which by default
                    // ends the process.
                    ssize_t r = send(m_fd, m_data.data(), std::min(m_data.size(), CHUNK - sent), MSG_NOSIGNAL);
                    if (r <= 0) {
                        break;
                    }
                    sent += r;
                }
                l.lock();
            }
        });
    }
    ~Sender() {
        {
            std::scoped_lock l(m_mutex);
            m_stop = true;
        }
        m_cond.notify_all();
        m_thread.join();
    }
    void request() {
        {
            std::scoped_lock l(m_mutex);
            ++m_requests;
        }
        m_cond.notify_all();
    }

private:
    int m_fd;
    std::vector<char> m_data;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_requests = 0;
    bool m_stop = false;
    std::thread m_thread;
};

void BM_RawReadLoop(benchmark::State &state) {
    Pair pair;
    Sender sender(pair.a);
    std::vector<char> buf(TCP_SOCKET_BUFFER_LIMIT);
    for (auto _ : state) {
        sender.request();
        // recv returns whatever has arrived, so the pieces are summed. The next chunk is requested
        // only after this one is complete, so no read can reach into it.
        for (size_t got = 0; got < CHUNK;) {
            ssize_t r = recv(pair.b, buf.data(), buf.size(), 0);
            if (r <= 0) {
                state.SkipWithError("recv failed");
                return;
            }
            got += r;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * CHUNK);
}

void tcp_reader(void *arg, TcpSocketEvent what, void *) {
    auto *ctx = static_cast<std::pair<TcpSocket **, Counter *> *>(arg);
    if (what != TCP_SOCKET_EVENT_READABLE) {
        return;
    }
    // The context holds the address of the socket variable because it is handed over before
    // tcp_socket_create has returned the pointer.
    TcpSocket *s = *ctx->first;
    uint64_t n = 0;
    for (;;) {
        TcpSocketPeekResult r = tcp_socket_peek(s);
        if (r.status != TCP_SOCKET_PEEK_DATA) {
            break;
        }
        n += r.length;
        tcp_socket_drain(s, r.length);
    }
    // Published once per event, not per piece, to keep locking and wakeups out of the drain loop.
    ctx->second->add(n);
}

void BM_TcpSocketReceive(benchmark::State &state) {
    Logger::set_log_level(LOG_LEVEL_WARN);
    Pair pair;
    Loop loop;
    Counter counter;
    TcpSocket *socket = nullptr;
    std::pair<TcpSocket **, Counter *> ctx{&socket, &counter};
    loop.run([&] {
        TcpSocketParameters params{loop.loop(), {tcp_reader, &ctx}, 0, nullptr, 0, "bench"};
        socket = tcp_socket_create(&params);
        // The duplicate gives the socket a descriptor of its own; pair.b remains Pair's to close.
        tcp_socket_acquire_fd(socket, dup(pair.b));
        tcp_socket_set_read_enabled(socket, true);
    });
    Sender sender(pair.a);
    uint64_t total = 0;
    for (auto _ : state) {
        sender.request();
        total += CHUNK;
        counter.wait_for(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * CHUNK);
    // The socket has to go before `ctx` and `counter` leave scope, because its handler points at
    // both.
    loop.run([&] {
        tcp_socket_destroy(socket);
    });
}

void bev_reader(bufferevent *bev, void *arg) {
    evbuffer *input = bufferevent_get_input(bev);
    size_t n = evbuffer_get_length(input);
    evbuffer_drain(input, n);
    static_cast<Counter *>(arg)->add(n);
}

void BM_BareBuffereventReceive(benchmark::State &state) {
    Pair pair;
    Loop loop;
    Counter counter;
    bufferevent *bev = nullptr;
    loop.run([&] {
        // BEV_OPT_CLOSE_ON_FREE makes bufferevent_free close the duplicate, while Pair closes
        // pair.b. BEV_OPT_DEFER_CALLBACKS has the event loop run bev_reader later instead of from
        // inside the read.
        bev = bufferevent_socket_new(vpn_event_loop_get_base(loop.loop()), dup(pair.b),
                BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
        bufferevent_set_max_single_read(bev, TCP_SOCKET_BUFFER_LIMIT);
        bufferevent_setcb(bev, bev_reader, nullptr, nullptr, &counter);
        bufferevent_enable(bev, EV_READ);
    });
    Sender sender(pair.a);
    uint64_t total = 0;
    for (auto _ : state) {
        sender.request();
        total += CHUNK;
        counter.wait_for(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * CHUNK);
    loop.run([&] {
        bufferevent_free(bev);
    });
}

/** Writes through the socket, keeping its send buffer at most TCP_SOCKET_BUFFER_LIMIT full. */
struct Writer {
    TcpSocket *socket = nullptr;
    std::vector<uint8_t> data = std::vector<uint8_t>(TCP_SOCKET_BUFFER_LIMIT, 'y');
    // Bytes still to be handed to the socket. Touched only on the loop's thread, so it needs no
    // lock.
    uint64_t to_write = 0;

    // Writes until nothing is left or the socket has no room. In the second case the SENT and
    // WRITE_FLUSH events call it again, so one call is enough to start a whole chunk.
    void pump() {
        while (to_write > 0) {
            size_t room = tcp_socket_available_to_write(socket);
            if (room == 0) {
                return;
            }
            // With room for 4096, 10000 bytes to write and a larger `data`, 4096 are written and
            // 5904 remain for the next round.
            size_t n = std::min<uint64_t>({room, to_write, data.size()});
            tcp_socket_write(socket, data.data(), n);
            to_write -= n;
        }
    }
    static void handler(void *arg, TcpSocketEvent what, void *) {
        if (what == TCP_SOCKET_EVENT_SENT || what == TCP_SOCKET_EVENT_WRITE_FLUSH) {
            static_cast<Writer *>(arg)->pump();
        }
    }
};

void BM_TcpSocketSend(benchmark::State &state) {
    Logger::set_log_level(LOG_LEVEL_WARN);
    Pair pair;
    Loop loop;
    Writer writer;
    loop.run([&] {
        TcpSocketParameters params{loop.loop(), {&Writer::handler, &writer}, 0, nullptr, 0, "bench"};
        writer.socket = tcp_socket_create(&params);
        tcp_socket_acquire_fd(writer.socket, dup(pair.a));
    });
    std::vector<char> buf(TCP_SOCKET_BUFFER_LIMIT);
    for (auto _ : state) {
        // Only starts the chunk: what does not fit goes out from the socket's events while this
        // thread reads the other end and so makes room.
        loop.run([&] {
            writer.to_write += CHUNK;
            writer.pump();
        });
        for (size_t got = 0; got < CHUNK;) {
            ssize_t r = recv(pair.b, buf.data(), buf.size(), 0);
            if (r <= 0) {
                state.SkipWithError("recv failed");
                return;
            }
            got += r;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * CHUNK);
    loop.run([&] {
        tcp_socket_destroy(writer.socket);
    });
}

void BM_RawWriteLoop(benchmark::State &state) {
    Pair pair;
    std::vector<char> data(TCP_SOCKET_BUFFER_LIMIT, 'y');
    for (auto _ : state) {
        // A blocking send of 16 MiB stalls once the socket buffers are full, so writer and reader
        // have to run side by side. Starting the thread is part of the measured time.
        std::thread writer([&] {
            for (size_t sent = 0; sent < CHUNK;) {
                ssize_t r = send(pair.a, data.data(), std::min(data.size(), CHUNK - sent), MSG_NOSIGNAL);
                if (r <= 0) {
                    break;
                }
                sent += r;
            }
        });
        std::vector<char> buf(TCP_SOCKET_BUFFER_LIMIT);
        for (size_t got = 0; got < CHUNK;) {
            ssize_t r = recv(pair.b, buf.data(), buf.size(), 0);
            if (r <= 0) {
                // Leaves the loop and not the function, so that join is reached: destroying a
                // std::thread that is still joinable terminates the process.
                break;
            }
            got += r;
        }
        writer.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * CHUNK);
}

// Real time is used because much of the work happens on other threads, which the CPU time of the
// benchmark thread would leave out.
BENCHMARK(BM_RawReadLoop)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TcpSocketReceive)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BareBuffereventReceive)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawWriteLoop)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TcpSocketSend)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
