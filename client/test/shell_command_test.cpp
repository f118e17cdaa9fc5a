/*
 * Runs real commands through the shell and checks the output, exit status and log lines that come
 * back. The fixture turns the process-wide logger up to debug and collects its lines, which the
 * tests read through logged(); TearDown undoes both. The tests go from the bare exec_with_output
 * to the wrappers that log and judge the status, and end with the quoting of a network namespace
 * name.
 */
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "client/linux_tunnel.h"
#include "client/shell_command.h"
#include "common/logger.h"
#include "common/text_utils.h"

using namespace qv;
using ::testing::Contains;

namespace {

class ShellCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level = Logger::get_log_level();
        Logger::set_log_level(LOG_LEVEL_DEBUG);
        // The callback holds this fixture's address, so TearDown has to remove it before the
        // object is destroyed.
        Logger::set_callback([this](LogLevel, std::string_view text) {
            std::scoped_lock l(mutex);
            lines.emplace_back(text);
        });
    }
    void TearDown() override {
        Logger::set_callback(nullptr);
        Logger::set_log_level(saved_level);
    }

    std::vector<std::string> logged() {
        std::scoped_lock l(mutex);
        return lines;
    }

    static std::string prompt() {
        // A string and not the bare char, because adding a char to a string literal would move the
        // pointer instead of joining the text.
        return std::string(1, command_prompt());
    }

    LogLevel saved_level{};
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(ShellCommandTest, ExecCapturesBothStreamsAndStatus) {
    auto r = exec_with_output("sh -c 'echo out; echo err >&2; exit 3'");
    // A non-zero exit is still a result at this level; sys_cmd_with_output is what turns it into
    // an error.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->output, "out\nerr\n");
    EXPECT_EQ(r->exit_code, 3);

    // Longer than one read piece, kept whole.
    r = exec_with_output("head -c 1000 /dev/zero | tr '\\0' x");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->output, std::string(1000, 'x'));
    EXPECT_EQ(r->exit_code, 0);

    // A shell that dies of a signal is no success.
    r = exec_with_output("kill -TERM $$");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 128 + SIGTERM);
}

// The program blocks these three in every thread; the commands it runs must not inherit that.
TEST_F(ShellCommandTest, CommandsRunWithNoSignalBlocked) {
    sigset_t blocked;
    sigset_t saved;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    // A child inherits the signal mask of the thread that starts it, through fork and exec, so
    // this block would reach the commands unless it is cleared for them.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &saved), 0);
    auto stopped = exec_with_output("kill -TERM $$; echo still running");
    auto mask = exec_with_output("grep SigBlk /proc/self/status");
    // Restored before the assertions, as a failed ASSERT returns at once and would leave the
    // signals blocked for later tests.
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);

    ASSERT_TRUE(stopped.has_value());
    // Were SIGTERM still blocked, it would stay pending, the echo would run and the code would be
    // 0. Here the shell dies first, giving 128 + 15 = 143 and no output.
    EXPECT_EQ(stopped->exit_code, 128 + SIGTERM);
    EXPECT_EQ(stopped->output, "");
    ASSERT_TRUE(mask.has_value());
    EXPECT_EQ(mask->output, "SigBlk:\t0000000000000000\n");
}

TEST_F(ShellCommandTest, SysCmdWithOutputSuccessKeepsNewline) {
    auto r = tunnel_utils::sys_cmd_with_output("echo hello");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "hello\n");
    EXPECT_THAT(logged(), Contains("OS_TUNNEL sys_cmd_with_output: " + prompt() + " echo hello"));
    // The log line loses the final newline that the returned text keeps.
    EXPECT_THAT(logged(), Contains("OS_TUNNEL sys_cmd_with_output: hello"));
}

