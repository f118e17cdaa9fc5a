#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dns/net/event_loop.h"
#include "dns/net/uv.h"
#include "dns_net_test_utils.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

// Counts finished tasks; waits for a count with a generous deadline.
class Counter {
public:
    void add() {
        std::scoped_lock l(m_mutex);
        ++m_value;
        m_cond.notify_all();
    }
    bool wait_for(size_t value, std::chrono::seconds limit = WAIT_LIMIT) {
        std::unique_lock l(m_mutex);
        return m_cond.wait_for(l, limit, [&] {
            return m_value >= value;
        });
    }
    size_t value() {
        std::scoped_lock l(m_mutex);
        return m_value;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    size_t m_value = 0;
};

// A UDP handle on the loop whose read callback submits one task per datagram.
struct SubmittingReceiver {
    EventLoop *loop = nullptr;
    Counter *ran = nullptr;
    std::shared_ptr<Uv<uv_udp_s>> udp;
    SocketAddress address;
    char buffer[64];

    void open() {
        udp = Uv<uv_udp_s>::create(this);
        uv_udp_init(loop->handle(), udp->raw());
        SocketAddress any("127.0.0.1", 0);
        uv_udp_bind(udp->raw(), any.c_sockaddr(), 0);
        sockaddr_storage local{};
        int len = sizeof(local);
        uv_udp_getsockname(udp->raw(), reinterpret_cast<sockaddr *>(&local), &len);
        address = SocketAddress(reinterpret_cast<sockaddr *>(&local));
        uv_udp_recv_start(
                udp->raw(),
                [](uv_handle_t *h, size_t, uv_buf_t *buf) {
                    auto *self = static_cast<SubmittingReceiver *>(
                            Uv<uv_udp_s>::parent_of(reinterpret_cast<uv_udp_t *>(h)));
                    *buf = uv_buf_init(self->buffer, sizeof(self->buffer));
                },
                [](uv_udp_t *h, ssize_t nread, const uv_buf_t *, const sockaddr *, unsigned) {
                    auto *self = static_cast<SubmittingReceiver *>(Uv<uv_udp_s>::parent_of(h));
                    if (self == nullptr || nread <= 0) {
                        return;
                    }
                    Counter *ran = self->ran;
                    self->loop->submit([ran] {
                        ran->add();
                    });
                });
    }
};

// Every datagram's task must run before the next datagram is sent: nothing else submits.
TEST(DnsEventLoopWakeup, TaskSubmittedFromAReadCallbackRunsWithoutAFurtherSubmit) {
    RunningLoop loop;
    Counter ran;
    SubmittingReceiver receiver;
    receiver.loop = loop.get();
    receiver.ran = &ran;
    loop.run([&] {
        receiver.open();
    });
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    constexpr size_t ROUNDS = 1000;
    for (size_t i = 1; i <= ROUNDS; ++i) {
        char byte = 'x';
        sendto(fd, &byte, 1, 0, receiver.address.c_sockaddr(), receiver.address.c_socklen());
        ASSERT_TRUE(ran.wait_for(i, 10s)) << "round " << i;
    }
    close(fd);
    loop.run([&] {
        receiver.udp.reset();
    });
}

// Many threads submit, tasks submit from the loop thread; then nothing submits any more.
TEST(DnsEventLoopWakeup, ConcurrentAndNestedSubmitsAllRun) {
    RunningLoop loop;
    Counter ran;
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 2000;
    constexpr int NESTED = 3;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < PER_THREAD; ++i) {
                loop->submit([&] {
                    ran.add();
                    for (int n = 0; n < NESTED; ++n) {
                        loop->submit([&] {
                            ran.add();
                        });
                    }
                });
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_TRUE(ran.wait_for(size_t(THREADS) * PER_THREAD * (1 + NESTED))) << ran.value();
}

// A check handle (one call per loop iteration) that counts iterations and, for a number of
// them, submits several tasks per iteration: a steady load of more than one task per turn.
struct IterationLoad {
    EventLoop *loop = nullptr;
    std::shared_ptr<uv_check_t> check = std::make_shared<uv_check_t>();
    size_t iteration = 0;
    size_t load_iterations = 0;
    size_t per_iteration = 0;
    std::function<void(size_t)> on_iteration;
    size_t max_lag = 0;
    size_t ran = 0;
    size_t expected = 0;
    bool in_order = true;
    size_t last_seq = 0;
    size_t next_seq = 0;
    Waiter<bool> done;

