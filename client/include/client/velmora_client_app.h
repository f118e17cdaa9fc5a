#pragma once

// The client program around `qv::VelmoraClient`: command line, signal handling, the
// callables `main` hands to the client object, the outbound-interface detection and the wait.
//
// Exit codes: 0 after SIGINT / SIGTERM or a session that ended without an error, 1 for help
// and every start-up failure, 2 when the session ended with an error.

#include <optional>
#include <string>
#include <string_view>

#include <cxxopts.hpp>

#include "client/velmora_client.h"
#include "client/velmora_config.h"

namespace qv {

inline constexpr int EXIT_CODE_OK = 0;
inline constexpr int EXIT_CODE_START_FAILED = 1;
inline constexpr int EXIT_CODE_SESSION_FAILED = 2;

/** The program: see the exit codes above. */
int velmora_client_main(int argc, char **argv);

/** The program's options: `-s`, `-c/--config`, `-l/--loglevel`, `-h/--help`. */
cxxopts::Options make_cmd_options();

/** The usage text `--help` prints: the parser's own, then the exit codes. */
std::string usage_text(const cxxopts::Options &options);

/**
 * Applies `-s` and `--loglevel` when they stand on the command line.
 * @return false after logging "Unexpected log level: {}" when `--loglevel` names no level
 */
bool apply_cmd_args(VelmoraConfig &config, const cxxopts::ParseResult &result);

/** Fills an empty TUN `bound_if` from the default route; a failure is only logged. */
void detect_bound_if(VelmoraConfig &config);

/** The word after the first "dev" of `ip -o route show to default` output; nothing when none. */
std::optional<std::string> find_route_device(std::string_view output);

/** "TCP, 10.0.0.1 -> example.org(1.2.3.4). Action: VPN_FCA_TUNNEL" */
std::string connection_info_text(const VpnConnectionInfoEvent &event);

VpnCallbacks make_callbacks(const VelmoraConfig &config);

} // namespace qv
