// Throughput of posted tasks: N threads post, the loop thread runs them.
#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/event_loop.h"

namespace {

constexpr int TASKS_PER_THREAD = 20'000;

void count_task(void *arg, int64_t) {
    static_cast<std::atomic<int64_t> *>(arg)->fetch_add(1, std::memory_order_relaxed);
}

void BM_PostedTasks(benchmark::State &state) {
    const int posters = int(state.range(0));
    VpnEventLoop *loop = vpn_event_loop_create();
    std::thread loop_thread([loop] {
        vpn_event_loop_run(loop);
    });
    vpn_event_loop_dispatch_sync(loop, nullptr, nullptr);
    std::atomic<int64_t> ran{0};

    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < posters; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < TASKS_PER_THREAD; ++i) {
                    vpn_event_loop_submit(loop, {&ran, count_task, nullptr});
                }
            });
        }
        for (std::thread &th : threads) {
            th.join();
        }
        // Tasks run in order: once this one ran, every task posted above has too.
        vpn_event_loop_dispatch_sync(loop, nullptr, nullptr);
    }

    state.SetItemsProcessed(ran.load());
    vpn_event_loop_stop(loop);
    loop_thread.join();
    vpn_event_loop_destroy(loop);
}

} // namespace

BENCHMARK(BM_PostedTasks)->Arg(1)->Arg(4)->ArgName("posting_threads")->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
