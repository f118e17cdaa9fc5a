/*
 * Sends DNS queries as HTTP requests over one shared connection and turns the HTTP callbacks back
 * into DNS replies. A query entering exchange() uses the installed connection, or parks a
 * ConnectWaiter while drive_connection() resolves the server, races the candidate protocols and
 * installs the winner. A submitted request parks a ReplyWaiter under its stream id, which the
 * static callbacks fill and wait_for_reply() reads. reset_connection() ends a connection or an
 * attempt by going back to IDLE and failing the waiters. A resumed coroutine may find the upstream
 * destroyed, so it tests a weak copy of m_shutdown_guard before touching members.
 */
#include "dns/upstream/doh/doh_upstream.h"

#include <atomic>
#include <chrono>

#include "common/text_utils.h"
#include "dns/net/outbound_proxy.h"
#include "dns/net/parallel.h"
#include "dns/net/socket_factory.h"
#include "dns/upstream/dns_message.h"
#include "dns/upstream/doh/doh_connection.h"
#include "dns/upstream/doh/doh_text_forms.h"
#include "doh_log.h"

namespace qv::dns {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<uint32_t> g_next_upstream_id{0};

// What remains of a budget that began at `start`, held at zero so that a late caller gets a timer
// that fires at once, not a negative delay. With a budget of 5000 ms, 1200 ms elapsed gives 3800
// ms and 6000 ms elapsed gives 0 ms.
Millis time_left(Millis budget, Clock::time_point start) {
    auto elapsed = std::chrono::duration_cast<Millis>(Clock::now() - start);
    return std::max(budget - elapsed, Millis{0});
}

/** Suspends into `slot` unless `ready`; whoever fills the waiter resumes it. */
struct SlotAwaitable {
    std::coroutine_handle<> *slot;
    // Suspends unconditionally, so the caller has to test its condition first: wait_connect()
    // looks at `done`, wait_for_reply() at the waiter's fields. Awaiting after the waiter was
    // already settled would sleep with nobody left to resume it.
    bool await_ready() const noexcept {
        return false;
    }
    void await_suspend(std::coroutine_handle<> h) const noexcept {
        *slot = h;
    }
    void await_resume() const noexcept {
    }
};

// Empties the slot before resuming, because the resumed coroutine may store a new handle in it or
// destroy the object that holds it. A second call on an empty slot does nothing.
void resume(std::coroutine_handle<> &slot) {
    if (auto h = std::exchange(slot, {})) {
        h.resume();
    }
}

// Turns "%40" into '@' (4 * 16 + 0 = 64). A '%' without two hex digits after it, as in "%zz" or a
// trailing "%4", is copied unchanged, so malformed input does not fail.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = utils::hex_value(text[i + 1]);
            int lo = utils::hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(char(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

/** The address without "user:password@": the session cache logs its key. */
std::string without_credentials(std::string_view address) {
    size_t scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::string(address);
    }
    size_t authority = scheme_end + 3;
    size_t end = address.find_first_of("/?#", authority);
    size_t at = address.rfind('@', end == std::string_view::npos ? address.size() : end);
    if (at == std::string_view::npos || at < authority) {
        return std::string(address);
    }
    return fmt::format("{}{}", address.substr(0, authority), address.substr(at + 1));
}

// Gives the timeout the same result type as wait_for_reply(), since the tasks raced by
// parallel::any_of share one type. timeout_as_connection() does this for the connection race.
coro::Task<ExchangeResult> timeout_as_reply(EventLoop &loop, Millis timeout) {
    co_return co_await wait_timeout(loop, timeout);
}

coro::Task<Result<DohUpstream::HttpConnection *, DnsError>> timeout_as_connection(EventLoop &loop, Millis timeout) {
    co_return co_await wait_timeout(loop, timeout);
}

} // namespace

std::string_view doh_connection_state_name(DohUpstream::ConnectionState state) {
    switch (state) {
    case DohUpstream::IDLE:
        return "IDLE";
    case DohUpstream::CONNECTING:
        return "CONNECTING";
    case DohUpstream::CONNECTED:
        return "CONNECTED";
    }
    return "";
}

// Ends with DE_TIMED_OUT in every case, so winning a race with this task means that the time ran
// out. What schedule() returns is dropped, so nothing here cancels the timer when the other task
// wins.
coro::Task<Error<DnsError>> wait_timeout(EventLoop &loop, Millis timeout) {
    struct Awaitable {
        EventLoop &loop;
        Millis timeout;
        bool await_ready() const noexcept {
            return false;
        }
        void await_suspend(std::coroutine_handle<> h) const {
            loop.schedule(std::chrono::duration_cast<std::chrono::microseconds>(timeout), [h] {
                h.resume();
            });
        }
        void await_resume() const noexcept {
        }
    };
    co_await Awaitable{loop, timeout};
    co_return make_error(DE_TIMED_OUT);
}

// Destroying an unsettled waiter wakes the coroutine suspended on it, which would otherwise stay
// suspended for good. `done` and `error` are set before the resume because wait_connect() reads
// the error straight away.
DohUpstream::ConnectWaiter::~ConnectWaiter() {
    if (!done) {
        if (!error) {
            error = make_error(DE_SHUTTING_DOWN);
        }
        done = true;
        resume(handle);
    }
}

// State 2 means the outcome has been delivered. In another state, partial results are dropped so
// that the woken wait_for_reply() takes its error branch.
DohUpstream::ReplyWaiter::~ReplyWaiter() {
    if (state != 2) {
        response.reset();
        reply.reset();
        if (!error) {
            error = make_error(DE_SHUTTING_DOWN);
        }
        state = 2;
        resume(handle);
    }
}

DohUpstream::DohUpstream(const UpstreamOptions &options, const UpstreamFactoryConfig &config, CertFingerprints fingerprints)
        : Upstream(options, config)
        , m_id(g_next_upstream_id.fetch_add(1))
        , m_tls_session_cache(without_credentials(options.address))
        , m_fingerprints(std::move(fingerprints))
        , m_shutdown_guard(std::make_shared<bool>(true)) {
    m_request_template.set_scheme("https");
    m_request_template.headers().put_field("accept", "application/dns-message");
}

DohUpstream::~DohUpstream() {
    // The guard goes first: coroutines woken by reset_connection() then see it expired and keep
    // off the members of an object under destruction.
    m_shutdown_guard.reset();
    reset_connection(make_error(DE_SHUTTING_DOWN));
}

std::string DohUpstream::host() const {
    return std::string(strip_brackets(m_url.hostname()));
}

// Fixes the protocol choice, decides whether a bootstrapper is needed and fills the parts of the
// request that are the same for all queries.
Error<Upstream::InitError> DohUpstream::init() {
    if (auto error = init_url_port(true, true, 443, true)) {
        return error;
    }
    std::string_view address = m_options.address;
    if (address.size() >= 5 && case_insensitive_equals(address.substr(0, 5), "h3://")) {
        m_http_version = http::HTTP_3;
    } else if (!m_config.enable_http3) {
        m_http_version = http::HTTP_2;
    }

    bool has_server_ip = !std::holds_alternative<std::monostate>(m_options.resolved_server_ip);
    bool literal = SocketAddress(host(), m_port).valid();
    const OutboundProxySettings *proxy = m_config.socket_factory->get_outbound_proxy_settings();
    bool proxy_resolves = proxy != nullptr && oproxy_resolves_host_names(proxy->protocol);
    // The bootstrapper is left out when the proxy can resolve the name itself, no server address
    // is known, the host is not an IP literal and HTTP/3 is not forced. drive_connection() then
    // hands the host name to the connection as a NamePort.
    if (!(proxy_resolves && !has_server_ip && !literal && m_http_version != http::HTTP_3)) {
        if (m_options.bootstrap.empty() && !has_server_ip && !literal) {
            return make_error(IE_EMPTY_BOOTSTRAP);
        }
        // A known server address takes the place of the host name here, so the bootstrapper has no
        // name to look up.
        std::string name = has_server_ip ? SocketAddress(m_options.resolved_server_ip, m_port).host_str(true)
                                         : m_url.hostname();
        m_bootstrapper.reset();
        m_bootstrapper.emplace(Bootstrapper::Params{
                name, m_port, m_options.bootstrap, m_config.timeout, m_config, m_options.outbound_interface});
        if (auto error = m_bootstrapper->init()) {
            return make_error(IE_EMPTY_BOOTSTRAP, "", error);
        }
    }

    m_request_template.set_authority(m_url.hostname());
    std::string user = m_url.username();
    std::string password = m_url.password();
    // Credentials are sent when both parts are present. They are decoded before being joined, so
    // "a%40b" in the URL goes out as "a@b" inside the base64 text.
    if (!user.empty() && !password.empty()) {
        std::string credentials = fmt::format("{}:{}", percent_decode(user), percent_decode(password));
        std::string encoded = utils::encode_to_base64(
                {reinterpret_cast<const uint8_t *>(credentials.data()), credentials.size()}, false);
        // lower case: HTTP/2 and HTTP/3 refuse upper-case field names
        m_request_template.headers().put_field("authorization", fmt::format("Basic {}", encoded));
    }
    m_path = m_url.pathname();
    DOH_LOG_(LOG_LEVEL_DEBUG, "init", "Prepared request template: {}", doh_request_text(m_request_template));
    return {};
}

// Submits the query on the installed connection and returns its stream id. The caller must be in
// state CONNECTED, as m_connection is used without a null test.
Result<uint64_t, DnsError> DohUpstream::send_request(const ldns_pkt *request) {
    Result<Uint8Vector, DnsError> wire = message::encode(request);
    if (wire.has_error()) {
        return wire.error();
    }
    // The ID is kept for the log and zeroed in the wire form, so that equal questions give equal
    // URLs, which HTTP caches can match. wait_for_reply() puts the caller's ID back into the
    // reply.
    uint16_t query_id = message::id(request);
    (*wire)[0] = 0;
    (*wire)[1] = 0;
    http::Request http_request = m_request_template;
    http_request.set_path(fmt::format("{}?dns={}", m_path, utils::encode_to_base64({wire->data(), wire->size()}, true)));
    if (http_request.version() < http::HTTP_2) {
        // HTTP/1.1 requires the host field; the session adds none
        http_request.headers().put_field("host", std::string(http_request.authority()));
    }
    HttpConnection *conn = m_connection.get();
    DOH_CONN_LOG_(LOG_LEVEL_TRACE, conn, "send_request", "[{}] Sending request: {}", query_id,
            doh_request_text(http_request));
    Result<uint64_t, DnsError> stream = conn->submit_request(http_request);
    if (stream.has_error()) {
        return make_error(DE_INTERNAL_ERROR, "", stream.error());
    }
    // Nothing is flushed while connect waiters are registered. If the flush fails, the stream is
    // reset here, because the caller gets an error and never learns the id.
    if (m_connect_waiters.empty()) {
        if (auto error = conn->flush()) {
            (void) conn->reset_stream(*stream);
            return make_error(DE_INTERNAL_ERROR, "", error);
        }
    }
    return stream;
}

coro::Task<Error<DnsError>> DohUpstream::wait_connect(ConnectWaiter *waiter) {
    if (!waiter->done) {
        co_await SlotAwaitable{&waiter->handle};
    }
    co_return waiter->error;
}

// Runs one query under one time budget that covers both connecting and waiting for the reply.
coro::Task<ExchangeResult> DohUpstream::exchange(const ldns_pkt *request, const DnsMessageInfo *) {
    std::weak_ptr<bool> guard = m_shutdown_guard;
    EventLoop *loop = &m_config.loop;
    Clock::time_point start = Clock::now();
    uint64_t number = m_next_request_id++;
    // The first query in flight arms the read timer; queries that join later do not extend it.
    if (m_requests_in_flight++ == 0) {
        refresh_read_timer();
    }
    std::optional<ExchangeResult> result;
    // Goes round until there is a result. From IDLE, the first pass starts an attempt, the second
    // waits for it, and the third finds CONNECTED and sends. If the connection is lost again
    // before that third pass, the state is IDLE and a new attempt begins.
    while (!result.has_value()) {
        if (m_connection_state == CONNECTED) {
            result.emplace(co_await exchange(time_left(m_config.timeout, start), request));
            break;
        }
        if (m_connection_state == IDLE) {
            // Set before the attempt is launched, so that other queries arriving now wait for it
            // instead of starting their own.
            m_connection_state = CONNECTING;
            coro::run_detached(start_connection(time_left(m_config.timeout, start)));
            continue;
        }
        auto waiter = std::make_unique<ConnectWaiter>();
        ConnectWaiter *w = waiter.get();
        m_connect_waiters[number] = std::move(waiter);
        // (every wait is built in a statement of its own: g++ 12 mishandles temporaries of a co_await's operand)
        auto waits = parallel::tasks(wait_connect(w), wait_timeout(*loop, time_left(m_config.timeout, start)));
        auto wait = parallel::any_of(std::move(waits));
        std::optional<Error<DnsError>> ready = co_await wait;
        // Once the guard has expired, the map and the counter belong to a destroyed object. The
        // hop through the loop, on a saved pointer, leaves the destructor's call stack before the
        // caller continues.
        if (guard.expired()) {
            co_await loop->co_submit();
            co_return make_error(DE_SHUTTING_DOWN);
        }
        {
            // destroyed outside the map's own call: its destructor may resume a task
            auto node = m_connect_waiters.extract(number);
        }
        Error<DnsError> error = ready.has_value() ? *ready : make_error(DE_INTERNAL_ERROR);
        if (error) {
            result.emplace(std::move(error));
        }
    }
    bool expired = guard.expired();
    if (!expired) {
        // After a timeout the read timer stays armed even with no query left in flight, so that a
        // connection gone silent is reset when it fires.
        bool timed_out = result->has_error() && result->error()->code == DE_TIMED_OUT;
        if (--m_requests_in_flight == 0 && !timed_out) {
            cancel_read_timer();
        }
    }
    // The resume may have come from inside an HTTP callback; the caller goes on in a later loop
    // turn, where it may destroy the upstream. The guard is tested again since that can also
    // happen during the hop.
    co_await loop->co_submit();
    if (!expired && guard.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    co_return std::move(*result);
}

// Sends one query on the ready connection and races its reply against the remaining time.
coro::Task<ExchangeResult> DohUpstream::exchange(Millis timeout, const ldns_pkt *request) {
    std::weak_ptr<bool> guard = m_shutdown_guard;
    EventLoop *loop = &m_config.loop;
    Result<uint64_t, DnsError> stream = send_request(request);
    if (stream.has_error()) {
        co_return stream.error();
    }
    uint64_t stream_id = *stream;
    uint16_t query_id = message::id(request);
    DOH_CONN_LOG_(LOG_LEVEL_DEBUG, m_connection.get(), "exchange", "[{}] Assigned stream id: {}", query_id, stream_id);
    auto waits = parallel::tasks(wait_for_reply(stream_id, query_id), timeout_as_reply(*loop, timeout));
    auto wait = parallel::any_of(std::move(waits));
    std::optional<ExchangeResult> reply = co_await wait;
    if (guard.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    ExchangeResult result = reply.has_value() ? std::move(*reply) : ExchangeResult{make_error(DE_INTERNAL_ERROR)};
    // Tells the server to stop working on an abandoned query. m_connection is null when a reset
    // came in during the wait.
    if (result.has_error() && result.error()->code == DE_TIMED_OUT && m_connection) {
        (void) m_connection->reset_stream(stream_id);
        (void) m_connection->flush();
    }
    {
        // After a successful reply the waiter is still registered and is freed here. After a
        // timeout its destructor wakes wait_for_reply(), whose own drop_waiter() then finds
        // nothing to remove.
        auto node = m_reply_waiters.extract(stream_id);
    }
    co_return result;
}

// Registers the waiter, then handles whatever the callbacks put into it, sleeping between events.
// A normal exchange wakes it twice: for the 200 status and for the decoded reply.
coro::Task<ExchangeResult> DohUpstream::wait_for_reply(uint64_t stream_id, uint16_t query_id) {
    std::weak_ptr<bool> guard = m_shutdown_guard;
    EventLoop *loop = &m_config.loop;
    auto waiter = std::make_unique<ReplyWaiter>();
    waiter->query_id = query_id;
    ReplyWaiter *w = waiter.get();
    m_reply_waiters[stream_id] = std::move(waiter);

    // Takes the waiter out, resets its stream and destroys it; nothing when it is gone already.
    auto drop_waiter = [this, stream_id] {
        auto node = m_reply_waiters.extract(stream_id);
        if (!node.empty() && m_connection) {
            (void) m_connection->reset_stream(stream_id);
        }
    };

    std::optional<ExchangeResult> result;
    while (!result.has_value()) {
        // The error is tested first, as it overrides a response or reply that may have been stored
        // before it.
        if (w->error) {
            Error<DnsError> error = std::exchange(w->error, {});
            drop_waiter();
            result.emplace(make_error(DE_EXCHANGE_ERROR, "", error));
        } else if (w->response.has_value()) {
            http::Response response = std::move(*w->response);
            w->response.reset();
            // A 200 status is not yet a result: the body is still to come, so the loop goes back
            // to sleep. Another status ends the query at once without waiting for its body.
            if (response.status_code() == 200) {
                continue;
            }
            drop_waiter();
            result.emplace(make_error(DE_EXCHANGE_ERROR, fmt::format("Bad response status: {}", response.status_code())));
        } else if (w->reply) {
            ldns_pkt_ptr reply = std::move(w->reply);
            message::set_id(reply.get(), query_id);
            result.emplace(std::move(reply));
        } else {
            // Woken by a callback, by reset_connection() or by the waiter's destructor. With the
            // guard expired, the result is set without reading `w`.
            co_await SlotAwaitable{&w->handle};
            if (guard.expired()) {
                result.emplace(make_error(DE_SHUTTING_DOWN));
            }
        }
    }
    // `w` may be gone from here on
    bool expired = guard.expired();
    // Leaves the stack of the callback or destructor that resumed this coroutine before its own
    // caller goes on.
    co_await loop->co_submit();
    if (!expired && guard.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    co_return std::move(*result);
}

// Finds the waiter of a stream. Data for a stream nobody waits for, such as one whose query has
// timed out, resets that stream and gives null.
DohUpstream::ReplyWaiter *DohUpstream::find_waiter(void *arg, uint64_t stream_id, const char *func) {
    auto *conn = static_cast<HttpConnection *>(arg);
    DohUpstream *self = conn->upstream;
    if (auto it = self->m_reply_waiters.find(stream_id); it != self->m_reply_waiters.end()) {
        return it->second.get();
    }
    QV_LOG_(self->m_log, LOG_LEVEL_DEBUG, "{}: [{}] [{}-{}] Stream not found: {}", func, self->m_id, conn->id,
            conn->protocol_name(), stream_id);
    (void) conn->reset_stream(stream_id);
    return nullptr;
}

// Stores the response head. The callbacks call resume() as their last use of `w`, because
// wait_for_reply() may free the waiter while it runs.
void DohUpstream::on_response(void *arg, uint64_t stream_id, http::Response response) {
    auto *conn = static_cast<HttpConnection *>(arg);
    DohUpstream *self = conn->upstream;
    ReplyWaiter *w = find_waiter(arg, stream_id, "on_response");
    if (w == nullptr) {
        return;
    }
    Logger &m_log = self->m_log;
    if (Logger::is_enabled(m_log, LOG_LEVEL_TRACE)) {
        QV_LOG_(m_log, LOG_LEVEL_TRACE, "{}: [{}] [{}-{}] [{}] Received response: {}", "on_response", self->m_id, conn->id,
                conn->protocol_name(), w->query_id, doh_response_text(response));
    } else if (response.status_code() != 200) {
        QV_LOG_(m_log, LOG_LEVEL_DEBUG, "{}: [{}] [{}-{}] [{}] Received non-200 response: HTTP/{}.{} {}", "on_response",
                self->m_id, conn->id, conn->protocol_name(), w->query_id, http::http_version_get_major(response.version()),
                http::http_version_get_minor(response.version()), response.status_code());
    }
    if (w->state == 2) {
        return;
    }
    // State 1 lets on_stream_read_finished() deliver the body as a reply; a status other than 200
    // settles the waiter here.
    w->state = response.status_code() == 200 ? 1 : 2;
    w->response = std::move(response);
    resume(w->handle);
}

// Adapts a callback with 32-bit stream ids to the common 64-bit handler, as on_body32() and
// on_stream_read_finished32() do.
void DohUpstream::on_response32(void *arg, uint32_t stream_id, http::Response response) {
    on_response(arg, stream_id, std::move(response));
}

void DohUpstream::on_body(void *arg, uint64_t stream_id, Uint8View bytes) {
    auto *conn = static_cast<HttpConnection *>(arg);
    // every body byte taken is credited back, or the session's windows run dry
    conn->consume(stream_id, bytes.size());
    ReplyWaiter *w = find_waiter(arg, stream_id, "on_body");
    if (w == nullptr) {
        return;
    }
    DohUpstream *self = conn->upstream;
    QV_LOG_(self->m_log, LOG_LEVEL_TRACE, "{}: [{}] [{}-{}] [{}] Received response body: {} bytes", "on_body", self->m_id,
            conn->id, conn->protocol_name(), w->query_id, bytes.size());
    if (w->state == 2) {
        return;
    }
    // The limit is tested before the bytes are appended, so the stored body does not exceed
    // MAX_BODY_SIZE. A body of exactly that size is still accepted.
    if (w->body.size() + bytes.size() > MAX_BODY_SIZE) {
        w->body.clear();
        w->state = 2;
        w->error = make_error(DE_BAD_RESPONSE, "Response body too large");
        (void) conn->reset_stream(stream_id);
        resume(w->handle);
        return;
    }
    w->body.insert(w->body.end(), bytes.begin(), bytes.end());
}

void DohUpstream::on_body32(void *arg, uint32_t stream_id, Uint8View bytes) {
    on_body(arg, stream_id, bytes);
}

// The body is decoded once the stream has ended, since a DNS message may arrive split over several
// on_body() calls.
void DohUpstream::on_stream_read_finished(void *arg, uint64_t stream_id) {
    auto *conn = static_cast<HttpConnection *>(arg);
    ReplyWaiter *w = find_waiter(arg, stream_id, "on_stream_read_finished");
    if (w == nullptr) {
        return;
    }
    DohUpstream *self = conn->upstream;
    Logger &m_log = self->m_log;
    QV_LOG_(m_log, LOG_LEVEL_TRACE, "{}: [{}] [{}-{}] [{}] Received fin", "on_stream_read_finished", self->m_id, conn->id,
            conn->protocol_name(), w->query_id);
    Result<ldns_pkt_ptr, DnsError> reply = message::decode({w->body.data(), w->body.size()});
    if (reply.has_value()) {
        if (w->state == 1) {
            w->state = 2;
            w->reply = std::move(*reply);
            resume(w->handle);
        } else {
            w->state = 2;
        }
        return;
    }
    if (Logger::is_enabled(m_log, LOG_LEVEL_DEBUG)) {
        // At most 256 bytes are dumped, which makes 512 hex digits, to keep a large body from
        // flooding the log.
        size_t shown = std::min<size_t>(w->body.size(), 256);
        QV_LOG_(m_log, LOG_LEVEL_DEBUG, "{}: [{}] [{}-{}] [{}] Failed to decode response: {}{}", "on_stream_read_finished",
                self->m_id, conn->id, conn->protocol_name(), w->query_id, utils::encode_to_hex({w->body.data(), shown}),
                w->body.size() > 256 ? "...<truncated>..." : "");
    }
    // An undecodable body becomes the query's error, unless the waiter has been settled before.
    if (w->state != 2) {
        w->state = 2;
        w->error = reply.error();
        resume(w->handle);
    }
}

void DohUpstream::on_stream_read_finished32(void *arg, uint32_t stream_id) {
    on_stream_read_finished(arg, stream_id);
}

void DohUpstream::on_stream_closed(void *arg, uint64_t stream_id, Error<DnsError> error) {
    auto *conn = static_cast<HttpConnection *>(arg);
    // Closing a connection can report its streams as closed. By then reset_connection() has moved
    // m_connection away and fails the waiters itself, with the real reason.
    if (conn->upstream_guard.expired() || conn->upstream->m_connection == nullptr) {
        return;
    }
    ReplyWaiter *w = find_waiter(arg, stream_id, "on_stream_closed");
    if (w == nullptr || w->state == 2) {
        return;
    }
    w->state = 2;
    w->error = std::move(error);
    resume(w->handle);
}

// Fails everything that waits on the current connection or attempt, leaving the object ready for a
// new one. The order of the steps matters, as resumed coroutines can call back into this object.
void DohUpstream::reset_connection(Error<DnsError> error) {
    m_candidates.reset();
    m_connection_state = IDLE;
    // m_connection is already null while the connection is destroyed, which on_stream_closed()
    // relies on.
    std::unique_ptr<HttpConnection> connection = std::move(m_connection);
    connection.reset();
    // The waiters are moved to local maps, so coroutines resumed below can change the member maps
    // without disturbing these loops.
    auto connect_waiters = std::move(m_connect_waiters);
    m_connect_waiters.clear();
    auto reply_waiters = std::move(m_reply_waiters);
    m_reply_waiters.clear();
    for (auto &[number, w] : connect_waiters) {
        w->error = error;
        w->done = true;
        resume(w->handle);
    }
    for (auto &[stream_id, w] : reply_waiters) {
        if (w->state == 2) {
            continue;
        }
        w->state = 2;
        w->error = error;
        resume(w->handle);
    }
    connect_waiters.clear();
    reply_waiters.clear();
    cancel_read_timer();
}

// Limits how long queries can stay in flight on a connection before it is given up: twice the
// query timeout, so 10 s for a timeout of 5 s.
void DohUpstream::refresh_read_timer() {
    cancel_read_timer();
    m_read_timer = m_config.loop.schedule(
            std::chrono::duration_cast<std::chrono::microseconds>(m_config.timeout * 2), [this, guard = std::weak_ptr<bool>(m_shutdown_guard)] {
                if (guard.expired()) {
                    return;
                }
                DOH_LOG_(LOG_LEVEL_DEBUG, "operator()", "Resetting stale connection");
                // Cleared before the reset, so that cancel_read_timer() does not cancel the timer
                // that is just firing.
                m_read_timer.reset();
                reset_connection(make_error(DE_TIMED_OUT));
            });
}

void DohUpstream::cancel_read_timer() {
    if (m_read_timer.has_value()) {
        m_config.loop.cancel(*std::exchange(m_read_timer, std::nullopt));
    }
}

coro::Task<void> DohUpstream::start_connection(Millis timeout) {
    std::weak_ptr<bool> guard = m_shutdown_guard;
    // The hop lets the exchange() that launched this register its ConnectWaiter before the attempt
    // can fail and call reset_connection().
    co_await m_config.loop.co_submit();
    if (guard.expired()) {
        co_return;
    }
    co_await drive_connection(timeout, CONNECT_RETRIES);
}

// Makes one connection attempt and, if it succeeds, stays with the connection until its I/O ends.
// It expects state CONNECTING and no installed connection; anything else fails the waiters.
coro::Task<void> DohUpstream::drive_connection(Millis timeout, int retries) {
    Clock::time_point start = Clock::now();
    EventLoop *loop = &m_config.loop;
    if (m_connection_state != CONNECTING) {
        ConnectionState state = m_connection_state;
        m_connection_state = IDLE;
        reset_connection(make_error(DE_INTERNAL_ERROR, fmt::format("Unexpected state: {}", doh_connection_state_name(state))));
        co_return;
    }
    if (m_connection) {
        reset_connection(make_error(DE_INTERNAL_ERROR, "Unreachable"));
        co_return;
    }
    std::weak_ptr<bool> guard = m_shutdown_guard;

    std::vector<AddressVariant> addresses;
    if (m_bootstrapper.has_value()) {
        DOH_LOG_(LOG_LEVEL_TRACE, "drive_connection", "Bootstrapping...");
        std::optional<Bootstrapper::ResolveResult> resolved = m_bootstrapper->try_get_ready_result();
        if (!resolved.has_value()) {
            resolved.emplace(co_await m_bootstrapper->get());
            if (guard.expired()) {
                co_return;
            }
        }
        if (resolved->error) {
            reset_connection(make_error(DE_BOOTSTRAP_ERROR, "", resolved->error));
            co_return;
        }
        if (resolved->addresses.empty()) {
            reset_connection(make_error(DE_BOOTSTRAP_ERROR, "Empty address list"));
            co_return;
        }
        DOH_LOG_(LOG_LEVEL_TRACE, "drive_connection", "Bootstrapping done");
        addresses.assign(resolved->addresses.begin(), resolved->addresses.end());
    } else {
        addresses.emplace_back(NamePort{host(), m_port});
    }

    auto candidates = std::make_shared<Candidates>();
    m_candidates = candidates;
    bool have_v4 = false;
    bool have_v6 = false;
    // Takes the first IPv4 and the first IPv6 address and, unless a protocol is fixed, two
    // candidates for each. From v4a, v4b, v6a it picks v4a and v6a, giving four candidates with
    // both protocols allowed.
    for (const AddressVariant &address : addresses) {
        if (const auto *sa = std::get_if<SocketAddress>(&address)) {
            bool v4 = sa->is_ipv4();
            bool v6 = sa->is_ipv6();
            if ((v4 && have_v4) || (v6 && have_v6)) {
                continue;
            }
            have_v4 = have_v4 || v4;
            have_v6 = have_v6 || v6;
        }
        if (m_http_version != http::HTTP_2) {
            candidates->emplace_back(std::make_unique<Http3Connection>(this), address);
        }
        if (m_http_version != http::HTTP_3) {
            candidates->emplace_back(std::make_unique<Http1Or2Connection>(this), address);
        }
        if (have_v4 && have_v6) {
            break;
        }
    }
    // m_candidates is left as the owner. If reset_connection() runs during the race, the lock()
    // after it fails, which tells this coroutine that its attempt has been ended elsewhere.
    std::weak_ptr<Candidates> weak_candidates = candidates;
    candidates.reset();

    auto waits = parallel::tasks(establish_any_of_connections(m_candidates.get()), timeout_as_connection(*loop, timeout));
    auto wait = parallel::any_of(std::move(waits));
    std::optional<Result<HttpConnection *, DnsError>> race = co_await wait;
    // The losers are destroyed below, so the stack of the connection that ended the race is left
    // first.
    co_await loop->co_submit();
    if (guard.expired()) {
        co_return;
    }
    candidates = weak_candidates.lock();
    if (!candidates) {
        co_return;
    }

    if (race.has_value() && race->has_value()) {
        HttpConnection *winner = race->value();
        m_connection_state = CONNECTED;
        for (auto &[connection, address] : *candidates) {
            if (connection.get() == winner) {
                m_connection = std::move(connection);
            }
        }
        if (!m_connection) {
            candidates.reset();
            reset_connection(make_error(DE_INTERNAL_ERROR, "Unreachable"));
            co_return;
        }
        // The version has to be known before the waiters wake, because send_request() decides by
        // it whether to add the host field.
        m_request_template.set_version(m_connection->version());
        candidates.reset();
        m_candidates.reset();
        auto waiters = std::move(m_connect_waiters);
        m_connect_waiters.clear();
        for (auto &[number, w] : waiters) {
            w->error = {};
            w->done = true;
            resume(w->handle);
        }
        waiters.clear();
        // The woken queries may already have destroyed the upstream or brought the connection
        // down.
        if (guard.expired() || m_connection.get() != winner) {
            co_return;
        }
        // The pointer alone is no proof of identity: a later connection could be allocated at the
        // same address. The connection's own guard tells the two apart.
        std::weak_ptr<bool> connection_guard = winner->shutdown_guard;
        Error<DnsError> error = co_await winner->drive_io();
        co_await loop->co_submit();
        // a newer connection may be installed meanwhile: only this one's driver ends it
        if (guard.expired() || connection_guard.expired() || m_connection.get() != winner) {
            co_return;
        }
        reset_connection(error ? error : make_error(DE_INTERNAL_ERROR, "Unreachable"));
        co_return;
    }

    Error<DnsError> error = race.has_value() ? race->error() : make_error(DE_INTERNAL_ERROR, "Unreachable");
    // The state stays CONNECTING and the waiters stay registered, so the next attempt serves the
    // same queries with the time that is left.
    if (error->code == DE_RETRY_CONNECTION && retries > 0) {
        DOH_LOG_(LOG_LEVEL_DEBUG, "drive_connection", "Retrying connection");
        m_connection.reset();
        candidates.reset();
        m_candidates.reset();
        cancel_read_timer();
        co_await drive_connection(time_left(timeout, start), retries - 1);
        co_return;
    }
    // No candidate connected in time, so their addresses are dropped from the bootstrapper's
    // results.
    if (error->code == DE_TIMED_OUT && m_bootstrapper.has_value()) {
        for (auto &[connection, address] : *candidates) {
            if (const auto *sa = std::get_if<SocketAddress>(&address)) {
                m_bootstrapper->remove_resolved(*sa);
            }
        }
    }
    candidates.reset();
    reset_connection(error);
}

// Returns the first candidate that connects, or one combined error when all fail. The raw pointer
// is read while the tasks are built, before the first suspension.
coro::Task<Result<DohUpstream::HttpConnection *, DnsError>> DohUpstream::establish_any_of_connections(
        Candidates *candidates) {
    std::weak_ptr<bool> guard = m_shutdown_guard;
    // Shared with the condition below, so the list lives as long as either this coroutine or the
    // condition needs it.
    auto errors = std::make_shared<std::vector<Error<DnsError>>>();
    std::vector<coro::Task<Result<HttpConnection *, DnsError>>> tasks;
    for (auto &[connection, address] : *candidates) {
        tasks.push_back(establish_connection(connection.get(), address));
    }
    parallel::AnyOfCondSharedState<Result<HttpConnection *, DnsError>>::Condition condition
            = [errors](const Result<HttpConnection *, DnsError> &result) {
                  if (result.has_value()) {
                      return true;
                  }
                  errors->push_back(result.error());
                  return false;
              };
    auto wait = parallel::any_of_cond(std::move(tasks), condition);
    std::optional<Result<HttpConnection *, DnsError>> accepted = co_await wait;
    if (guard.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (accepted.has_value()) {
        HttpConnection *conn = accepted->value();
        DOH_CONN_LOG_(LOG_LEVEL_DEBUG, conn, "establish_any_of_connections", "Selected protocol");
        co_return conn;
    }
    // One socket error among the failures is enough to make the attempt worth repeating; handshake
    // failures alone are final.
    bool socket_error = false;
    std::string message = "None of the protocols have connected successfully. Errors: ";
    for (const Error<DnsError> &error : *errors) {
        socket_error = socket_error || error->code == DE_SOCKET_ERROR;
        message += "\n";
        message += error->str();
    }
    co_return make_error(socket_error ? DE_RETRY_CONNECTION : DE_HANDSHAKE_ERROR, std::move(message));
}

coro::Task<Result<DohUpstream::HttpConnection *, DnsError>> DohUpstream::establish_connection(
        HttpConnection *connection, AddressVariant address) {
    std::weak_ptr<bool> connection_guard = connection->shutdown_guard;
    std::weak_ptr<bool> guard = m_shutdown_guard;
    DOH_CONN_LOG_(LOG_LEVEL_TRACE, connection, "establish_connection", "Connecting to {}...", address_variant_str(address));
    auto establish = connection->establish(host(), address);
    Error<DnsError> error = co_await establish;
    // The candidate may have been destroyed while this was suspended, for example because another
    // one won the race.
    if (connection_guard.expired() || guard.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (error) {
        const auto *sa = std::get_if<SocketAddress>(&address);
        // An address whose socket failed is dropped from the resolved ones, so that a retry does
        // not pick it again from the same result.
        if (error->code == DE_SOCKET_ERROR && m_bootstrapper.has_value() && sa != nullptr) {
            m_bootstrapper->remove_resolved(*sa);
        }
        co_return error;
    }
    DOH_CONN_LOG_(LOG_LEVEL_TRACE, connection, "establish_connection", "Connected");
    co_return connection;
}

} // namespace qv::dns
