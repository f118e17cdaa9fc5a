#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/defs.h"
#include "common/error.h"
#include "common/logger.h"
#include "dns/net/cancellation.h"
#include "dns/net/coro.h"
#include "dns/net/event_loop.h"
#include "dns/net/ldns_pkt_ptr.h"
#include "dns/net/socket_factory.h"
#include "dns/proxy/forwarder/dns64.h"
#include "dns/proxy/dnsproxy_error.h"
#include "dns/proxy/forwarder/forwarder_records.h"
#include "dns/proxy/forwarder/response_cache.h"
#include "dns/proxy/forwarder/retransmission_detector.h"
#include "dns/upstream/dns_message_info.h"
#include "dns/upstream/upstream.h"

namespace qv::dns {

struct DnsProxySettings;
struct DnsProxyEvents;
struct FilterEnv;
class DnsFilterManager;

/** The answer or the error of an upstream exchange, and the upstream that produced it. */
struct UpstreamExchangeResult {
    ExchangeResult result;
    /** None for the errors made by the forwarder itself (internal error, shutting down). */
    Upstream *upstream = nullptr;
};

/**
 * The request processor of one DNS proxy: answers malformed and special queries itself,
 * and the others through its upstreams and fallbacks.
 *
 * Threads: `init` runs on the caller's thread before the proxy's loop thread starts; after
 * that `deinit` and the request path run on the loop thread only. Coroutines of the request
 * path hold a weak reference to the shutdown guard, so they may outlive `deinit` (and the
 * forwarder): they then end with no answer and touch nothing.
 */
class DnsForwarder {
public:
    /** Result of the request path of one message. */
    struct HandleMessageResult {
        /** Wire form of the answer; empty: nothing is sent. */
        Uint8Vector response;
        QueryProcessedEvent event;
        /** The handling gave up on a time-out (its own or an upstream's). */
        bool timed_out = false;
    };

    /** Empty: no upstreams, cache capacity 128, generator state 1. */
    DnsForwarder();
    ~DnsForwarder();

    DnsForwarder(const DnsForwarder &) = delete;
    DnsForwarder &operator=(const DnsForwarder &) = delete;

    /**
     * Creates the socket factory (with the outbound proxy and its bootstrapper when the
     * settings name one), the upstreams and fallbacks, and seeds the generator.
     * `settings` and `events` are not copied: they must outlive the forwarder.
     * Errors (all but the last after running `deinit`): INVALID_IPV4 / INVALID_IPV6 with the
     * offending text as message, UPSTREAM_INIT_ERROR when no upstream was created and no
     * usable fallback was, FILTER_LOAD_ERROR for an empty filter manager handle.
     */
    Error<DnsProxyInitError> init(EventLoopPtr loop, DnsProxySettings &settings, DnsProxyEvents &events,
            std::shared_ptr<DnsFilterManager> filter_manager);

    /**
     * Ends every pending coroutine (through the guard): each upstream exchange in flight is
     * cancelled first, while its upstream and the outbound proxy are still there, so that it
     * resumes and ends on a later loop turn; then frees the upstreams. Safe to repeat.
     */
    void deinit();

    /**
     * Handles one DNS message, continuing on the loop thread whatever thread awaits it. The
     * message bytes and `info` (may be null) are copied before the first suspension. Result:
     * the answer's wire form, or empty when nothing is to be sent (a message under 12 bytes,
     * a time-out or upstream failure without the SERVFAIL switch, a forwarder gone meanwhile).
     */
    coro::Task<Uint8Vector> handle_message(Uint8View message, const DnsMessageInfo *info);

    /**
     * Answers `message` at once, on the loop thread, when it is a plain query whose answer
     * from the cache was already sent to a client of the same shape: `answer` then holds the
     * bytes `handle_message` would give. False leaves the message to `handle_message`: not such
     * a query, a miss or an expired entry, the cache or the forwarder off, a processed-event
     * callback set or debug logging on.
     */
    bool answer_at_once(Uint8View message, const DnsMessageInfo &info, Uint8Vector &answer);

    /** Background refreshes in flight at most, unless `set_refresh_limit` says otherwise. */
    static constexpr size_t DEFAULT_REFRESH_LIMIT = 64;

    /**
     * The most descriptors one request may hold at once (at least 1): only plain upstreams
     * hold sockets per exchange (one; behind a SOCKS5_UDP outbound proxy two, and what the
     * settings say its server holds in this process per association), and all upstreams are
     * asked at once while their round-trip times are unknown and in parallel mode; the
     * fallbacks are asked after them, and when they are asked on the upstreams' failure their
     * exchanges outlive the request's time-out, so that their sockets add to the upstreams'.
     * Valid after `init`.
     */
    size_t sockets_per_request() const;

    /**
     * Background refreshes in flight at most (at least 1): an expired entry hit while that many
     * are out is served stale and not refreshed.
     */
    void set_refresh_limit(size_t limit);

    /**
     * Counts the refreshes in flight in `count`, which the forwarders that follow this one take
     * over: a refresh of a forwarder gone holds its socket until its exchange ends, and still
     * counts against the limit until then. Called before the first refresh.
     */
    void share_refresh_count(std::shared_ptr<size_t> count);

private:
    friend class DnsForwarderTestPeer;
    struct FilteringContext;
    struct CachedAnswer;

