#pragma once

#include <cstdint>
#include <vector>

namespace qv {

/**
 * Table-driven state machine. The first row matching (state, event) whose condition holds wins.
 * Conditions and actions must not run the machine again; an after-function may.
 * Not thread-safe: drive a machine from one thread.
 */
class Fsm {
public:
    using Condition = bool (*)(void *ctx, void *data);
    using Action = void (*)(void *ctx, void *data);

    /** Matches every state. */
    static constexpr uint32_t ANY_SOURCE_STATE = UINT32_MAX;
    /** Leaves the state as it is. */
    static constexpr int32_t SAME_TARGET_STATE = -2;

    struct Transition {
        uint32_t source;
        uint32_t event;
        Condition condition; // null counts as true
        Action action;       // may be null
        int32_t target;      // or SAME_TARGET_STATE
        Action after;        // runs once the transition is complete; may be null
    };

    struct Parameters {
        int initial_state = 0;
        std::vector<Transition> table;
        void *ctx = nullptr;
        const char *name = "";
        /** Names indexed by state and event value; only for log lines. */
        const char *const *state_names = nullptr;
        const char *const *event_names = nullptr;
    };

    explicit Fsm(Parameters parameters);
    Fsm(const Fsm &) = delete;
    Fsm &operator=(const Fsm &) = delete;
    ~Fsm() = default;

    /** Runs `event` through the table; an event no row matches is ignored. */
    void perform_transition(int event, void *data);
    int get_state() const {
        return m_state;
    }
    /** Back to the initial state. */
    void reset();

private:
    const char *state_name(int state) const;
    const char *event_name(int event) const;

    int m_initial_state;
    std::vector<Transition> m_table;
    void *m_ctx;
    const char *m_name;
    const char *const *m_state_names;
    const char *const *m_event_names;
    int m_state;
    bool m_in_transition = false;
    uint32_t m_id;
};

} // namespace qv
