#pragma once

#include <string>

#include "common/error.h"

namespace qv {

/** What a command printed (standard output and error, in the order read) and its exit status. */
struct ExecResult {
    std::string output;
    /** The exit status 0..255; 128 plus the signal number when the shell was killed by a signal. */
    int exit_code;
};

enum class ExecError : int {
    POPEN_FAILED = 0,
    PCLOSE_FAILED = 1,
};

template <>
struct ErrorCodeText<ExecError> {
    std::string operator()(ExecError code) const;
};

/** Runs `cmd` through /bin/sh with standard error joined to standard output; no logging. */
Result<ExecResult, ExecError> exec_with_output(std::string cmd);

namespace tunnel_utils {

enum class ExecError : int {
    POPEN_FAILED = 0,
    PCLOSE_FAILED = 1,
    COMMAND_FAILED = 2,
};

/**
 * Runs and logs `cmd` (DEBUG, logger "OS_TUNNEL").
 * @return the whole output of a command that exited with status 0; COMMAND_FAILED for another
 *         status, POPEN_FAILED / PCLOSE_FAILED when the shell could not be run
 */
Result<std::string, ExecError> sys_cmd_with_output(std::string cmd);

} // namespace tunnel_utils

template <>
struct ErrorCodeText<tunnel_utils::ExecError> {
    std::string operator()(tunnel_utils::ExecError code) const;
};

/** Runs and logs `cmd` like `tunnel_utils::sys_cmd_with_output`; the outcome is only logged. */
void sys_cmd(std::string cmd);

/** "#" when the effective user is root, else "$": the prompt shown before logged commands. */
char command_prompt();

} // namespace qv
