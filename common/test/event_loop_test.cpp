#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <event2/event.h>
#include <event2/thread.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/event_loop.h"
#include "common/logger.h"

using namespace std::chrono_literals;

namespace {

constexpr auto DEADLINE = 30s;

// Collects log lines; `on_line` (if set) sees each line on the logging thread.
class LoopLogCapture {
public:
    explicit LoopLogCapture(qv::LogLevel level) {
        qv::Logger::set_log_level(level);
        qv::Logger::set_callback([this](qv::LogLevel, std::string_view text) {
            std::function<void(std::string_view)> hook;
            {
                std::scoped_lock l(m_mutex);
                m_lines.emplace_back(text);
                hook = on_line;
            }
            if (hook) {
                hook(text);
            }
        });
    }
    ~LoopLogCapture() {
        qv::Logger::set_callback(nullptr);
        qv::Logger::set_log_level(qv::LOG_LEVEL_INFO);
    }
    bool contains(std::string_view needle) {
        std::scoped_lock l(m_mutex);
        return std::any_of(m_lines.begin(), m_lines.end(), [&](const std::string &s) {
            return s.find(needle) != std::string::npos;
        });
    }
    /** A line that begins with `start` and ends with `end`. */
    bool contains_line(std::string_view start, std::string_view end) {
        std::scoped_lock l(m_mutex);
        return std::any_of(m_lines.begin(), m_lines.end(), [&](const std::string &s) {
            return s.size() >= start.size() + end.size() && s.starts_with(start) && s.ends_with(end);
        });
    }
    size_t count(std::string_view needle) {
        std::scoped_lock l(m_mutex);
        return std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string &s) {
            return s.find(needle) != std::string::npos;
        });
    }
    void set_hook(std::function<void(std::string_view)> hook) {
        std::scoped_lock l(m_mutex);
        on_line = std::move(hook);
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::function<void(std::string_view)> on_line;
};

