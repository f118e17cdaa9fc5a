#pragma once

// The HTTP/2 endpoint upstream as its owner sees it: one session, spread inside over child
// sessions to the same endpoint (5 connections a child before another is opened, up to the
// child limit). Connections given to a child whose session is still opening wait as pending
// and are sent when it opens. The owner hears SESSION_OPENED once, and SESSION_CLOSED (or the
// fatal error of a child, such as a refused login) only when the last child has gone; any
// other child error closes that child alone. Loop thread only; a child may be destroyed from
// inside its own SESSION_CLOSED or session ERROR.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/event_loop.h"
#include "common/logger.h"
#include "vpn/server_upstream.h"

namespace qv {

class UpstreamMultiplexer : public ServerUpstream {
public:
    static constexpr size_t CONNECTIONS_PER_CHILD = 5;
    static constexpr size_t DEFAULT_CHILD_LIMIT = 8;

    using ChildFactory = std::function<std::unique_ptr<MultiplexableUpstream>(const UpstreamProtocolSettings &,
            int32_t child_id, UpstreamOwner *parent, void (*handler)(void *, ServerEvent, void *), void *handler_arg)>;

    /** A child limit of 0 means DEFAULT_CHILD_LIMIT. */
    UpstreamMultiplexer(int32_t id, const UpstreamProtocolSettings &protocol, size_t child_limit,
            ChildFactory make_child);
    /** Destroys every child; raises no event. */
    ~UpstreamMultiplexer() override;

    void deinit() override {
    }
    /** Opens the first child; false when a child exists or it cannot be opened. */
    bool open_session(std::optional<Millis> timeout = std::nullopt) override;
    /** Closes every child; pending connections end with ERROR {104, "Session closed"}. */
    void close_session() override;
    /** NO_CONNECTION_ID while there is no child (no id is taken then). */
    uint64_t open_connection(const TunnelAddressPair *addresses, int protocol,
            std::string_view application_name) override;
    /** The per-connection operations reach only connections sent on a child, not pending ones. */
    void close_connection(uint64_t id, bool graceful, bool async) override;
    ssize_t send(uint64_t id, const uint8_t *data, size_t length) override;
    void consume(uint64_t id, size_t length) override;
    size_t available_to_send(uint64_t id) override;
    void update_flow_control(uint64_t id, FlowControlInfo info) override;
    /** Checks every established child; only the first reports a send failure as HEALTH_CHECK_ERROR. */
    void do_health_check() override;
    void cancel_health_check() override;
    /** The largest round-trip time and the largest loss over the established children. */
    VpnConnectionStats get_connection_stats() const override;
    /** To the first established child; result -1 without one. */
    void on_icmp_request(IcmpEchoRequestEvent &event) override;
    int get_negotiated_group() override;
    void handle_sleep() override;
    void handle_wake() override;

    /** Children now (for tests and logs). */
    size_t children_count() const {
        return m_children.size();
    }

private:
    enum ChildState {
        CHILD_OPENING = 0,
        CHILD_ESTABLISHED = 1,
    };
    struct HandlerArg {
        UpstreamMultiplexer *mux;
        int32_t child_id;
    };
    struct ChildRecord {
        ChildState state = CHILD_OPENING;
        std::unique_ptr<HandlerArg> arg;
        std::unique_ptr<MultiplexableUpstream> upstream;
    };
    struct PendingConnection {
        int32_t child_id;
        TunnelAddressPair addresses;
        int protocol;
        std::string application_name;
    };

    size_t child_load(int32_t child_id) const;
    std::optional<int32_t> select_upstream(std::optional<int32_t> exclude, bool force) const;
    int32_t next_upstream_id() const;
    bool open_new_upstream(int32_t child_id, std::optional<Millis> timeout);
    /** Sends (or postpones) connection `id` on child `child_id`. */
    bool open_connection_on(int32_t child_id, uint64_t id, const TunnelAddressPair &addresses, int protocol,
            std::string_view application_name);
    void proceed_pending_connection(int32_t child_id, uint64_t id, const PendingConnection &pending);
    /** Raises ERROR {111, "Session closed"} for every connection pending on the child. */
    void fail_pending_connections(int32_t child_id);
    void close_upstream(int32_t child_id);
    MultiplexableUpstream *get_upstream_by_conn(uint64_t id) const;
    std::optional<int32_t> first_established() const;

    static void child_upstream_handler(void *arg, ServerEvent what, void *data);
    void on_child_event(int32_t child_id, ServerEvent what, void *data);

    std::unordered_map<uint64_t, int32_t> m_connections;
    /** Ordered by child id: "table order" is the order in which children were made. */
    std::map<int32_t, ChildRecord> m_children;
    size_t m_child_limit;
    /** Ordered by connection id: pending connections go out in the order they came. */
    std::map<uint64_t, PendingConnection> m_pending;
    ChildFactory m_make_child;
    /** Asynchronous closes of pending connections. */
    std::map<uint64_t, event_loop::AutoTaskId> m_pending_close_tasks;
    std::optional<VpnError> m_stored_error;
    std::string m_stored_error_text;
    bool m_session_reported = false;
    Logger m_log{"UPSTREAM_MUX"};
};

} // namespace qv
