/*
 * Drives a real event loop from the test thread and checks the order, thread and timing of what it
 * runs, how it stops, and how its libuv handle holders close. Work goes in through submit,
 * schedule or a coroutine, and results come back through a Waiter, through RunningLoop::run or by
 * reading plain variables after join. Tests that examine stopping or restarting create the loop
 * directly, because RunningLoop stops and joins its own at scope exit. Containers filled by tasks
 * mostly have no lock, so they must be read on the loop thread or after join.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dns/net/coro.h"
#include "dns/net/event_loop.h"
#include "dns_net_test_utils.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

// Records, on destruction, the thread that destroyed it.
struct DestroyProbe {
    // Shared with the test, which keeps its own pointer to read the result after the probe is
    // gone.
    std::shared_ptr<std::thread::id> where;
    explicit DestroyProbe(std::shared_ptr<std::thread::id> where)
            : where(std::move(where)) {
    }
    // Declaring the copy constructor suppresses the implicit move, so moving a closure copies the
    // probe and each instance keeps counting as an owner.
    DestroyProbe(const DestroyProbe &) = default;
    // The body runs before the member is released, so a count of 2 means the test's pointer plus
    // this probe: the last copy. Copies dropped earlier see 3 or more and write nothing. If the
    // loop kept a copy of the task, the id would stay default-constructed and match no running
    // thread.
    ~DestroyProbe() {
        if (where && where.use_count() == 2) {
            *where = std::this_thread::get_id();
        }
    }
};

TEST(DnsEventLoop, SubmittedTasksRunInOrderOnTheLoopThread) {
    RunningLoop loop;
    std::mutex mutex;
    std::vector<std::string> order;
    // Fetched before any recording starts, so that record can compare each task's thread with it.
    std::thread::id loop_thread = loop.run([] {
        return std::this_thread::get_id();
    });
    bool all_on_loop = true;
    auto record = [&](std::string what) {
        std::scoped_lock l(mutex);
        all_on_loop = all_on_loop && std::this_thread::get_id() == loop_thread;
        order.push_back(std::move(what));
    };
    // The first task holds its turn until the others are queued, so they come in later
    // batches; a task it submits itself is queued before them and keeps that place.
    Waiter<bool> first_running;
    Waiter<bool> others_queued;
    Waiter<bool> done;
    loop->submit([&] {
        record("0");
        loop->submit([&] {
            record("0a");
        });
        // Set only after "0a" is submitted, which fixes "0a" ahead of "1". The wait that follows
        // blocks the loop thread itself, so none of tasks 1 to 9 can start while the test thread
        // is still queueing them.
        first_running.set(true);
        others_queued.wait();
    });
    ASSERT_TRUE(first_running.wait());
    for (int i = 1; i < 10; ++i) {
        loop->submit([&, i] {
            record(std::to_string(i));
            if (i == 9) {
                done.set(true);
            }
        });
    }
    others_queued.set(true);
    ASSERT_TRUE(done.wait());
    // The vector and the flag were written on the loop thread under this mutex. The lock is
    // released before the loop's destructor joins, since locals are destroyed in reverse order.
    std::scoped_lock l(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"0", "0a", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
    EXPECT_TRUE(all_on_loop);
}

TEST(DnsEventLoop, ScheduledTasksRunByDeadlineThenInScheduleOrder) {
    RunningLoop loop;
    std::vector<std::string> order;
    Waiter<bool> done;
    loop.run([&] {
        // Far enough ahead that a stalled machine does not pass the first deadline while the
        // others are being scheduled.
        loop->schedule(500ms, [&] {
            order.push_back("a");
        });
        // Same delay as "a" but scheduled after it, so its deadline is equal or later and it must
        // run second. Being the last to run, it also signals the end.
        loop->schedule(500ms, [&] {
            order.push_back("b");
            done.set(true);
        });
        // Scheduled before "negative" yet expected after it, which shows that the deadline
        // outranks the order of the calls.
        loop->schedule(0us, [&] {
            order.push_back("zero");
        });
        // Ten seconds in the past: a stall between the two calls cannot give "zero" the
        // earlier deadline.
        loop->schedule(-10s, [&] {
            order.push_back("negative");
        });
    });
    ASSERT_TRUE(done.wait());
    // Read through run, so the vector is touched on the loop thread only and needs no lock.
    EXPECT_EQ(loop.run([&] {
        return order;
    }),
            (std::vector<std::string>{"negative", "zero", "a", "b"}));
}

TEST(DnsEventLoop, TimerIsArmedForTheCeilingOfTheWait) {
    struct Case {
        int64_t remaining_ns;
        int64_t ms;
    };
    // Rounding down would let a timer fire before its deadline: 2'000'001 ns must give 3 ms, not
    // 2. Overdue waits give 0. For INT64_MAX the quotient is 9'223'372'036'854.77..., so the
    // ceiling ends in 855; adding 999'999 before dividing would overflow there.
    for (Case c : {Case{1, 1}, Case{2'000'000, 2}, Case{2'000'001, 3}, Case{0, 0}, Case{-5'000'000, 0},
                 Case{999'999, 1}, Case{1'000'000, 1}, Case{INT64_MAX, 9'223'372'036'855}}) {
        EXPECT_EQ(EventLoop::timer_wait_ms(c.remaining_ns), c.ms) << c.remaining_ns;
    }
}

TEST(DnsEventLoop, ScheduledTaskLogsItsArmedWait) {
    // Declared before the loop so that it is destroyed after it: the loop thread may log until it
    // is joined, and the callback refers to this object.
    LogCapture log;
    RunningLoop loop;
    // The deadline has already passed when the timer is armed, hence the wait of 0ms in the log
    // line.
    loop->schedule(-1us, [] {});
    EXPECT_TRUE(log.wait_for("EventLoop update_timer: Scheduled next task in 0ms"));
}

TEST(DnsEventLoop, CancelRemovesOnlyThatTaskAndIdsKeepGrowing) {
    // Not started until all scheduling and cancelling is done, so no task can run in between.
    auto loop = EventLoop::create();
    std::vector<int> ran;
    EventLoop::TaskId first = loop->schedule(1h, [&] {
        ran.push_back(1);
    });
    EventLoop::TaskId second = loop->schedule(1h, [&] {
        ran.push_back(2);
    });
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    loop->cancel(first);
    // Cancelling an id again, or one that was never issued, must change nothing; the third task
    // still gets id 3, so a cancelled id is not handed out again.
    loop->cancel(first);
    loop->cancel(12345);
    EventLoop::TaskId third = loop->schedule(2h, [&] {
        ran.push_back(3);
    });
    EXPECT_EQ(third, 3u);
    loop->start();
    // stop runs whatever is scheduled, however far ahead
    loop->stop();
    loop->join();
    EXPECT_EQ(ran, (std::vector<int>{2, 3}));
}

TEST(DnsEventLoop, StopRunsTasksScheduledHoursAheadOrNeverInDeadlineOrder) {
    LogCapture log(LOG_LEVEL_DEBUG);
    auto loop = EventLoop::create();
    loop->start();
    std::vector<int> ran;
    // delays meaning "no time-out": the largest one, and the largest milliseconds of it
    loop->schedule(std::chrono::microseconds::max(), [&] {
        ran.push_back(8);
    });
    // In microseconds this is 9'223'372'036'854'775'000, which still fits in 64 bits and is 807
    // below the maximum used for task 8. Task 8 is nevertheless expected first, so the order
    // relies on both huge delays being capped to a common deadline, where the schedule order
    // decides.
    loop->schedule(std::chrono::milliseconds(9'223'372'036'854'775), [&] {
        ran.push_back(9);
    });
    loop->schedule(3h, [&] {
        ran.push_back(3);
    });
    loop->schedule(1h, [&] {
        ran.push_back(1);
    });
    loop->schedule(2h, [&] {
        ran.push_back(2);
        // a task may still schedule while the loop stops: it runs too
        loop->schedule(5h, [&] {
            ran.push_back(5);
        });
    });
    loop->stop();
    loop->join();
    // Task 5 is added while task 2 runs during the stop, and still takes its place by deadline:
    // after 3, before the two practically endless ones.
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 5, 8, 9}));
    EXPECT_TRUE(log.contains("EventLoop join: Joined"));
    EXPECT_TRUE(log.contains("Force firing timer"));
}

// Replaces the abort after ten stop iterations: a handle left open only delays the end.
TEST(DnsEventLoop, StopWaitsForAHandleLeftOpenWithoutAborting) {
    LogCapture log(LOG_LEVEL_WARN);
    auto loop = EventLoop::create();
    loop->start();
    std::shared_ptr<Uv<uv_tcp_s>> tcp;
    Waiter<bool> made;
    // The handle is initialised on the loop thread because libuv loops are not thread-safe. The
    // stop is requested in the same task, so it finds the handle already open.
    loop->submit([&] {
        tcp = Uv<uv_tcp_s>::create(nullptr);
        uv_tcp_init(loop->handle(), tcp->raw());
        loop->stop();
        made.set(true);
    });
    ASSERT_TRUE(made.wait());
    ASSERT_TRUE(log.wait_for("execute_stopper_iteration: Event loop didn't stop after 10 iterations"));
    EXPECT_TRUE(log.contains("EventLoop execute_stopper_iteration: Warning! Active handles exist on the event loop stop:"));
    EXPECT_TRUE(log.contains(fmt::format("EventLoop execute_stopper_iteration: tcp {}", fmt::ptr(tcp->raw()))));
    // The owner closes it late; the loop then ends.
    loop->submit([&] {
        tcp.reset();
    });
    loop->join();
    // A null handle is how a finished loop shows itself after join.
    EXPECT_EQ(loop->handle(), nullptr);
}

// Replaces the abort on a submit after the stop: the task is dropped on the caller's thread.
TEST(DnsEventLoop, SubmitAfterTheStopIsALoggedNoOp) {
    LogCapture log(LOG_LEVEL_WARN);
    auto loop = EventLoop::create();
    loop->start();
    loop->stop();
    loop->join();

    auto where = std::make_shared<std::thread::id>();
    bool ran = false;
    loop->submit([probe = DestroyProbe(where), &ran] {
        ran = true;
    });
    EXPECT_FALSE(ran);
    // The dropped task must leave no copy behind by the time submit returns; a stored one would
    // keep the probe's count at 3 and the id unset.
    EXPECT_EQ(*where, std::this_thread::get_id());
    EXPECT_EQ(log.count("EventLoop submit: Attempted to submit on already stopped event loop"), 1u);

    auto where2 = std::make_shared<std::thread::id>();
    loop->schedule(1ms, [probe = DestroyProbe(where2)] {});
    EXPECT_EQ(*where2, std::this_thread::get_id());
    loop->stop(); // a second stop is refused the same way
    // One line each from submit, schedule and the second stop.
    EXPECT_EQ(log.count("Attempted to submit on already stopped event loop"), 3u);
}

TEST(DnsEventLoop, StartTwiceJoinWithoutStartAndNeverStartedDestruction) {
    LogCapture log(LOG_LEVEL_DEBUG);
    {
        auto idle = EventLoop::create();
        idle->join();
        EXPECT_TRUE(log.contains("EventLoop join: Joining"));
        EXPECT_TRUE(log.contains("EventLoop join: Joined"));
        // Tasks are accepted before a start; these are never run and must simply go away with the
        // loop.
        idle->submit([] {});
        idle->schedule(1h, [] {});
    } // never started: no abort, nothing left behind

    auto loop = EventLoop::create();
    loop->start();
    std::thread::id first = loop->async<std::thread::id>([](auto promise) {
                                        promise->set_value(std::this_thread::get_id());
                                    })
                                    .get();
    loop->start();
    std::thread::id second = loop->async<std::thread::id>([](auto promise) {
                                         promise->set_value(std::this_thread::get_id());
                                     })
                                     .get();
    // An equal id shows that the second start did not replace the running thread.
    EXPECT_EQ(first, second);
    EXPECT_NE(first, std::this_thread::get_id());
    loop->stop();
    loop->join();
    loop->start(); // a finished loop cannot start again
    EXPECT_EQ(loop->handle(), nullptr);
}

TEST(DnsEventLoop, CoroutineMovesOntoTheLoopAndSleeps) {
    RunningLoop loop;
    Waiter<std::thread::id> where;
    // The loop and the waiter are parameters, not captures: parameters are copied into the
    // coroutine frame, while captures stay in the closure object.
    auto body = [](EventLoop *loop, Waiter<std::thread::id> *where) -> coro::Task<void> {
        co_await loop->co_submit();
        auto start = std::chrono::steady_clock::now();
        co_await loop->co_sleep(2ms);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);
        where->set(std::this_thread::get_id());
    };
    // The body begins on the test thread; co_submit is what carries it over to the loop, where the
    // sleep also resumes.
    coro::run_detached(body(loop.get(), &where));
    auto id = where.wait();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, loop.run([] {
        return std::this_thread::get_id();
    }));
}

// A cancelled sleep wakes its waiter inside cancel, once; one left alone wakes after its delay.
TEST(DnsEventLoop, SleepEndsAtCancelOrAfterItsDelay) {
    RunningLoop loop;
    auto body = [](std::shared_ptr<EventLoop::Sleep> sleep, int *woken) -> coro::Task<void> {
        co_await sleep->wait();
        ++*woken;
    };
    int woken = 0;
    std::shared_ptr<EventLoop::Sleep> hour;
    loop.run([&] {
        hour = EventLoop::Sleep::create(*loop, 1h);
        // Runs the coroutine up to its first suspension, so the counter is still 0 when this
        // returns.
        coro::run_detached(body(hour, &woken));
        EXPECT_EQ(woken, 0);
        // Resumes the waiter before returning, which is why the counter is already 1 on the next
        // line. Everything here runs on the loop thread, so the plain int needs no lock.
        hour->cancel();
        EXPECT_EQ(woken, 1);
        hour->cancel();
        EXPECT_EQ(woken, 1);
    });

    Waiter<bool> done;
    loop.run([&] {
        // This closure is gone when the task returns, before the 1 ms sleep ends. The coroutine
        // can still resume because what it uses lives in its parameters; captures would dangle.
        auto waiter = [](std::shared_ptr<EventLoop::Sleep> sleep, Waiter<bool> *done) -> coro::Task<void> {
            co_await sleep->wait();
            done->set(true);
        };
        coro::run_detached(waiter(EventLoop::Sleep::create(*loop, 1ms), &done));
    });
    EXPECT_TRUE(done.wait().has_value());
    EXPECT_EQ(woken, 1);
}

TEST(DnsUv, HolderNamesAndLibuvErrorTexts) {
    EXPECT_EQ(Uv<uv_udp_s>::log_name(), "Uv<uv_udp_s>");
    EXPECT_EQ(Uv<uv_loop_s>::log_name(), "Uv<uv_loop_s>");
    EXPECT_EQ(ErrorCodeText<uv_errno_t>{}(UV_ECONNREFUSED), "connection refused");
    // A code libuv does not know falls back to a text carrying the number.
    EXPECT_EQ(ErrorCodeText<uv_errno_t>{}(uv_errno_t(-123456)), "Unknown error: -123456");
    auto error = make_uv_error("f", 7, UV_ETIMEDOUT, "while waiting");
    EXPECT_EQ(error->str(), "Error at f:7: connection timed out: while waiting");
}

TEST(DnsUv, CallbackAfterTheHolderIsGoneFindsNothing) {
    RunningLoop loop;
    loop.run([&] {
        // Only its address matters, as a recognisable parent pointer.
        int parent = 0;
        auto timer = Uv<uv_timer_s>::create(&parent);
        uv_timer_init(loop->handle(), timer->raw());
        // Kept to look at the handle after its holder is gone. That works only within this task:
        // libuv runs close callbacks from the loop, which cannot go on until the task returns.
        uv_timer_t *raw = timer->raw();
        EXPECT_EQ(Uv<uv_timer_s>::parent_of(raw), &parent);
        timer.reset();
        // closed, not yet freed: its user data no longer leads anywhere
        EXPECT_EQ(Uv<uv_timer_s>::parent_of(raw), nullptr);
        EXPECT_TRUE(uv_is_closing(reinterpret_cast<uv_handle_t *>(raw)));
    });
}

} // namespace
