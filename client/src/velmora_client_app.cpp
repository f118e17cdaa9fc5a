/*
 * Runs the client as a console program: it reads the options and the TOML configuration, starts
 * one session, sleeps until a signal or the core ends it, and turns the outcome into an exit code.
 * Signals are blocked before the first thread starts and are collected by one detached thread,
 * which acts on the shared AppState. Clearing keep_running wakes the main thread, and client_mutex
 * with client_alive keeps the signal threads off a client that is being torn down. The client is
 * registered in that state before it connects, so a stop also reaches a connect in progress.
 */
#include "client/velmora_client_app.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <toml++/toml.h>

#include "client/shell_command.h"
#include "common/net_utils.h"
#include "common/socket_address.h"
#include "common/text_utils.h"
#include "common/utils.h"
#include "net/cert_verify.h"

namespace qv {

static const Logger g_app_log{"VELMORA_CLIENT_APP"};
static const Logger g_cli_log{"VelmoraCliUtils"};

namespace {

// Lists the default routes; find_route_device takes the word after "dev" from the output.
constexpr const char *DEFAULT_ROUTE_COMMAND = "ip -o route show to default";

/**
 * Process-wide state of the program. Never destroyed: detached signal threads may still use
 * it while the process exits.
 */
struct AppState {
    // Changed under the mutex for the sake of the waiting main thread, but atomic because the
    // state callback reads it without the mutex.
    std::atomic<bool> keep_running{true};
    std::mutex keep_running_mutex;
    std::condition_variable keep_running_cv;
    /** The session reached the disconnected state with an error while it was meant to run. */
    std::atomic<bool> session_failed{false};

    /** Null until the client exists, then never reset. */
    std::atomic<VelmoraClient *> client_instance{nullptr};
    /** Guards the use of the client by the signal threads; `client_alive` is cleared before teardown. */
    std::mutex client_mutex;
    // A plain bool is enough, since it is read and written only with client_mutex held.
    bool client_alive = false;
};

// The static is initialised once even if two threads arrive together, and since only a pointer is
// static, no destructor runs at exit.
AppState &app() {
    static AppState *state = new AppState;
    return *state;
}

/** Clears the flag and wakes `main`; the mutex is taken only for the store, so no wake-up is lost. */
void stop_running() {
    AppState &s = app();
    {
        std::lock_guard lock(s.keep_running_mutex);
        s.keep_running.store(false);
    }
    // Called after the mutex is released, so the woken thread can take it at once.
    s.keep_running_cv.notify_all();
}

// Holds the mutex during the call, so teardown waits for it before it deletes the client. After
// teardown the pointer is still set but client_alive is false, and the notice is dropped.
void notify_client(VpnNetworkState state) {
    AppState &s = app();
    std::lock_guard lock(s.client_mutex);
    if (s.client_alive) {
        s.client_instance.load()->notify_network_change(state);
    }
}

/** A stop while `main` is still in the client's connect: the TUN set-up retries no more. */
void stop_client_setup() {
    AppState &s = app();
    std::lock_guard lock(s.client_mutex);
    if (s.client_alive) {
        s.client_instance.load()->stop_setup();
    }
}

// Runs on the thread that waits in sigwait, not in an asynchronous handler, so taking locks and
// starting threads is allowed. SIGHUP plays a network loss followed by a return one second later;
// the other signals end the program.
void sighandler(int sig) {
    if (app().client_instance.load() == nullptr) {
        // No client exists yet, so there is no session to close. _exit leaves without running
        // static destructors under a main thread that is still starting up.
        _exit(EXIT_CODE_START_FAILED);
    }
    if (sig == SIGHUP) {
        notify_client(VPN_NS_NOT_CONNECTED);
        // The pause gets its own thread so that this one goes straight back to sigwait; a SIGINT
        // within that second is handled without delay.
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            notify_client(VPN_NS_CONNECTED);
        }).detach();
        return;
    }
    // The flag is cleared before the set-up is stopped, so an error the core reports because of
    // the stop is not counted as a failed session.
    stop_running();
    stop_client_setup();
}

void setup_sighandler(sigset_t set) {
    for (;;) {
        int sig = 0;
        // On an error sig holds no signal, so the wait is simply repeated.
        if (sigwait(&set, &sig) != 0) {
            continue;
        }
        // The mask set in velmora_client_main still blocks these signals, so the default action
        // does not fire and a second SIGINT comes through sigwait too.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        sighandler(sig);
    }
}

std::string host_text(const sockaddr *addr) {
    if (addr == nullptr) {
        return "";
    }
    return SocketAddress(addr).host_str(true);
}

} // namespace

