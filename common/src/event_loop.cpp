/*
 * Runs tasks on one thread around a libevent base, for callers on any thread. A submitted task
 * goes into a queue drained by a wake-up timer, a delayed one gets a timer of its own; both sit in
 * id-indexed lists and leave them before being run or finalized. Stopping takes two steps: the
 * base is told to exit, then the stopping thread waits for the run to end and finalizes what is
 * left. Move-only handles cancel their task on destruction, and a weak token tells them whether
 * the loop still exists.
 */
#include "common/event_loop.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <event2/event.h>
#include <event2/thread.h>

#include "common/logger.h"

namespace {

// One wake-up runs at most this many tasks, so sockets and timers get their turn between batches.
constexpr int TASK_BATCH_LIMIT = 64;

// One counter serves all loops, so an id names one task in the whole process. Ids start at 0,
// which leaves -1 for a refused task.
std::atomic<int64_t> g_next_task_id{0};
std::atomic<uint32_t> g_next_loop_id{0};

// ELS_STOPPED keeps posted tasks for the next run. ELS_BASE_EXITED lasts from the end of a run
// that was asked to stop until the stopping thread has finished, and new tasks are refused
// meanwhile.
enum LoopState {
    ELS_STOPPED = 0,
    ELS_RUNNING = 1,
    ELS_BASE_EXITED = 2,
};

const char *state_name(LoopState state) {
    switch (state) {
    case ELS_STOPPED:
        return "ELS_STOPPED";
    case ELS_RUNNING:
        return "ELS_RUNNING";
    case ELS_BASE_EXITED:
        return "ELS_BASE_EXITED";
    }
    return "UNKNOWN";
}

struct QueuedTask {
    int64_t id;
    VpnEventLoopTask task;
};

struct ScheduledTask {
    int64_t id;
    VpnEventLoopTask task;
    event *timer;
};

// Callback argument of a scheduled task's timer; freed by the timer's finalizer.
struct TimerArg {
    VpnEventLoop *loop;
    int64_t id;
};

// A list in submission order plus an index by id.
template <typename Record>
class TaskList {
public:
    void push_back(Record r) {
        int64_t id = r.id;
        m_list.push_back(r);
        m_index[id] = std::prev(m_list.end());
    }
    bool empty() const {
        return m_list.empty();
    }
    size_t size() const {
        return m_list.size();
    }
    Record &front() {
        return m_list.front();
    }
    Record &back() {
        return m_list.back();
    }
    Record pop_front() {
        Record r = m_list.front();
        m_index.erase(r.id);
        m_list.pop_front();
        return r;
    }
    std::optional<Record> take(int64_t id) {
        auto it = m_index.find(id);
        if (it == m_index.end()) {
            return std::nullopt;
        }
        Record r = *it->second;
        m_list.erase(it->second);
        m_index.erase(it);
        return r;
    }
    std::list<Record> take_all() {
        m_index.clear();
        return std::exchange(m_list, {});
    }

private:
    // A std::list, because the index holds iterators, and these survive insertions and removals of
    // other records.
    std::list<Record> m_list;
    std::unordered_map<int64_t, typename std::list<Record>::iterator> m_index;
};

void free_timer_arg(event *, void *arg) {
    delete static_cast<TimerArg *>(arg);
}

// Frees a timer even if its callback is running on the loop thread right now.
void free_timer(event *timer) {
    // libevent holds the finalizer back until the callback has returned, so the TimerArg cannot
    // vanish under run_deferred_task.
    event_free_finalize(0, timer, free_timer_arg);
}

} // namespace

struct VpnEventLoop {
    event_base *base = nullptr;
    event *wakeup = nullptr;
    // Guards both lists, wakeup_pending, state and stop_requested. Task callbacks run with it
    // released, since they may call back into the loop.
    std::mutex mutex;
    std::condition_variable cond;
    // Set while the wake-up timer is armed or run_task_queue is still draining, so that a burst of
    // submissions arms the timer once.
    bool wakeup_pending = false;
    TaskList<QueuedTask> queue;
    TaskList<ScheduledTask> scheduled;
    LoopState state = ELS_STOPPED;
    // Tells the ending run to leave ELS_BASE_EXITED behind, so a task posted before the waiting
    // thread wakes is finalized rather than queued.
    bool stop_requested = false;
    qv::Logger log{"EVLOOP"};
    uint32_t id = g_next_loop_id.fetch_add(1);
    std::shared_ptr<bool> token = std::make_shared<bool>(true);
};

