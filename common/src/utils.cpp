/*
 * Small process-wide helpers: two feature flags with their accessors, thread id, boot clock,
 * system error wrapping, a string hash and a case-insensitive comparison.
 */
#include "common/utils.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <sys/syscall.h>
#include <unistd.h>

namespace qv {

namespace {
bool g_profiling_enabled = false;
bool g_post_quantum_group_enabled = false;
} // namespace

void set_profiling_enabled(bool enabled) {
    g_profiling_enabled = enabled;
}
bool profiling_enabled() {
    return g_profiling_enabled;
}
void set_post_quantum_group_enabled(bool enabled) {
    g_post_quantum_group_enabled = enabled;
}
bool post_quantum_group_enabled() {
    return g_post_quantum_group_enabled;
}

pid_t utils::gettid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

} // namespace qv

int64_t get_boottime_ns() {
    timespec ts{};
    // This clock also counts time spent in suspend, which CLOCK_MONOTONIC leaves out on Linux.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

qv::VpnError sys_error_from_code(int32_t code) {
    return {code, strerror(code)};
}

// Call it right after the failure, since a later library call may change errno.
qv::VpnError sys_last_error() {
    return sys_error_from_code(errno);
}

uint32_t djb2_hash(std::string_view bytes) {
    uint32_t h = 5381;
    for (char c : bytes) {
        // The cast through int8_t sign-extends bytes from 0x80 up whether or not char is signed,
        // keeping hashes equal across platforms. "a" gives 177573 ^ 97 = 177604.
        h = (h * 33) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
    }
    return h;
}

bool case_insensitive_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i];
        unsigned char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x += 'a' - 'A';
        }
        if (y >= 'A' && y <= 'Z') {
            y += 'a' - 'A';
        }
        if (x != y) {
            return false;
        }
        // A NUL in both ends the comparison as in C strings.
        if (x == 0) {
            break;
        }
    }
    return true;
}
