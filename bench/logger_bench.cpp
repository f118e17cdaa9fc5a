// Cost of log calls: a suppressed one must be a single level check.
#include <string>

#include <benchmark/benchmark.h>

#include "common/logger.h"

namespace {

const qv::Logger g_log{"BENCH"};

void BM_SuppressedDebugLog(benchmark::State &state) {
    qv::Logger::set_log_level(qv::LOG_LEVEL_INFO);
    std::string text = "some argument";
    int64_t i = 0;
    for (auto _ : state) {
        dbglog(g_log, "[{}] value={} text={}", i, i * 3, text);
        benchmark::DoNotOptimize(++i);
    }
}

// For comparison: the same call enabled, formatted and handed to a sink that drops it.
void BM_EnabledLogToNullSink(benchmark::State &state) {
    qv::Logger::set_log_level(qv::LOG_LEVEL_DEBUG);
    qv::Logger::set_callback([](qv::LogLevel, std::string_view text) {
        benchmark::DoNotOptimize(text.data());
    });
    std::string text = "some argument";
    int64_t i = 0;
    for (auto _ : state) {
        dbglog(g_log, "[{}] value={} text={}", i, i * 3, text);
        benchmark::DoNotOptimize(++i);
    }
    qv::Logger::set_callback(nullptr);
    qv::Logger::set_log_level(qv::LOG_LEVEL_INFO);
}

} // namespace

BENCHMARK(BM_SuppressedDebugLog)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_EnabledLogToNullSink)->Unit(benchmark::kNanosecond);

BENCHMARK_MAIN();
