/*
 * Matches ICMP echo replies to the requests that caused them and reports requests left without an
 * answer. register_request files a request under its id with a deadline, and register_reply finds
 * it, completes the reply from it and removes it. A periodic libevent timer, started by the first
 * request, runs sweep, which passes an artificial time-out reply to the handler for each expired
 * request. Two invariants carry the lookups: a list in m_requests is never left empty, and its
 * entries stand oldest first.
 */
#include "net/icmp_echo_tracker.h"

#include <algorithm>
#include <atomic>

#include <event2/event.h>

#include "common/event_loop.h"

namespace qv {
namespace {

// Numbers the trackers so that their log lines can be told apart.
std::atomic<int> g_next_tracker{0};

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

std::string request_text(const IcmpEchoRequest &r) {
    return fmt::format("peer={}, id={}, seqno={}, ttl={}, data_size={}", r.peer.host_str(true), r.id, r.seqno, r.ttl,
            r.data_size);
}

std::string reply_text(const IcmpEchoReply &r) {
    return fmt::format("peer={}, id={}, seqno={}, type={}, code={}", r.peer.host_str(true), r.id, r.seqno, r.type,
            r.code);
}

// The peer's address family decides which numbering applies: echo reply is type 129 in ICMPv6 and
// type 0 in ICMPv4.
bool is_echo_reply(const IcmpEchoReply &reply) {
    return reply.peer.is_ipv6() ? reply.type == 129 : reply.type == 0;
}

} // namespace

IcmpEchoTracker::IcmpEchoTracker()
        : m_number(g_next_tracker.fetch_add(1)) {
}

IcmpEchoTracker::~IcmpEchoTracker() {
    deinit();
}

// Only stores the settings; the timer is made with the first request. Without an event loop no
// timer is made, and requests then wait until a reply or deinit removes them.
bool IcmpEchoTracker::init(const IcmpEchoTrackerSettings &settings, ReplyHandler on_reply, void *arg) {
    m_loop = settings.event_loop;
    m_timeout = settings.timeout.value_or(ICMP_ECHO_DEFAULT_TIMEOUT);
    m_on_reply = on_reply;
    m_on_reply_arg = arg;
    return true;
}

// Drops pending requests without telling the handler. The timer holds a pointer to this object, so
// it has to be freed before the object goes; repeated calls do no harm to it, as the pointer is
// nulled.
void IcmpEchoTracker::deinit() {
    if (m_timer != nullptr) {
        event_free(m_timer);
        m_timer = nullptr;
    }
    m_requests.clear();
}

// Returns 0 when the request is filed and 1 when the same id, seqno, peer and source are already
// waiting. Requests that differ in one of these are kept side by side.
int IcmpEchoTracker::register_request(const IcmpEchoRequest &request) {
    dbglog(m_log, "[{}] [{}/{}/{}] {}", m_number, request.peer.host_str(true), request.id, request.seqno,
            request_text(request));
    // May create the list, but a new list holds no duplicate, so the early return below cannot
    // leave an empty one behind.
    std::vector<Pending> &pending = m_requests[request.id];
    if (std::any_of(pending.begin(), pending.end(), [&](const Pending &p) {
            return p.seqno == request.seqno && p.peer == request.peer && p.source == request.source;
        })) {
        dbglog(m_log, "[{}] [{}/{}/{}] Such request is already in progress", m_number, request.peer.host_str(true),
                request.id, request.seqno);
        return 1;
    }
    pending.push_back({request.seqno, request.source, request.peer,
            now_ns() + std::chrono::nanoseconds(m_timeout).count()});

    if (m_timer == nullptr && m_loop != nullptr) {
        m_timer = event_new(vpn_event_loop_get_base(m_loop), -1, EV_PERSIST, &IcmpEchoTracker::timer_callback, this);
        // A tenth of the time-out, at least 1 ms: 3000 ms gives a check each 300 ms, so expiry is
        // noticed up to about 300 ms late. For 5 ms the division gives 0 and the minimum applies.
        auto period = std::max<int64_t>(m_timeout.count() / 10, 1);
        timeval tv{time_t(period / 1000), suseconds_t((period % 1000) * 1000)};
        if (m_timer != nullptr) {
            event_add(m_timer, &tv);
        }
    }
    return 0;
}

// Returns 0 after filling in the reply's seqno, source and destination from the request, or 1,
// with the reply unchanged, when nothing matches.
int IcmpEchoTracker::register_reply(IcmpEchoReply &reply) {
    dbglog(m_log, "[{}] [{}/{}/{}] {}", m_number, reply.peer.host_str(true), reply.id, reply.seqno,
            reply_text(reply));
    auto it = m_requests.find(reply.id);
    if (it == m_requests.end()) {
        dbglog(m_log, "[{}] [{}/{}/{}] There's no request with such ID", m_number, reply.peer.host_str(true), reply.id,
                reply.seqno);
        return 1;
    }
    std::vector<Pending> &pending = it->second;
    auto taken = pending.end();
    if (!is_echo_reply(reply)) {
        // An error names no sequence number we can trust: it answers the oldest request.
        taken = pending.begin();
    } else {
        // An echo reply comes from the pinged address; requests of one id and seqno to
        // several addresses are told apart by it.
        taken = std::find_if(pending.begin(), pending.end(), [&](const Pending &p) {
            return p.seqno == reply.seqno && p.peer == reply.peer;
        });
        // The answer may come from another address than the one pinged. The first request with
        // that seqno then takes it, and destination names the pinged address while peer stays the
        // sender.
        if (taken == pending.end()) {
            taken = std::find_if(pending.begin(), pending.end(), [&](const Pending &p) {
                return p.seqno == reply.seqno;
            });
        }
    }
    if (taken == pending.end()) {
        dbglog(m_log, "[{}] [{}/{}/{}] There's no request with such sequence number", m_number,
                reply.peer.host_str(true), reply.id, reply.seqno);
        return 1;
    }
    reply.seqno = taken->seqno;
    reply.source = taken->source;
    reply.destination = taken->peer;
    // The fields had to be copied first, as this destroys the entry. The others keep their order,
    // which the oldest-first rule for errors relies on.
    pending.erase(taken);
    if (pending.empty()) {
        m_requests.erase(it);
    }
    return 0;
}

void IcmpEchoTracker::timer_callback(int, short, void *arg) {
    static_cast<IcmpEchoTracker *>(arg)->sweep();
}

void IcmpEchoTracker::sweep() {
    int64_t now = now_ns();
    // Replies are collected first: the callback may register new requests.
    std::vector<IcmpEchoReply> expired;
    for (auto it = m_requests.begin(); it != m_requests.end();) {
        std::vector<Pending> &pending = it->second;
        std::vector<Pending> left;
        for (const Pending &p : pending) {
            // A deadline equal to the current time counts as expired.
            if (p.deadline_ns > now) {
                left.push_back(p);
            } else {
                expired.push_back({p.peer, it->first, p.seqno, ICMP_ECHO_TIMEOUT_TYPE, 0, p.source, p.peer});
            }
        }
        pending = std::move(left);
        // Removes emptied lists, which keeps begin() in register_reply pointing at a real request.
        it = pending.empty() ? m_requests.erase(it) : std::next(it);
    }
    for (const IcmpEchoReply &reply : expired) {
        dbglog(m_log, "[{}] [{}/{}/{}] Request has timed out", m_number, reply.peer.host_str(true), reply.id,
                reply.seqno);
        if (m_on_reply != nullptr) {
            // The reply lives in a local vector, so the handler must copy it to keep it.
            m_on_reply(m_on_reply_arg, &reply);
        }
    }
}

} // namespace qv