namespace {

void run_task_queue(evutil_socket_t, short, void *arg);

// The wake-up is a zero-delay timer: it fires after the next poll, so I/O ready meanwhile is served first.
void arm_wakeup(VpnEventLoop *loop) {
    static const timeval zero{0, 0};
    event_add(loop->wakeup, &zero);
}

void run_task_queue(evutil_socket_t, short, void *arg) {
    auto *loop = static_cast<VpnEventLoop *>(arg);
    tracelog(loop->log, "[{}] ...", loop->id);

    int64_t last_id = -1;
    {
        std::scoped_lock l(loop->mutex);
        if (!loop->queue.empty()) {
            // Tasks submitted from now on, also by the tasks run below, have larger ids and wait
            // for the next wake-up. Otherwise a task that resubmits itself would hold the thread
            // until the batch limit.
            last_id = loop->queue.back().id;
            if (loop->queue.front().id > last_id) {
                errlog(loop->log, "[{}] Event loop inconsistency: front task id={} is larger than last task id={}",
                        loop->id, loop->queue.front().id, last_id);
                last_id = INT64_MAX;
            }
        }
    }

    for (int ran = 0;; ++ran) {
        QueuedTask rec{};
        {
            std::scoped_lock l(loop->mutex);
            if (loop->queue.empty()) {
                // Cleared under the same lock that found the queue empty: a later submit sees
                // false and arms the timer, so its task is not left waiting.
                loop->wakeup_pending = false;
                break;
            }
            // With 100 tasks queued, 64 run, then ran is 64 and the timer is armed for the other
            // 36. wakeup_pending stays true, since that timer also serves whatever is submitted
            // meanwhile.
            if (loop->queue.front().id > last_id || ran >= TASK_BATCH_LIMIT) {
                arm_wakeup(loop);
                break;
            }
            rec = loop->queue.pop_front();
        }
        tracelog(loop->log, "[{}/id={}] Running", loop->id, rec.id);
        rec.task.action(rec.task.arg, rec.id);
        if (rec.task.finalize) {
            tracelog(loop->log, "[{}/id={}] Finalizing", loop->id, rec.id);
            rec.task.finalize(rec.task.arg);
        }
    }

    tracelog(loop->log, "[{}] Done", loop->id);
}

void run_deferred_task(evutil_socket_t, short, void *arg) {
    auto *targ = static_cast<TimerArg *>(arg);
    VpnEventLoop *loop = targ->loop;
    int64_t id = targ->id;
    tracelog(loop->log, "[{}/id={}] ...", loop->id, id);

    std::unique_lock l(loop->mutex);
    // vpn_event_loop_cancel and vpn_event_loop_finalize_exit take from the same list, so only one
    // side gets the record, and with it the duty to finalize the task and free the timer.
    std::optional<ScheduledTask> rec = loop->scheduled.take(id);
    l.unlock();
    if (!rec.has_value()) {
        tracelog(loop->log, "[{}/id={}] Not found", loop->id, id);
        tracelog(loop->log, "[{}/id={}] Done", loop->id, id);
        return;
    }

    tracelog(loop->log, "[{}/id={}] Running", loop->id, id);
    rec->task.action(rec->task.arg, id);
    if (rec->task.finalize) {
        tracelog(loop->log, "[{}/id={}] Finalizing", loop->id, id);
        rec->task.finalize(rec->task.arg);
    }
    tracelog(loop->log, "[{}/id={}] Done", loop->id, id);
    // `targ` stays valid until the timer's finalizer runs, after this callback returns.
    free_timer(rec->timer);
}

// `caller` heads the log line, as the macros would have written it in the caller itself.
void finalize_immediately(VpnEventLoop *loop, int64_t id, const VpnEventLoopTask &task, const char *caller) {
    if (task.finalize) {
        QV_LOG_(loop->log, qv::LOG_LEVEL_TRACE, "{}: [{}/id={}] Finalizing immediately as loop is exited", caller,
                loop->id, id);
        task.finalize(task.arg);
    }
}

// Run by the global below during static initialization: libevent needs its lock functions before a
// base is created, or that base has no locks.
struct LibeventSetup {
    LibeventSetup() {
        // Returns an error (and changes nothing) when someone installed other lock functions first.
        evthread_use_pthreads();
        event_set_log_callback([](int severity, const char *msg) {
            static const qv::Logger log{"LIBEVENT"};
            switch (severity) {
            case EVENT_LOG_DEBUG:
                dbglog(log, "{}", msg);
                break;
            case EVENT_LOG_MSG:
                infolog(log, "{}", msg);
                break;
            case EVENT_LOG_WARN:
                warnlog(log, "{}", msg);
                break;
            case EVENT_LOG_ERR:
                errlog(log, "{}", msg);
                break;
            default:
                dbglog(log, "???: {}", msg);
                break;
            }
        });
    }
};

[[maybe_unused]] const LibeventSetup g_libevent_setup;

} // namespace

