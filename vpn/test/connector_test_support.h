/*
 * Provides test doubles for both ends of a connector: the upstream it drives and the handler it
 * reports to. A test sets the wanted outcomes in the probe, lets the connector call the upstream,
 * then raises session events by hand through the live pointer. The recorder stores what comes
 * back, and an optional signal wakes a test thread waiting for either side.
 */
#pragma once

// A scripted endpoint upstream whose counters outlive it (a probe shared with the test), and
// a recorder of connector results. Touch both on the loop thread only.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vpn/endpoint_connector.h"
#include "vpn/server_upstream.h"

namespace qv::test {

class ProbedUpstream;

/** What the test sees of one scripted upstream, also after it is gone. */
struct UpstreamProbe {
    bool init_ok = true;
    bool open_ok = true;
    int inits = 0;
    int opens = 0;
    int closes = 0;
    int deinits = 0;
    int sleeps = 0;
    int wakes = 0;
    int health_checks = 0;
    bool destroyed = false;
    // One entry per open_session call, in call order; nullopt records a call made without a
    // timeout.
    std::vector<std::optional<Millis>> timeouts;
    // Set by the upstream's constructor and cleared by its destructor, so check it for null before
    // raising events through it.
    ProbedUpstream *live = nullptr;
};

/** Wakes a waiting test thread when the loop thread changes something. */
struct LoopSignal {
    std::mutex mutex;
    std::condition_variable cv;
    // A waiter can note this number and wait for it to change, so a bump that comes before the
    // wait is not lost.
    int generation = 0;

    void bump() {
        {
            // The lock ends before the notify, so a woken thread does not at once block on a mutex
            // still held here.
            std::scoped_lock l(mutex);
            ++generation;
        }
        cv.notify_all();
    }
};

class ProbedUpstream : public ServerUpstream {
public:
    ProbedUpstream(std::shared_ptr<UpstreamProbe> probe, LoopSignal *signal = nullptr)
            : ServerUpstream(0)
            , probe(std::move(probe))
            , signal(signal) {
        this->probe->live = this;
    }
    ~ProbedUpstream() override {
        probe->destroyed = true;
        probe->live = nullptr;
    }

    bool init(UpstreamOwner *p, ServerHandler h) override {
        ++probe->inits;
        // The base is initialised even when the probe scripts a failure; only the returned result
        // changes.
        ServerUpstream::init(p, h);
        return probe->init_ok;
    }
    void deinit() override {
        ++probe->deinits;
    }
    bool open_session(std::optional<Millis> timeout) override {
        ++probe->opens;
        probe->timeouts.push_back(timeout);
        // Signalled after the counter and timeout are recorded, so a woken test finds this call
        // already in the probe.
        if (signal != nullptr) {
            signal->bump();
        }
        return probe->open_ok;
    }
    void close_session() override {
        ++probe->closes;
    }
    uint64_t open_connection(const TunnelAddressPair *, int, std::string_view) override {
        return NO_CONNECTION_ID;
    }
    void close_connection(uint64_t, bool, bool) override {
    }
    ssize_t send(uint64_t, const uint8_t *, size_t length) override {
        return ssize_t(length);
    }
    void consume(uint64_t, size_t) override {
    }
    size_t available_to_send(uint64_t) override {
        return 0;
    }
    void update_flow_control(uint64_t, FlowControlInfo) override {
    }
    void do_health_check() override {
        ++probe->health_checks;
    }
    void cancel_health_check() override {
    }
    VpnConnectionStats get_connection_stats() const override {
        return {1234, 0.5};
    }
    void on_icmp_request(IcmpEchoRequestEvent &) override {
    }
    void handle_sleep() override {
        ++probe->sleeps;
    }
    void handle_wake() override {
        ++probe->wakes;
    }

    void opened() {
        raise(SERVER_EVENT_SESSION_OPENED, nullptr);
    }
    void closed() {
        raise(SERVER_EVENT_SESSION_CLOSED, nullptr);
    }
    /** An error of the whole session, or of one connection with `id`. */
    void error(int code, const char *text, uint64_t id = NO_CONNECTION_ID) {
        // The event lives on this stack frame, so handlers may use its address only while raise
        // runs. The default id marks an error of the whole session.
        ServerErrorEvent e{id, {code, text}};
        raise(SERVER_EVENT_ERROR, &e);
    }
    void health_check_error(int code, const char *text) {
        // The payload here is a bare VpnError, not the ServerErrorEvent that error() sends.
        VpnError e{code, text};
        raise(SERVER_EVENT_HEALTH_CHECK_ERROR, &e);
    }

    std::shared_ptr<UpstreamProbe> probe;
    LoopSignal *signal;
};

/** One result a connector reported; the upstream is kept. */
struct ReportedResult {
    std::unique_ptr<ServerUpstream> upstream;
    int code = 0;
    std::string text;
};

struct ResultRecorder {
    std::vector<ReportedResult> results;
    LoopSignal *signal = nullptr;

    // The handler holds this recorder's address, so the recorder must not move or die while
    // results can still arrive.
    EndpointConnectorResultHandler handler() {
        return {&ResultRecorder::on_result, this};
    }
    static void on_result(void *arg, EndpointConnectorResult *result) {
        auto *self = static_cast<ResultRecorder *>(arg);
        ReportedResult r;
        // Ownership moves out of the result into the record, so the upstream lives as long as the
        // recorder keeps it. On success code stays 0 and text empty.
        if (std::unique_ptr<ServerUpstream> *u = result->upstream()) {
            r.upstream = std::move(*u);
        } else if (const VpnError *e = result->error()) {
            r.code = e->code;
            // Copied into a string, so the record does not depend on the error's pointer; a null
            // text becomes empty.
            r.text = e->text != nullptr ? e->text : "";
        }
        self->results.push_back(std::move(r));
        if (self->signal != nullptr) {
            self->signal->bump();
        }
    }
};

} // namespace qv::test
