#pragma once

#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "dns/net/coro.h"

namespace qv::parallel {

/**
 * Shared state of a parallel wait. Each added task starts at once, detached, holding only a
 * weak reference to the state; its result goes to `Derived::accept` in completion order under
 * the state's lock. The wait completes once `accept` returns true, or once every added task has
 * finished after the wait began. Results that come after the wait has completed, or after the
 * state is gone, are dropped.
 */
template <typename Derived, typename T, typename Result>
class WaitState : public std::enable_shared_from_this<Derived> {
public:
    /** Starts `task`; it runs at once up to its first wait. */
    void add(coro::Task<T> task) {
        {
            std::scoped_lock l(m_mutex);
            ++m_running;
        }
        coro::run_detached(run(this->weak_from_this(), std::move(task)));
    }

    /** Awaitable yielding `Result`; await once, after the last `add`. */
    auto wait() {
        struct Awaitable {
            std::shared_ptr<Derived> state;
            bool await_ready() {
                std::scoped_lock l(state->m_mutex);
                state->m_sealed = true;
                if (state->m_running == 0) {
                    state->m_done = true;
                }
                return state->m_done;
            }
            bool await_suspend(std::coroutine_handle<> h) {
                std::scoped_lock l(state->m_mutex);
                if (state->m_done) {
                    return false;
                }
                state->m_waiter = h;
                return true;
            }
            Result await_resume() {
                std::scoped_lock l(state->m_mutex);
                return std::move(state->m_result);
            }
        };
        return Awaitable{this->shared_from_this()};
    }

protected:
    Result m_result{};

private:
    static coro::Task<void> run(std::weak_ptr<Derived> weak, coro::Task<T> task) {
        T result = co_await task;
        if (auto self = weak.lock()) {
            self->complete(std::move(result));
        }
    }

    void complete(T result) {
        std::coroutine_handle<> waiter;
        {
            std::scoped_lock l(m_mutex);
            --m_running;
            if (m_done) {
                return;
            }
            if (static_cast<Derived *>(this)->accept(std::move(result)) || (m_running == 0 && m_sealed)) {
                m_done = true;
                waiter = std::exchange(m_waiter, {});
            }
        }
        if (waiter) {
            waiter.resume();
        }
    }

    std::mutex m_mutex;
    size_t m_running = 0;
    bool m_sealed = false;
    bool m_done = false;
    std::coroutine_handle<> m_waiter;
};

/**
 * Shared state of an any-of wait: completes with the first result the condition accepts
 * (without a condition, the first result), or empty once every added task has finished
 * without one.
 */
template <typename T>
class AnyOfCondSharedState : public WaitState<AnyOfCondSharedState<T>, T, std::optional<T>> {
public:
    using Condition = std::function<bool(const T &)>;

    explicit AnyOfCondSharedState(Condition condition = {})
            : m_condition(std::move(condition)) {
    }

private:
    friend class WaitState<AnyOfCondSharedState<T>, T, std::optional<T>>;

    bool accept(T result) {
        if (m_condition && !m_condition(result)) {
            return false;
        }
        this->m_result.emplace(std::move(result));
        return true;
    }

    Condition m_condition;
};

/**
 * Shared state of an all-of wait: completes when every added task has finished, with
 * their results in completion order; at once when all finished before the wait began.
 */
template <typename T>
class AllOfSharedState : public WaitState<AllOfSharedState<T>, T, std::vector<T>> {
private:
    friend class WaitState<AllOfSharedState<T>, T, std::vector<T>>;

    bool accept(T result) {
        this->m_result.push_back(std::move(result));
        return false;
    }
};

/** Starts every task in order; the first result the condition accepts, or empty. */
template <typename T>
coro::Task<std::optional<T>> any_of_cond(
        std::vector<coro::Task<T>> tasks, typename AnyOfCondSharedState<T>::Condition condition) {
    auto state = std::make_shared<AnyOfCondSharedState<T>>(std::move(condition));
    for (auto &task : tasks) {
        state->add(std::move(task));
    }
    co_return co_await state->wait();
}

/** Starts every task in order; the first result, or empty when there are no tasks. */
template <typename T>
coro::Task<std::optional<T>> any_of(std::vector<coro::Task<T>> tasks) {
    return any_of_cond<T>(std::move(tasks), {});
}

/** Starts every task in order; all results in completion order. */
template <typename T>
coro::Task<std::vector<T>> all_of(std::vector<coro::Task<T>> tasks) {
    auto state = std::make_shared<AllOfSharedState<T>>();
    for (auto &task : tasks) {
        state->add(std::move(task));
    }
    co_return co_await state->wait();
}

/** A task list from move-only tasks (an initializer list would copy). */
template <typename T, typename... Rest>
std::vector<coro::Task<T>> tasks(coro::Task<T> first, Rest... rest) {
    std::vector<coro::Task<T>> list;
    list.reserve(1 + sizeof...(rest));
    list.push_back(std::move(first));
    (list.push_back(std::move(rest)), ...);
    return list;
}

} // namespace qv::parallel