VpnEventLoop *vpn_event_loop_create() {
    auto *loop = new VpnEventLoop;
    loop->base = event_base_new();
    // Lets event_add and event_base_loopexit interrupt the poll from another thread; without it
    // the loop would notice them only when it next wakes.
    if (loop->base != nullptr && evthread_make_base_notifiable(loop->base) == 0) {
        loop->wakeup = event_new(loop->base, -1, 0, run_task_queue, loop);
    }
    if (loop->wakeup == nullptr) {
        errlog(loop->log, "[{}] Failed to create event base", loop->id);
        vpn_event_loop_destroy(loop);
        return nullptr;
    }
    return loop;
}

// Tasks still held are dropped without their finalizers, so vpn_event_loop_stop or
// vpn_event_loop_finalize_exit has to come first, and no run may be in progress.
void vpn_event_loop_destroy(VpnEventLoop *loop) {
    if (loop == nullptr) {
        return;
    }
    loop->token.reset();
    for (ScheduledTask &rec : loop->scheduled.take_all()) {
        free_timer(rec.timer);
    }
    loop->queue.take_all();
    if (loop->wakeup != nullptr) {
        event_free(loop->wakeup);
    }
    if (loop->base != nullptr) {
        // Also runs the timers' pending finalizers.
        event_base_free(loop->base);
    }
    delete loop;
}

int vpn_event_loop_run(VpnEventLoop *loop) {
    dbglog(loop->log, "[{}] ...", loop->id);
    sigset_t pipe_set;
    sigset_t old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // Blocked for this thread during the run, so that writing to a closed socket fails with EPIPE
    // instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

    {
        std::scoped_lock l(loop->mutex);
        loop->state = ELS_RUNNING;
    }
    dbglog(loop->log, "[{}] Running event base...", loop->id);
    // The flag keeps the loop waiting when no event is pending; without it, an idle loop would
    // return at once.
    int result = event_base_loop(loop->base, EVLOOP_NO_EXIT_ON_EMPTY);
    int err = errno;
    dbglog(loop->log, "[{}] Exited from event base ({})", loop->id, result);
    if (result == -1) {
        errlog(loop->log, "[{}] Error in event base: {}", loop->id, qv::strerror_text(err));
    }

    {
        std::scoped_lock l(loop->mutex);
        // A run ended by vpn_event_loop_exit alone goes back to ELS_STOPPED and keeps its tasks
        // for the next run.
        loop->state = loop->stop_requested ? ELS_BASE_EXITED : ELS_STOPPED;
    }
    // Every waiter: finalize_exit and hijack may both be waiting.
    loop->cond.notify_all();
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    dbglog(loop->log, "[{}] Done", loop->id);
    return result;
}

void vpn_event_loop_exit(VpnEventLoop *loop, uint32_t ms) {
    dbglog(loop->log, "[{}] ...", loop->id);
    // 1500 ms becomes 1 s and 500000 us.
    timeval tv{time_t(ms / 1000), suseconds_t((ms % 1000) * 1000)};
    event_base_loopexit(loop->base, &tv);
    dbglog(loop->log, "[{}] Done", loop->id);
}

