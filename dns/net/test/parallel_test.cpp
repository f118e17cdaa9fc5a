/*
 * Drives lazily started coroutine tasks and the any_of and all_of waits by hand, with no event
 * loop. value_after makes tasks that finish at once or park on a Gate, collect and collect_all
 * store the outcome of a wait in an optional owned by the test, and run_detached sets the chain
 * going. The test then opens gates in a chosen order and looks at the optional after each step,
 * where an empty one means that the wait is still on. Gates, traces and results are passed as raw
 * pointers, so they must outlive the coroutines that use them.
 */
#include <coroutine>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/net/coro.h"
#include "dns/net/parallel.h"

using namespace qv;

namespace {

// A wait that the test releases by hand, so the order of completion is the test's choice.
struct Gate {
    // Room for one parked coroutine; a second one awaiting the same gate would overwrite the first
    // handle.
    std::coroutine_handle<> waiter;
    bool await_ready() const noexcept {
        return false;
    }
    void await_suspend(std::coroutine_handle<> h) noexcept {
        waiter = h;
    }
    void await_resume() const noexcept {
    }
    void open() {
        // The handle is cleared before the resume, so the coroutine may park here again while it
        // runs. Resuming a null handle is undefined, so a coroutine must be waiting when this is
        // called.
        std::exchange(waiter, {}).resume();
    }
};

// The trace entry is written when the body starts, before the gate, so it shows the order of
// starting and not of finishing. A null gate makes the task complete without suspending.
coro::Task<int> value_after(Gate *gate, int value, std::vector<std::string> *trace = nullptr) {
    if (trace) {
        trace->push_back("start " + std::to_string(value));
    }
    if (gate != nullptr) {
        co_await *gate;
    }
    co_return value;
}

// The outer optional tells whether the wait has ended, the inner one whether it produced a value.
// A wait that ends with nothing still fills the outer one.
coro::Task<void> collect(coro::Task<std::optional<int>> wait, std::optional<std::optional<int>> *out) {
    *out = co_await wait;
}

coro::Task<void> collect_all(coro::Task<std::vector<int>> wait, std::optional<std::vector<int>> *out) {
    *out = co_await wait;
}

TEST(CoroTask, StartsOnlyWhenAwaitedAndHandsOverItsValue) {
    std::vector<std::string> trace;
    auto inner = value_after(nullptr, 7, &trace);
    EXPECT_TRUE(trace.empty());
    std::optional<int> got;
    // Everything the coroutine needs comes in as a parameter, which its frame keeps. Captures
    // would live in this temporary closure and be gone by the time the body runs.
    auto outer = [](coro::Task<int> t, std::optional<int> *got) -> coro::Task<void> {
        *got = co_await t;
    }(std::move(inner), &got);
    EXPECT_TRUE(trace.empty());
    coro::run_detached(std::move(outer));
    EXPECT_EQ(trace, (std::vector<std::string>{"start 7"}));
    EXPECT_EQ(got, 7);
}

TEST(CoroTask, DestroyingASuspendedTaskFreesItsFrame) {
    Gate gate;
    {
        auto owned = std::make_shared<int>(1);
        auto task = [](Gate *gate, std::shared_ptr<int> keep) -> coro::Task<int> {
            co_await *gate;
            co_return *keep;
        }(&gate, owned);
        std::optional<int> got;
        auto outer = [](coro::Task<int> t, std::optional<int> *got) -> coro::Task<void> {
            *got = co_await t;
        }(std::move(task), &got);
        // started by hand, then abandoned: the frame and what it holds are freed
        auto handle = outer.release();
        handle.resume();
        // One reference is the test's, the other sits in the suspended inner frame. Destroying the
        // outer frame destroys its task parameter and with it the inner frame, so the count falls
        // to 1. The gate still has the old handle and must not be opened after that.
        EXPECT_EQ(owned.use_count(), 2);
        handle.destroy();
        EXPECT_EQ(owned.use_count(), 1);
        EXPECT_FALSE(got.has_value());
    }
}

TEST(ParallelAnyOf, FirstFinisherWinsAndLateFramesAreFreed) {
    Gate a, b, c;
    std::vector<std::string> trace;
    std::optional<std::optional<int>> result;
    coro::run_detached(collect(parallel::any_of(parallel::tasks(value_after(&a, 1, &trace), value_after(&b, 2, &trace),
                                       value_after(&c, 3, &trace))),
            &result));
    // all started at once, in the given order
    EXPECT_EQ(trace, (std::vector<std::string>{"start 1", "start 2", "start 3"}));
    b.open();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 2);
    // the others run to their end unobserved; ASan reports any frame left behind
    a.open();
    c.open();
}

