#include "common/logger.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include <fmt/chrono.h>

#include "common/utils.h"

namespace qv {

std::atomic<int> Logger::g_level{LOG_LEVEL_INFO};

namespace {

// Function-local statics: the sink exists on first use, even from other static initialisers.
const Logger::Callback &default_sink() {
    static const Logger::Callback sink = Logger::LogToFile{stderr};
    return sink;
}

std::shared_ptr<Logger::Callback> &current_sink() {
    static std::shared_ptr<Logger::Callback> sink = std::make_shared<Logger::Callback>(default_sink());
    return sink;
}

// Force both to exist before main: nothing after start-up finds the sink missing.
[[maybe_unused]] const bool g_sink_ready = (current_sink(), true);

// Calls into a sink that are running on this thread.
thread_local int t_dispatch_depth = 0;

} // namespace

std::string_view log_level_name(LogLevel level) {
    switch (level) {
    case LOG_LEVEL_ERROR:
        return "ERROR";
    case LOG_LEVEL_WARN:
        return "WARN";
    case LOG_LEVEL_INFO:
        return "INFO";
    case LOG_LEVEL_DEBUG:
        return "DEBUG";
    case LOG_LEVEL_TRACE:
        return "TRACE";
    }
    return "UNKNOWN";
}

void Logger::set_log_level(LogLevel level) {
    g_level.exchange(level);
}

LogLevel Logger::get_log_level() {
    return static_cast<LogLevel>(g_level.load());
}

void Logger::vlog(const Logger &logger, LogLevel level, fmt::string_view format, fmt::format_args args) {
    if (!is_enabled(logger, level)) {
        return;
    }
    fmt::basic_memory_buffer<char, 500> buffer;
    buffer.append(logger.name);
    buffer.push_back(' ');
    fmt::vformat_to(std::back_inserter(buffer), format, args);
    dispatch(level, {buffer.data(), buffer.size()});
}

void Logger::set_callback(Callback callback) {
    auto holder = callback ? std::make_shared<Callback>(std::move(callback)) : std::make_shared<Callback>(default_sink());
    std::shared_ptr<Callback> old = std::atomic_exchange(&current_sink(), std::move(holder));
    // Other threads may be inside the old sink, whose captures the caller may free as soon
    // as this returns: wait for them. A sink that replaces itself cannot wait for its own call.
    if (t_dispatch_depth == 0) {
        while (old.use_count() > 1) {
            std::this_thread::yield();
        }
        // The last release of the count orders their writes before what follows.
        old.reset();
    }
}

void Logger::dispatch(LogLevel level, std::string_view text) {
    std::shared_ptr<Callback> sink = std::atomic_load(&current_sink());
    struct Depth {
        Depth() { ++t_dispatch_depth; }
        ~Depth() { --t_dispatch_depth; }
    } depth;
    (*sink)(level, text);
}

void Logger::LogToFile::operator()(LogLevel level, std::string_view text) const noexcept {
    // Standard error may be a pipe whose reader is gone, a log file may sit on a full disk:
    // a line that cannot be written is dropped, and logging never ends the caller.
    try {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        std::tm local{};
        time_t secs = ts.tv_sec;
        localtime_r(&secs, &local);
        long micros = ts.tv_nsec / 1000;
        fmt::basic_memory_buffer<char, 500> line;
        fmt::format_to(std::back_inserter(line), "{:%d.%m.%Y %H:%M:%S}.{:06} {:5} [{}] {}\n", local, micros,
                log_level_name(level), utils::gettid(), text);
        // One call, so the stream's lock keeps lines of different threads apart.
        (void) std::fwrite(line.data(), 1, line.size(), file);
    } catch (...) {
    }
}

} // namespace qv