int64_t vpn_event_loop_submit(VpnEventLoop *loop, VpnEventLoopTask task) {
    std::unique_lock l(loop->mutex);
    // Taken under the lock, so ids rise along the queue; run_task_queue relies on that when it
    // compares them with its last id.
    int64_t id = g_next_task_id.fetch_add(1);
    if (loop->state == ELS_BASE_EXITED) {
        l.unlock();
        finalize_immediately(loop, id, task, __func__);
        return -1;
    }
    loop->queue.push_back({id, task});
    tracelog(loop->log, "[{}/id={}] Queued", loop->id, id);
    if (!loop->wakeup_pending) {
        loop->wakeup_pending = true;
        l.unlock();
        arm_wakeup(loop);
    }
    return id;
}

int64_t vpn_event_loop_schedule(VpnEventLoop *loop, uint32_t ms, VpnEventLoopTask task) {
    int64_t id = g_next_task_id.fetch_add(1);
    std::unique_lock l(loop->mutex);
    if (loop->state == ELS_BASE_EXITED) {
        l.unlock();
        finalize_immediately(loop, id, task, __func__);
        return -1;
    }
    // The task is refused: its finalizer runs here, as if it had been cancelled.
    auto refuse = [&, func = __func__](const char *what) {
        l.unlock();
        QV_LOG_(loop->log, qv::LOG_LEVEL_ERROR, "{}: [{}/id={}] {}", func, loop->id, id, what);
        if (task.finalize) {
            QV_LOG_(loop->log, qv::LOG_LEVEL_TRACE, "{}: [{}/id={}] Finalizing", func, loop->id, id);
            task.finalize(task.arg);
        }
        return int64_t(-1);
    };
    auto *targ = new TimerArg{loop, id};
    event *timer = event_new(loop->base, -1, EV_FINALIZE, run_deferred_task, targ);
    if (timer == nullptr) {
        // No event exists to finalize, so the argument is deleted by hand; once there is one,
        // free_timer sees to it.
        delete targ;
        return refuse("Failed to create timer event");
    }
    timeval tv{time_t(ms / 1000), suseconds_t((ms % 1000) * 1000)};
    // The list is filled only after the add: the callback looks the task up under the same lock.
    if (event_add(timer, &tv) != 0) {
        free_timer(timer);
        return refuse("Failed to add timer event");
    }
    loop->scheduled.push_back({id, task, timer});
    tracelog(loop->log, "[{}/id={}] Scheduled", loop->id, id);
    return id;
}

void vpn_event_loop_cancel(VpnEventLoop *loop, int64_t task_id) {
    tracelog(loop->log, "[{}/id={}] ...", loop->id, task_id);
    std::optional<VpnEventLoopTask> found;
    {
        std::scoped_lock l(loop->mutex);
        if (std::optional<QueuedTask> rec = loop->queue.take(task_id)) {
            found = rec->task;
        } else if (std::optional<ScheduledTask> srec = loop->scheduled.take(task_id)) {
            free_timer(srec->timer);
            found = srec->task;
        }
    }
    // A task that is running or has finished is not found. The call does not wait for a running
    // one, whose argument may still be in use on return.
    if (!found.has_value()) {
        tracelog(loop->log, "[{}/id={}] Not found", loop->id, task_id);
        return;
    }
    if (found->finalize) {
        tracelog(loop->log, "[{}/id={}] Finalizing", loop->id, task_id);
        found->finalize(found->arg);
    }
}

