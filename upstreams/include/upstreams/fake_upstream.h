#pragma once

// An upstream without a peer. It takes connections and reports them opened on the next turn of
// the loop, but carries no data: the tunnel parks here the flows whose route it can decide
// only from their first bytes, and moves them away with `close_connection`.

#include <unordered_set>

#include "common/event_loop.h"
#include "vpn/server_upstream.h"

namespace qv {

class FakeUpstream : public ServerUpstream {
public:
    explicit FakeUpstream(int32_t id);
    /** Cancels the report task; raises no event. */
    ~FakeUpstream() override;

    void deinit() override {
    }
    /** Marks the session open; true, and no session event. */
    bool open_session(std::optional<Millis> timeout = std::nullopt) override;
    /** CONNECTION_CLOSED for every connection not yet reported opened or waiting to close. */
    void close_session() override;
    /** A new id from the parent; NO_CONNECTION_ID while closed. CONNECTION_OPENED follows from the loop. */
    uint64_t open_connection(const TunnelAddressPair *addresses, int protocol,
            std::string_view application_name) override;
    /** CONNECTION_CLOSED at once, or with `async` from the report task (nothing while closed). */
    void close_connection(uint64_t id, bool graceful, bool async) override;
    /** -1: no byte is ever taken. */
    ssize_t send(uint64_t id, const uint8_t *data, size_t length) override;
    void consume(uint64_t, size_t) override {
    }
    size_t available_to_send(uint64_t) override {
        return 0;
    }
    void update_flow_control(uint64_t, FlowControlInfo) override {
    }
    void do_health_check() override {
    }
    void cancel_health_check() override {
    }
    VpnConnectionStats get_connection_stats() const override {
        return {};
    }
    /** Nothing; the result is not written. */
    void on_icmp_request(IcmpEchoRequestEvent &) override {
    }

private:
    void post_report();
    void report();

    std::unordered_set<uint64_t> m_opening;
    std::unordered_set<uint64_t> m_closing;
    /** Ids taken out of `m_opening` by the running report task and not yet reported. */
    std::unordered_set<uint64_t> m_reporting;
    event_loop::AutoTaskId m_report_task;
    bool m_open = false;
};

} // namespace qv