TEST(ParallelAnyOf, ConditionRunsInCompletionOrderAndNoneQualifiesGivesNothing) {
    Gate a, b, c;
    std::vector<int> offered;
    std::optional<std::optional<int>> result;
    auto odd_only = [&](const int &v) {
        offered.push_back(v);
        return v % 2 == 1;
    };
    coro::run_detached(collect(parallel::any_of_cond(parallel::tasks(value_after(&a, 2), value_after(&b, 4),
                                               value_after(&c, 6)),
                                       odd_only),
            &result));
    c.open();
    a.open();
    // 6 and 2 were refused while 4 is still outstanding, so the wait goes on. It ends with an
    // empty inner value once the last task is refused too.
    EXPECT_FALSE(result.has_value());
    b.open();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(offered, (std::vector<int>{6, 2, 4}));

    // the first accepted one, not the first finished one
    Gate d, e;
    offered.clear();
    coro::run_detached(
            collect(parallel::any_of_cond(parallel::tasks(value_after(&d, 8), value_after(&e, 9)), odd_only), &result));
    d.open();
    e.open();
    EXPECT_EQ(*result, 9);
}

TEST(ParallelAnyOf, TasksFinishedAtOnceAndAnEmptyList) {
    std::optional<std::optional<int>> result;
    coro::run_detached(collect(parallel::any_of(parallel::tasks(value_after(nullptr, 5), value_after(nullptr, 6))), &result));
    EXPECT_EQ(*result, 5);

    // every task done before the wait began, none accepted
    coro::run_detached(collect(parallel::any_of_cond(parallel::tasks(value_after(nullptr, 5)),
                                       [](const int &) {
                                           return false;
                                       }),
            &result));
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());

    coro::run_detached(collect(parallel::any_of(std::vector<coro::Task<int>>{}), &result));
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
}

TEST(ParallelAnyOf, SharedStateDroppedBeforeTheTasksEnd) {
    Gate a;
    {
        // The gate is declared outside this block because the parked task still needs it after the
        // state is gone.
        auto state = std::make_shared<parallel::AnyOfCondSharedState<int>>();
        state->add(value_after(&a, 1));
    }
    // the task holds the state weakly: it finishes alone and frees itself
    a.open();
}

TEST(ParallelAllOf, ResultsInFinishOrder) {
    Gate a, b, c;
    std::optional<std::vector<int>> result;
    coro::run_detached(
            collect_all(parallel::all_of(parallel::tasks(value_after(&a, 1), value_after(&b, 2), value_after(&c, 3))),
                    &result));
    b.open();
    c.open();
    EXPECT_FALSE(result.has_value());
    a.open();
    ASSERT_TRUE(result.has_value());
    // Gates opened as b, c, a give 2, 3, 1: a position in the result says nothing about the
    // position in the task list.
    EXPECT_EQ(*result, (std::vector<int>{2, 3, 1}));
}

TEST(ParallelAllOf, AllFinishedBeforeTheWaitCompletesAtOnce) {
    auto state = std::make_shared<parallel::AllOfSharedState<int>>();
    state->add(value_after(nullptr, 4));
    state->add(value_after(nullptr, 5));
    std::optional<std::vector<int>> result;
    // The state is taken by value, so the frame of the waiting coroutine keeps it alive for as
    // long as the wait lasts.
    auto waiter = [](std::shared_ptr<parallel::AllOfSharedState<int>> s,
                          std::optional<std::vector<int>> *out) -> coro::Task<void> {
        *out = co_await s->wait();
    };
    coro::run_detached(waiter(state, &result));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (std::vector<int>{4, 5}));
}

} // namespace
