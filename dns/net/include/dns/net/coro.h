#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace qv::coro {

template <typename T>
class Task;

namespace detail {

struct PromiseBase {
    struct FinalAwaiter {
        bool await_ready() const noexcept {
            return false;
        }
        template <typename P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) const noexcept {
            PromiseBase &promise = h.promise();
            if (promise.continuation) {
                return promise.continuation;
            }
            if (promise.detached) {
                h.destroy();
            }
            return std::noop_coroutine();
        }
        void await_resume() const noexcept {
        }
    };

    std::suspend_always initial_suspend() const noexcept {
        return {};
    }
    FinalAwaiter final_suspend() const noexcept {
        return {};
    }
    void unhandled_exception() {
        if (detached) {
            std::terminate();
        }
        exception = std::current_exception();
    }

    std::coroutine_handle<> continuation;
    bool detached = false;
    std::exception_ptr exception;
};

template <typename T>
struct Promise : PromiseBase {
    Task<T> get_return_object();
    template <typename U>
    void return_value(U &&value) {
        result.emplace(std::forward<U>(value));
    }
    std::optional<T> result;
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object();
    void return_void() const noexcept {
    }
};

} // namespace detail

/**
 * Result type of a coroutine, started lazily: calling the coroutine only makes its frame.
 * `co_await task` records the awaiting coroutine, runs the body, and resumes the awaiter
 * directly when the body finishes, handing over its result. Destroying the task frees the
 * frame with whatever it still holds (a suspended body is abandoned, never resumed).
 */
template <typename T = void>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle h)
            : m_handle(h) {
    }
    Task(Task &&other) noexcept
            : m_handle(std::exchange(other.m_handle, {})) {
    }
    Task &operator=(Task &&other) noexcept {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, {});
        }
        return *this;
    }
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;
    ~Task() {
        reset();
    }

    /** True once the body has finished (false for an empty task). */
    bool done() const {
        return m_handle && m_handle.done();
    }
    bool valid() const {
        return bool(m_handle);
    }

    bool await_ready() const noexcept {
        return m_handle.done();
    }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        m_handle.promise().continuation = awaiting;
        return m_handle;
    }
    T await_resume() {
        if (m_handle.promise().exception) {
            std::rethrow_exception(m_handle.promise().exception);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*m_handle.promise().result);
        }
    }

    /** Gives up ownership of the frame. */
    Handle release() {
        return std::exchange(m_handle, {});
    }

private:
    void reset() {
        if (m_handle) {
            m_handle.destroy();
            m_handle = {};
        }
    }

    Handle m_handle;
};

template <typename T>
Task<T> detail::Promise<T>::get_return_object() {
    return Task<T>{std::coroutine_handle<Promise<T>>::from_promise(*this)};
}
inline Task<void> detail::Promise<void>::get_return_object() {
    return Task<void>{std::coroutine_handle<Promise<void>>::from_promise(*this)};
}

/**
 * Starts a task nobody awaits: it runs at once up to its first wait, and its frame frees
 * itself when the body ends (its result is dropped). An empty task is ignored.
 */
template <typename T>
void run_detached(Task<T> task) {
    auto h = task.release();
    if (!h) {
        return;
    }
    h.promise().detached = true;
    h.resume();
}

} // namespace qv::coro
