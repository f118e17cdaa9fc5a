#include "client/shell_command.h"

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include "common/logger.h"
#include "common/text_utils.h"

namespace qv {

static const Logger g_logger{"OS_TUNNEL"};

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

Result<ExecResult, ExecError> exec_with_output(std::string cmd) {
    cmd += " 2>&1";
    FILE *pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        return make_error(ExecError::POPEN_FAILED);
    }
    ExecResult result{{}, 0};
    char buffer[128];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        result.output.append(buffer, n);
    }
    int status = pclose(pipe);
    if (status == -1) {
        return make_error(ExecError::PCLOSE_FAILED);
    }
    // A shell killed by a signal has no exit status; it must not read as success.
    result.exit_code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return result;
}

namespace {

// The log lines shared by sys_cmd_with_output and sys_cmd; the outcome of the run, or its error.
Result<ExecResult, ExecError> run_logged(std::string_view func, const std::string &cmd) {
    QV_LOG_(g_logger, LOG_LEVEL_DEBUG, "{}: {} {}", func, command_prompt(), cmd);
    auto result = exec_with_output(cmd);
    if (result.has_error()) {
        QV_LOG_(g_logger, LOG_LEVEL_DEBUG, "{}: {}", func, result.error()->str());
        return result;
    }
    if (!result->output.empty()) {
        QV_LOG_(g_logger, LOG_LEVEL_DEBUG, "{}: {}", func, utils::trim(result->output));
    }
    if (result->exit_code != 0) {
        QV_LOG_(g_logger, LOG_LEVEL_DEBUG, "{}: Exit code: {}", func, result->exit_code);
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