// Waits for the run to end but does not ask for it, so vpn_event_loop_exit comes first. On the
// loop's own thread it would wait forever, as the state cannot change until the callback returns.
void vpn_event_loop_finalize_exit(VpnEventLoop *loop) {
    dbglog(loop->log, "[{}] ...", loop->id);
    std::unique_lock l(loop->mutex);
    dbglog(loop->log, "[{}] Waiting until run finished (current state={})", loop->id, state_name(loop->state));
    loop->stop_requested = true;
    loop->cond.wait(l, [loop] {
        return loop->state != ELS_RUNNING;
    });
    dbglog(loop->log, "[{}] Run finish waited", loop->id);
    // Finalizers run without the lock, so they may cancel, submit or schedule. Meanwhile the
    // state says exited: anything posted now is finalized at once on its poster's thread
    // instead of being left queued behind this call.
    loop->state = ELS_BASE_EXITED;
    while (!loop->queue.empty() || !loop->scheduled.empty()) {
        // Emptied before the finalizers run: a cancel called from one of them finds nothing, so no
        // task is finalized twice.
        std::list<QueuedTask> queued = loop->queue.take_all();
        std::list<ScheduledTask> scheduled = loop->scheduled.take_all();
        l.unlock();
        for (const QueuedTask &rec : queued) {
            if (rec.task.finalize) {
                tracelog(loop->log, "[{}/id={}] Finalizing", loop->id, rec.id);
                rec.task.finalize(rec.task.arg);
            }
        }
        for (const ScheduledTask &rec : scheduled) {
            if (rec.task.finalize) {
                tracelog(loop->log, "[{}/id={}] Finalizing", loop->id, rec.id);
                rec.task.finalize(rec.task.arg);
            }
            free_timer(rec.timer);
        }
        l.lock();
    }
    loop->state = ELS_STOPPED;
    loop->stop_requested = false;
    dbglog(loop->log, "[{}] Done", loop->id);
}

void vpn_event_loop_stop(VpnEventLoop *loop) {
    vpn_event_loop_exit(loop, 0);
    vpn_event_loop_finalize_exit(loop);
}

// Ends the current run but leaves queued and scheduled tasks in place, so the loop can be run
// again, for instance on the caller's thread. Like vpn_event_loop_finalize_exit, it must not be
// called on the loop's own thread.
void vpn_event_loop_hijack(VpnEventLoop *loop) {
    dbglog(loop->log, "[{}] ...", loop->id);
    vpn_event_loop_exit(loop, 0);
    std::unique_lock l(loop->mutex);
    dbglog(loop->log, "[{}] Waiting until run finished (current state={})", loop->id, state_name(loop->state));
    loop->stop_requested = true;
    loop->cond.wait(l, [loop] {
        return loop->state != ELS_RUNNING;
    });
    dbglog(loop->log, "[{}] Run finish waited", loop->id);
    loop->stop_requested = false;
    loop->state = ELS_STOPPED;
    dbglog(loop->log, "[{}] Done", loop->id);
}

event_base *vpn_event_loop_get_base(VpnEventLoop *loop) {
    return loop != nullptr ? loop->base : nullptr;
}

bool vpn_event_loop_is_active(VpnEventLoop *loop) {
    if (loop == nullptr) {
        return false;
    }
    std::scoped_lock l(loop->mutex);
    // Once an exit or break has taken effect, the loop counts as inactive even if
    // vpn_event_loop_run has not returned yet.
    return loop->state == ELS_RUNNING && !event_base_got_exit(loop->base) && !event_base_got_break(loop->base);
}

namespace {

// Lives in the stack frame of the waiting caller. executed says that the action has run, done that
// the finalizer has, which is the loop's last use of this object.
struct SyncCall {
    void (*fn)(void *) = nullptr;
    void *arg = nullptr;
    std::mutex mutex;
    std::condition_variable cond;
    bool executed = false;
    bool done = false;
};

} // namespace

// Returns false when the task was refused or discarded without running. Not for the loop's own
// thread, which would wait for a task only it can run.
bool vpn_event_loop_dispatch_sync(VpnEventLoop *loop, void (*fn)(void *), void *arg) {
    SyncCall call;
    call.fn = fn;
    call.arg = arg;
    // The id is not needed: a refused task is finalized inside this call, which sets done, so the
    // wait below returns at once.
    vpn_event_loop_submit(loop,
            {
                    &call,
                    [](void *a, int64_t) {
                        auto *c = static_cast<SyncCall *>(a);
                        if (c->fn != nullptr) {
                            c->fn(c->arg);
                        }
                        std::scoped_lock l(c->mutex);
                        c->executed = true;
                    },
                    [](void *a) {
                        auto *c = static_cast<SyncCall *>(a);
                        std::scoped_lock l(c->mutex);
                        c->done = true;
                        // Notify under the lock: the waiter's frame owns `c` and may leave once done is seen.
                        c->cond.notify_one();
                    },
            });
    std::unique_lock l(call.mutex);
    call.cond.wait(l, [&call] {
        return call.done;
    });
    return call.executed;
}