    void start() {
        uv_check_init(loop->handle(), check.get());
        check->data = this;
        uv_check_start(check.get(), [](uv_check_t *h) {
            static_cast<IterationLoad *>(h->data)->tick();
        });
        // the first iteration needs a wake-up of its own
        loop->submit([] {});
    }
    void tick() {
        ++iteration;
        if (on_iteration) {
            on_iteration(iteration);
        }
        if (iteration > load_iterations) {
            uv_check_stop(check.get());
            return;
        }
        for (size_t i = 0; i < per_iteration; ++i) {
            loop->submit([this, submitted = iteration, seq = ++next_seq] {
                in_order = in_order && seq == last_seq + 1;
                last_seq = seq;
                max_lag = std::max(max_lag, iteration - submitted);
                if (++ran == expected) {
                    done.set(true);
                }
            });
        }
    }
    void close() {
        // the structure outlives the handle until libuv's close callback
        auto *raw = new std::shared_ptr<uv_check_t>(check);
        check->data = raw;
        uv_close(reinterpret_cast<uv_handle_t *>(check.get()), [](uv_handle_t *h) {
            delete static_cast<std::shared_ptr<uv_check_t> *>(h->data);
        });
    }
};

// Three tasks a turn: each runs on the next turn, the queue never grows into a backlog.
TEST(DnsEventLoopWakeup, SubmittedTasksKeepUpWithSeveralSubmitsPerIteration) {
    RunningLoop loop;
    IterationLoad load;
    load.loop = loop.get();
    load.load_iterations = 300;
    load.per_iteration = 3;
    load.expected = load.load_iterations * load.per_iteration;
    loop.run([&] {
        load.start();
    });
    ASSERT_TRUE(load.done.wait());
    loop.run([&] {
        EXPECT_TRUE(load.in_order);
        EXPECT_LE(load.max_lag, 2u);
        load.close();
    });
}

// A task submitted by a running task waits for a later turn: a task that keeps re-submitting
// itself does not keep the loop from its handles.
TEST(DnsEventLoopWakeup, TaskSubmittedFromARunningTaskRunsOnALaterIteration) {
    RunningLoop loop;
    IterationLoad load;
    load.loop = loop.get();
    load.load_iterations = 50;
    std::vector<size_t> seen;
    Waiter<bool> done;
    std::function<void()> again = [&] {
        seen.push_back(load.iteration);
        if (seen.size() == 20) {
            done.set(true);
            return;
        }
        loop->submit(again);
    };
    loop.run([&] {
        load.start();
        loop->submit(again);
    });
    ASSERT_TRUE(done.wait());
    loop.run([&] {
        for (size_t i = 1; i < seen.size(); ++i) {
            EXPECT_GT(seen[i], seen[i - 1]) << i;
        }
        load.close();
    });
}

// Timers are armed through a submitted task: under the load, tasks due at once still fire
// within a few turns, in the order they were scheduled.
TEST(DnsEventLoopWakeup, ScheduledTasksFireOnTimeAndInOrderUnderTaskLoad) {
    RunningLoop loop;
    IterationLoad load;
    load.loop = loop.get();
    load.load_iterations = 400;
    load.per_iteration = 3;
    load.expected = load.load_iterations * load.per_iteration;
    constexpr size_t SCHEDULED_AT = 100;
    std::vector<std::pair<int, size_t>> fired;
    load.on_iteration = [&](size_t iteration) {
        if (iteration != SCHEDULED_AT) {
            return;
        }
        for (int i = 0; i < 3; ++i) {
            loop->schedule(0us, [&, i] {
                fired.emplace_back(i, load.iteration);
            });
        }
    };
    loop.run([&] {
        load.start();
    });
    ASSERT_TRUE(load.done.wait());
    loop.run([&] {
        ASSERT_EQ(fired.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(fired[i].first, i);
            // not behind the 200 tasks that one task a turn would leave in front of the timer
            EXPECT_LE(fired[i].second, SCHEDULED_AT + 5) << fired[i].second;
        }
        load.close();
    });
}

} // namespace
