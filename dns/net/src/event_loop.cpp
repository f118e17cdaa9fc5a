/*
 * Runs a libuv loop on its own thread and feeds it work from other threads. Submitted tasks queue
 * in m_tasks under m_mutex and wake the loop through m_async; delayed ones wait in m_scheduled
 * under m_timer_mutex, with one timer armed for the earliest deadline. Tasks run with neither
 * mutex held, so they may submit, schedule and cancel. The order of use is create(), start(),
 * stop(), then destruction, which joins the thread. After stop() the loop drains timers, tasks and
 * handles in repeated iterations and ends once its own handles are closed.
 */
#include "dns/net/event_loop.h"

#include <csignal>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/chrono.h>

namespace qv::dns {

static constexpr int32_t MAX_IDLE_STOP_ITERATIONS = 10;
static constexpr uint64_t SLOW_STOP_INTERVAL_MS = 10;

static int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// `now` plus `delay`, saturated: a delay meaning "never" (such as the largest one) stays
// the latest deadline instead of overflowing; one that far in the past is simply due.
static int64_t deadline_ns(int64_t now, std::chrono::microseconds delay) {
    // Microseconds become nanoseconds: a delay of 1,500 us adds 1,500,000 ns. The largest delay
    // overflows in the multiplication and yields the int64 maximum, while a negative one that
    // overflows yields 0.
    int64_t delay_ns = 0;
    int64_t deadline = 0;
    if (__builtin_mul_overflow(int64_t(delay.count()), int64_t(1000), &delay_ns)
            || __builtin_add_overflow(now, delay_ns, &deadline)) {
        return delay.count() < 0 ? 0 : std::numeric_limits<int64_t>::max();
    }
    return deadline;
}

EventLoopPtr EventLoop::create() {
    EventLoopPtr loop{new EventLoop()};
    if (!loop->init()) {
        return nullptr;
    }
    return loop;
}

EventLoop::EventLoop() = default;

bool EventLoop::init() {
    m_loop = Uv<uv_loop_s>::create(this);
    if (uv_loop_init(m_loop->raw()) != 0) {
        m_loop.reset();
        return false;
    }
    m_async = Uv<uv_async_s>::create(this);
    uv_async_init(m_loop->raw(), m_async->raw(), &EventLoop::on_async);
    m_timer = Uv<uv_timer_s>::create(this);
    uv_timer_init(m_loop->raw(), m_timer->raw());
    return true;
}

EventLoop::~EventLoop() {
    dbglog(m_log, "Destroying");
    // A running loop must be stopped first, or join() would wait for a thread that has no reason
    // to end. A loop that has run resets m_loop itself, so m_loop is still set below only if it
    // never ran.
    if (m_running && !m_stopping) {
        errlog(m_log, "Event loop was not stopped before destruction");
        std::abort();
    }
    join();
    m_idle.reset();
    m_stop_timer.reset();
    m_scheduled_by_id.clear();
    m_scheduled.clear();
    m_timer.reset();
    m_tasks.clear();
    m_async.reset();
    if (m_loop) {
        // Never started: let libuv finish the closes begun above, so nothing is left behind.
        uv_run(m_loop->raw(), UV_RUN_DEFAULT);
        m_loop.reset();
    }
    dbglog(m_log, "Destroyed");
}

void EventLoop::start(EventLoopSettings) {
    if (m_thread.joinable() || !m_loop || m_running) {
        return;
    }
    m_running = true;
    m_thread = std::thread([this]() {
        run();
    });
}

// One slot per thread, set for the duration of run(), so current() is null on a thread that is not
// running a loop.
static thread_local EventLoop *g_current_loop = nullptr;

EventLoop *EventLoop::current() {
    return g_current_loop;
}

void EventLoop::run() {
    // This applies to the whole process. By default, a write to a socket that the peer has closed
    // would end the process with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    g_current_loop = this;
    uv_run(m_loop->raw(), UV_RUN_DEFAULT);
    g_current_loop = nullptr;
    m_running = false;
    m_loop.reset();
}

void EventLoop::join() {
    dbglog(m_log, "Joining");
    if (m_thread.joinable()) {
        m_thread.join();
    }
    dbglog(m_log, "Joined");
}

uv_loop_t *EventLoop::handle() const {
    return m_loop ? m_loop->raw() : nullptr;
}

bool EventLoop::post(std::function<void()> &task) {
    // The stopper resets m_async under the same mutex, so a task is either queued in time for the
    // stopper to count it or refused. The task is moved only on success; a refused one stays with
    // the caller and is destroyed outside the lock.
    std::unique_lock l(m_mutex);
    if (!m_async) {
        l.unlock();
        QV_LOG_(m_log, LOG_LEVEL_WARN, "{}: Attempted to submit on already stopped event loop", "submit");
        return false;
    }
    m_tasks.push_back(std::move(task));
    uv_async_send(m_async->raw());
    return true;
}

void EventLoop::submit(std::function<void()> task) {
    post(task);
    // A refused task dies here, on the caller's thread.
}

void EventLoop::on_async(uv_async_t *handle) {
    if (auto *self = static_cast<EventLoop *>(Uv<uv_async_s>::parent_of(handle))) {
        self->execute_submitted_tasks();
    }
}

bool EventLoop::run_first_task() {
    std::function<void()> task;
    {
        std::scoped_lock l(m_mutex);
        if (m_tasks.empty()) {
            return false;
        }
        task = std::move(m_tasks.front());
        m_tasks.pop_front();
    }
    task();
    return true;
}

void EventLoop::wake_if_queued() {
    std::scoped_lock l(m_mutex);
    if (!m_tasks.empty() && m_async) {
        uv_async_send(m_async->raw());
    }
}

bool EventLoop::execute_submitted_task() {
    bool ran = run_first_task();
    // libuv may merge several uv_async_send() calls into one callback, so tasks left in the queue
    // need a new wake-up.
    wake_if_queued();
    return ran;
}

void EventLoop::execute_submitted_tasks() {
    // Everything queued by the time of the wake-up, so a backlog never builds up while
    // more than one task a turn comes in. Tasks submitted meanwhile (also by these tasks)
    // wait for the next turn: handles are served in between.
    size_t batch;
    {
        std::scoped_lock l(m_mutex);
        batch = m_tasks.size();
    }
    for (size_t i = 0; i < batch && run_first_task(); ++i) {
    }
    wake_if_queued();
}

int64_t EventLoop::timer_wait_ms(int64_t remaining_ns) {
    if (remaining_ns <= 0) {
        return 0;
    }
    // Rounds up: 1,500,000 ns gives 2 ms and 1,000,000 ns gives 1 ms. Rounding down would fire the
    // timer before the deadline, with nothing due yet.
    return remaining_ns / 1'000'000 + (remaining_ns % 1'000'000 != 0 ? 1 : 0);
}

EventLoop::TaskId EventLoop::schedule(std::chrono::microseconds delay, std::function<void()> task) {
    TaskId id;
    {
        std::scoped_lock l(m_timer_mutex);
        id = ++m_last_task_id;
        int64_t deadline = deadline_ns(steady_now_ns(), delay);
        // multimap inserts an equal key after the existing ones
        m_scheduled_by_id.emplace(id, m_scheduled.emplace(deadline, ScheduledTask{id, std::move(task)}));
    }
    // The timer is armed on the loop thread, since uv_timer_start() may not be called from another
    // one. The task is already in the map, so cancel() works even before this runs.
    std::function<void()> update = [this]() {
        update_timer();
    };
    if (!post(update)) {
        // Nothing will ever run it: drop it here rather than at the loop's destruction.
        cancel(id);
    }
    return id;
}

void EventLoop::cancel(TaskId id) {
    // Destroyed outside the lock: the task's captures may schedule or cancel in their destructors.
    std::function<void()> removed;
    {
        std::scoped_lock l(m_timer_mutex);
        auto found = m_scheduled_by_id.find(id);
        if (found == m_scheduled_by_id.end()) {
            return;
        }
        removed = std::move(found->second->second.task);
        m_scheduled.erase(found->second);
        m_scheduled_by_id.erase(found);
    }
}

void EventLoop::update_timer() {
    std::scoped_lock l(m_timer_mutex);
    if (!m_timer) {
        return;
    }
    if (m_scheduled.empty()) {
        uv_timer_stop(m_timer->raw());
        return;
    }
    int64_t wait = timer_wait_ms(m_scheduled.begin()->first - steady_now_ns());
    tracelog(m_log, "Scheduled next task in {}", std::chrono::milliseconds(wait));
    uv_timer_start(m_timer->raw(), &EventLoop::on_timer, uint64_t(wait), 0);
}

void EventLoop::on_timer(uv_timer_t *handle) {
    if (auto *self = static_cast<EventLoop *>(Uv<uv_timer_s>::parent_of(handle))) {
        self->execute_timer_tasks();
    }
}

size_t EventLoop::execute_timer_tasks() {
    // Read once, so a task that schedules another without delay does not hold the loop here: the
    // new one normally falls after `now` and update_timer() arms for it. During a stop, deadlines
    // are ignored and the map is drained.
    int64_t now = steady_now_ns();
    tracelog(m_log, "Starting executing scheduled tasks");
    size_t count = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::scoped_lock l(m_timer_mutex);
            auto it = m_scheduled.begin();
            if (it == m_scheduled.end() || (it->first > now && !m_stopping)) {
                break;
            }
            task = std::move(it->second.task);
            m_scheduled_by_id.erase(it->second.id);
            m_scheduled.erase(it);
        }
        task();
        ++count;
    }
    tracelog(m_log, "Executed {} scheduled tasks", count);
    update_timer();
    return count;
}

