#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace qv {

/** Base of every error record. */
class ErrorBase {
public:
    virtual ~ErrorBase() = default;
    /** "Error at <where>:<line>[: code text][: message][\nCaused by: <cause long form>]" */
    virtual std::string str() const = 0;
    /** "[code text][: message][. <cause short form>]" */
    virtual std::string description() const = 0;
};

/** Text of an error code; specialise for every error enumeration. Empty text adds nothing. */
template <typename E>
struct ErrorCodeText {
    std::string operator()(E) const {
        return {};
    }
};

template <typename E>
class ErrorImpl : public ErrorBase {
public:
    ErrorImpl(std::string_view where, int line, E code, std::string message, std::shared_ptr<ErrorBase> cause)
            : where(where)
            , line(line)
            , message(std::move(message))
            , code(code)
            , cause(std::move(cause)) {
    }

    std::string str() const override {
        fmt::basic_memory_buffer<char, 500> buf;
        fmt::format_to(std::back_inserter(buf), "Error at {}:{}", where, line);
        std::string text = ErrorCodeText<E>{}(code);
        if (!text.empty()) {
            fmt::format_to(std::back_inserter(buf), ": {}", text);
        }
        if (!message.empty()) {
            fmt::format_to(std::back_inserter(buf), ": {}", message);
        }
        if (cause) {
            fmt::format_to(std::back_inserter(buf), "\nCaused by: {}", cause->str());
        }
        return fmt::to_string(buf);
    }

    std::string description() const override {
        fmt::basic_memory_buffer<char, 500> buf;
        std::string text = ErrorCodeText<E>{}(code);
        if (!text.empty()) {
            fmt::format_to(std::back_inserter(buf), "{}", text);
        }
        if (!message.empty()) {
            fmt::format_to(std::back_inserter(buf), ": {}", message);
        }
        if (cause) {
            fmt::format_to(std::back_inserter(buf), ". {}", cause->description());
        }
        return fmt::to_string(buf);
    }

    std::string_view where;
    int line;
    std::string message;
    E code;
    std::shared_ptr<ErrorBase> cause;
};

template <typename E>
using Error = std::shared_ptr<ErrorImpl<E>>;

namespace utils {
/** Qualified function name cut out of a pretty signature, or `func` when it cannot be found. */
std::string_view qualified_func_name(std::string_view pretty, std::string_view func);
} // namespace utils

/** Logs "invalid_error: Result should have either value or error" through `logger_name` and aborts. */
[[noreturn]] void invalid_error(std::string_view logger_name);

/**
 * Reports a read of the alternative a `Result` does not hold through `logger_name` and aborts:
 * "bad_result_access: Value read from a Result holding an error: <long form of the error>", or
 * "bad_result_access: Error read from a Result holding a value".
 * @param held_error the error the result holds when its value was read; null when it holds a value
 */
[[noreturn]] void bad_result_access(std::string_view logger_name, const ErrorBase *held_error);

template <typename E>
Error<E> make_error_at(std::string_view where, int line, E code, std::string message = {},
        std::shared_ptr<ErrorBase> cause = {}) {
    return std::make_shared<ErrorImpl<E>>(where, line, code, std::move(message), std::move(cause));
}

/** A value (alternative 0) or a non-empty error (alternative 1). */
template <typename T, typename E>
class Result {
public:
    Result(T value) // NOLINT(google-explicit-constructor)
            : m_data(std::in_place_index<0>, std::move(value)) {
    }
    Result(Error<E> error) // NOLINT(google-explicit-constructor)
            : m_data(std::in_place_index<1>, std::move(error)) {
        if (!std::get<1>(m_data)) {
            invalid_error("Result");
        }
    }

    bool has_value() const {
        return m_data.index() == 0;
    }
    bool has_error() const {
        return m_data.index() == 1;
    }
    explicit operator bool() const {
        return has_value();
    }

    T &value() {
        check();
        return std::get<0>(m_data);
    }
    const T &value() const {
        check();
        return std::get<0>(m_data);
    }
    T &operator*() {
        return value();
    }
    const T &operator*() const {
        return value();
    }
    T *operator->() {
        return &value();
    }
    const T *operator->() const {
        return &value();
    }
    const Error<E> &error() const {
        if (m_data.index() != 1) {
            bad_result_access("Result", nullptr);
        }
        if (!std::get<1>(m_data)) {
            invalid_error("Result");
        }
        return std::get<1>(m_data);
    }

private:
    void check() const {
        if (m_data.index() != 0) {
            // A moved-from error result holds neither alternative.
            if (!std::get<1>(m_data)) {
                invalid_error("Result");
            }
            bad_result_access("Result", std::get<1>(m_data).get());
        }
    }
    std::variant<T, Error<E>> m_data;
};

} // namespace qv

/** make_error(code[, message[, cause]]) with the call site's qualified function name and line. */
#define make_error(...) ::qv::make_error_at(::qv::utils::qualified_func_name(__PRETTY_FUNCTION__, __func__), __LINE__, __VA_ARGS__)