// The defaults of "s" and "loglevel" appear in the help but do not override the configuration
// file, because apply_cmd_args looks at the count, which stays 0 for an option that was not typed.
// The default of "config" is really used as the path.
cxxopts::Options make_cmd_options() {
    cxxopts::Options options("Velmora client", "Simple console client");
    options.set_width(120);
    // clang-format off
    options.add_options()
        ("s", "Skip verify certificate", cxxopts::value<bool>()->default_value("false"))
        ("c,config", "Config file name.", cxxopts::value<std::string>()->default_value("velmora_client.toml"))
        ("l,loglevel", "Logging level. Possible values: error, warn, info, debug, trace.",
                cxxopts::value<std::string>()->default_value("info"))
        ("h,help", "Print usage");
    // clang-format on
    return options;
}

// The numbers are written out by hand and have to agree with the EXIT_CODE constants that
// velmora_client_main returns.
std::string usage_text(const cxxopts::Options &options) {
    return options.help()
            + "\nExit codes:\n"
              "  0  stopped by SIGINT or SIGTERM, or the session ended without an error\n"
              "  1  help, invalid options or configuration, or a failed start\n"
              "  2  the session ended with an error (for example \"Authorization Required\")\n";
}

// Lets options given on the command line win over the file. An unknown log level returns false
// after the skip setting may already have been changed, so the caller has to give up the
// configuration then.
bool apply_cmd_args(VelmoraConfig &config, const cxxopts::ParseResult &result) {
    if (result.count("s") > 0) {
        bool value = result["s"].as<bool>();
        if (value != config.endpoint.skip_verification) {
            QV_LOG_(g_cli_log, LOG_LEVEL_INFO, "{}: Skip verification value was overwritten: old={}, new={}",
                    "apply_cmd_args", config.endpoint.skip_verification, value);
        }
        config.endpoint.skip_verification = value;
    }
    if (result.count("loglevel") > 0) {
        std::string text = result["loglevel"].as<std::string>();
        std::optional<LogLevel> level = parse_log_level(text);
        if (!level.has_value()) {
            QV_LOG_(g_cli_log, LOG_LEVEL_ERROR, "{}: Unexpected log level: {}", "apply_cmd_args", text);
            return false;
        }
        if (*level != config.loglevel) {
            QV_LOG_(g_cli_log, LOG_LEVEL_INFO, "{}: Log Level value was overwritten: old={}, new={}",
                    "apply_cmd_args", log_level_setting_name(config.loglevel), log_level_setting_name(*level));
            config.loglevel = *level;
        }
    }
    return true;
}

std::optional<std::string> find_route_device(std::string_view output) {
    // Every blank splits, so two blanks in a row give an empty piece.
    std::vector<std::string_view> pieces;
    // The piece without a following blank ends the loop, so even empty output gives one piece, an
    // empty one.
    for (size_t start = 0;;) {
        size_t blank = output.find(' ', start);
        pieces.push_back(utils::trim(output.substr(start, blank == std::string_view::npos ? blank : blank - start)));
        if (blank == std::string_view::npos) {
            break;
        }
        start = blank + 1;
    }
    // Stops one short of the end, so a "dev" in last place has no following piece to read and
    // counts as not found.
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (pieces[i] == "dev") {
            if (pieces[i + 1].empty()) {
                return std::nullopt;
            }
            return std::string(pieces[i + 1]);
        }
    }
    return std::nullopt;
}

// Fills in the interface only for a TUN listener that names none. A failure is just logged and the
// name stays empty, which later steps take as no binding. It has to run before make_callbacks,
// which copies the name.
void detect_bound_if(VelmoraConfig &config) {
    auto *tun = std::get_if<VelmoraConfig::TunSettings>(&config.listener);
    if (tun == nullptr || !tun->bound_if.empty()) {
        return;
    }
    QV_LOG_(g_cli_log, LOG_LEVEL_INFO, "{}: {} {}", "detect_bound_if", command_prompt(),
            DEFAULT_ROUTE_COMMAND);
    auto output = tunnel_utils::sys_cmd_with_output(DEFAULT_ROUTE_COMMAND);
    if (output.has_error()) {
        QV_LOG_(g_cli_log, LOG_LEVEL_ERROR, "{}: Failed to detect outbound interface automatically: {}",
                "detect_bound_if", output.error()->str());
        return;
    }
    QV_LOG_(g_cli_log, LOG_LEVEL_DEBUG, "{}: Detect command output: {}", "detect_bound_if", *output);
    std::optional<std::string> dev = find_route_device(*output);
    if (!dev.has_value()) {
        QV_LOG_(g_cli_log, LOG_LEVEL_WARN, "{}: Failed to detect outbound interface name", "detect_bound_if");
        return;
    }
    tun->bound_if = std::move(*dev);
    QV_LOG_(g_cli_log, LOG_LEVEL_INFO, "{}: Using automatically detected outbound interface: {}", "detect_bound_if",
            tun->bound_if);
}

