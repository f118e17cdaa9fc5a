/*
 * Exercises the logger end to end: the text of a line, the choice between a logger's own level and
 * the global one, and the swapping of the sink that receives the lines. Most tests log through the
 * level macros and then look at captured standard error or at what a callback collected. Level and
 * callback are static state shared by the whole process, so the fixture puts both back after each
 * test. A callback that refers to a test's locals or to an open stream has to be replaced before
 * those go away if anything may still log.
 */
#include <atomic>
#include <csignal>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "common/utils.h"

using namespace qv;

namespace {

// GoogleTest redirects standard error until the captured text is fetched, and it allows one such
// capture at a time, so calls to this helper must not be nested.
std::string capture_stderr(const std::function<void()> &fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

class LoggerTest : public testing::Test {
protected:
    // Runs even when a test leaves early through a failed ASSERT, so a changed level or callback
    // does not leak into the next test. Passing nullptr brings back output to standard error.
    void TearDown() override {
        Logger::set_log_level(LOG_LEVEL_INFO);
        Logger::set_callback(nullptr);
    }
};

} // namespace

TEST_F(LoggerTest, LineFormatOnStderr) {
    Logger logger{"HTTP2"};
    std::string out = capture_stderr([&] {
        infolog(logger, "[{}] hello {}", 7, "world");
        warnlog(logger, "w");
        errlog(logger, "e");
    });
    // Groups 1 to 7 are date, time and microseconds, 8 is the level, 9 the thread id and 10 the
    // rest of the line. INFO and WARN carry a trailing space because level names are padded to
    // five columns. A dot does not match a newline, so group 10 ends with its line.
    std::regex line(R"((\d{2})\.(\d{2})\.(\d{4}) (\d{2}):(\d{2}):(\d{2})\.(\d{6}) (INFO |WARN |ERROR) \[(\d+)\] HTTP2 (.*)\n)");
    auto begin = std::sregex_iterator(out.begin(), out.end(), line);
    // The matches hold iterators into `out`, so `out` must stay alive and unchanged while they are
    // used.
    std::vector<std::smatch> matches(begin, std::sregex_iterator());
    ASSERT_EQ(matches.size(), 3u) << out;
    EXPECT_EQ(matches[0][8], "INFO ");
    // The macro puts the enclosing function's name before the message. Here that is the lambda's
    // call operator, hence "operator()"; a call made directly in a test body gives "TestBody".
    EXPECT_EQ(matches[0][10], "operator(): [7] hello world");
    EXPECT_EQ(matches[1][8], "WARN ");
    EXPECT_EQ(matches[2][8], "ERROR");
    EXPECT_EQ(std::stol(matches[0][9]), long(qv::utils::gettid()));
    // Lines concatenated exactly: nothing between or after them.
    EXPECT_EQ(matches[0].length() + matches[1].length() + matches[2].length(), out.size());
}

TEST_F(LoggerTest, LocalTimeAndSixDigitMicros) {
    Logger logger{"T"};
    time_t before = time(nullptr);
    std::string out = capture_stderr([&] { infolog(logger, "x"); });
    std::tm tm{};
    localtime_r(&before, &tm);
    char expect[32];
    strftime(expect, sizeof(expect), "%d.%m.%Y %H", &tm);
    // Date, blank and hour take 10 + 1 + 2 = 13 characters. Minutes and seconds are left out
    // because they may move on between taking `before` and writing the line.
    EXPECT_EQ(out.substr(0, 13), expect) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\S+ \S+\.\d{6} )")));
}

TEST_F(LoggerTest, UnknownLevelNamesPrintedWhole) {
    std::vector<std::string> lines;
    // Neither value has a level name. "UNKNOWN" is longer than the five-column field and must not
    // be cut to fit. The sink is called directly, so no logger name or function stands before "m".
    for (int lvl : {5, -1}) {
        std::string out = capture_stderr([&] { Logger::LogToFile{stderr}(LogLevel(lvl), "m"); });
        EXPECT_TRUE(std::regex_search(out, std::regex(R"(\.\d{6} UNKNOWN \[\d+\] m\n$)"))) << out;
    }
    std::string out = capture_stderr([&] { Logger::LogToFile{stderr}(LOG_LEVEL_DEBUG, "m"); });
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\.\d{6} DEBUG \[\d+\] m\n$)"))) << out;
}

TEST_F(LoggerTest, OwnLevelOverridesGlobalBothWays) {
    Logger own_debug{"A", LOG_LEVEL_DEBUG};
    Logger own_error{"B", LOG_LEVEL_ERROR};
    Logger plain{"C"};
    // The global level is now stricter than own_debug's and later looser than own_error's; in both
    // cases the logger's own level decides, while `plain` follows the global one.
    Logger::set_log_level(LOG_LEVEL_ERROR);
    EXPECT_TRUE(Logger::is_enabled(own_debug, LOG_LEVEL_DEBUG));
    EXPECT_FALSE(Logger::is_enabled(plain, LOG_LEVEL_WARN));
    Logger::set_log_level(LOG_LEVEL_TRACE);
    EXPECT_FALSE(Logger::is_enabled(own_error, LOG_LEVEL_WARN));
    EXPECT_TRUE(Logger::is_enabled(plain, LOG_LEVEL_TRACE));

    Logger::set_log_level(LOG_LEVEL_INFO);
    EXPECT_EQ(capture_stderr([&] { dbglog(plain, "hidden"); }), "");
    // `plain` was built before this change and still obeys it, so the global level is looked up at
    // the time of the call and not stored in the logger.
    Logger::set_log_level(LOG_LEVEL_DEBUG);
    EXPECT_NE(capture_stderr([&] { dbglog(plain, "shown"); }).find("C operator(): shown"), std::string::npos);
}

