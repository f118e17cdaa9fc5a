/*
 * Opens a session with an endpoint over one upstream, or over a main upstream with a fallback that
 * starts later, and passes the result to the owner's handler. A single connector drives its
 * upstream through a state machine: upstream events become transitions, which hand over the opened
 * upstream or report an error. The fallbackable connector runs two single ones and reports one
 * outcome. Closing after an error and handling child results are left to event loop tasks, because
 * both begin inside callbacks of the very objects they close or destroy. A disconnect by the owner
 * cancels these tasks.
 */
#include "vpn/endpoint_connector.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <string>
#include <utility>

#include "vpn/vpn_error_codes.h"

#define CLOG(lvl, fn, fmtstr, ...) QV_LOG_(m_log, lvl, "{}: [{}] " fmtstr, fn, m_id, ##__VA_ARGS__)
// Static callbacks receive their object as a void pointer, so this variant takes it explicitly.
#define ILOG(self, lvl, fn, fmtstr, ...) QV_LOG_((self)->m_log, lvl, "{}: [{}] " fmtstr, fn, (self)->m_id, ##__VA_ARGS__)
#define DBG ::qv::LOG_LEVEL_DEBUG
#define TRC ::qv::LOG_LEVEL_TRACE

namespace qv {

namespace {

std::atomic<int32_t> g_next_single_id{0};
std::atomic<int32_t> g_next_fallbackable_id{0};

// Indexed by the state and event numbers, so the order must follow the enums.
constexpr const char *STATE_NAMES[] = {"S_DISCONNECTED", "S_CONNECTING", "S_DISCONNECTING"};
constexpr const char *EVENT_NAMES[] = {"E_RUN_CONNECT", "E_DISCONNECT", "E_DEFERRED_DISCONNECT", "E_SESSION_OPENED",
        "E_SESSION_CLOSED", "E_SESSION_ERROR", "E_HEALTH_CHECK_ERROR"};

constexpr const char *INVALID_STATE = "Invalid state";
constexpr const char *UPSTREAM_INIT_FAILED = "Failed to initialize upstream";
constexpr const char *OPEN_SESSION_FAILED = "Failed to open session with endpoint";

// An error may come without a text, and a null C string must not reach the formatter.
const char *text_of(const VpnError &error) {
    return error.text != nullptr ? error.text : "";
}

// The monotonic clock does not jump when the system time is set, so the elapsed time that
// start_fallback takes from it stays true.
int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Single connector

struct SingleUpstreamConnector::Inner {
    using C = SingleUpstreamConnector;

    // The machine keeps this object's address as its context, so an Inner must stay where it was
    // built; the connector holds it by unique_ptr.
    Inner(EndpointConnectorParameters *parameters, std::unique_ptr<ServerUpstream> upstream)
            : fsm(make_fsm(this))
            , upstream(std::move(upstream))
            , parameters(parameters)
            , m_id(g_next_single_id.fetch_add(1)) {
    }

    // An opened session leads back to S_DISCONNECTED, since the upstream then belongs to the
    // owner. An error in S_CONNECTING goes through S_DISCONNECTING first, and the result is
    // reported when the deferred disconnect or a close arrives. Neither E_DISCONNECT row has a
    // report callback, so the owner's own disconnect yields no result.
    static Fsm::Parameters make_fsm(Inner *self) {
        Fsm::Parameters p;
        p.initial_state = C::S_DISCONNECTED;
        p.table = {
                {C::S_DISCONNECTED, C::E_RUN_CONNECT, nullptr, &Inner::do_connect, C::S_CONNECTING, nullptr},
                {C::S_DISCONNECTED, C::E_SESSION_CLOSED, nullptr, nullptr, Fsm::SAME_TARGET_STATE, nullptr},
                {C::S_DISCONNECTED, C::E_DISCONNECT, nullptr, nullptr, Fsm::SAME_TARGET_STATE, nullptr},
                {C::S_CONNECTING, C::E_SESSION_OPENED, nullptr, nullptr, C::S_DISCONNECTED, &Inner::hand_over},
                {C::S_CONNECTING, C::E_SESSION_CLOSED, nullptr, nullptr, C::S_DISCONNECTED, &Inner::report_error},
                {C::S_CONNECTING, C::E_SESSION_ERROR, nullptr, &Inner::submit_disconnect, C::S_DISCONNECTING,
                        nullptr},
                {C::S_DISCONNECTING, C::E_SESSION_CLOSED, nullptr, nullptr, C::S_DISCONNECTED, &Inner::report_error},
                {C::S_DISCONNECTING, C::E_DEFERRED_DISCONNECT, nullptr, &Inner::do_disconnect, C::S_DISCONNECTED,
                        &Inner::report_error},
                {Fsm::ANY_SOURCE_STATE, C::E_DISCONNECT, nullptr, &Inner::do_disconnect, C::S_DISCONNECTED, nullptr},
        };
        p.ctx = self;
        p.name = "SUCONNECTOR";
        p.state_names = STATE_NAMES;
        p.event_names = EVENT_NAMES;
        return p;
    }

