#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <uv.h>

#include "common/logger.h"
#include "dns/net/uv.h"

namespace qv::dns {

/** Settings of `EventLoop::start`; none yet. */
struct EventLoopSettings {};

class EventLoop;
using EventLoopPtr = std::shared_ptr<EventLoop>;

/**
 * The DNS library's libuv loop on a thread of its own, with a queue of submitted tasks
 * (each loop iteration runs, in order, those queued when it woke) and a set of timed tasks
 * served by one timer.
 * See event_loop.md for the stop sequence.
 */
class EventLoop : public std::enable_shared_from_this<EventLoop> {
public:
    using TaskId = uint64_t;

    /** A new loop that does not run yet; empty when libuv cannot initialise a loop. */
    static EventLoopPtr create();

    /** Aborts when the loop runs and was never asked to stop; else joins and frees. */
    ~EventLoop();

    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    /** Starts the loop thread; does nothing when already started or finished. */
    void start(EventLoopSettings settings = {});

    /**
     * Queues `task` for the loop thread. Any thread. After the stop has completed the task
     * is not run: a warning is logged and the task is destroyed on the calling thread.
     */
    void submit(std::function<void()> task);

    /** Runs `task` on the loop thread once `delay` has passed; ids start at 1. Any thread. */
    TaskId schedule(std::chrono::microseconds delay, std::function<void()> task);

    /** Removes a scheduled task that has not run; unknown ids are ignored. Any thread. */
    void cancel(TaskId id);

    /**
     * Asks the loop to finish: every submitted and scheduled task runs, pending timers fire
     * at once, and the thread ends once every handle on the loop is closed. Any thread.
     */
    void stop();

    /** Waits for the loop thread to end; not from the loop thread. */
    void join();

    /** The loop whose thread calls this; null on any other thread. */
    static EventLoop *current();

    /** The raw loop; loop thread only, while the loop runs. */
    uv_loop_t *handle() const;

    /** Runs `fn` on the loop thread with a promise whose future is returned. */
    template <typename T>
    std::future<T> async(std::function<void(std::shared_ptr<std::promise<T>>)> fn) {
        auto promise = std::make_shared<std::promise<T>>();
        std::future<T> future = promise->get_future();
        submit([promise, fn = std::move(fn)]() {
            fn(promise);
        });
        return future;
    }

    /** Awaitable: the coroutine continues on the loop thread on a later turn. */
    auto co_submit() {
        struct Awaitable {
            EventLoop *loop;
            bool await_ready() const noexcept {
                return false;
            }
            void await_suspend(std::coroutine_handle<> h) const {
                loop->submit([h]() {
                    h.resume();
                });
            }
            void await_resume() const noexcept {
            }
        };
        return Awaitable{this};
    }

    /** Awaitable: the coroutine continues on the loop thread once `delay` has passed. */
    auto co_sleep(std::chrono::microseconds delay) {
        struct Awaitable {
            EventLoop *loop;
            std::chrono::microseconds delay;
            bool await_ready() const noexcept {
                return false;
            }
            void await_suspend(std::coroutine_handle<> h) const {
                loop->schedule(delay, [h]() {
                    h.resume();
                });
            }
            void await_resume() const noexcept {
            }
        };
        return Awaitable{this, delay};
    }

    /**
     * A sleep that `cancel` can end early. `wait()` (awaited once) continues on the loop
     * thread once the delay has passed or at `cancel`, whichever comes first; a cancelled
     * sleep leaves nothing scheduled. Loop thread only.
     */
    class Sleep : public std::enable_shared_from_this<Sleep> {
    public:
        static std::shared_ptr<Sleep> create(EventLoop &loop, std::chrono::microseconds delay) {
            return std::shared_ptr<Sleep>(new Sleep(loop, delay));
        }

        auto wait() {
            struct Awaitable {
                std::shared_ptr<Sleep> sleep;
                bool await_ready() const noexcept {
                    return sleep->m_done;
                }
                void await_suspend(std::coroutine_handle<> h) const {
                    sleep->m_waiter = h;
                    sleep->m_id = sleep->m_loop.schedule(sleep->m_delay, [weak = sleep->weak_from_this()]() {
                        if (auto self = weak.lock()) {
                            self->finish();
                        }
                    });
                }
                void await_resume() const noexcept {
                }
            };
            return Awaitable{shared_from_this()};
        }

        /** Resumes the waiter at once, inside this call; does nothing once it has woken. */
        void cancel() {
            if (m_done) {
                return;
            }
            if (m_id != 0) {
                m_loop.cancel(m_id);
            }
            finish();
        }

    private:
        Sleep(EventLoop &loop, std::chrono::microseconds delay)
                : m_loop(loop)
                , m_delay(delay) {
        }

        void finish() {
            m_done = true;
            if (std::coroutine_handle<> h = std::exchange(m_waiter, {})) {
                h.resume();
            }
        }

        EventLoop &m_loop;
        std::chrono::microseconds m_delay;
        TaskId m_id = 0;
        std::coroutine_handle<> m_waiter;
        bool m_done = false;
    };

    /** Milliseconds the timer is armed for a deadline `remaining_ns` ahead: the ceiling, at least 0. */
    static int64_t timer_wait_ms(int64_t remaining_ns);

private:
    struct ScheduledTask {
        TaskId id;
        std::function<void()> task;
    };

    EventLoop();
    bool init();
    void run();
    /** False when the stop has completed (the task was not queued). */
    bool post(std::function<void()> &task);
    /** One submitted task (a stop iteration); wakes the loop again while more are queued. */
    bool execute_submitted_task();
    /** The wake-up: every task queued when it began. */
    void execute_submitted_tasks();
    bool run_first_task();
    void wake_if_queued();
    size_t execute_timer_tasks();
    void update_timer();
    void start_stopper();
    void execute_stopper_iteration();

    static void on_async(uv_async_t *handle);
    static void on_timer(uv_timer_t *handle);
    static void on_idle(uv_idle_t *handle);
    static void on_stop_timer(uv_timer_t *handle);

    Logger m_log{"EventLoop"};
    std::shared_ptr<Uv<uv_loop_s>> m_loop;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::mutex m_mutex;
    std::shared_ptr<Uv<uv_async_s>> m_async;
    std::list<std::function<void()>> m_tasks;
    std::mutex m_timer_mutex;
    std::shared_ptr<Uv<uv_timer_s>> m_timer;
    TaskId m_last_task_id = 0;
    using Schedule = std::multimap<int64_t, ScheduledTask>;
    Schedule m_scheduled;
    /** Where each scheduled task sits in `m_scheduled`, so that a cancel does not walk them all. */
    std::unordered_map<TaskId, Schedule::iterator> m_scheduled_by_id;
    std::atomic<bool> m_stopping{false};
    int32_t m_stop_iterations = 0;
    std::shared_ptr<Uv<uv_idle_s>> m_idle;
    // After the bound of idle iterations without progress, the stop iterations go on at
    // this timer's pace instead of spinning.
    std::shared_ptr<Uv<uv_timer_s>> m_stop_timer;
    size_t m_last_foreign_handles = 0;
};

} // namespace qv::dns
