#include "client/shell_command.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/logger.h"
#include "common/text_utils.h"

namespace qv {

static const Logger g_shell_logger{"OS_TUNNEL"};

std::string ErrorCodeText<ExecError>::operator()(ExecError code) const {
    switch (code) {
    case ExecError::POPEN_FAILED:
        return "popen()";
    case ExecError::PCLOSE_FAILED:
        return "pclose()";
    }
    return {};
}

std::string ErrorCodeText<tunnel_utils::ExecError>::operator()(tunnel_utils::ExecError code) const {
    switch (code) {
    case tunnel_utils::ExecError::POPEN_FAILED:
        return "popen()";
    case tunnel_utils::ExecError::PCLOSE_FAILED:
        return "pclose()";
    case tunnel_utils::ExecError::COMMAND_FAILED:
        return "Command failure";
    }
    return {};
}

char command_prompt() {
    return geteuid() == 0 ? '#' : '$';
}

namespace {

/**
 * Starts `sh -c cmd` with its standard output on a new pipe, as popen does, but with no signal
 * blocked: the program blocks SIGINT, SIGTERM and SIGHUP in every thread, and a command
 * inheriting that mask could not be stopped by them. The read end, or -1.
 */
int spawn_shell(const std::string &cmd, pid_t &pid) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    const char *argv[] = {"sh", "-c", cmd.c_str(), nullptr};
    int error = posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char *const *>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (error != 0) {
        close(fds[0]);
        return -1;
    }
    return fds[0];
}

} // namespace

Result<ExecResult, ExecError> exec_with_output(std::string cmd) {
    cmd += " 2>&1";
    pid_t pid = -1;
    int pipe = spawn_shell(cmd, pid);
    if (pipe < 0) {
        return make_error(ExecError::POPEN_FAILED);
    }
    ExecResult result{{}, 0};
    char buffer[128];
    for (;;) {
        ssize_t n = read(pipe, buffer, sizeof(buffer));
        if (n > 0) {
            result.output.append(buffer, size_t(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipe);
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) == -1 && errno == EINTR) {
    }
    if (waited == -1) {
        return make_error(ExecError::PCLOSE_FAILED);
    }
    // A shell killed by a signal has no exit status; it must not read as success.
    result.exit_code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return result;
}

namespace {

// The log lines shared by sys_cmd_with_output and sys_cmd; the outcome of the run, or its error.
Result<ExecResult, ExecError> run_logged(std::string_view func, const std::string &cmd) {
    QV_LOG_(g_shell_logger, LOG_LEVEL_DEBUG, "{}: {} {}", func, command_prompt(), cmd);
    auto result = exec_with_output(cmd);
    if (result.has_error()) {
        QV_LOG_(g_shell_logger, LOG_LEVEL_DEBUG, "{}: {}", func, result.error()->str());
        return result;
    }
    if (!result->output.empty()) {
        QV_LOG_(g_shell_logger, LOG_LEVEL_DEBUG, "{}: {}", func, utils::trim(result->output));
    }
    if (result->exit_code != 0) {
        QV_LOG_(g_shell_logger, LOG_LEVEL_DEBUG, "{}: Exit code: {}", func, result->exit_code);
    }
    return result;
}

} // namespace

Result<std::string, tunnel_utils::ExecError> tunnel_utils::sys_cmd_with_output(std::string cmd) {
    auto result = run_logged("sys_cmd_with_output", cmd);
    if (result.has_error()) {
        const auto &e = result.error();
        if (e->code == qv::ExecError::POPEN_FAILED) {
            return make_error(ExecError::POPEN_FAILED, fmt::format("popen() failed: {}", e->str()));
        }
        return make_error(ExecError::PCLOSE_FAILED, fmt::format("pclose() failed: {}", e->str()));
    }
    if (result->exit_code != 0) {
        return make_error(
                ExecError::COMMAND_FAILED, fmt::format("Command failed: Non-zero exit code: {}", result->exit_code));
    }
    return std::move(result->output);
}

void sys_cmd(std::string cmd) {
    run_logged("sys_cmd", cmd);
}

} // namespace qv
