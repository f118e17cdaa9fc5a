#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct event_base;

/** The VPN event loop: a libevent base plus a thread-safe queue of posted and delayed tasks. */
struct VpnEventLoop;

/**
 * A posted task. `finalize` (may be null) runs exactly once: after `action`, on cancel (on the
 * cancelling thread), at once when the loop has exited, or when the loop is stopped with the
 * task pending. Destroying a loop frees queued tasks without finalizing them.
 */
struct VpnEventLoopTask {
    void *arg;
    void (*action)(void *arg, int64_t task_id);
    void (*finalize)(void *arg);
};

/** New loop, or null after logging "Failed to create event base". */
VpnEventLoop *vpn_event_loop_create();
/** Frees the loop; pending tasks are freed without finalizing. Null is ignored. */
void vpn_event_loop_destroy(VpnEventLoop *loop);
/** Runs the base on this thread until exit; 0 after a normal exit, -1 on error. */
int vpn_event_loop_run(VpnEventLoop *loop);
/** Asks the base to leave its loop after `ms`; any thread. */
void vpn_event_loop_exit(VpnEventLoop *loop, uint32_t ms);
/** Task id, or -1 when the loop has exited and the task was finalized at once. */
int64_t vpn_event_loop_submit(VpnEventLoop *loop, VpnEventLoopTask task);
/**
 * Task id, or -1 when the loop has exited or its timer could not be set up; the task was
 * then finalized at once.
 */
int64_t vpn_event_loop_schedule(VpnEventLoop *loop, uint32_t ms, VpnEventLoopTask task);
/** Removes a queued or scheduled task and runs its finalizer on the calling thread. */
void vpn_event_loop_cancel(VpnEventLoop *loop, int64_t task_id);
/**
 * Waits for a running loop to leave, finalizes every pending task (queued ones first, in order),
 * returns to stopped. Finalizers run without the loop's lock and may cancel, submit or schedule;
 * anything posted until this returns is finalized at once on the poster's thread (-1).
 */
void vpn_event_loop_finalize_exit(VpnEventLoop *loop);
/** exit(0) + finalize_exit. */
void vpn_event_loop_stop(VpnEventLoop *loop);
/** exit(0), waits for a running loop to leave, leaves pending tasks in place. */
void vpn_event_loop_hijack(VpnEventLoop *loop);
/** The libevent base, or null for a null loop. */
event_base *vpn_event_loop_get_base(VpnEventLoop *loop);
/** True only while running with no pending exit or break. */
bool vpn_event_loop_is_active(VpnEventLoop *loop);
/**
 * Runs `fn(arg)` on the loop thread and waits. True if it ran, false if the task was
 * finalized without running. `fn` may be null (only waits). Never call from the loop thread.
 */
bool vpn_event_loop_dispatch_sync(VpnEventLoop *loop, void (*fn)(void *), void *arg);

namespace qv {

/** A move-only `void()` callable (captures may be move-only). */
template <typename Signature>
class MoveOnlyFunction;

template <typename R, typename... Args>
class MoveOnlyFunction<R(Args...)> {
public:
    MoveOnlyFunction() = default;
    MoveOnlyFunction(std::nullptr_t) { // NOLINT(google-explicit-constructor)
    }
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, MoveOnlyFunction>>>
    MoveOnlyFunction(F &&f) // NOLINT(google-explicit-constructor)
            : m_impl(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {
    }
    MoveOnlyFunction(MoveOnlyFunction &&) noexcept = default;
    MoveOnlyFunction &operator=(MoveOnlyFunction &&) noexcept = default;
    MoveOnlyFunction(const MoveOnlyFunction &) = delete;
    MoveOnlyFunction &operator=(const MoveOnlyFunction &) = delete;

    explicit operator bool() const {
        return m_impl != nullptr;
    }
    /** Throws std::bad_function_call when empty. */
    R operator()(Args... args) const {
        if (!m_impl) {
            throw std::bad_function_call();
        }
        return m_impl->call(std::forward<Args>(args)...);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual R call(Args... args) = 0;
    };
    template <typename F>
    struct Impl : Base {
        explicit Impl(F f)
                : fn(std::move(f)) {
        }
        R call(Args... args) override {
            return fn(std::forward<Args>(args)...);
        }
        F fn;
    };
    std::unique_ptr<Base> m_impl;
};

namespace event_loop {

/**
 * Owning handle of one posted task: destroying or resetting it cancels the task while the
 * loop still exists. Built from -1 it is empty.
 */
class AutoTaskId {
public:
    AutoTaskId() = default;
    AutoTaskId(VpnEventLoop *loop, std::weak_ptr<bool> token, int64_t id);
    explicit AutoTaskId(int64_t id);
    AutoTaskId(AutoTaskId &&other) noexcept;
    AutoTaskId &operator=(AutoTaskId &&other) noexcept;
    AutoTaskId(const AutoTaskId &) = delete;
    AutoTaskId &operator=(const AutoTaskId &) = delete;
    ~AutoTaskId();

    /** Forgets the task without cancelling it. */
    void release();
    /** Cancels the task (if its loop is alive), then releases. */
    void reset();
    bool has_value() const {
        return m_id.has_value();
    }
    std::optional<int64_t> id() const {
        return m_id;
    }
    /** Empty handles order first; two empty handles are equal. */
    bool operator<(const AutoTaskId &other) const;

private:
    VpnEventLoop *m_loop = nullptr;
    std::weak_ptr<bool> m_token;
    std::optional<int64_t> m_id;
};

AutoTaskId submit(VpnEventLoop *loop, VpnEventLoopTask task);
AutoTaskId submit(VpnEventLoop *loop, MoveOnlyFunction<void()> func);
AutoTaskId schedule(VpnEventLoop *loop, uint32_t ms, VpnEventLoopTask task);
AutoTaskId schedule(VpnEventLoop *loop, MoveOnlyFunction<void()> func, uint32_t ms);

/** Weak reference to the loop's liveness token (empty for null). */
std::weak_ptr<bool> liveness_token(VpnEventLoop *loop);

} // namespace event_loop

/** The calling thread's errno. */
int get_errno();
/** The system's text for an errno value. */
std::string strerror_text(int err);

} // namespace qv