// A one-shot latch.
class Latch {
public:
    void open() {
        std::scoped_lock l(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }
    bool wait() {
        std::unique_lock l(m_mutex);
        return m_cond.wait_for(l, DEADLINE, [this] {
            return m_open;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false;
};

// Counts what happened to one task and on which thread.
struct Probe {
    std::atomic<int> actions{0};
    std::atomic<int> finalizes{0};
    std::thread::id finalize_thread;
    std::thread::id action_thread;
    std::function<void()> on_action;
    std::function<void()> on_finalize;

    VpnEventLoopTask task() {
        return {this,
                [](void *arg, int64_t) {
                    auto *p = static_cast<Probe *>(arg);
                    p->action_thread = std::this_thread::get_id();
                    p->actions++;
                    if (p->on_action) {
                        p->on_action();
                    }
                },
                [](void *arg) {
                    auto *p = static_cast<Probe *>(arg);
                    p->finalize_thread = std::this_thread::get_id();
                    p->finalizes++;
                    if (p->on_finalize) {
                        p->on_finalize();
                    }
                }};
    }
};

struct LoopDeleter {
    void operator()(VpnEventLoop *loop) const {
        vpn_event_loop_destroy(loop);
    }
};
using LoopPtr = std::unique_ptr<VpnEventLoop, LoopDeleter>;

// A loop running on its own thread; stopped (tasks finalized) and destroyed at the end.
class RunningLoop {
public:
    RunningLoop()
            : loop(vpn_event_loop_create()) {
        thread = std::thread([this] {
            vpn_event_loop_run(loop.get());
        });
        // Returns once the loop thread serves tasks.
        EXPECT_TRUE(vpn_event_loop_dispatch_sync(loop.get(), nullptr, nullptr));
    }
    ~RunningLoop() {
        stop();
    }
    void stop() {
        if (thread.joinable()) {
            vpn_event_loop_stop(loop.get());
            thread.join();
        }
    }
    VpnEventLoop *get() {
        return loop.get();
    }

    LoopPtr loop;
    std::thread thread;
};

} // namespace

TEST(EventLoop, BatchesOf64WithOtherEventsBetween) {
    LoopPtr loop{vpn_event_loop_create()};
    ASSERT_NE(loop, nullptr);
    // A level-triggered readable socket fires on every pass of the base: it marks batch borders.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    std::vector<int> seq; // task index, or -1 for the socket event
    event *io = event_new(
            vpn_event_loop_get_base(loop.get()), sv[0], EV_READ | EV_PERSIST,
            [](evutil_socket_t, short, void *arg) {
                static_cast<std::vector<int> *>(arg)->push_back(-1);
            },
            &seq);
    event_add(io, nullptr);

    struct Ctx {
        VpnEventLoop *loop;
        std::vector<int> *seq;
        int index;
    };
    std::vector<Ctx> ctx(201);
    auto action = [](void *arg, int64_t) {
        auto *c = static_cast<Ctx *>(arg);
        c->seq->push_back(c->index);
        if (c->index == 199) {
            // Posted during the batch that runs it: must wait for the next one.
            vpn_event_loop_submit(c->loop, {c + 1, [](void *a, int64_t) {
                                                auto *child = static_cast<Ctx *>(a);
                                                child->seq->push_back(child->index);
                                                event_base_loopbreak(vpn_event_loop_get_base(child->loop));
                                            },
                                                   nullptr});
        }
    };
    for (int i = 0; i <= 200; ++i) {
        ctx[i] = {loop.get(), &seq, i};
    }
    for (int i = 0; i < 200; ++i) {
        ASSERT_GE(vpn_event_loop_submit(loop.get(), {&ctx[i], action, nullptr}), 0);
    }
    EXPECT_EQ(vpn_event_loop_run(loop.get()), 0);
    event_free(io);
    close(sv[0]);
    close(sv[1]);

    std::vector<int> tasks;
    std::vector<size_t> batches;
    size_t current = 0;
    for (int v : seq) {
        if (v < 0) {
            if (current != 0) {
                batches.push_back(current);
            }
            current = 0;
        } else {
            tasks.push_back(v);
            ++current;
        }
    }
    if (current != 0) {
        batches.push_back(current);
    }
    EXPECT_EQ(batches, (std::vector<size_t>{64, 64, 64, 8, 1}));
    std::vector<int> expected(201);
    for (int i = 0; i <= 200; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(tasks, expected);
}

TEST(EventLoop, ActionThenFinalizerOnLoopThread) {
    RunningLoop loop;
    Probe submitted;
    Probe scheduled;
    Latch both;
    std::atomic<int> left{2};
    submitted.on_finalize = scheduled.on_finalize = [&] {
        if (--left == 0) {
            both.open();
        }
    };
    EXPECT_GE(vpn_event_loop_submit(loop.get(), submitted.task()), 0);
    EXPECT_GE(vpn_event_loop_schedule(loop.get(), 1, scheduled.task()), 0);
    ASSERT_TRUE(both.wait());
    for (Probe *p : {&submitted, &scheduled}) {
        EXPECT_EQ(p->actions, 1);
        EXPECT_EQ(p->finalizes, 1);
        EXPECT_EQ(p->action_thread, loop.thread.get_id());
        EXPECT_EQ(p->finalize_thread, loop.thread.get_id());
    }
    EXPECT_TRUE(vpn_event_loop_is_active(loop.get()));
    loop.stop();
    EXPECT_FALSE(vpn_event_loop_is_active(loop.get()));
    EXPECT_FALSE(vpn_event_loop_is_active(nullptr));
    EXPECT_EQ(vpn_event_loop_get_base(nullptr), nullptr);
}

TEST(EventLoop, CancelQueuedAndScheduled) {
    LoopLogCapture logs{qv::LOG_LEVEL_TRACE};
    LoopPtr loop{vpn_event_loop_create()};
    Probe queued;
    Probe delayed;
    int64_t qid = vpn_event_loop_submit(loop.get(), queued.task());
    int64_t sid = vpn_event_loop_schedule(loop.get(), 1, delayed.task());
    ASSERT_GE(qid, 0);
    ASSERT_GE(sid, 0);
    vpn_event_loop_cancel(loop.get(), qid);
    vpn_event_loop_cancel(loop.get(), sid);
    for (Probe *p : {&queued, &delayed}) {
        EXPECT_EQ(p->finalizes, 1);
        EXPECT_EQ(p->finalize_thread, std::this_thread::get_id());
    }
    vpn_event_loop_cancel(loop.get(), qid);
    EXPECT_EQ(logs.count(fmt::format("/id={}] Not found", qid)), 1u);
    EXPECT_TRUE(logs.contains("vpn_event_loop_cancel: ["));

    // A later timer ends the run; the cancelled one (due earlier) must never fire.
    Probe breaker;
    breaker.on_action = [&] {
        event_base_loopbreak(vpn_event_loop_get_base(loop.get()));
    };
    ASSERT_GE(vpn_event_loop_schedule(loop.get(), 20, breaker.task()), 0);
    EXPECT_EQ(vpn_event_loop_run(loop.get()), 0);
    EXPECT_EQ(breaker.actions, 1);
    EXPECT_EQ(queued.actions + delayed.actions, 0);
    EXPECT_EQ(queued.finalizes + delayed.finalizes, 2);
}

TEST(EventLoop, FinalizeExitOnNeverRunLoopKeepsOrder) {
    LoopPtr loop{vpn_event_loop_create()};
    std::vector<std::string> order;
    struct Named {
        std::vector<std::string> *order;
        std::string name;
    };
    std::vector<Named> tasks{{&order, "s1"}, {&order, "q1"}, {&order, "s2"}, {&order, "q2"}, {&order, "q3"}};
    VpnEventLoopTask proto{nullptr, [](void *, int64_t) { FAIL() << "action ran"; },
            [](void *arg) {
                auto *n = static_cast<Named *>(arg);
                n->order->push_back(n->name);
            }};
    for (Named &n : tasks) {
        VpnEventLoopTask t = proto;
        t.arg = &n;
        if (n.name[0] == 's') {
            vpn_event_loop_schedule(loop.get(), 3'600'000, t);
        } else {
            vpn_event_loop_submit(loop.get(), t);
        }
    }
    vpn_event_loop_finalize_exit(loop.get());
    EXPECT_EQ(order, (std::vector<std::string>{"q1", "q2", "q3", "s1", "s2"}));

    // Stopped again, not exited: a new task queues and runs.
    Probe later;
    later.on_action = [&] {
        vpn_event_loop_exit(loop.get(), 0);
    };
    EXPECT_GE(vpn_event_loop_submit(loop.get(), later.task()), 0);
    EXPECT_EQ(vpn_event_loop_run(loop.get()), 0);
    EXPECT_EQ(later.actions, 1);
    EXPECT_EQ(later.finalizes, 1);
}

// While finalize_exit finalizes, the loop counts as exited: posts are finalized at once on
// the poster's thread, and finalizers may call back into the loop.
TEST(EventLoop, PostsDuringFinalizeExitFinalizeOnCaller) {
    LoopLogCapture logs{qv::LOG_LEVEL_TRACE};
    RunningLoop loop;
    Latch finalizing;
    Latch posted;
    Probe pending;
    pending.on_finalize = [&] {
        finalizing.open();
        EXPECT_TRUE(posted.wait());
    };
    ASSERT_GE(vpn_event_loop_schedule(loop.get(), 3'600'000, pending.task()), 0);

    Probe before;
    int64_t first = vpn_event_loop_schedule(loop.get(), 3'600'000, before.task());
    ASSERT_GE(first, 0);
    vpn_event_loop_cancel(loop.get(), first);

    std::thread stopper([&] {
        loop.stop();
    });
    ASSERT_TRUE(finalizing.wait());
    Probe late;
    EXPECT_EQ(vpn_event_loop_submit(loop.get(), late.task()), -1);
    EXPECT_EQ(vpn_event_loop_schedule(loop.get(), 0, late.task()), -1);
    EXPECT_EQ(late.actions, 0);
    EXPECT_EQ(late.finalizes, 2);
    EXPECT_EQ(late.finalize_thread, std::this_thread::get_id());
    // The line names the refusing call, as every other line of the loop names its function.
    EXPECT_TRUE(logs.contains_line("EVLOOP vpn_event_loop_submit: [",
            fmt::format("/id={}] Finalizing immediately as loop is exited", first + 1)));
    EXPECT_TRUE(logs.contains_line("EVLOOP vpn_event_loop_schedule: [",
            fmt::format("/id={}] Finalizing immediately as loop is exited", first + 2)));
    int called = 0;
    EXPECT_FALSE(vpn_event_loop_dispatch_sync(
            loop.get(),
            [](void *arg) {
                ++*static_cast<int *>(arg);
            },
            &called));
    EXPECT_EQ(called, 0);
    posted.open();
    stopper.join();
    EXPECT_EQ(pending.finalizes, 1);
    EXPECT_EQ(pending.actions, 0);

    // Refused requests still took ids: two submits, one schedule and one dispatch_sync.
    Probe after;
    int64_t next = vpn_event_loop_submit(loop.get(), after.task());
    EXPECT_EQ(next, first + 4);
    vpn_event_loop_finalize_exit(loop.get());
    EXPECT_EQ(after.finalizes, 1);
}

TEST(EventLoop, HijackKeepsPendingTasks) {
    LoopLogCapture logs{qv::LOG_LEVEL_DEBUG};
    RunningLoop loop;
    Latch gate_started;
    Latch gate_open;
    Probe gate;
    gate.on_action = [&] {
        gate_started.open();
        EXPECT_TRUE(gate_open.wait());
    };
    Probe queued;
    Probe delayed;
    ASSERT_GE(vpn_event_loop_submit(loop.get(), gate.task()), 0);
    ASSERT_TRUE(gate_started.wait());
    // The loop thread is busy in `gate`: these stay queued until hijack has asked the base to leave.
    ASSERT_GE(vpn_event_loop_submit(loop.get(), queued.task()), 0);
    ASSERT_GE(vpn_event_loop_schedule(loop.get(), 3'600'000, delayed.task()), 0);
    logs.set_hook([&](std::string_view line) {
        if (line.find("vpn_event_loop_hijack: ") != std::string_view::npos
                && line.find("Waiting until run finished (current state=ELS_RUNNING)") != std::string_view::npos) {
            gate_open.open();
        }
    });
    vpn_event_loop_hijack(loop.get());
    loop.thread.join();
    logs.set_hook(nullptr);
    EXPECT_EQ(queued.actions + queued.finalizes + delayed.finalizes, 0);

    // The caller runs the loop itself now; the queued task is still there.
    queued.on_action = [&] {
        vpn_event_loop_exit(loop.get(), 0);
    };
    EXPECT_EQ(vpn_event_loop_run(loop.get()), 0);
    EXPECT_EQ(queued.actions, 1);
    EXPECT_EQ(queued.finalizes, 1);
    vpn_event_loop_finalize_exit(loop.get());
    EXPECT_EQ(delayed.actions, 0);
    EXPECT_EQ(delayed.finalizes, 1);
}

TEST(EventLoop, DispatchSync) {
    RunningLoop loop;
    struct Arg {
        std::thread::id thread;
    } arg;
    EXPECT_TRUE(vpn_event_loop_dispatch_sync(
            loop.get(),
            [](void *a) {
                static_cast<Arg *>(a)->thread = std::this_thread::get_id();
            },
            &arg));
    EXPECT_EQ(arg.thread, loop.thread.get_id());
    EXPECT_TRUE(vpn_event_loop_dispatch_sync(loop.get(), nullptr, nullptr));
}

TEST(EventLoop, AutoTaskId) {
    LoopPtr loop{vpn_event_loop_create()};
    EXPECT_FALSE(qv::event_loop::AutoTaskId{-1}.has_value());
    EXPECT_FALSE(qv::event_loop::AutoTaskId(loop.get(), qv::event_loop::liveness_token(loop.get()), -1).has_value());

    Probe a;
    Probe b;
    {
        qv::event_loop::AutoTaskId ha = qv::event_loop::submit(loop.get(), a.task());
        qv::event_loop::AutoTaskId hb = qv::event_loop::schedule(loop.get(), 3'600'000, b.task());
        ASSERT_TRUE(ha.has_value());
        ASSERT_TRUE(ha < hb);
        EXPECT_FALSE(hb < ha);
        qv::event_loop::AutoTaskId empty;
        EXPECT_TRUE(empty < ha);
        EXPECT_FALSE(ha < empty);
        EXPECT_FALSE(empty < qv::event_loop::AutoTaskId{});
        // Move assignment swaps: `hb` holds a's task now and cancels it when it dies.
        ha = std::move(hb);
        EXPECT_EQ(a.finalizes + b.finalizes, 0);
        ASSERT_TRUE(hb.has_value());
        hb.reset();
        EXPECT_EQ(a.finalizes, 1);
        EXPECT_EQ(b.finalizes, 0);
        // Assigned from a temporary, the task assigned over is cancelled at once.
        Probe c;
        ha = qv::event_loop::submit(loop.get(), c.task());
        EXPECT_EQ(b.finalizes, 1);
        EXPECT_EQ(c.finalizes, 0);
    }
    EXPECT_EQ(a.actions + b.actions, 0);

    // release() forgets without cancelling.
    Probe kept;
    qv::event_loop::AutoTaskId hk = qv::event_loop::submit(loop.get(), kept.task());
    hk.release();
    EXPECT_FALSE(hk.has_value());
    EXPECT_EQ(kept.finalizes, 0);
    vpn_event_loop_finalize_exit(loop.get());
    EXPECT_EQ(kept.finalizes, 1);

    // After the loop is gone the handle must not touch it.
    Probe orphan;
    qv::event_loop::AutoTaskId ho = qv::event_loop::submit(loop.get(), orphan.task());
    ASSERT_TRUE(ho.has_value());
    loop.reset();
    ho.reset();
    EXPECT_EQ(orphan.finalizes, 0);
}

TEST(EventLoop, FunctionTasks) {
    RunningLoop loop;
    Latch ran;
    auto owned = std::make_unique<int>(42);
    std::atomic<int> seen{0};
    qv::event_loop::AutoTaskId h = qv::event_loop::submit(loop.get(), [&, p = std::move(owned)] {
        seen = *p;
        ran.open();
    });
    ASSERT_TRUE(ran.wait());
    EXPECT_EQ(seen, 42);

    // A cancelled function task frees its captures without running.
    auto shared = std::make_shared<int>(1);
    std::weak_ptr<int> weak = shared;
    qv::event_loop::AutoTaskId hs = qv::event_loop::schedule(
            loop.get(),
            [s = std::move(shared)] {
                ADD_FAILURE() << "cancelled task ran";
            },
            3'600'000);
    EXPECT_FALSE(weak.expired());
    hs.reset();
    EXPECT_TRUE(weak.expired());
}

namespace {

// Shared state of the stress test; tasks carry a pointer to their slot.
struct StressSlot;
struct Stress {
    static constexpr int THREADS = 8;
    static constexpr int PER_THREAD = 1500;
    static constexpr int TOTAL = THREADS * PER_THREAD;
    VpnEventLoop *loop = nullptr;
    std::vector<StressSlot> slots;    // posted by the test threads
    std::vector<StressSlot> children; // posted by finalizers
    std::atomic<int> done_ops{0};
    std::atomic<int> ran{0}; // actions of slots
};

struct StressSlot {
    Stress *stress = nullptr;
    int index = 0;
    bool child = false;
    std::atomic<int> actions{0};
    std::atomic<int> finalizes{0};
    std::atomic<int64_t> id{-1};

    static void action(void *arg, int64_t) {
        auto *s = static_cast<StressSlot *>(arg);
        s->actions++;
        if (!s->child) {
            s->stress->ran++;
        }
    }
    static void finalize(void *arg) {
        auto *s = static_cast<StressSlot *>(arg);
        s->finalizes++;
        if (s->child || s->index % 3 != 0) {
            return;
        }
        // Calls back into the loop from a finalizer: cancel a neighbour, post a child.
        Stress *st = s->stress;
        int64_t other = st->slots[(s->index * 7 + 1) % Stress::TOTAL].id.load();
        if (other >= 0) {
            vpn_event_loop_cancel(st->loop, other);
        }
        StressSlot &c = st->children[s->index];
        c.id = vpn_event_loop_submit(st->loop, {&c, action, finalize});
    }
};

} // namespace

// Many threads post, delay and cancel while the loop is stopped under them; some finalizers
// cancel another task and post a new one. Every task must be finalized exactly once.
TEST(EventLoop, StressEveryTaskFinalizedOnce) {
    auto st = std::make_unique<Stress>();
    st->slots = std::vector<StressSlot>(Stress::TOTAL);
    st->children = std::vector<StressSlot>(Stress::TOTAL);
    for (int i = 0; i < Stress::TOTAL; ++i) {
        st->slots[i].stress = st->children[i].stress = st.get();
        st->slots[i].index = st->children[i].index = i;
        st->children[i].child = true;
    }
    RunningLoop loop;
    st->loop = loop.get();

    std::vector<std::thread> threads;
    for (int t = 0; t < Stress::THREADS; ++t) {
        threads.emplace_back([&st, t] {
            std::mt19937 rng(t);
            for (int k = 0; k < Stress::PER_THREAD; ++k) {
                int i = t * Stress::PER_THREAD + k;
                VpnEventLoopTask task{&st->slots[i], StressSlot::action, StressSlot::finalize};
                int64_t id = (rng() % 2 == 0) ? vpn_event_loop_submit(st->loop, task)
                                              : vpn_event_loop_schedule(st->loop, rng() % 3, task);
                st->slots[i].id = id;
                if (rng() % 4 == 0) {
                    int64_t victim = st->slots[rng() % (i + 1)].id.load();
                    if (victim >= 0) {
                        vpn_event_loop_cancel(st->loop, victim);
                    }
                }
                st->done_ops++;
            }
        });
    }
    // Stop in the middle of the traffic, once the loop has run something (a loaded machine
    // may not have given its thread a turn yet).
    while (st->done_ops.load() < Stress::TOTAL / 2 || st->ran.load() == 0) {
        std::this_thread::yield();
    }
    loop.stop();
    for (std::thread &th : threads) {
        th.join();
    }
    // Posts after the stop were queued on the stopped loop: finalize them too.
    vpn_event_loop_finalize_exit(loop.get());

    int ran = 0;
    for (int i = 0; i < Stress::TOTAL; ++i) {
        const StressSlot &s = st->slots[i];
        const StressSlot &c = st->children[i];
        ASSERT_EQ(s.finalizes.load(), 1) << "task " << i;
        ASSERT_LE(s.actions.load(), 1) << "task " << i;
        ASSERT_EQ(c.finalizes.load(), i % 3 == 0 ? 1 : 0) << "child " << i;
        ASSERT_LE(c.actions.load(), 1) << "child " << i;
        ran += s.actions.load();
    }
    EXPECT_GT(ran, 0);
}

TEST(EventLoop, LibeventSetUp) {
    LoopLogCapture logs{qv::LOG_LEVEL_INFO};
    // Other lock callbacks are refused once the pthreads ones are installed; libevent warns through our logger.
    evthread_lock_callbacks other{EVTHREAD_LOCK_API_VERSION, 0,
            [](unsigned) -> void * {
                return nullptr;
            },
            [](void *, unsigned) {}, [](unsigned, void *) -> int { return 0; },
            [](unsigned, void *) -> int { return 0; }};
    EXPECT_EQ(evthread_set_lock_callbacks(&other), -1);
    EXPECT_TRUE(logs.contains("LIBEVENT operator(): Can't change lock callbacks once they have been initialized."));
}

TEST(EventLoop, ErrnoHelpers) {
    errno = EBADF;
    EXPECT_EQ(qv::get_errno(), EBADF);
    EXPECT_EQ(qv::strerror_text(ENOENT), "No such file or directory");
}

// libevent allocates through these; they pass through to the C allocator, so blocks made
// before or after the switch are freed alike. The next `g_fail_mallocs` allocations fail.
std::atomic<int> g_fail_mallocs{0};

TEST(EventLoop, ScheduleRefusesATaskWhoseTimerCannotBeMade) {
    event_set_mem_functions(
            [](size_t n) -> void * {
                if (g_fail_mallocs > 0) {
                    g_fail_mallocs--;
                    return nullptr;
                }
                return malloc(n);
            },
            [](void *p, size_t n) {
                return realloc(p, n);
            },
            [](void *p) {
                free(p);
            });
    LoopLogCapture logs{qv::LOG_LEVEL_INFO};
    LoopPtr loop{vpn_event_loop_create()};
    Probe refused;
    g_fail_mallocs = 1;
    EXPECT_EQ(vpn_event_loop_schedule(loop.get(), 1, refused.task()), -1);
    g_fail_mallocs = 0;
    EXPECT_EQ(refused.actions, 0);
    EXPECT_EQ(refused.finalizes, 1);
    EXPECT_TRUE(logs.contains("vpn_event_loop_schedule: ["));
    EXPECT_TRUE(logs.contains("] Failed to create timer event"));

    // The loop goes on working, and the refused task is not remembered (nothing to cancel).
    Probe later;
    later.on_action = [&] {
        event_base_loopbreak(vpn_event_loop_get_base(loop.get()));
    };
    ASSERT_GE(vpn_event_loop_schedule(loop.get(), 1, later.task()), 0);
    EXPECT_EQ(vpn_event_loop_run(loop.get()), 0);
    EXPECT_EQ(later.actions, 1);
    EXPECT_EQ(refused.finalizes, 1);
}