    void set_pending_error(const VpnError &error) {
        // The text may belong to the upstream, which is closed before the error is reported.
        pending_error_text = text_of(error);
        // The pointer refers to the member string and holds only while that string is unchanged.
        pending_error = VpnError{error.code, pending_error_text.c_str()};
    }

    // The first failure wins: an error that arrives while the session is closing does not replace
    // its cause. Null data and code 0 count as no error.
    void record_error(const void *data) {
        const auto *error = static_cast<const VpnError *>(data);
        if (!pending_error.has_value() && error != nullptr && error->code != 0) {
            set_pending_error(*error);
        }
    }

    ServerHandler connecting_handler() {
        return {&Inner::upstream_handler, this};
    }

    // Runs inside the E_RUN_CONNECT transition and cannot return a failure, so it leaves one in
    // pending_error, where connect looks right after the transition.
    static void do_connect(void *ctx, void *data) {
        auto *self = static_cast<Inner *>(ctx);
        ILOG(self, TRC, "do_connect", "...");
        std::optional<Millis> timeout;
        if (data != nullptr) {
            // The event data is untyped: connect has to pass the address of a
            // std::optional<Millis> for this cast to hold.
            timeout = *static_cast<std::optional<Millis> *>(data);
        }
        self->upstream->handler = self->connecting_handler();
        if (!self->upstream->open_session(timeout)) {
            self->pending_error = VpnError{VPN_EC_ERROR, OPEN_SESSION_FAILED};
        }
        ILOG(self, TRC, "do_connect", "Done");
    }

    static void submit_disconnect(void *ctx, void *data) {
        auto *self = static_cast<Inner *>(ctx);
        ILOG(self, TRC, "submit_disconnect", "...");
        self->record_error(data);
        // The error comes from the upstream's own callback, so closing the upstream waits for a
        // loop task instead of happening underneath that callback.
        self->deferred_disconnect = event_loop::submit(self->parameters->ev_loop, [self] {
            // This task is already running, so its handle is given up first; otherwise
            // do_disconnect would reset the handle of the task it runs in.
            self->deferred_disconnect.release();
            self->fsm.perform_transition(C::E_DEFERRED_DISCONNECT, nullptr);
        });
        ILOG(self, TRC, "submit_disconnect", "Done");
    }

    static void do_disconnect(void *ctx, void *data) {
        auto *self = static_cast<Inner *>(ctx);
        ILOG(self, TRC, "do_disconnect", "...");
        self->record_error(data);
        // Null once hand_over has moved the upstream to the owner.
        if (self->upstream != nullptr) {
            self->upstream->close_session();
            self->upstream->deinit();
        }
        // Drops a disconnect that is still queued when the owner disconnects first.
        self->deferred_disconnect.reset();
        ILOG(self, TRC, "do_disconnect", "Done");
    }

    static void hand_over(void *ctx, void *) {
        auto *self = static_cast<Inner *>(ctx);
        // Later events must reach the owner, so its handler is installed before the upstream moves
        // out. The move leaves the member null, and connect then answers with INVALID_STATE.
        self->upstream->handler = self->parameters->upstream_handler;
        EndpointConnectorResult result{std::move(self->upstream)};
        self->parameters->result_handler.func(self->parameters->result_handler.arg, &result);
    }

    static void report_error(void *ctx, void *data) {
        auto *self = static_cast<Inner *>(ctx);
        std::string text;
        VpnError error{0, nullptr};
        if (self->pending_error.has_value()) {
            // The text moves to a local that lasts until the handler returns. A handler that needs
            // it longer has to copy it, as relay_result does.
            text = std::move(self->pending_error_text);
            error = VpnError{self->pending_error->code, text.c_str()};
            self->pending_error.reset();
        } else if (data != nullptr) {
            error = *static_cast<const VpnError *>(data);
        }
        // A close with no recorded error gives a result with code 0 and no text.
        EndpointConnectorResult result{error};
        self->parameters->result_handler.func(self->parameters->result_handler.arg, &result);
    }