// The destination reads "example.org(address)" when both parts are known, and the domain alone
// when there is no address. A protocol other than TCP is shown as UDP, and an unlisted action
// leaves its place empty.
std::string connection_info_text(const VpnConnectionInfoEvent &event) {
    std::string destination(utils::safe_string_view(event.domain));
    if (event.destination != nullptr) {
        destination = fmt::format("{}({})", destination, host_text(event.destination));
    }
    std::string_view action;
    switch (event.action) {
    case VPN_FCA_BYPASS:
        action = "VPN_FCA_BYPASS";
        break;
    case VPN_FCA_TUNNEL:
        action = "VPN_FCA_TUNNEL";
        break;
    case VPN_FCA_REJECT:
        action = "VPN_FCA_REJECT";
        break;
    default:
        break;
    }
    return fmt::format("{}, {} -> {}. Action: {}", event.protocol == IPPROTO_TCP ? "TCP" : "UDP",
            host_text(event.source), destination, action);
}

static std::function<void(SocketProtectEvent *)> get_protect_socket_callback(const VelmoraConfig &config) {
    const auto *tun = std::get_if<VelmoraConfig::TunSettings>(&config.listener);
    if (tun == nullptr) {
        return [](SocketProtectEvent *) {};
    }
    // The name is captured by value because the configuration is moved into the client after the
    // callbacks are made. A failed bind puts -1 into the event; otherwise its result stays as it
    // came.
    return [bound_if = tun->bound_if](SocketProtectEvent *event) {
        if (bound_if.empty()) {
            return;
        }
        if (0 != setsockopt(event->fd, SOL_SOCKET, SO_BINDTODEVICE, bound_if.data(), socklen_t(bound_if.size()))) {
            event->result = -1;
        }
    };
}

// The client turns to this callback only when neither its skip setting nor a CA store of its own
// has settled the certificate, hence the null store argument.
static std::function<void(VpnVerifyCertificateEvent *)> get_verify_certificate_callback() {
    return [](VpnVerifyCertificateEvent *event) {
        if (const char *error = tls_verify_cert_chain(event->cert, event->chain, nullptr)) {
            QV_LOG_(g_app_log, LOG_LEVEL_ERROR, "{}: Failed to verify certificate: {}", "operator()", error);
            event->result = -1;
        } else {
            QV_LOG_(g_app_log, LOG_LEVEL_TRACE, "{}: Certificate verified successfully", "operator()");
            event->result = 0;
        }
    };
}

// Only the disconnected state ends the program; while the core waits for recovery the session goes
// on and the delay is just logged. A disconnect without an error code stops the program too, but
// leaves session_failed unset.
static std::function<void(VpnStateChangedEvent *)> get_state_changed_callback() {
    return [](VpnStateChangedEvent *event) {
        switch (event->state) {
        case VPN_SS_CONNECTED:
            QV_LOG_(g_app_log, LOG_LEVEL_INFO, "{}: Successfully connected to endpoint", "operator()");
            break;
        case VPN_SS_WAITING_RECOVERY: {
            const VpnWaitingRecoveryInfo &info = event->waiting_recovery_info;
            QV_LOG_(g_app_log, LOG_LEVEL_INFO, "{}: Waiting recovery: to next={}ms error={} {}", "operator()",
                    info.time_to_next_ms, info.error.code, utils::safe_string_view(info.error.text));
            break;
        }
        case VPN_SS_DISCONNECTED:
            if (event->error.code != 0) {
                QV_LOG_(g_app_log, LOG_LEVEL_ERROR, "{}: Error: {} {}", "operator()", event->error.code,
                        utils::safe_string_view(event->error.text));
                // A failure only when nobody asked the session to stop.
                if (app().keep_running.load()) {
                    app().session_failed.store(true);
                }
            }
            // Has to follow the store to session_failed, since the main thread may wake at once
            // and read that flag. The other way round, a failed session could end with the code
            // for success.
            stop_running();
            break;
        default:
            break;
        }
    };
}