TEST_F(ShellCommandTest, SysCmdWithOutputNonZeroExitFails) {
    auto r = tunnel_utils::sys_cmd_with_output("exit 1");
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error()->code, tunnel_utils::ExecError::COMMAND_FAILED);
    EXPECT_EQ(r.error()->description(), "Command failure: Command failed: Non-zero exit code: 1");
    EXPECT_THAT(r.error()->str(), ::testing::StartsWith("Error at qv::tunnel_utils::sys_cmd_with_output:"));
    EXPECT_THAT(logged(), Contains("OS_TUNNEL sys_cmd_with_output: Exit code: 1"));

    // A failing command that prints is still a failure.
    r = tunnel_utils::sys_cmd_with_output("echo partial; false");
    ASSERT_TRUE(r.has_error());
}

TEST_F(ShellCommandTest, SysCmdBoolIsTheExitStatus) {
    struct Case {
        const char *cmd;
        bool expected;
    };
    for (const Case &c : {Case{"true", true}, Case{"echo something", true}, Case{"printf ' \\n'", true},
                 Case{"exit 1", false}, Case{"sh -c 'echo oops >&2; exit 2'", false}}) {
        EXPECT_EQ(sys_cmd_bool(c.cmd), c.expected) << c.cmd;
    }
    auto lines = logged();
    // sys_cmd_bool logs the command with 2>&1 added, while sys_cmd in the next test logs it as
    // given.
    EXPECT_THAT(lines, Contains("OS_TUNNEL_LINUX sys_cmd_bool: " + prompt() + " exit 1 2>&1"));
    EXPECT_THAT(lines, Contains("OS_TUNNEL_LINUX sys_cmd_bool: Exit code: 2"));
    EXPECT_THAT(lines, Contains("OS_TUNNEL_LINUX sys_cmd_bool: oops"));
    // White space only is logged as an empty text.
    EXPECT_THAT(lines, Contains("OS_TUNNEL_LINUX sys_cmd_bool: "));
}

TEST_F(ShellCommandTest, SysCmdAndIgnoreErrorsOnlyLog) {
    sys_cmd("echo one; exit 4");
    // An empty namespace name means no wrapping, so the log shows the plain command.
    sys_cmd_netns_ignore_errors("", "echo two; exit 5");
    auto lines = logged();
    EXPECT_THAT(lines, Contains("OS_TUNNEL sys_cmd: " + prompt() + " echo one; exit 4"));
    EXPECT_THAT(lines, Contains("OS_TUNNEL sys_cmd: Exit code: 4"));
    EXPECT_THAT(lines, Contains("OS_TUNNEL_LINUX sys_cmd_netns_ignore_errors: " + prompt() + " echo two; exit 5 2>&1"));
    EXPECT_THAT(lines, Contains("OS_TUNNEL_LINUX sys_cmd_netns_ignore_errors: two"));
    EXPECT_THAT(lines, Contains("OS_TUNNEL_LINUX sys_cmd_netns_ignore_errors: Exit code: 5 (ignored)"));
}

TEST_F(ShellCommandTest, NamespaceStaysOneWord) {
    EXPECT_EQ(wrap_in_netns("", "ip link"), "ip link");
    // A quote cannot be escaped inside single quotes, so the quoted part is closed, an escaped
    // quote is added and a new part is opened.
    EXPECT_EQ(wrap_in_netns("it's", "ip link"), R"(ip netns exec 'it'\''s' ip link)");
    // Whatever the name holds, the shell sees it as the fourth word and runs nothing of it.
    std::string marker = ::testing::TempDir() + "shell-command-test-" + std::to_string(getpid());
    std::vector<std::string> names{
            "it's", "a b", "x; touch " + marker, "$(touch " + marker + ")", "`touch " + marker + "`", "'", ";"};
    for (const std::string &ns : names) {
        std::string wrapped = wrap_in_netns(ns, "ip link");
        // The set builtin takes the words of the wrapped command as arguments instead of running
        // it: ip, netns, exec, the name, ip and link make six, and $4 is the name. Unquoted, "a b"
        // would make seven.
        auto r = tunnel_utils::sys_cmd_with_output("set -- " + wrapped + "; printf '%s|' \"$#\" \"$4\"");
        ASSERT_TRUE(r.has_value()) << ns;
        EXPECT_EQ(*r, "6|" + ns + "|") << ns;
    }
    // The file would exist if a touch in one of the names had run, even through a command
    // substitution expanded for set.
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

} // namespace
