#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qv {

enum LogLevel : int {
    LOG_LEVEL_ERROR = 0,
    LOG_LEVEL_WARN = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_DEBUG = 3,
    LOG_LEVEL_TRACE = 4,
};

/** "ERROR" ... "TRACE" for 0..4, "UNKNOWN" for anything else. */
std::string_view log_level_name(LogLevel level);

/**
 * A named logger. Messages are "<name> <formatted text>" handed to the process-wide sink.
 * Use the `log*` macros below so a suppressed message costs one atomic load.
 */
class Logger {
public:
    using Callback = std::function<void(LogLevel, std::string_view)>;

    /**
     * Writes one line in the standard format to a stream it does not own. Stream errors
     * (a closed pipe, a full disk) are ignored; it never throws.
     */
    struct LogToFile {
        FILE *file;
        void operator()(LogLevel level, std::string_view text) const noexcept;
    };

    explicit Logger(std::string name, std::optional<LogLevel> level = std::nullopt)
            : name(std::move(name))
            , level(level) {
    }

    static void set_log_level(LogLevel level);
    static LogLevel get_log_level();
    static bool is_enabled(const Logger &logger, LogLevel level) {
        if (logger.level.has_value()) {
            return *logger.level >= level;
        }
        return g_level.load(std::memory_order_relaxed) >= level;
    }

    template <typename... Args>
    void log(LogLevel lvl, fmt::format_string<Args...> format, Args &&...args) const {
        vlog(*this, lvl, format, fmt::make_format_args(args...));
    }

    static void vlog(const Logger &logger, LogLevel level, fmt::string_view format, fmt::format_args args);

    /**
     * Installs a sink; an empty callable restores the default standard-error sink.
     * Returns once no other thread is still inside the sink it replaced.
     */
    static void set_callback(Callback callback);

    static void dispatch(LogLevel level, std::string_view text);

    std::string name;
    std::optional<LogLevel> level;

private:
    static std::atomic<int> g_level;
};

} // namespace qv

// The is_enabled test comes before the arguments are evaluated; the level is evaluated once.
#define QV_LOG_(lg, lvl, fmtstr, ...)                                                                                 \
    do {                                                                                                               \
        const ::qv::LogLevel qv_log_level_ = (lvl);                                                                    \
        if (::qv::Logger::is_enabled((lg), qv_log_level_)) {                                                          \
            (lg).log(qv_log_level_, fmtstr, ##__VA_ARGS__);                                                            \
        }                                                                                                              \
    } while (0)

#define errlog(lg, fmtstr, ...) QV_LOG_(lg, ::qv::LOG_LEVEL_ERROR, "{}: " fmtstr, __func__, ##__VA_ARGS__)
#define warnlog(lg, fmtstr, ...) QV_LOG_(lg, ::qv::LOG_LEVEL_WARN, "{}: " fmtstr, __func__, ##__VA_ARGS__)
#define infolog(lg, fmtstr, ...) QV_LOG_(lg, ::qv::LOG_LEVEL_INFO, "{}: " fmtstr, __func__, ##__VA_ARGS__)
#define dbglog(lg, fmtstr, ...) QV_LOG_(lg, ::qv::LOG_LEVEL_DEBUG, "{}: " fmtstr, __func__, ##__VA_ARGS__)
#define tracelog(lg, fmtstr, ...) QV_LOG_(lg, ::qv::LOG_LEVEL_TRACE, "{}: " fmtstr, __func__, ##__VA_ARGS__)
