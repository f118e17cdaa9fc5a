#pragma once

// Endpoint connectors: open the session of an endpoint upstream and hand the open upstream,
// or an error, to the VPN client through a result handler. A single connector drives one
// upstream; the fallbackable connector runs a main and a fallback single connector, starting
// the fallback after a delay, or at once when the main one fails. Results of the single
// connectors reach the fallbackable one, and its result reaches the VPN client, as posted
// tasks, so no state machine runs from inside another's action. Loop thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "common/event_loop.h"
#include "common/fsm.h"
#include "common/logger.h"
#include "common/utils.h"
#include "vpn/server_upstream.h"

struct VpnEventLoop;

namespace qv {

class UpstreamOwner;

/** An upstream whose session is open, or the error that ended the attempt. */
struct EndpointConnectorResult {
    std::variant<std::unique_ptr<ServerUpstream>, VpnError> value;

    bool is_upstream() const {
        return std::holds_alternative<std::unique_ptr<ServerUpstream>>(value);
    }
    /** Null when the result is an error or the upstream was moved out. */
    std::unique_ptr<ServerUpstream> *upstream() {
        return std::get_if<std::unique_ptr<ServerUpstream>>(&value);
    }
    const VpnError *error() const {
        return std::get_if<VpnError>(&value);
    }
};

struct EndpointConnectorResultHandler {
    void (*func)(void *arg, EndpointConnectorResult *result);
    void *arg;
};

struct EndpointConnectorParameters {
    VpnEventLoop *ev_loop = nullptr;
    /** Handed to the upstream's `init`. */
    UpstreamOwner *parent = nullptr;
    /** The handler the upstream gets once its session is open. */
    ServerHandler upstream_handler{};
    EndpointConnectorResultHandler result_handler{};
};

class EndpointConnector {
public:
    explicit EndpointConnector(EndpointConnectorParameters parameters)
            : parameters(parameters) {
    }
    EndpointConnector(const EndpointConnector &) = delete;
    EndpointConnector &operator=(const EndpointConnector &) = delete;
    virtual ~EndpointConnector() = default;

    /**
     * Starts connecting. Code 0: started, and exactly one result follows through
     * `result_handler` unless the connector is disconnected or destroyed first.
     */
    virtual VpnError connect(std::optional<Millis> timeout) = 0;
    /** Stops connecting; a stopped single connector reports nothing. */
    virtual void disconnect() = 0;
    virtual void handle_sleep() = 0;
    virtual void handle_wake() = 0;

    EndpointConnectorParameters parameters;
};

/** Opens one upstream's session ("SUCONNECTOR"). */
class SingleUpstreamConnector : public EndpointConnector {
public:
    enum State {
        S_DISCONNECTED = 0,
        S_CONNECTING = 1,
        S_DISCONNECTING = 2,
    };
    enum Event {
        E_RUN_CONNECT = 0,
        E_DISCONNECT = 1,
        E_DEFERRED_DISCONNECT = 2,
        E_SESSION_OPENED = 3,
        E_SESSION_CLOSED = 4,
        E_SESSION_ERROR = 5,
        E_HEALTH_CHECK_ERROR = 6,
    };

    SingleUpstreamConnector(EndpointConnectorParameters parameters, std::unique_ptr<ServerUpstream> upstream);
    /** Cancels the deferred task and destroys an upstream it still owns; reports nothing. */
    ~SingleUpstreamConnector() override;

    /** {1, "Invalid state"} unless idle; {1, "Failed to initialize upstream"}; {1, "Failed to open session with endpoint"}. */
    VpnError connect(std::optional<Millis> timeout) override;
    void disconnect() override;
    /** Passed to the upstream only while connecting. */
    void handle_sleep() override;
    void handle_wake() override;

    int state() const;

    struct Inner;

private:
    std::unique_ptr<Inner> m_inner;
};

/** Runs a main and a fallback single connector ("FBUCONNECTOR"). */
class FallbackableUpstreamConnector : public EndpointConnector {
public:
    FallbackableUpstreamConnector(EndpointConnectorParameters parameters, std::unique_ptr<ServerUpstream> main,
            std::unique_ptr<ServerUpstream> fallback, uint32_t fallback_delay_ms);
    ~FallbackableUpstreamConnector() override;

    /** Always {0}: a main connector that cannot start makes the fallback start from a posted task. */
    VpnError connect(std::optional<Millis> timeout) override;
    void disconnect() override;
    void handle_sleep() override;
    void handle_wake() override;

    /** Monotonic clock in nanoseconds; replaceable for tests. */
    std::function<int64_t()> clock;

private:
    struct Relay {
        FallbackableUpstreamConnector *self;
        bool main;
    };

    static void relay_result(void *arg, EndpointConnectorResult *result);
    void start_fallback();
    void submit_start_fallback();
    void handle_connect_result(bool from_main, EndpointConnectorResult result);
    void report(EndpointConnectorResult result);

    std::unique_ptr<SingleUpstreamConnector> m_main;
    bool m_main_done = false;
    int64_t m_start_ns = 0;
    event_loop::AutoTaskId m_main_result_task;
    std::unique_ptr<SingleUpstreamConnector> m_fallback;
    uint32_t m_fallback_delay_ms;
    bool m_fallback_started = false;
    bool m_fallback_done = false;
    event_loop::AutoTaskId m_start_fallback_task;
    event_loop::AutoTaskId m_fallback_result_task;
    std::optional<Millis> m_timeout;
    int32_t m_id;
    Relay m_main_relay{this, true};
    Relay m_fallback_relay{this, false};
    Logger m_log{"FBUCONNECTOR"};
};

} // namespace qv
