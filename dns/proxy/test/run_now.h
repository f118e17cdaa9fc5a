#pragma once

// Runs a task of the filtering steps to its end on the test's thread.

#include <optional>

#include <gtest/gtest.h>

#include "dns/net/coro.h"

namespace qv::dns::test {

template <typename T>
coro::Task<void> store_result(coro::Task<T> task, std::optional<T> &out) {
    out = co_await task;
}

/** The result of a task that never suspends (as the filtering steps with a fake exchange). */
template <typename T>
T run_now(coro::Task<T> task) {
    std::optional<T> out;
    coro::run_detached(store_result(std::move(task), out));
    EXPECT_TRUE(out.has_value()) << "the task suspended";
    return std::move(*out);
}

} // namespace qv::dns::test