    coro::Task<Uint8Vector> handle_message_copied(Uint8Vector message, std::optional<DnsMessageInfo> info);
    coro::Task<Uint8Vector> handle_message_with_timeout(
            ldns_pkt_ptr request, std::optional<DnsMessageInfo> info, bool retransmitted);
    coro::Task<HandleMessageResult> handle_message_internal(
            ldns_pkt_ptr request, std::optional<DnsMessageInfo> info, bool retransmitted);
    /** Yields a timed-out result once `timeout` has passed; touches no member after its start. */
    coro::Task<HandleMessageResult> handle_timeout_timer(std::shared_ptr<EventLoop::Sleep> sleep);
    /** The request path's time-out: `upstream_timeout`, or 5000 ms below 1 ms. */
    Millis request_timeout() const;

    coro::Task<UpstreamExchangeResult> do_upstreams_exchange(
            std::string_view domain, ldns_pkt *request, bool retransmitted, const DnsMessageInfo *info);
    coro::Task<UpstreamExchangeResult> do_parallel_exchange(std::vector<Upstream *> upstreams, ldns_pkt *request,
            const DnsMessageInfo *info, Millis timeout, bool wait_all);
    /**
     * `cancel` (may be null) ends the exchange early; it still records its RTT sample. The
     * forwarder's `deinit` ends it too.
     */
    coro::Task<UpstreamExchangeResult> do_upstream_exchange(Upstream *upstream, const ldns_pkt *request,
            const DnsMessageInfo *info, Millis timeout, coro::Cancellation *cancel = nullptr);
    /**
     * Refreshes the expired cache entry `key` of `request` (as received), which must be in
     * `m_refreshing` and leaves it when the refresh ends. The request filter runs first, as on
     * the request path (a blocked query erases the entry), so the response passes over the
     * upstream's answer keep its exception rules; then the answer replaces the entry. A failed
     * exchange, a blocked answer or one the cache refuses erases it.
     */
    coro::Task<void> optimistic_cache_background_resolve(
            ldns_pkt_ptr request, std::string domain, std::string key, std::optional<DnsMessageInfo> info);
    /** One value of the MINSTD generator, in 1 .. 2^31 - 2. */
    uint32_t next_random();

    // Steps of the request path whose work is done elsewhere; each leaves the message as it is
    // until its component is plugged in.
    FilterEnv filter_env();
    coro::Task<std::optional<ldns_pkt_ptr>> apply_filter(FilteringContext &context);
    coro::Task<std::optional<ldns_pkt_ptr>> handle_response(FilteringContext &context, Upstream *upstream,
            std::string_view domain, uint16_t qtype, const DnsMessageInfo *info);
    /** `handle_response`, then the DNS64 synthesis of an AAAA answer without AAAA records. */
    coro::Task<std::optional<ldns_pkt_ptr>> process_response(FilteringContext &context, Upstream *upstream,
            std::string_view domain, uint16_t qtype, const DnsMessageInfo *info);
    /**
     * Replaces the context's AAAA answer without AAAA records by one synthesised from the A
     * records; the A answer's CNAME targets and addresses go through the response filter
     * first, and a blocking answer (reason BR_RESPONSE_CNAME or BR_RESPONSE_IP, the event
     * finalized) is returned in place of the synthesis.
     */
    coro::Task<std::optional<ldns_pkt_ptr>> dns64_synthesize(
            FilteringContext &context, Upstream *upstream, const DnsMessageInfo *info);
    bool finalize_dnssec_log_logic(ldns_pkt *response, bool do_added);
    void truncate_udp_response(ldns_pkt *response, const ldns_pkt *request, const DnsMessageInfo *info);
    /** The cached answer of `request` as received (none on a miss), and the key to store its answer under. */
    CachedAnswer cache_lookup(const ldns_pkt *request, bool block_ech);
    /** `finalize_processed_event` when a listener takes processed requests; else the error is only logged. */
    void finalize_event(QueryProcessedEvent &event, const ldns_pkt *request, const ldns_pkt *response,
            const ldns_pkt *upstream_response, std::optional<int32_t> upstream_id, const Error<DnsError> &error) const;
    /** Offers `response` to the cache; it is taken when stored. */
    bool cache_put(const std::string &key, ldns_pkt_ptr &response, std::optional<int32_t> upstream_id);
    void cache_erase(const std::string &key);
    void cache_set_capacity(size_t capacity);
    void cache_clear();
    void dns64_start_discovery();
    void dns64_stop();

    Logger m_log{"dns_forwarder"};
    EventLoopPtr m_loop;
    DnsProxySettings *m_settings = nullptr;
    DnsProxyEvents *m_events = nullptr;
    std::vector<UpstreamPtr> m_upstreams;
    std::vector<UpstreamPtr> m_fallbacks;
    std::shared_ptr<DnsFilterManager> m_filter_manager;
    std::shared_ptr<SocketFactory> m_socket_factory;
    std::shared_ptr<bool> m_shutdown_guard;
    /** Cancelled by `deinit`; held by every exchange in flight, which may outlive the forwarder. */
    std::shared_ptr<coro::Cancellation> m_stop_exchanges = std::make_shared<coro::Cancellation>();
    /** Request handlings and upstream exchanges whose coroutine has not ended; may outlive the forwarder. */
    std::shared_ptr<size_t> m_pending_work = std::make_shared<size_t>(0);
    ResponseCache m_cache;
    std::shared_ptr<dns64::State> m_dns64_state;
    RetransmissionDetector m_retransmission_detector;
    /** Cache keys with a background refresh in flight: one at a time per key. */
    std::unordered_set<std::string> m_refreshing;
    size_t m_refresh_limit = DEFAULT_REFRESH_LIMIT;
    /** Refreshes in flight, until their exchanges end: those of earlier forwarders too. */
    std::shared_ptr<size_t> m_refreshes = std::make_shared<size_t>(0);
    uint32_t m_random_state = 1;
    /** The key of the query `answer_at_once` looks at, reused from query to query. */
    std::string m_quick_key;
};

} // namespace qv::dns
