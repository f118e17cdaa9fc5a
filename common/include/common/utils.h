#pragma once

#include <cstdint>
#include <string_view>

#include <sys/types.h>

namespace qv {

/** Error pair of the VPN side: code 0 means success; `text` is static. */
struct VpnError {
    int32_t code;
    const char *text;
};

void set_profiling_enabled(bool enabled);
bool profiling_enabled();
constexpr int64_t profiling_threshold_ns() {
    return 5'000'000;
}

void set_post_quantum_group_enabled(bool enabled);
bool post_quantum_group_enabled();

namespace utils {
/** Kernel thread id of the calling thread (not cached). */
pid_t gettid();
} // namespace utils

} // namespace qv

/** Nanoseconds of CLOCK_BOOTTIME (0 if the clock fails). */
int64_t get_boottime_ns();

/** {code, strerror(code)} */
qv::VpnError sys_error_from_code(int32_t code);
/** sys_error_from_code(errno) */
qv::VpnError sys_last_error();

/** djb2 with bytes read as signed chars; empty input gives 5381. */
uint32_t djb2_hash(std::string_view bytes);

/** ASCII case-insensitive equality; false when lengths differ. */
bool case_insensitive_equals(std::string_view a, std::string_view b);

/** The low three bytes of `v` in reverse order. */
constexpr uint32_t bswap24(uint32_t v) {
    return ((v & 0xffu) << 16) | (v & 0xff00u) | ((v >> 16) & 0xffu);
}
