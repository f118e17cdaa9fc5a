/*
 * Carries a DNS message from its bytes to the bytes of its answer. answer_at_once() serves simple
 * queries from answers the cache keeps in wire form. Otherwise handle_message() copies the input,
 * moves to the event loop, parses it and notes retransmissions, then races
 * handle_message_internal() against a timer. That step goes through cache, request filter,
 * upstream exchange, response processing and cache store, in this order. Code that resumes after a
 * wait checks the weak shutdown guard before it touches members, since deinit() may have run
 * meanwhile. An empty result means that nothing is to be sent.
 */
#include <charconv>

#include <stdbool.h>

#include <ldns/ldns.h>

#include "common/dns_wire.h"
#include "dns/net/parallel.h"
#include "dns/upstream/dns_message.h"
#include "forwarder_internal.h"
#include "forwarder_responses.h"
#include "ldns_status_name.h"

namespace qv::dns {

namespace {

constexpr size_t DNS_HEADER_SIZE = 12;
constexpr uint32_t CANARY_SOA_RETRY = 900;
constexpr uint32_t BLOCKING_SOA_RETRY = 60;
constexpr uint16_t DNSSEC_OK_UDP_SIZE = 4096;

// A failure to encode gives an empty vector, which further up means the same as no answer.
Uint8Vector wire_of(const ldns_pkt *pkt) {
    Result<Uint8Vector, DnsError> wire = message::encode(pkt);
    return wire.has_value() ? std::move(*wire) : Uint8Vector{};
}

std::string owner_text(const ldns_rr *rr) {
    char *text = ldns_rdf2str(ldns_rr_owner(rr));
    std::string out = text != nullptr ? text : "";
    free(text); // NOLINT(cppcoreguidelines-no-malloc)
    return out;
}

// The name without the root's dot.
std::string domain_of(std::string qname) {
    // "example.org." becomes "example.org", and the root "." becomes an empty string. A final dot
    // that is escaped belongs to the label and stays.
    if (ldns_dname_str_absolute(qname.c_str()) && !qname.empty()) {
        qname.pop_back();
    }
    return qname;
}

// No answer counts as NOERROR too: the filter let the query pass. The IPv6 and DDR blocks thus
// give way just to a filter answer with another code, such as NXDOMAIN.
bool has_noerror(const std::optional<ldns_pkt_ptr> &answer) {
    return !answer.has_value() || ldns_pkt_get_rcode(answer->get()) == LDNS_RCODE_NOERROR;
}

constexpr uint16_t OPT_RR_TYPE = 41;
constexpr size_t MAX_WIRE_NAME = 255;
constexpr size_t MAX_LABEL = 63;

// A query the cache can answer from kept bytes: opcode QUERY, one question with an uncompressed name, no
// other records but an OPT without options, extended code, version or flags besides DO,
// nothing after it. Whatever else ldns might take or refuse goes the slow way.
struct PlainQuery {
    uint16_t id = 0;
    // Offset just past the class field, counted from the start of the message, header included.
    size_t question_end = 0;
    uint16_t qtype = 0;
    uint16_t qclass = 0;
    bool edns = false;
    bool dnssec_ok = false;
    uint16_t udp_size = 0;
    bool cd = false;
};

// Checks the bytes without ldns. On false, `q` may be partly filled and must not be used.
bool read_plain_query(Uint8View msg, PlainQuery &q) {
    auto u16 = [&msg](size_t pos) {
        return uint16_t((msg[pos] << 8) | msg[pos + 1]);
    };
    // The size test has to come first, as the others read the header. The masks on byte 2 are the
    // response bit and the opcode, and the counts at 4, 6, 8 and 10 are those of the question,
    // answer, authority and additional sections.
    if (msg.size() < DNS_HEADER_SIZE || (msg[2] & 0x80) != 0 || (msg[2] & 0x78) != 0 || u16(4) != 1 || u16(6) != 0
            || u16(8) != 0 || u16(10) > 1) {
        return false;
    }
    size_t pos = DNS_HEADER_SIZE;
    while (true) {
        // A length above 63 has one of its top two bits set, as a compression pointer does.
        if (pos >= msg.size() || msg[pos] > MAX_LABEL) {
            return false;
        }
        size_t len = msg[pos];
        pos += 1 + len;
        // The limit counts length bytes and the closing zero. For example.org the position goes
        // 12, 20, 24, 25, which makes a name of 13 bytes.
        if (pos - DNS_HEADER_SIZE > MAX_WIRE_NAME) {
            return false;
        }
        if (len == 0) {
            break;
        }
    }
    if (pos + 4 > msg.size()) {
        return false;
    }
    q.id = u16(0);
    q.cd = (msg[3] & 0x10) != 0;
    q.qtype = u16(pos);
    q.qclass = u16(pos + 2);
    pos += 4;
    q.question_end = pos;
    if (u16(10) == 1) {
        constexpr size_t OPT_SIZE = 11;
        // An OPT without options takes 11 bytes: root owner (1), type (2), UDP size in place of
        // the class (2), extended code (1), version (1), flags (2) and data length (2). Requiring
        // it to end exactly at the message's end rules out trailing bytes. The mask 0x7f leaves
        // out the DO bit, which may be set.
        if (pos + OPT_SIZE != msg.size() || msg[pos] != 0 || u16(pos + 1) != OPT_RR_TYPE || msg[pos + 5] != 0
                || msg[pos + 6] != 0 || (msg[pos + 7] & 0x7f) != 0 || msg[pos + 8] != 0 || u16(pos + 9) != 0) {
            return false;
        }
        q.edns = true;
        q.udp_size = u16(pos + 3);
        q.dnssec_ok = (msg[pos + 7] & 0x80) != 0;
        return true;
    }
    return pos == msg.size();
}

// ResponseCache::make_key of the same query.
void plain_query_key(Uint8View msg, const PlainQuery &q, bool block_ech, std::string &key) {
    // The text has to match make_key() byte for byte, or entries stored on the slow path would not
    // be found here. An A query in class IN for Example.org with neither DO nor CD gives
    // "1|1|00|example.org.", and "1|1|00e|example.org." with ECH blocking.
    key.clear();
    char digits[8];
    auto number = [&](uint16_t value) {
        // Cannot fail: a 16-bit number has five digits at most and the array holds eight.
        auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
        key.append(digits, end);
    };
    number(q.qtype);
    key += '|';
    number(q.qclass);
    key += '|';
    key += q.dnssec_ok ? '1' : '0';
    key += q.cd ? '1' : '0';
    if (block_ech) {
        key += 'e';
    }
    key += '|';
    size_t pos = DNS_HEADER_SIZE;
    // The root has no labels, so the loop below would add nothing; its text is a single dot.
    if (msg[pos] == 0) {
        key += '.';
        return;
    }
    while (msg[pos] != 0) {
        size_t end = pos + 1 + msg[pos];
        for (size_t i = pos + 1; i < end; ++i) {
            char c = char(msg[i]);
            // A dot inside a label is escaped, so the single label "a.b" gives "a\.b." and does
            // not share a key with the two labels "a" and "b", which give "a.b.".
            if (c == '.' || c == '\\') {
                key += '\\';
            }
            key += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        }
        key += '.';
        pos = end;
    }
}

} // namespace

// Returns false whenever the message needs the slow path. A listener or debug logging forces that,
// since no event is built and no packet printed here. The guard is tested first because deinit()
// sets m_settings to null along with it. There is no hop to the event loop and m_quick_key is a
// shared scratch string without a lock, so calls must not overlap.
bool DnsForwarder::answer_at_once(Uint8View message, const DnsMessageInfo &info, Uint8Vector &answer) {
    if (m_shutdown_guard == nullptr || m_cache.capacity() == 0 || info.transparent
            || (m_events != nullptr && m_events->on_request_processed) || Logger::is_enabled(m_log, LOG_LEVEL_DEBUG)) {
        return false;
    }
    PlainQuery query;
    if (!read_plain_query(message, query)) {
        return false;
    }
    // The message's own choice goes before the setting. It is part of the key, so answers with and
    // without ECH blocking are kept apart.
    bool block_ech = info.block_ech.has_value() ? *info.block_ech : m_settings->block_ech;
    plain_query_key(message, query, block_ech, m_quick_key);
    // Must be built from the same three facts as in the remember_wire() call of
    // handle_message_internal(), or the kept bytes would be missed.
    uint32_t shape = ResponseCache::wire_shape(info.proto == utils::TP_UDP, query.edns, query.udp_size);
    // The question as the client spelled it, whereas the key is in lower case. For example.org it
    // is 17 bytes: 13 of name, 4 of type and class.
    Uint8View question = message.substr(DNS_HEADER_SIZE, query.question_end - DNS_HEADER_SIZE);
    if (!m_cache.answer_from_wire(m_quick_key, shape, query.id, question, answer)) {
        return false;
    }
    // As on the slow path, where this copy would be registered and, being answered at
    // once, unregistered again: an earlier copy still in flight loses its key.
    if (m_settings->enable_retransmission_handling && info.proto == utils::TP_UDP) {
        m_retransmission_detector.register_request(query.id, info.peer);
        m_retransmission_detector.unregister_request(query.id, info.peer);
    }
    return true;
}

void DnsForwarder::finalize_event(QueryProcessedEvent &event, const ldns_pkt *request, const ldns_pkt *response,
        const ldns_pkt *upstream_response, std::optional<int32_t> upstream_id, const Error<DnsError> &error) const {
    // Nobody reads the event's texts without a listener: skip printing the records.
    if (m_events->on_request_processed) {
        finalize_processed_event(event, request, response, upstream_response, upstream_id, error);
    } else if (error) {
        // The other branch logs the error inside finalize_processed_event(), so it reaches the
        // debug log either way.
        dbglog(m_log, "{}", error->str());
    }
}

Millis DnsForwarder::request_timeout() const {
    return m_settings->request_timeout();
}

// Not a coroutine itself: the copies are made during the call, before the returned task can be
// suspended. The caller's buffer and `info` therefore need not outlive the call.
coro::Task<Uint8Vector> DnsForwarder::handle_message(Uint8View message, const DnsMessageInfo *info) {
    std::optional<DnsMessageInfo> info_copy;
    if (info != nullptr) {
        info_copy = *info;
    }
    return handle_message_copied(Uint8Vector(message.begin(), message.end()), std::move(info_copy));
}

coro::Task<Uint8Vector> DnsForwarder::handle_message_copied(Uint8Vector message, std::optional<DnsMessageInfo> info) {
    std::string_view func = "handle_message";
    std::weak_ptr<bool> guard = m_shutdown_guard;
    // Held by this frame, so the loop outlasts the hop even if the forwarder lets go of it. It is
    // null before init().
    EventLoopPtr loop = m_loop;
    if (loop == nullptr) {
        co_return Uint8Vector{};
    }
    co_await loop->co_submit();
    if (guard.expired()) {
        co_return Uint8Vector{};
    }
    if (message.size() < DNS_HEADER_SIZE) {
        m_log.log(LOG_LEVEL_DEBUG, "{}: Not responding to malformed message", func);
        co_return Uint8Vector{};
    }
    // Read by hand because a message that does not parse still needs its id in the format error
    // response. Bytes 0x12 0x34 give 0x1234.
    uint16_t id = uint16_t((message[0] << 8) | message[1]);
    QueryProcessedEvent event = QueryProcessedEvent::fresh();
    ldns_pkt *parsed = nullptr;
    auto status = ldns_status(dns_message_read(&parsed, message.data(), message.size()));
    if (status != LDNS_STATUS_OK) {
        const char *text = ldns_get_errorstr_by_id(status);
        text = text != nullptr ? text : "";
        const char *name = ldns_status_name(status);
        if (Logger::is_enabled(m_log, LOG_LEVEL_DEBUG)) {
            m_log.log(LOG_LEVEL_DEBUG, "{}: Failed to parse payload: {} ({})", func, text, name);
        }
        finalize_event(
                event, nullptr, nullptr, nullptr, std::nullopt, make_error(DE_DECODE_ERROR, fmt::format("{} ({})", text, name)));
        ldns_pkt_ptr answer = create_format_error_response(id);
        log_packet(m_log, answer.get(), "Format error response");
        co_return wire_of(answer.get());
    }
    ldns_pkt_ptr request{parsed};

    bool registered = false;
    bool retransmitted = false;
    if (m_settings->enable_retransmission_handling && info.has_value() && info->proto == utils::TP_UDP
            && !info->transparent) {
        registered = true;
        // A result of 2 or more means that an earlier copy with the same id and peer is still
        // being handled.
        if (m_retransmission_detector.register_request(id, info->peer) >= 2) {
            retransmitted = true;
            if (Logger::is_enabled(m_log, LOG_LEVEL_DEBUG)) {
                m_log.log(LOG_LEVEL_DEBUG, "{}: Detected retransmitted request [{}] from {}", func, id, info->peer.str());
            }
        }
    }
    // Copied now, as `info` is moved away in the next call. It stays empty if nothing was
    // registered, which keeps the unregistering below paired with the registering above.
    std::optional<SocketAddress> peer = registered ? std::optional{info->peer} : std::nullopt;
    Uint8Vector result = co_await handle_message_with_timeout(std::move(request), std::move(info), retransmitted);
    if (guard.expired()) {
        co_return Uint8Vector{};
    }
    if (peer.has_value()) {
        m_retransmission_detector.unregister_request(id, *peer);
    }
    co_return result;
}

// Touches no member and shares ownership of the sleep, so it can resume after the forwarder is
// gone. Cancelling the sleep ends it early.
coro::Task<DnsForwarder::HandleMessageResult> DnsForwarder::handle_timeout_timer(std::shared_ptr<EventLoop::Sleep> sleep) {
    co_await sleep->wait();
    co_return HandleMessageResult{{}, QueryProcessedEvent::fresh(), true};
}

coro::Task<Uint8Vector> DnsForwarder::handle_message_with_timeout(
        ldns_pkt_ptr request, std::optional<DnsMessageInfo> info, bool retransmitted) {
    std::weak_ptr<bool> guard = m_shutdown_guard;
    QueryProcessedEvent timeout_event = QueryProcessedEvent::fresh();
    uint16_t id = ldns_pkt_id(request.get());
    // Prepared before the race because the request is moved into the handler and is no longer
    // available when the time runs out. It stays null with the setting off, and a time-out then
    // sends nothing.
    ldns_pkt_ptr servfail;
    if (m_settings->enable_servfail_on_upstreams_failure) {
        servfail = create_response_with_rcode(request.get(), LDNS_RCODE_SERVFAIL);
        finalize_event(timeout_event, request.get(), servfail.get(), nullptr, std::nullopt,
                make_error(DE_TIMED_OUT, "Message has not been handled within the allotted amount of time"));
    }
    Millis timeout = request_timeout();

    // A request handled at once (a cached answer, say) needs no timer.
    auto handled = std::make_shared<bool>(false);
    // The condition accepts whichever result comes first. It also sets `handled`, which tells the
    // code below whether the handler finished inside add(), without waiting.
    auto race = std::make_shared<parallel::AnyOfCondSharedState<HandleMessageResult>>(
            [handled](const HandleMessageResult &) {
                *handled = true;
                return true;
            });
    // The handler owns the request and the info, so it does not depend on this frame if the timer
    // wins.
    race->add(handle_message_internal(std::move(request), std::move(info), retransmitted));
    std::shared_ptr<EventLoop::Sleep> timer;
    if (!*handled) {
        timer = EventLoop::Sleep::create(*m_loop, std::chrono::microseconds(timeout.count() * 1000));
        race->add(handle_timeout_timer(timer));
    }
    std::optional<HandleMessageResult> result = co_await race->wait();
    if (timer != nullptr) {
        // An answer ends the timer's wait now rather than seconds later.
        timer->cancel();
    }
    if (guard.expired() || !result.has_value()) {
        co_return Uint8Vector{};
    }
    const auto &on_processed = m_events->on_request_processed;
    // Set by the timer, but also by handle_message_internal() when the upstream exchange itself
    // timed out; both end in the same answer.
    if (result->timed_out) {
        dbglog(m_log, "[{}] Request timed out", id);
        if (servfail == nullptr) {
            co_return Uint8Vector{};
        }
        log_packet(m_log, servfail.get(), "Server failure response");
        if (on_processed) {
            // The event was finalised before the race began, so the time measured there is close
            // to zero and is replaced by the full time-out.
            timeout_event.elapsed_ms = int32_t(timeout.count());
            on_processed(timeout_event);
        }
        co_return wire_of(servfail.get());
    }
    const Uint8Vector &response = result->response;
    // Reports answers alone: the top bit of byte 2 marks a response. A query handed back in
    // transparent mode has it clear and is not reported yet, and the size test covers the empty
    // result.
    if (on_processed && response.size() >= 3 && (response[2] & 0x80) != 0) {
        on_processed(result->event);
    }
    co_return std::move(result->response);
}

// Returns the answer's bytes together with the event and leaves the reporting to
// handle_message_with_timeout(), so a request that has already timed out is not reported a second
// time. An empty response means silence, unless `timed_out` is set, which asks the caller for its
// time-out answer.
coro::Task<DnsForwarder::HandleMessageResult> DnsForwarder::handle_message_internal(
        ldns_pkt_ptr request, std::optional<DnsMessageInfo> info, bool retransmitted) {
    PendingWork pending{m_pending_work};
    std::weak_ptr<bool> guard = m_shutdown_guard;
    QueryProcessedEvent event = QueryProcessedEvent::fresh();
    const DnsMessageInfo *info_ptr = info.has_value() ? &*info : nullptr;
    ldns_pkt *req = request.get();
    uint16_t id = ldns_pkt_id(req);
    log_packet(m_log, req, "Handling message", info_ptr);

    const ldns_rr *question = ldns_rr_list_rr(ldns_pkt_question(req), 0);
    // Without a question there is no name to look up or filter. The event gets no request either,
    // as there is nothing to print from it.
    if (question == nullptr) {
        ldns_pkt_ptr answer = create_response_with_rcode(req, LDNS_RCODE_SERVFAIL);
        log_packet(m_log, answer.get(), "Server failure response");
        finalize_event(event, nullptr, answer.get(), nullptr, std::nullopt, make_error(DE_DECODE_ERROR));
        co_return HandleMessageResult{wire_of(answer.get()), std::move(event), false};
    }

    bool block_ech = info_ptr != nullptr && info_ptr->block_ech.has_value() ? *info_ptr->block_ech : m_settings->block_ech;
    bool transparent = info_ptr != nullptr && info_ptr->transparent;
    // Read before the DNSSEC OK step changes the request.
    ClientEdns client_edns = ClientEdns::of(req);

    // The key of the request as received: the answer is stored under it also after the
    // request has been changed for the upstream.
    std::string cache_key;
    // Transparent messages neither read nor fill the cache, so their key stays empty.
    if (!transparent) {
        CachedAnswer cached = cache_lookup(req, block_ech);
        cache_key = std::move(cached.key);
        // An expired entry is used with the optimistic cache alone. Otherwise the request goes on,
        // and its fresh answer is stored under the key found here.
        if (cached.response != nullptr && (!cached.expired || m_settings->optimistic_cache)) {
            // The EDNS part is fitted first, so the cut further down works on the message this
            // client will get.
            client_edns.apply(cached.response.get());
            log_packet(m_log, cached.response.get(), "Cached response");
            event.cache_hit = true;
            truncate_udp_response(cached.response.get(), req, info_ptr);
            finalize_event(event, req, cached.response.get(), nullptr, cached.upstream_id, {});
            Uint8Vector wire = wire_of(cached.response.get());
            if (info_ptr != nullptr) {
                // Keeps the finished bytes for answer_at_once(). They fit clients of the same
                // transport and EDNS offer, which is what the shape records; without `info` the
                // transport is unknown.
                m_cache.remember_wire(cache_key,
                        ResponseCache::wire_shape(info_ptr->proto == utils::TP_UDP, ldns_pkt_edns(req),
                                ldns_pkt_edns_udp_size(req)),
                        cached.response.get(), wire);
            }
            // Later hits of the entry are served stale until its refresh ends: a client that
            // repeats the name must not start one exchange per query. Past the limit of
            // refreshes the stale answer goes out alone.
            if (cached.expired && *m_refreshes < m_refresh_limit && m_refreshing.insert(cache_key).second) {
                // Given back by the refresh when it ends, whether this forwarder is still there or not.
                ++*m_refreshes;
                // `question` points into the request, so the name has to be taken before the
                // request is moved into the refresh. The key was inserted as the last condition,
                // so a refresh refused by the limit leaves no mark that would block later ones.
                std::string domain = domain_of(owner_text(question));
                coro::run_detached(optimistic_cache_background_resolve(
                        std::move(request), std::move(domain), std::move(cache_key), std::move(info)));
            }
            co_return HandleMessageResult{std::move(wire), std::move(event), false};
        }
    }

    // Printed only past the cache: a hit needs no name text.
    std::string qname = owner_text(question);
    std::string domain = domain_of(qname);

    ldns_rr_type qtype = ldns_rr_get_type(question);
    if ((qtype == LDNS_RR_TYPE_A || qtype == LDNS_RR_TYPE_AAAA) && qname == DOH_CANARY_DOMAIN) {
        ldns_pkt_ptr answer = create_nxdomain_response(req, m_settings->blocked_response_ttl_secs, CANARY_SOA_RETRY);
        log_packet(m_log, answer.get(), "Mozilla DOH blocking response");
        event.block_reason = BR_CANARY_DOMAIN;
        finalize_event(event, req, answer.get(), nullptr, std::nullopt, {});
        co_return HandleMessageResult{wire_of(answer.get()), std::move(event), false};
    }
    tracelog(m_log, "[{}] Query domain: {}", id, domain);

    FilteringContext context{domain, uint16_t(qtype), req, nullptr, event, retransmitted};
    // A message that already is a response skips request filtering. In transparent mode it is
    // taken as the upstream's answer further down.
    if (!ldns_pkt_qr(req)) {
        std::optional<ldns_pkt_ptr> filtered = co_await apply_filter(context);
        if (guard.expired()) {
            co_return HandleMessageResult{{}, QueryProcessedEvent::fresh(), false};
        }
        const char *caption = nullptr;
        // Goes by the filter's result: a rule that answers NXDOMAIN stands, while one that
        // rewrites the name to an IPv6 address is overridden by the empty answer.
        if (m_settings->block_ipv6 && qtype == LDNS_RR_TYPE_AAAA && has_noerror(filtered)) {
            dbglog(m_log, "[{}] AAAA DNS query blocked because IPv6 blocking is enabled", id);
            event.block_reason = BR_IPV6;
            caption = "IPv6 blocking response";
        } else if (qtype == LDNS_RR_TYPE_SVCB && qname == DDR_DOMAIN && has_noerror(filtered)) {
            dbglog(m_log, "[{}] SVCB query for {} blocked (DDR blocking)", id, qname);
            event.block_reason = BR_DDR;
            caption = "DDR blocking response";
        }
        if (caption != nullptr) {
            // No data rather than NXDOMAIN: the name stays valid for the client, which can still
            // use its A records.
            ldns_pkt_ptr answer = create_nodata_response(req, m_settings->blocked_response_ttl_secs, BLOCKING_SOA_RETRY);
            log_packet(m_log, answer.get(), caption);
            finalize_event(event, req, answer.get(), nullptr, std::nullopt, {});
            co_return HandleMessageResult{wire_of(answer.get()), std::move(event), false};
        }
        // An answer from the filter ends the request here and is not put into the cache.
        if (filtered.has_value()) {
            // Rewrite answers can pass what a UDP client takes: they are cut like any other.
            truncate_udp_response(filtered->get(), req, info_ptr);
            finalize_event(event, req, filtered->get(), nullptr, std::nullopt, {});
            co_return HandleMessageResult{wire_of(filtered->get()), std::move(event), false};
        }
    }

    bool do_added = false;
    uint16_t client_udp_size = ldns_pkt_edns_udp_size(req);
    // The client did not ask for DNSSEC records, so `do_added` has to be remembered:
    // finalize_dnssec_log_logic() strips them from the answer, and the request is restored before
    // the answer is cut.
    if (m_settings->enable_dnssec_ok && !ldns_pkt_edns_do(req)) {
        ldns_pkt_set_edns_do(req, true);
        ldns_pkt_set_edns_udp_size(req, DNSSEC_OK_UDP_SIZE);
        do_added = true;
    }

    ldns_pkt_ptr answer;
    Upstream *upstream = nullptr;
    if (transparent) {
        // A transparent query that no filter answered goes back as a query, without an exchange.
        if (!ldns_pkt_qr(req)) {
            dbglog(m_log, "[{}] Returning processed request (transparent filtering)", id);
            co_return HandleMessageResult{wire_of(req), std::move(event), false};
        }
        // A copy, because the answer is edited below while the request is still needed for the
        // event and the cut.
        answer.reset(ldns_pkt_clone(req));
    } else {
        UpstreamExchangeResult exchanged = co_await do_upstreams_exchange(domain, req, retransmitted, info_ptr);
        if (guard.expired()) {
            co_return HandleMessageResult{{}, QueryProcessedEvent::fresh(), false};
        }
        upstream = exchanged.upstream;
        if (exchanged.result.has_error()) {
            const Error<DnsError> &error = exchanged.result.error();
            // Passed up as a time-out, so the caller answers with the SERVFAIL it has prepared
            // rather than one made here.
            if (error->code == DE_TIMED_OUT) {
                co_return HandleMessageResult{{}, QueryProcessedEvent::fresh(), true};
            }
            if (!m_settings->enable_servfail_on_upstreams_failure) {
                dbglog(m_log, "[{}] Not responding, upstreams exchange error: {}", id, error->str());
                co_return HandleMessageResult{{}, QueryProcessedEvent::fresh(), false};
            }
            ldns_pkt_ptr servfail = create_response_with_rcode(req, LDNS_RCODE_SERVFAIL);
            log_packet(m_log, servfail.get(), "Server failure response");
            finalize_event(event, req, servfail.get(), nullptr,
                    upstream != nullptr ? std::optional{upstream->options().id} : std::nullopt,
                    make_error(DE_EXCHANGE_ERROR, "", error));
            co_return HandleMessageResult{wire_of(servfail.get()), std::move(event), false};
        }
        answer = std::move(*exchanged.result);
    }
    std::optional<int32_t> upstream_id = upstream != nullptr ? std::optional{upstream->options().id} : std::nullopt;

    if (Logger::is_enabled(m_log, LOG_LEVEL_DEBUG)) {
        log_packet(m_log, answer.get(),
                fmt::format("Upstream ({}) response", upstream != nullptr ? upstream->options().address : "<transparent>"));
    }
    event.bytes_sent = int32_t(ldns_pkt_size(req));
    event.bytes_received = int32_t(ldns_pkt_size(answer.get()));
    event.dnssec = finalize_dnssec_log_logic(answer.get(), do_added);

    // Answers with another code, such as NXDOMAIN, skip response processing and are still cut,
    // reported and stored below. The passes work on `context.response`, which they may edit or
    // exchange, so the answer is moved there and taken back afterwards.
    if (ldns_pkt_get_rcode(answer.get()) == LDNS_RCODE_NOERROR) {
        context.response = std::move(answer);
        std::optional<ldns_pkt_ptr> replaced = co_await process_response(context, upstream, domain, qtype, info_ptr);
        if (guard.expired()) {
            co_return HandleMessageResult{{}, QueryProcessedEvent::fresh(), false};
        }
        // A replacement, for instance for a blocked CNAME target, is not cached. The event is not
        // finalised here: dns64_synthesize() does that before it returns a blocking answer.
        if (replaced.has_value()) {
            client_edns.apply(replaced->get());
            co_return HandleMessageResult{wire_of(replaced->get()), std::move(event), false};
        }
        answer = std::move(context.response);
    }

    // With a client that offered 1232 bytes, the upstream was asked with 4096 and the answer is
    // now cut to 1232.
    if (do_added) {
        // The answer is cut to what the client offered, not to the size asked of the upstream.
        ldns_pkt_set_edns_do(req, false);
        ldns_pkt_set_edns_udp_size(req, client_udp_size);
    }
    // The cache keeps the upstream's EDNS for the clients that send their own.
    ldns_pkt_ptr for_cache;
    // The copy has to be taken before apply() and the cut change the answer for this one client.
    // It is skipped if apply() would change nothing.
    if (!transparent && client_edns.changes(answer.get())) {
        for_cache.reset(ldns_pkt_clone(answer.get()));
    }
    client_edns.apply(answer.get());
    truncate_udp_response(answer.get(), req, info_ptr);
    finalize_event(event, req, answer.get(), nullptr, upstream_id, {});
    // Encoded before the store: cache_put() receives a reference to the owning pointer and may
    // take the packet.
    Uint8Vector wire = wire_of(answer.get());
    if (!transparent) {
        if (for_cache == nullptr) {
            cache_put(cache_key, answer, upstream_id);
        } else if (!ldns_pkt_tc(answer.get())) {
            // As when no copy is made: an answer cut for this client is not stored.
            cache_put(cache_key, for_cache, upstream_id);
        }
    }
    co_return HandleMessageResult{std::move(wire), std::move(event), false};
}

} // namespace qv::dns