    static void upstream_handler(void *arg, ServerEvent what, void *data) {
        auto *self = static_cast<Inner *>(arg);
        switch (what) {
        case SERVER_EVENT_SESSION_OPENED:
            ILOG(self, DBG, "upstream_handler", "Session is opened successfully");
            self->fsm.perform_transition(C::E_SESSION_OPENED, nullptr);
            break;
        case SERVER_EVENT_SESSION_CLOSED:
            ILOG(self, DBG, "upstream_handler", "Server session is closed");
            self->fsm.perform_transition(C::E_SESSION_CLOSED, nullptr);
            break;
        case SERVER_EVENT_HEALTH_CHECK_ERROR: {
            auto *error = static_cast<VpnError *>(data);
            if (error != nullptr && error->code != 0) {
                ILOG(self, DBG, "upstream_handler", "Health check error: {} ({})", text_of(*error), error->code);
            } else {
                ILOG(self, DBG, "upstream_handler", "Health check succeeded");
            }
            self->fsm.perform_transition(C::E_HEALTH_CHECK_ERROR, data);
            break;
        }
        case SERVER_EVENT_ERROR: {
            auto *event = static_cast<ServerErrorEvent *>(data);
            ILOG(self, DBG, "upstream_handler", "Server session terminated with error: {} ({})",
                    text_of(event->error), event->error.code);
            // The error is only borrowed for this call; record_error copies the text that must
            // last until the report.
            self->fsm.perform_transition(C::E_SESSION_ERROR, &event->error);
            break;
        }
        default:
            break;
        }
    }

