#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <uv.h>

#include "common/error.h"
#include "common/logger.h"

namespace qv {

/** libuv's description of the number, or "Unknown error: {}" when it has none. */
template <>
struct ErrorCodeText<uv_errno_t> {
    std::string operator()(uv_errno_t code) const;
};

namespace dns {

namespace detail {
template <typename T>
constexpr const char *uv_type_name();
template <>
constexpr const char *uv_type_name<uv_loop_s>() {
    return "uv_loop_s";
}
template <>
constexpr const char *uv_type_name<uv_async_s>() {
    return "uv_async_s";
}
template <>
constexpr const char *uv_type_name<uv_idle_s>() {
    return "uv_idle_s";
}
template <>
constexpr const char *uv_type_name<uv_timer_s>() {
    return "uv_timer_s";
}
template <>
constexpr const char *uv_type_name<uv_tcp_s>() {
    return "uv_tcp_s";
}
template <>
constexpr const char *uv_type_name<uv_udp_s>() {
    return "uv_udp_s";
}
} // namespace detail

/** A libuv error record for a (negative) libuv result. */
/** The descriptor of a libuv handle, or none when it has none yet. */
inline std::optional<int> uv_handle_fd(const uv_handle_t *handle) {
    uv_os_fd_t fd;
    if (uv_fileno(handle, &fd) != 0) {
        return std::nullopt;
    }
    return fd;
}

inline Error<uv_errno_t> make_uv_error(std::string_view where, int line, int code, std::string message = {}) {
    return make_error_at(where, line, uv_errno_t(code), std::move(message));
}

/**
 * Shared holder of one zero-filled libuv structure (a handle, or the loop itself).
 * The structure's user data points at a weak pointer to the holder, so a callback that
 * arrives after the holder is gone finds nothing (see `parent_of`).
 * Dropping the last reference closes an initialised handle (the structure is freed by the
 * close callback) or frees an uninitialised one at once; a loop is closed and freed.
 * Must be released on the loop thread.
 */
template <typename T>
class Uv : public std::enable_shared_from_this<Uv<T>> {
public:
    static std::shared_ptr<Uv> create(void *parent) {
        std::shared_ptr<Uv> self{new Uv(parent)};
        self->m_handle->data = new std::weak_ptr<Uv>(self);
        QV_LOG_(self->m_log, LOG_LEVEL_TRACE, "{}: Created {}, handle {}", "Uv", fmt::ptr(self.get()),
                fmt::ptr(self->m_handle));
        return self;
    }

    ~Uv() {
        tracelog(m_log, "Closing {} handle {}", fmt::ptr(this), fmt::ptr(m_handle));
        delete static_cast<std::weak_ptr<Uv> *>(m_handle->data);
        m_handle->data = nullptr;
        if constexpr (std::is_same_v<T, uv_loop_s>) {
            if (m_handle->time != 0) {
                uv_loop_close(m_handle);
            }
            delete m_handle;
        } else {
            auto *h = reinterpret_cast<uv_handle_t *>(m_handle);
            if (h->type != UV_UNKNOWN_HANDLE) {
                if (!uv_is_closing(h)) {
                    uv_close(h, &Uv::on_close);
                }
            } else {
                delete m_handle;
            }
        }
    }

    Uv(const Uv &) = delete;
    Uv &operator=(const Uv &) = delete;

    T *raw() const {
        return m_handle;
    }
    void *parent() const {
        return m_parent;
    }
    /** After a failed libuv initialisation: the structure is freed without `uv_close`. */
    void mark_uninitialized() {
        if constexpr (!std::is_same_v<T, uv_loop_s>) {
            reinterpret_cast<uv_handle_t *>(m_handle)->type = UV_UNKNOWN_HANDLE;
        }
    }

    /** The parent of the holder that owns `handle`, or null when that holder is gone. */
    static void *parent_of(const T *handle) {
        auto *weak = static_cast<std::weak_ptr<Uv> *>(handle->data);
        if (weak == nullptr) {
            return nullptr;
        }
        std::shared_ptr<Uv> holder = weak->lock();
        return holder ? holder->m_parent : nullptr;
    }

    static std::string log_name() {
        return std::string("Uv<") + detail::uv_type_name<T>() + ">";
    }

private:
    explicit Uv(void *parent)
            : m_log(log_name())
            , m_handle(new T{})
            , m_parent(parent) {
    }

    static void on_close(uv_handle_t *handle) {
        Logger log(log_name());
        tracelog(log, "Destroyed handle {}", fmt::ptr(handle));
        delete reinterpret_cast<T *>(handle);
    }

    Logger m_log;
    T *m_handle;
    void *m_parent;
};

} // namespace dns
} // namespace qv
