#pragma once

#include <memory>
#include <string_view>

#include "common/defs.h"
#include "dns/net/coro.h"
#include "dns/proxy/dns_message_handler.h"
#include "dns/proxy/dnsproxy_error.h"
#include "dns/proxy/dnsproxy_events.h"
#include "dns/proxy/dnsproxy_settings.h"

namespace qv::dns {

/**
 * One DNS proxy: its own event-loop thread, its forwarder, its filter manager and its
 * listeners. `init` runs wholly on the caller's thread and starts the loop thread last;
 * afterwards everything but the calls below runs on that thread.
 *
 * Lifecycle: created, serving (after a successful `init`), stopped (after `deinit`, or a
 * failed `init`). `init`, `deinit`, `reapply_settings` and `get_settings` are called by
 * the owner one at a time; `handle_message_sync` may be called from any other thread.
 * The owner calls `deinit` before destroying the object.
 */
class DnsProxy : public DnsMessageHandler {
public:
    using DnsProxyInitResult = dns::DnsProxyInitResult;

    enum class State {
        CREATED,
        SERVING,
        STOPPED,
    };

    DnsProxy();
    /** Frees everything; stops nothing (call `deinit` first). */
    ~DnsProxy() override;

    DnsProxy(const DnsProxy &) = delete;
    DnsProxy &operator=(const DnsProxy &) = delete;

    /**
     * Starts the proxy: filters loaded, upstreams created, listeners bound (their ports
     * written back into the settings copy), then the loop thread started.
     * Returns {true, warning or empty}; on failure {false, error} after tearing the partial
     * proxy down again (the filter manager's, the forwarder's or a listener's error code).
     * Call once.
     */
    DnsProxyInitResult init(DnsProxySettings settings, DnsProxyEvents events);

    /**
     * Closes the listeners, shuts the forwarder down on the loop thread and joins it.
     * Returns at once when the proxy was never started or is already stopped.
     */
    void deinit();

    /**
     * Replaces the settings and rebuilds the forwarder (and the filters when
     * `reapply_filters`) on the loop thread, blocking until done. Listeners stay bound as
     * they are. Returns {false, PROXY_NOT_SET} unless serving; {false, error} when the new
     * filters fail (the old forwarder and rules stay) or the new forwarder fails (the proxy
     * then answers nothing until a successful call).
     */
    DnsProxyInitResult reapply_settings(DnsProxySettings settings, bool reapply_filters);

    /** The proxy's settings copy; after `init` its listeners carry the ports bound. */
    const DnsProxySettings &get_settings() const;

    State state() const;

    /**
     * The forwarder's answer to `message` (empty: no answer). Loop thread only; empty at
     * once while there is no forwarder.
     */
    coro::Task<Uint8Vector> handle_message(Uint8View message, DnsMessageInfo *info) override;
    bool answer_at_once(Uint8View message, const DnsMessageInfo &info, Uint8Vector &answer) override;

    /**
     * The same for a caller on another thread, blocking until the answer is there. Empty
     * when the proxy is not serving or has no forwarder. Never from the loop thread.
     */
    Uint8Vector handle_message_sync(Uint8View message, DnsMessageInfo *info);

    /** The library's version text. */
    static std::string_view version();

private:
    struct Impl;
    DnsProxyInitResult reapply_settings_internal(DnsProxySettings settings, bool reapply_filters);

    std::unique_ptr<Impl> m_impl;
};

} // namespace qv::dns
