/*
 * Runs a table-driven state machine: each event is looked up in the transition table, and the
 * chosen row supplies the callbacks and the next state. One flag guards the run against callbacks
 * that feed in another event too early. State and event names serve only the log.
 */
#include "common/fsm.h"

#include <atomic>

#include "common/logger.h"

namespace qv {

namespace {
const Logger g_fsm_log{"FSM"};
// Gives each machine its own number, so log lines of machines with the same name can be told
// apart.
std::atomic<uint32_t> g_next_fsm_id{0};
} // namespace

Fsm::Fsm(Parameters parameters)
        : m_initial_state(parameters.initial_state)
        , m_table(std::move(parameters.table))
        , m_ctx(parameters.ctx)
        , m_name(parameters.name != nullptr ? parameters.name : "")
        , m_state_names(parameters.state_names)
        , m_event_names(parameters.event_names)
        , m_state(parameters.initial_state)
        , m_id(g_next_fsm_id.fetch_add(1)) {
}

// The state is used directly as an index, so a supplied name table needs an entry for every state.
const char *Fsm::state_name(int state) const {
    return m_state_names != nullptr ? m_state_names[state] : "?";
}

const char *Fsm::event_name(int event) const {
    return m_event_names != nullptr ? m_event_names[event] : "?";
}

void Fsm::perform_transition(int event, void *data) {
    tracelog(g_fsm_log, "[{}/{}] Before transition: state={} event={}", m_id, m_name, state_name(m_state),
            event_name(event));
    if (m_in_transition) {
        errlog(g_fsm_log, "[{}/{}] Recursive fsm run is prohibited: state={} event={}", m_id, m_name,
                state_name(m_state), event_name(event));
        return;
    }
    // Set before the search, so conditions as well as actions are refused if they feed in an
    // event.
    m_in_transition = true;

    const Transition *row = nullptr;
    for (const Transition &t : m_table) {
        // The first fitting row wins, so specific rows must stand before ANY_SOURCE_STATE rows for
        // the same event.
        if ((t.source == ANY_SOURCE_STATE || t.source == uint32_t(m_state)) && t.event == uint32_t(event)
                && (t.condition == nullptr || t.condition(m_ctx, data))) {
            row = &t;
            break;
        }
    }
    if (row == nullptr) {
        m_in_transition = false;
        return;
    }

    if (row->action != nullptr) {
        row->action(m_ctx, data);
    }
    if (row->target != SAME_TARGET_STATE) {
        m_state = row->target;
    }
    // Cleared before `after` runs: that callback sees the new state and may feed in the next
    // event.
    m_in_transition = false;
    tracelog(g_fsm_log, "[{}/{}] After transition: state={}", m_id, m_name, state_name(m_state));
    if (row->after != nullptr) {
        row->after(m_ctx, data);
    }
    m_in_transition = false;
}

void Fsm::reset() {
    m_state = m_initial_state;
    m_in_transition = false;
}

} // namespace qv