void EventLoop::stop() {
    m_stopping = true;
    // The idle handle has to be created on the loop thread, so that step is posted. m_stopping is
    // set first, which already makes timer tasks ignore their deadlines.
    std::function<void()> task = [this]() {
        start_stopper();
    };
    post(task);
}

void EventLoop::start_stopper() {
    m_idle = Uv<uv_idle_s>::create(this);
    uv_idle_init(m_loop->raw(), m_idle->raw());
    uv_idle_start(m_idle->raw(), &EventLoop::on_idle);
}

void EventLoop::on_idle(uv_idle_t *handle) {
    if (auto *self = static_cast<EventLoop *>(Uv<uv_idle_s>::parent_of(handle))) {
        self->execute_stopper_iteration();
    }
}

void EventLoop::on_stop_timer(uv_timer_t *handle) {
    if (auto *self = static_cast<EventLoop *>(Uv<uv_timer_s>::parent_of(handle))) {
        self->execute_stopper_iteration();
    }
}

namespace {
struct WalkContext {
    std::vector<uv_handle_t *> handles;
    // Handles that the walk skips. An unused slot is null and matches nothing.
    const void *own[4];
};
} // namespace

void EventLoop::execute_stopper_iteration() {
    uv_loop_t *loop = m_loop->raw();
    const void *stop_timer = m_stop_timer ? static_cast<const void *>(m_stop_timer->raw()) : nullptr;

    // 1. Every pending time-out fires now.
    WalkContext timers{{}, {stop_timer, nullptr, nullptr, nullptr}};
    uv_walk(
            loop,
            [](uv_handle_t *h, void *arg) {
                auto *ctx = static_cast<WalkContext *>(arg);
                if (h->type == UV_TIMER && h != ctx->own[0] && uv_is_active(h) && !uv_is_closing(h)) {
                    ctx->handles.push_back(h);
                }
            },
            &timers);
    // Fired after the walk, so that callbacks, which may add or close handles, do not run in the
    // middle of uv_walk(). The loop's own m_timer is included if armed; only the stop timer is
    // left out.
    for (uv_handle_t *h : timers.handles) {
        // an earlier callback may have stopped or closed it
        if (!uv_is_active(h) || uv_is_closing(h)) {
            continue;
        }
        auto *timer = reinterpret_cast<uv_timer_t *>(h);
        uv_timer_stop(timer);
        if (timer->timer_cb != nullptr) {
            QV_LOG_(m_log, LOG_LEVEL_DEBUG, "{}: Force firing timer {}", "operator()", fmt::ptr(h));
            timer->timer_cb(timer);
        }
    }

    // 2, 3. One submitted task, then every scheduled one.
    bool progress = execute_submitted_task();
    progress |= execute_timer_tasks() > 0;

    // Both locks are held from the checks to the resets, so no other thread can add work between
    // finding everything empty and closing m_async. Once m_async is null, post() refuses new
    // tasks.
    std::scoped_lock l(m_mutex, m_timer_mutex);
    WalkContext foreign{{},
            {m_async ? m_async->raw() : nullptr, m_timer ? m_timer->raw() : nullptr, m_idle ? m_idle->raw() : nullptr,
                    stop_timer}};
    uv_walk(
            loop,
            [](uv_handle_t *h, void *arg) {
                auto *ctx = static_cast<WalkContext *>(arg);
                for (const void *own : ctx->own) {
                    if (h == own) {
                        return;
                    }
                }
                if (!uv_is_closing(h)) {
                    ctx->handles.push_back(h);
                }
            },
            &foreign);

    bool slow = m_stop_timer != nullptr;
    if (m_tasks.empty() && m_scheduled.empty() && foreign.handles.empty()) {
        // Closing these three (four) handles is all that keeps the run going now.
        m_async.reset();
        m_timer.reset();
        m_idle.reset();
        m_stop_timer.reset();
        return;
    }
    if (!foreign.handles.empty() && !slow) {
        QV_LOG_(m_log, LOG_LEVEL_WARN, "{}: Warning! Active handles exist on the event loop stop:",
                "execute_stopper_iteration");
        for (uv_handle_t *h : foreign.handles) {
            QV_LOG_(m_log, LOG_LEVEL_WARN, "{}: {} {}", "execute_stopper_iteration", uv_handle_type_name(h->type),
                    fmt::ptr(h));
        }
    }
    // Fewer foreign handles than in the last iteration means that an owner is still closing them,
    // which counts as progress just like a task that ran.
    if (foreign.handles.size() < m_last_foreign_handles) {
        progress = true;
    }
    m_last_foreign_handles = foreign.handles.size();
    if (progress || slow) {
        return;
    }
    // Counts the iterations without progress over the whole stop, not only those in a row. From a
    // counter of zero, nine of them return here and the tenth switches to the slow mode.
    if (++m_stop_iterations < MAX_IDLE_STOP_ITERATIONS) {
        return;
    }
    // Something its owner has not closed yet: keep going until it is, without spinning.
    QV_LOG_(m_log, LOG_LEVEL_WARN, "{}: Event loop didn't stop after {} iterations, waiting for {} tasks, {} scheduled tasks and {} handles",
            "execute_stopper_iteration", MAX_IDLE_STOP_ITERATIONS, m_tasks.size(), m_scheduled.size(),
            foreign.handles.size());
    // An active idle handle keeps libuv from blocking in its poll, so the loop would spin. A timer
    // repeats this method every 10 ms instead. From then on `slow` is true and the method returns
    // earlier, so a second stop timer is not created.
    if (m_idle) {
        uv_idle_stop(m_idle->raw());
    }
    m_stop_timer = Uv<uv_timer_s>::create(this);
    uv_timer_init(loop, m_stop_timer->raw());
    uv_timer_start(m_stop_timer->raw(), &EventLoop::on_stop_timer, SLOW_STOP_INTERVAL_MS, SLOW_STOP_INTERVAL_MS);
}

} // namespace qv::dns
