/*
 * Hands out connections that exist only as ids: they are reported open and closed, but sending on
 * them fails. An id waits in m_opening, passes through m_reporting while its opening is raised,
 * and enters m_closing on an asynchronous close. One posted task serves openings and closes, so
 * the caller has the id before its event.
 */
#include "upstreams/fake_upstream.h"

#include "vpn/upstream_owner.h"

namespace qv {

FakeUpstream::FakeUpstream(int32_t id)
        : ServerUpstream(id) {
}

FakeUpstream::~FakeUpstream() {
    m_report_task.reset();
}

bool FakeUpstream::open_session(std::optional<Millis>) {
    m_open = true;
    return true;
}

void FakeUpstream::close_session() {
    std::unordered_set<uint64_t> ids;
    // Merging into one set gives each waiting id a single event. The state is reset before the
    // events, so a handler that opens a connection gets NO_CONNECTION_ID.
    ids.merge(m_opening);
    ids.merge(m_closing);
    ids.merge(m_reporting);
    m_opening.clear();
    m_closing.clear();
    m_reporting.clear();
    m_report_task.reset();
    m_open = false;
    for (uint64_t id : ids) {
        raise(SERVER_EVENT_CONNECTION_CLOSED, &id);
    }
}

uint64_t FakeUpstream::open_connection(const TunnelAddressPair *, int, std::string_view) {
    if (!m_open || parent == nullptr) {
        return NO_CONNECTION_ID;
    }
    uint64_t id = parent->new_upstream_connection_id();
    m_opening.insert(id);
    post_report();
    return id;
}

void FakeUpstream::close_connection(uint64_t id, bool, bool async) {
    m_opening.erase(id);
    m_reporting.erase(id);
    if (!async) {
        m_closing.erase(id);
        raise(SERVER_EVENT_CONNECTION_CLOSED, &id);
        return;
    }
    if (m_open) {
        m_closing.insert(id);
        post_report();
    }
}

ssize_t FakeUpstream::send(uint64_t, const uint8_t *, size_t) {
    return -1;
}

void FakeUpstream::post_report() {
    if (m_report_task.has_value() || parent == nullptr) {
        return;
    }
    m_report_task = event_loop::submit(parent->event_loop(), [this] {
        report();
    });
}

void FakeUpstream::report() {
    // Given up first, so that handlers can get another task posted.
    m_report_task.release();
    // A handler may close any of these ids meanwhile: it then leaves `m_reporting`.
    m_reporting.merge(m_opening);
    m_opening.clear();
    while (!m_reporting.empty()) {
        uint64_t id = *m_reporting.begin();
        m_reporting.erase(m_reporting.begin());
        raise(SERVER_EVENT_CONNECTION_OPENED, &id);
    }
    std::unordered_set<uint64_t> closing;
    closing.swap(m_closing);
    for (uint64_t id : closing) {
        close_connection(id, false, false);
    }
}

} // namespace qv
