// The DNS library's loop: submitted task throughput, schedule + cancel against a backlog of
// timed tasks, and one DNS message round trip over UDP loopback through the async socket.
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "common/socket_address.h"
#include "dns/net/aio_socket.h"
#include "dns/net/event_loop.h"
#include "dns/net/socket_factory.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;

namespace {

constexpr int TASKS_PER_THREAD = 20'000;

// Stops the loop from a task of its own, so tasks submitted earlier run first. The task may hold a
// raw pointer because the caller's `loop` lives until join returns.
void stop_and_join(const EventLoopPtr &loop) {
    loop->submit([l = loop.get()] {
        l->stop();
    });
    loop->join();
}

// A barrier: blocks the caller until the loop thread has run this task, and with it those
// submitted before.
void wait_for_loop(EventLoop &loop) {
    loop.async<bool>([](auto promise) {
            promise->set_value(true);
        })
            .get();
}

void BM_DnsSubmittedTasks(benchmark::State &state) {
    const int posters = int(state.range(0));
    EventLoopPtr loop = EventLoop::create();
    loop->start();
    std::atomic<int64_t> ran{0};
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < posters; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < TASKS_PER_THREAD; ++i) {
                    loop->submit([&ran] {
                        // Relaxed order is enough for a plain count; the barrier below makes the
                        // total visible to this thread.
                        ran.fetch_add(1, std::memory_order_relaxed);
                    });
                }
            });
        }
        // The posters must be joined before the barrier is submitted, or some of their tasks could
        // land behind it and still be running in the next iteration.
        for (std::thread &th : threads) {
            th.join();
        }
        // tasks run in submission order: once this one ran, all above have
        wait_for_loop(*loop);
    }
    state.SetItemsProcessed(ran.load());
    stop_and_join(loop);
}
BENCHMARK(BM_DnsSubmittedTasks)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DnsScheduleCancel(benchmark::State &state) {
    EventLoopPtr loop = EventLoop::create();
    loop->start();
    // These tasks fall due in an hour, so they stay pending and only make the loop's set of timed
    // tasks larger.
    for (int64_t i = 0; i < state.range(0); ++i) {
        loop->schedule(1h, [] {});
    }
    for (auto _ : state) {
        // Due before the whole backlog, and cancelled at once, so the number of pending tasks is
        // the same at each iteration.
        EventLoop::TaskId id = loop->schedule(30min, [] {});
        loop->cancel(id);
    }
    state.SetItemsProcessed(state.iterations());
    stop_and_join(loop);
}
BENCHMARK(BM_DnsScheduleCancel)->Arg(0)->Arg(100)->Arg(10'000);

// The pointers must stay valid until `done` is set; the caller waits for that, and nothing is
// touched afterwards. Success means a reply of the same length, the bytes are not compared.
coro::Task<void> exchange(AioSocket *socket, const std::vector<uint8_t> *message, std::promise<bool> *done) {
    socket->send_dns_packet({message->data(), message->size()});
    auto reply = co_await socket->receive_dns_packet(5s);
    done->set_value(reply.has_value() && reply->size() == message->size());
}

void BM_DnsUdpRoundTrip(benchmark::State &state) {
    int echo_fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Port 0 lets the kernel pick a free one, which is read back from the socket below.
    SocketAddress any("127.0.0.1", 0);
    bind(echo_fd, any.c_sockaddr(), any.c_socklen());
    SockAddrStorage local = local_sockaddr_from_fd(echo_fd);
    SocketAddress server(&local.sa);
    std::atomic<bool> running{true};
    std::thread echo([&] {
        uint8_t buf[2048];
        while (running) {
            SocketAddress from;
            socklen_t len = sizeof(SockAddrStorage);
            ssize_t r = recvfrom(echo_fd, buf, sizeof(buf), 0, from.c_sockaddr(), &len);
            // An empty datagram is not echoed; it serves to wake the thread at the end.
            if (r > 0 && running) {
                sendto(echo_fd, buf, size_t(r), 0, from.c_sockaddr(), len);
            }
        }
    });

    EventLoopPtr loop = EventLoop::create();
    loop->start();
    std::unique_ptr<SocketFactory> factory;
    std::unique_ptr<AioSocket> aio;
    std::promise<bool> connected;
    AddressVariant peer = server;
    // The factory and socket are made on the loop thread and destroyed there too. Capturing locals
    // by reference works because this function waits for the connect result.
    loop->submit([&] {
        factory = std::make_unique<SocketFactory>(SocketFactory::Parameters{*loop, nullptr, nullptr, nullptr, false, {}});
        aio = std::make_unique<AioSocket>(factory->make_socket({utils::TP_UDP, {}, false}));
        aio->connect({loop.get(), &peer, 5s}, [&](Error<SocketError> e) {
            connected.set_value(!e);
        });
    });
    if (!connected.get_future().get()) {
        // No return here: the teardown below must still join both threads. After SkipWithError the
        // timed loop makes no pass.
        state.SkipWithError("connect failed");
    }
    std::vector<uint8_t> message(64, 0x5a);
    for (auto _ : state) {
        // One message is in flight at a time, so an iteration costs a full round trip plus the
        // handover to the loop thread and back.
        std::promise<bool> done;
        loop->submit([&] {
            coro::run_detached(exchange(aio.get(), &message, &done));
        });
        if (!done.get_future().get()) {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    loop->submit([&] {
        // The socket came from the factory, so it goes first. Both are gone before the stop task
        // submitted next.
        aio.reset();
        factory.reset();
    });
    stop_and_join(loop);
    // The flag is cleared before the empty datagram is sent. The other way round, the echo thread
    // could wake, still see true and block in recvfrom again, and the join would hang.
    running = false;
    sendto(echo_fd, "", 0, 0, server.c_sockaddr(), server.c_socklen());
    echo.join();
    close(echo_fd);
}
BENCHMARK(BM_DnsUdpRoundTrip)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
