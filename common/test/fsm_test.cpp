/*
 * Drives a small transition table through qv::Fsm and checks which row runs, which state results
 * and what is logged. The callbacks receive the test's Ctx as an untyped pointer and append a word
 * to its calls, so the order of guards, actions and after-functions can be compared as one vector.
 * Ctx also points back to the machine, which lets an action or after-function send it a further
 * event. Logger settings are static and outlast a test, so tests that change them put them back.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fsm.h"
#include "common/logger.h"

using qv::Fsm;

namespace {

enum State { S_IDLE, S_CONNECTING, S_CONNECTED };
enum Event { E_CONNECT, E_DONE, E_ERROR, E_POKE };
// Entries stand in enumerator order; the expected log texts rely on state 1 printing as
// S_CONNECTING.
constexpr const char *STATE_NAMES[] = {"S_IDLE", "S_CONNECTING", "S_CONNECTED"};
constexpr const char *EVENT_NAMES[] = {"E_CONNECT", "E_DONE", "E_ERROR", "E_POKE"};

struct Ctx {
    Fsm *fsm = nullptr;
    bool allow = false;
    std::vector<std::string> calls;
    // -1 is no State value, so it shows when after_done never ran.
    int state_in_after = -1;
};

Ctx &ctx_of(void *c) {
    return *static_cast<Ctx *>(c);
}

// Records the call before answering, so a guard that refuses still leaves "cond" in calls.
bool allowed(void *c, void *) {
    ctx_of(c).calls.push_back("cond");
    return ctx_of(c).allow;
}
bool always(void *c, void *) {
    ctx_of(c).calls.push_back("always");
    return true;
}
void connect(void *c, void *) {
    ctx_of(c).calls.push_back("connect");
}
void refused(void *c, void *) {
    ctx_of(c).calls.push_back("refused");
}
void poke_inside(void *c, void *) {
    ctx_of(c).calls.push_back("poke_inside");
    ctx_of(c).fsm->perform_transition(E_DONE, nullptr);
}
// data must point to a std::string. Other tests send E_POKE with null, but from states that pick a
// different row or none.
void record_data(void *c, void *data) {
    ctx_of(c).calls.push_back(*static_cast<std::string *>(data));
}
// The nested E_DONE starts from S_CONNECTING and takes the row to S_CONNECTED, which has no
// after-function, so the chain ends there.
void after_done(void *c, void *) {
    Ctx &x = ctx_of(c);
    x.calls.push_back("after");
    x.state_in_after = x.fsm->get_state();
    // Allowed here: the outer transition is complete.
    x.fsm->perform_transition(E_DONE, nullptr);
}

// Row order matters: for S_IDLE and E_CONNECT the guarded row must come before the unguarded one,
// which would otherwise win each time and keep connect from running.
const std::vector<Fsm::Transition> TABLE = {
        // source          event      condition  action       target                  after
        {S_IDLE, E_CONNECT, allowed, connect, S_CONNECTING, nullptr},
        {S_IDLE, E_CONNECT, nullptr, refused, Fsm::SAME_TARGET_STATE, nullptr},
        {S_CONNECTING, E_DONE, always, nullptr, S_CONNECTED, nullptr},
        {S_CONNECTING, E_POKE, nullptr, poke_inside, Fsm::SAME_TARGET_STATE, nullptr},
        {S_CONNECTED, E_POKE, nullptr, record_data, S_IDLE, nullptr},
        {S_IDLE, E_DONE, nullptr, nullptr, S_CONNECTING, after_done},
        {Fsm::ANY_SOURCE_STATE, E_ERROR, nullptr, nullptr, S_IDLE, nullptr},
};

class FsmTest : public testing::Test {
protected:
    FsmTest()
            : fsm({S_IDLE, TABLE, &ctx, "TEST", STATE_NAMES, EVENT_NAMES}) {
        ctx.fsm = &fsm;
    }
    ~FsmTest() override {
        // The callback set by capture_logs holds this, so it is removed here, before logs is
        // destroyed.
        qv::Logger::set_callback(nullptr);
        qv::Logger::set_log_level(qv::LOG_LEVEL_INFO);
    }
    void capture_logs() {
        qv::Logger::set_log_level(qv::LOG_LEVEL_TRACE);
        qv::Logger::set_callback([this](qv::LogLevel level, std::string_view text) {
            logs.push_back(std::string(qv::log_level_name(level)) + " " + std::string(text));
        });
    }

    // Declared before fsm, so it outlives the machine that was given its address.
    Ctx ctx;
    Fsm fsm;
    std::vector<std::string> logs;
};

} // namespace

TEST_F(FsmTest, FirstMatchingRowWins) {
    // Guarded row refused: the unguarded row after it runs and keeps the state.
    fsm.perform_transition(E_CONNECT, nullptr);
    EXPECT_EQ(fsm.get_state(), S_IDLE);
    EXPECT_EQ(ctx.calls, (std::vector<std::string>{"cond", "refused"}));

    // Guard passes: later rows are not looked at.
    ctx.calls.clear();
    ctx.allow = true;
    fsm.perform_transition(E_CONNECT, nullptr);
    EXPECT_EQ(fsm.get_state(), S_CONNECTING);
    EXPECT_EQ(ctx.calls, (std::vector<std::string>{"cond", "connect"}));

    // Condition true, no action: only the state changes.
    ctx.calls.clear();
    fsm.perform_transition(E_DONE, nullptr);
    EXPECT_EQ(fsm.get_state(), S_CONNECTED);
    EXPECT_EQ(ctx.calls, (std::vector<std::string>{"always"}));

    // Data goes to the action unchanged.
    ctx.calls.clear();
    std::string payload = "payload";
    fsm.perform_transition(E_POKE, &payload);
    EXPECT_EQ(ctx.calls, (std::vector<std::string>{"payload"}));
    EXPECT_EQ(fsm.get_state(), S_IDLE);
}

TEST_F(FsmTest, UnmatchedEventAndCatchAll) {
    fsm.perform_transition(E_POKE, nullptr); // no row for (S_IDLE, E_POKE)
    EXPECT_EQ(fsm.get_state(), S_IDLE);
    EXPECT_TRUE(ctx.calls.empty());

    ctx.allow = true;
    fsm.perform_transition(E_CONNECT, nullptr);
    fsm.perform_transition(E_ERROR, nullptr);
    EXPECT_EQ(fsm.get_state(), S_IDLE);
    fsm.perform_transition(E_CONNECT, nullptr);
    fsm.perform_transition(E_DONE, nullptr);
    ASSERT_EQ(fsm.get_state(), S_CONNECTED);
    fsm.reset();
    EXPECT_EQ(fsm.get_state(), S_IDLE);
}

TEST_F(FsmTest, RecursionFromActionRefused) {
    capture_logs();
    ctx.allow = true;
    fsm.perform_transition(E_CONNECT, nullptr);
    // Drops the messages of the connect step, so logs[0] is the first one of the E_POKE run.
    logs.clear();
    fsm.perform_transition(E_POKE, nullptr);
    // The nested E_DONE changed nothing; the outer transition completed.
    EXPECT_EQ(fsm.get_state(), S_CONNECTING);
    EXPECT_EQ(ctx.calls.back(), "poke_inside");
    ASSERT_FALSE(logs.empty());
    // The id is whatever this machine got.
    std::string tag = logs[0].substr(logs[0].find('['), logs[0].find(']') - logs[0].find('[') + 1);
    // The refused call logs its "Before" line and the error but no "After" line; the closing line
    // belongs to the outer E_POKE.
    EXPECT_EQ(logs, (std::vector<std::string>{
                            "TRACE FSM perform_transition: " + tag + " Before transition: state=S_CONNECTING event=E_POKE",
                            "TRACE FSM perform_transition: " + tag + " Before transition: state=S_CONNECTING event=E_DONE",
                            "ERROR FSM perform_transition: " + tag
                                    + " Recursive fsm run is prohibited: state=S_CONNECTING event=E_DONE",
                            "TRACE FSM perform_transition: " + tag + " After transition: state=S_CONNECTING",
                    }));
    EXPECT_NE(tag.find("/TEST]"), std::string::npos);
}

TEST_F(FsmTest, AfterFunctionMayRunTheMachine) {
    // S_IDLE --E_DONE--> S_CONNECTING, whose after-function sends E_DONE again --> S_CONNECTED.
    fsm.perform_transition(E_DONE, nullptr);
    EXPECT_EQ(ctx.state_in_after, S_CONNECTING);
    EXPECT_EQ(fsm.get_state(), S_CONNECTED);
    // "always" is the guard of the nested E_DONE, so it comes after the word from the
    // after-function that sent it.
    EXPECT_EQ(ctx.calls, (std::vector<std::string>{"after", "always"}));
}

TEST(Fsm, ConsecutiveIds) {
    qv::Logger::set_log_level(qv::LOG_LEVEL_TRACE);
    std::vector<std::string> logs;
    qv::Logger::set_callback([&](qv::LogLevel, std::string_view text) {
        logs.emplace_back(text);
    });
    // An empty table matches nothing, so each call logs just its "Before" line, which makes the
    // two entries expected below.
    Fsm a({0, {}, nullptr, "A", STATE_NAMES, EVENT_NAMES});
    Fsm b({0, {}, nullptr, "B", STATE_NAMES, EVENT_NAMES});
    a.perform_transition(E_CONNECT, nullptr);
    b.perform_transition(E_CONNECT, nullptr);
    // The reset comes before the assertions because a failed ASSERT returns at once, and the
    // callback refers to the local logs.
    qv::Logger::set_callback(nullptr);
    qv::Logger::set_log_level(qv::LOG_LEVEL_INFO);
    ASSERT_EQ(logs.size(), 2u);
    auto id_of = [](const std::string &line) {
        size_t open = line.find('[');
        return std::stoul(line.substr(open + 1, line.find('/') - open - 1));
    };
    // Only the difference is checked, since machines of earlier tests in the same process may have
    // taken ids already.
    EXPECT_EQ(id_of(logs[1]), id_of(logs[0]) + 1);
    EXPECT_NE(logs[1].find("/B] Before transition: state=S_IDLE event=E_CONNECT"), std::string::npos);
}