    Fsm fsm;
    std::unique_ptr<ServerUpstream> upstream;
    EndpointConnectorParameters *parameters;
    std::optional<VpnError> pending_error;
    std::string pending_error_text;
    event_loop::AutoTaskId deferred_disconnect;
    int32_t m_id;
    Logger m_log{"SUCONNECTOR"};
};

SingleUpstreamConnector::SingleUpstreamConnector(
        EndpointConnectorParameters parameters, std::unique_ptr<ServerUpstream> upstream)
        : EndpointConnector(parameters)
        , m_inner(std::make_unique<Inner>(&this->parameters, std::move(upstream))) {
}

SingleUpstreamConnector::~SingleUpstreamConnector() {
    // The queued task captures the Inner, so it is cancelled first. The upstream goes next, while
    // the Inner that its handler points to still exists.
    m_inner->deferred_disconnect.reset();
    m_inner->upstream.reset();
}

int SingleUpstreamConnector::state() const {
    return m_inner->fsm.get_state();
}

VpnError SingleUpstreamConnector::connect(std::optional<Millis> timeout) {
    Inner &in = *m_inner;
    QV_LOG_(in.m_log, TRC, "{}: [{}] ...", "connect", in.m_id);
    // An upstream that has been handed over cannot be opened again, so one connector yields at
    // most one session.
    if (in.fsm.get_state() != S_DISCONNECTED || in.upstream == nullptr) {
        QV_LOG_(in.m_log, DBG, "{}: [{}] Invalid state: {}", "connect", in.m_id, STATE_NAMES[in.fsm.get_state()]);
        return {VPN_EC_ERROR, INVALID_STATE};
    }
    if (!in.upstream->init(parameters.parent, in.connecting_handler())) {
        return {VPN_EC_ERROR, UPSTREAM_INIT_FAILED};
    }
    in.fsm.perform_transition(E_RUN_CONNECT, &timeout);
    // A session that cannot be opened is returned here and not through the result handler, so the
    // caller learns of it once. The error is taken out before disconnect so that it does not
    // linger for a later attempt.
    if (in.pending_error.has_value()) {
        VpnError error = *std::exchange(in.pending_error, std::nullopt);
        disconnect();
        QV_LOG_(in.m_log, DBG, "{}: [{}] Failed: {} ({})", "connect", in.m_id, text_of(error), error.code);
        return error;
    }
    QV_LOG_(in.m_log, TRC, "{}: [{}] Done", "connect", in.m_id);
    return {VPN_EC_NOERROR, nullptr};
}

void SingleUpstreamConnector::disconnect() {
    Inner &in = *m_inner;
    QV_LOG_(in.m_log, DBG, "{}: [{}] ...", "disconnect", in.m_id);
    in.fsm.perform_transition(E_DISCONNECT, nullptr);
    QV_LOG_(in.m_log, DBG, "{}: [{}] Done", "disconnect", in.m_id);
}

void SingleUpstreamConnector::handle_sleep() {
    // Sleep and wake are passed on only while connecting; after the hand-over the upstream's new
    // owner has to do it.
    if (m_inner->fsm.get_state() == S_CONNECTING && m_inner->upstream != nullptr) {
        m_inner->upstream->handle_sleep();
    }
}

void SingleUpstreamConnector::handle_wake() {
    if (m_inner->fsm.get_state() == S_CONNECTING && m_inner->upstream != nullptr) {
        m_inner->upstream->handle_wake();
    }
}

// ---------------------------------------------------------------------------------------
// Fallbackable connector

FallbackableUpstreamConnector::FallbackableUpstreamConnector(EndpointConnectorParameters parameters,
        std::unique_ptr<ServerUpstream> main, std::unique_ptr<ServerUpstream> fallback, uint32_t fallback_delay_ms)
        : EndpointConnector(parameters)
        , clock(&monotonic_ns)
        , m_fallback_delay_ms(fallback_delay_ms)
        , m_id(g_next_fallbackable_id.fetch_add(1)) {
    // Both children get the owner's parameters except for the result handler: their results go to
    // relay_result, with a Relay telling which child sent them. The addresses of the Relay members
    // are kept, so this object must not move.
    EndpointConnectorParameters p = parameters;
    p.result_handler = {&FallbackableUpstreamConnector::relay_result, &m_main_relay};
    m_main = std::make_unique<SingleUpstreamConnector>(p, std::move(main));
    p.result_handler = {&FallbackableUpstreamConnector::relay_result, &m_fallback_relay};
    m_fallback = std::make_unique<SingleUpstreamConnector>(p, std::move(fallback));
}

FallbackableUpstreamConnector::~FallbackableUpstreamConnector() {
    // The tasks capture this object, so they go before the children.
    m_main_result_task.reset();
    m_start_fallback_task.reset();
    m_fallback_result_task.reset();
    m_main.reset();
    m_fallback.reset();
}

// Returns VPN_EC_NOERROR in every case; failures come through the result handler. Even when main
// cannot start, that handler is not called from here, because the fallback is started by a
// submitted task.
VpnError FallbackableUpstreamConnector::connect(std::optional<Millis> timeout) {
    CLOG(DBG, "connect", "...");
    m_timeout = timeout;
    m_start_ns = clock();
    VpnError error = m_main != nullptr ? m_main->connect(timeout) : VpnError{VPN_EC_ERROR, INVALID_STATE};
    if (error.code != 0) {
        CLOG(DBG, "connect", "Failed to start connect to main upstream, trying fallback immediately");
        handle_connect_result(true, EndpointConnectorResult{error});
    } else {
        // Main gets a head start of m_fallback_delay_ms. If it fails sooner, handle_connect_result
        // starts the fallback without waiting out the delay.
        m_start_fallback_task = event_loop::schedule(
                parameters.ev_loop,
                [this] {
                    start_fallback();
                },
                m_fallback_delay_ms);
    }
    CLOG(DBG, "connect", "Done");
    return {VPN_EC_NOERROR, nullptr};
}

// A child calls this from inside its own transition, while handle_connect_result destroys that
// child. The result therefore moves into a task, and its handle lets disconnect cancel the
// delivery.
void FallbackableUpstreamConnector::relay_result(void *arg, EndpointConnectorResult *result) {
    auto *relay = static_cast<Relay *>(arg);
    FallbackableUpstreamConnector *self = relay->self;
    bool main = relay->main;
    event_loop::AutoTaskId &slot = main ? self->m_main_result_task : self->m_fallback_result_task;
    // An error's text lives only as long as the call: the task keeps its own copy.
    std::optional<std::string> text;
    if (const VpnError *error = result->error(); error != nullptr && error->text != nullptr) {
        text = error->text;
    }
    slot = event_loop::submit(
            self->parameters.ev_loop, [self, main, r = std::move(*result), text = std::move(text)]() mutable {
                (main ? self->m_main_result_task : self->m_fallback_result_task).release();
                // The pointer is set only now, when the closure no longer moves: moving a short
                // string moves its characters too, which would leave an earlier pointer stale.
                if (VpnError *error = std::get_if<VpnError>(&r.value); error != nullptr && text.has_value()) {
                    error->text = text->c_str();
                }
                self->handle_connect_result(main, std::move(r));
            });
}

void FallbackableUpstreamConnector::submit_start_fallback() {
    // Shares its handle with the delayed start, which it replaces.
    m_start_fallback_task = event_loop::submit(parameters.ev_loop, [this] {
        start_fallback();
    });
}

void FallbackableUpstreamConnector::start_fallback() {
    m_start_fallback_task.release();
    // Set before connect, so that handle_connect_result does not start the fallback again when it
    // fails at once.
    m_fallback_started = true;
    std::optional<Millis> timeout;
    if (m_timeout.has_value()) {
        int64_t elapsed_ms = (clock() - m_start_ns) / 1'000'000;
        int64_t total = m_timeout->count();
        // The fallback gets what is left of the timeout, but at least a tenth of it. With 10000 ms
        // in total, a start after 3000 ms leaves 7000 ms; a start after 9500 ms gets 1000 ms
        // instead of 500, so the whole attempt can outlast the given timeout.
        timeout = Millis(std::max(total - elapsed_ms, total / 10));
    }
    VpnError error = m_fallback != nullptr ? m_fallback->connect(timeout) : VpnError{VPN_EC_ERROR, INVALID_STATE};
    if (error.code != 0) {
        handle_connect_result(false, EndpointConnectorResult{error});
    }
}

// A success settles the race at once. A failure is reported only if the other side has finished
// already; otherwise it is dropped, so when both fail the owner sees the later error.
void FallbackableUpstreamConnector::handle_connect_result(bool from_main, EndpointConnectorResult result) {
    if (result.is_upstream()) {
        CLOG(DBG, "handle_connect_result", "Got successful result from {} connector", from_main ? "main" : "fallback");
        // The loser is closed through its state machine before report destroys it.
        SingleUpstreamConnector *other = from_main ? m_fallback.get() : m_main.get();
        if (other != nullptr) {
            other->disconnect();
        }
    }
    if (from_main) {
        m_main.reset();
        m_main_done = true;
        m_main_result_task.release();
    } else {
        m_fallback.reset();
        m_fallback_done = true;
        m_fallback_result_task.release();
    }
    // Reached with the second of the two results, whichever kind it is: when main fails and the
    // fallback then opens, the upstream is reported from here.
    if (m_main_done && m_fallback_done) {
        CLOG(DBG, "handle_connect_result", "Both endpoint connectors failed");
        report(std::move(result));
        return;
    }
    if (result.is_upstream()) {
        report(std::move(result));
        return;
    }
    // Main failed during its head start. If the fallback is already running, nothing is done and
    // its result is awaited.
    if (!m_fallback_started) {
        CLOG(DBG, "handle_connect_result", "Main protocol failed, trying fallback immediately");
        submit_start_fallback();
    }
}

void FallbackableUpstreamConnector::report(EndpointConnectorResult result) {
    // The handler must not destroy this connector, because members are still written after it
    // returns. VpnClient keeps to this by dropping the connector from a posted task.
    parameters.result_handler.func(parameters.result_handler.arg, &result);
    result = EndpointConnectorResult{};
    // Without its children the connector is spent: a further connect ends in an INVALID_STATE
    // result.
    m_main.reset();
    m_fallback.reset();
    m_main_done = false;
    m_fallback_done = false;
    m_fallback_started = false;
    m_fallback_delay_ms = 0;
    m_start_ns = 0;
    m_main_result_task.reset();
    m_start_fallback_task.reset();
    m_fallback_result_task.reset();
}

void FallbackableUpstreamConnector::disconnect() {
    CLOG(DBG, "disconnect", "...");
    if (!m_main_done && m_main != nullptr) {
        m_main->disconnect();
    }
    // Reset after the child's disconnect, so that a result queued while the child closes is
    // dropped as well.
    m_main_result_task.reset();
    if (m_fallback_started && !m_fallback_done && m_fallback != nullptr) {
        m_fallback->disconnect();
    }
    m_start_fallback_task.reset();
    m_fallback_result_task.reset();
    CLOG(DBG, "disconnect", "Done");
}

void FallbackableUpstreamConnector::handle_sleep() {
    if (!m_main_done && m_main != nullptr) {
        m_main->handle_sleep();
    }
    // A fallback that has not been started has no session to notify.
    if (m_fallback_started && !m_fallback_done && m_fallback != nullptr) {
        m_fallback->handle_sleep();
    }
}

void FallbackableUpstreamConnector::handle_wake() {
    if (!m_main_done && m_main != nullptr) {
        m_main->handle_wake();
    }
    if (m_fallback_started && !m_fallback_done && m_fallback != nullptr) {
        m_fallback->handle_wake();
    }
}

} // namespace qv