namespace qv {

namespace event_loop {

AutoTaskId::AutoTaskId(VpnEventLoop *loop, std::weak_ptr<bool> token, int64_t id)
        : m_loop(loop)
        , m_token(std::move(token)) {
    if (id >= 0) {
        m_id = id;
    }
}

// Holds an id but no loop: it can be compared with other handles, and its destruction cancels
// nothing.
AutoTaskId::AutoTaskId(int64_t id) {
    if (id >= 0) {
        m_id = id;
    }
}

AutoTaskId::AutoTaskId(AutoTaskId &&other) noexcept
        : m_loop(std::exchange(other.m_loop, nullptr))
        , m_token(std::move(other.m_token))
        , m_id(std::exchange(other.m_id, std::nullopt)) {
}

AutoTaskId &AutoTaskId::operator=(AutoTaskId &&other) noexcept {
    // The handle assigned over ends up in `other` and is cancelled when the temporary dies.
    std::swap(m_loop, other.m_loop);
    std::swap(m_token, other.m_token);
    std::swap(m_id, other.m_id);
    return *this;
}

AutoTaskId::~AutoTaskId() {
    reset();
}

void AutoTaskId::release() {
    m_loop = nullptr;
    m_token.reset();
    m_id.reset();
}

void AutoTaskId::reset() {
    if (m_loop != nullptr && m_id.has_value()) {
        // The handle may outlive the loop; the token has expired by then, and m_loop must not be
        // touched.
        if (!m_token.expired()) {
            vpn_event_loop_cancel(m_loop, *m_id);
        }
    }
    release();
}

// An empty handle sorts before one with an id, and two empty ones are equivalent. The loop is not
// compared, since ids are unique across loops.
bool AutoTaskId::operator<(const AutoTaskId &other) const {
    if (!m_id.has_value()) {
        return other.m_id.has_value();
    }
    return other.m_id.has_value() && *m_id < *other.m_id;
}

std::weak_ptr<bool> liveness_token(VpnEventLoop *loop) {
    if (loop == nullptr) {
        return {};
    }
    return loop->token;
}

// Dropping the returned handle cancels the task if it has not started; call release() on it to let
// the task run unattended.
AutoTaskId submit(VpnEventLoop *loop, VpnEventLoopTask task) {
    return AutoTaskId{loop, liveness_token(loop), vpn_event_loop_submit(loop, task)};
}

AutoTaskId schedule(VpnEventLoop *loop, uint32_t ms, VpnEventLoopTask task) {
    return AutoTaskId{loop, liveness_token(loop), vpn_event_loop_schedule(loop, ms, task)};
}

namespace {

using Holder = MoveOnlyFunction<void()>;

// The callable lives on the heap and the finalizer deletes it, so captured objects are freed
// whether the task ran, was cancelled or was refused.
VpnEventLoopTask holder_task(Holder func) {
    return {
            new Holder(std::move(func)),
            [](void *arg, int64_t) {
                (*static_cast<Holder *>(arg))();
            },
            [](void *arg) {
                delete static_cast<Holder *>(arg);
            },
    };
}

} // namespace

AutoTaskId submit(VpnEventLoop *loop, MoveOnlyFunction<void()> func) {
    return submit(loop, holder_task(std::move(func)));
}

AutoTaskId schedule(VpnEventLoop *loop, MoveOnlyFunction<void()> func, uint32_t ms) {
    return schedule(loop, ms, holder_task(std::move(func)));
}

} // namespace event_loop

int get_errno() {
    return errno;
}

std::string strerror_text(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling `buf`.
    return strerror_r(err, buf, sizeof(buf));
}

} // namespace qv