static std::function<void(VpnConnectionInfoEvent *)> get_connection_info_callback() {
    return [](VpnConnectionInfoEvent *event) {
        QV_LOG_(g_app_log, LOG_LEVEL_DEBUG, "{}: {}", "operator()", connection_info_text(*event));
    };
}

VpnCallbacks make_callbacks(const VelmoraConfig &config) {
    VpnCallbacks callbacks;
    callbacks.protect_socket = get_protect_socket_callback(config);
    callbacks.verify_certificate = get_verify_certificate_callback();
    callbacks.state_changed = get_state_changed_callback();
    // May stay empty, because the client tests this callback before calling it.
    callbacks.client_output = nullptr;
    callbacks.connection_info = get_connection_info_callback();
    return callbacks;
}

// The order of the steps is fixed in several places: signals before threads, command line before
// interface detection, callbacks before the configuration is moved, and registration of the client
// before the connect.
int velmora_client_main(int argc, char **argv) {
    // A write to a connection closed by the peer then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // Has to come before any thread is started, because a new thread inherits the mask. A thread
    // with these signals unblocked could receive SIGINT with its default action and end the
    // process without teardown.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(setup_sighandler, set).detach();

    cxxopts::Options options = make_cmd_options();
    cxxopts::ParseResult args = options.parse(argc, argv);
    // Help ends with the same code as a failed start, as the usage text says.
    if (args.count("help") > 0) {
        std::cout << usage_text(options) << std::endl;
        return EXIT_CODE_START_FAILED;
    }

    std::string path = args["config"].as<std::string>();
    toml::table root;
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        QV_LOG_(g_app_log, LOG_LEVEL_ERROR, "{}: Failed parsing configuration: {}", "main", e.description());
        return EXIT_CODE_START_FAILED;
    }
    std::optional<VelmoraConfig> parsed = build_config(root);
    if (!parsed.has_value()) {
        QV_LOG_(g_app_log, LOG_LEVEL_ERROR, "{}: Failed to parse config", "main");
        return EXIT_CODE_START_FAILED;
    }
    VelmoraConfig config = std::move(*parsed);
    if (!apply_cmd_args(config, args)) {
        return EXIT_CODE_START_FAILED;
    }
    // Runs before the new log level is set, so its messages still follow the earlier level.
    detect_bound_if(config);
    Logger::set_log_level(config.loglevel);
    set_post_quantum_group_enabled(config.post_quantum_group_enabled);

    // Must come before the move below, which takes the configuration away from this function.
    VpnCallbacks callbacks = make_callbacks(config);
    AppState &state = app();
    auto *client = new VelmoraClient(std::move(config), std::move(callbacks));
    {
        std::lock_guard lock(state.client_mutex);
        // Set before the DNS and connect steps so that a signal during a slow connect can reach
        // stop_setup. Once client_instance is stored, sighandler stops the session in order
        // instead of calling _exit.
        state.client_alive = true;
        state.client_instance.store(client);
    }

    // The signal threads stop using the client before it goes; a late SIGHUP notice finds it gone.
    auto teardown = [&state, client] {
        {
            std::lock_guard lock(state.client_mutex);
            // Taking the mutex waits for a signal thread that is inside a call, and any later one
            // sees false. client_instance keeps its old value, so this flag alone tells whether
            // the client may be used.
            state.client_alive = false;
        }
        // The destructor does not close the core, so this has to come before the delete.
        client->disconnect();
        delete client;
    };

    // The DNS servers are handed over before the connect, and a failure here skips the connect
    // altogether.
    Error<VelmoraClient::ConnectResultError> error = client->set_system_dns();
    if (!error) {
        error = client->connect(VelmoraClient::AutoSetup{});
    }
    if (error) {
        QV_LOG_(g_app_log, LOG_LEVEL_ERROR, "{}: {}", "main", error->str());
        // The failed step left no core; the own loop thread is stopped before the process ends.
        teardown();
        return EXIT_CODE_START_FAILED;
    }

    {
        std::unique_lock lock(state.keep_running_mutex);
        // The condition is tested before the first sleep, so a stop that came during the connect
        // ends the wait at once.
        state.keep_running_cv.wait(lock, [&state] {
            return !state.keep_running.load();
        });
    }
    // Not under `keep_running_mutex`: the core's thread reports the disconnected state during it.
    teardown();
    // After SIGINT keep_running is already false, so an error reported during teardown leaves
    // session_failed unset and the result is EXIT_CODE_OK. A session that failed by itself had set
    // the flag before the wait ended.
    return state.session_failed.load() ? EXIT_CODE_SESSION_FAILED : EXIT_CODE_OK;
}

} // namespace qv