TEST_F(LoggerTest, SuppressedCallDoesNotEvaluateArguments) {
    Logger plain{"C"};
    int evaluated = 0;
    auto arg = [&] { return ++evaluated; };
    // Debug is off at the default INFO level. An ordinary function call would run arg() before the
    // level could be tested, so the check has to come before the arguments are evaluated.
    dbglog(plain, "{}", arg());
    EXPECT_EQ(evaluated, 0);
}

TEST_F(LoggerTest, CustomSinkAndRestore) {
    Logger logger{"S"};
    std::vector<std::pair<LogLevel, std::string>> got;
    // The text comes as a view, so it is copied to remain usable after the callback returns.
    Logger::set_callback([&](LogLevel l, std::string_view t) { got.emplace_back(l, std::string(t)); });
    std::string long_text(2000, 'x');
    std::string out = capture_stderr([&] {
        warnlog(logger, "{}", long_text);
    });
    EXPECT_EQ(out, "");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, LOG_LEVEL_WARN);
    // The sink receives the whole 2000 characters behind logger and function name, with no time
    // stamp, level or newline; those are added by LogToFile, and the level comes as a separate
    // argument.
    EXPECT_EQ(got[0].second, "S operator(): " + long_text);

    Logger::set_callback(nullptr);
    out = capture_stderr([&] { warnlog(logger, "back"); });
    EXPECT_NE(out.find("S operator(): back\n"), std::string::npos);
}

TEST_F(LoggerTest, FileSinkWritesSameFormat) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    Logger::set_callback(Logger::LogToFile{f});
    Logger logger{"TCPIP.API"};
    infolog(logger, "to file");
    // Drop the sink before closing the file, so that no later line goes to a closed stream. The
    // rewind below also flushes what was written and lets the stream switch from writing to
    // reading.
    Logger::set_callback(nullptr);
    rewind(f);
    char buf[256] = {};
    fgets(buf, sizeof(buf), f);
    fclose(f);
    EXPECT_TRUE(std::regex_match(std::string(buf), std::regex(R"(\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2}\.\d{6} INFO  \[\d+\] TCPIP.API TestBody: to file\n)"))) << buf;
}

// The desktop app reads standard error through a pipe; once it is gone, or the disk is full,
// logging must go on quietly.
TEST_F(LoggerTest, StreamErrorsAreIgnored) {
    // By default a write to a pipe without a reader raises SIGPIPE and ends the process. With the
    // signal ignored the write fails with EPIPE instead, which is the case to be tested.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    FILE *broken = fdopen(fds[1], "w");
    ASSERT_NE(broken, nullptr);
    setvbuf(broken, nullptr, _IONBF, 0); // like stderr: every line is written at once
    // Opening this device works, but writing to it fails with ENOSPC. The stream keeps its default
    // buffering, so the error appears when the buffer is flushed, not while it is being filled.
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);

    Logger logger{"PIPE"};
    for (FILE *f : {broken, full}) {
        Logger::set_callback(Logger::LogToFile{f});
        EXPECT_NO_THROW(errlog(logger, "first"));
        EXPECT_NO_THROW(errlog(logger, "{}", std::string(5000, 'x')));
        EXPECT_NO_THROW(Logger::LogToFile{f}(LOG_LEVEL_INFO, "direct"));
    }
    Logger::set_callback(nullptr);
    fclose(broken);
    fclose(full);
    sigaction(SIGPIPE, &old, nullptr);
}

// A sink's captures may be freed as soon as it has been replaced, while other threads log.
TEST_F(LoggerTest, ReplacedSinkIsNoLongerRunning) {
    Logger logger{"RACE"};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load()) {
            infolog(logger, "line");
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // The vector lives for one round only. If set_callback returned while the writer thread
        // was still inside the old sink, that sink would append to memory freed by the reset
        // below.
        auto lines = std::make_unique<std::vector<std::string>>();
        // The sink gets a raw pointer, so the loop stays the sole owner and its reset really frees
        // the vector. No lock is needed for the appends, as only the writer thread logs.
        Logger::set_callback([lines = lines.get()](LogLevel, std::string_view text) {
            lines->emplace_back(text);
        });
        Logger::set_callback([](LogLevel, std::string_view) {});
        lines.reset();
    }
    stop = true;
    writer.join();
}

TEST_F(LoggerTest, SinkMayReplaceItself) {
    Logger logger{"SELF"};
    int calls = 0;
    // Replacing a sink from inside itself must not wait for that same call to end, or the thread
    // would block on itself. The first line adds 1 and installs the second sink, the second line
    // adds 10, which makes 11.
    Logger::set_callback([&](LogLevel, std::string_view) {
        ++calls;
        Logger::set_callback([&](LogLevel, std::string_view) {
            calls += 10;
        });
    });
    infolog(logger, "first");
    infolog(logger, "second");
    EXPECT_EQ(calls, 11);
}
