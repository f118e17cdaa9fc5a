/*
 * Checks small process-level helpers: switches, hashing, byte swapping, text comparison, system
 * errors, thread id, boot clock and the release of DNS stamp records. The switches are global to
 * the process, so their test puts them back to off when done. The release test has few visible
 * checks and relies on a leak checker.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/dns_stamp.h"
#include "common/utils.h"

using namespace std::string_view_literals;

TEST(Utils, Switches) {
    // Never set in this process: off.
    EXPECT_FALSE(qv::profiling_enabled());
    // As a static_assert this also requires the function to be constexpr. The threshold is 5 ms.
    static_assert(qv::profiling_threshold_ns() == 5'000'000);
    EXPECT_FALSE(qv::post_quantum_group_enabled());
    qv::set_post_quantum_group_enabled(true);
    EXPECT_TRUE(qv::post_quantum_group_enabled());
    qv::set_post_quantum_group_enabled(false);
    EXPECT_FALSE(qv::post_quantum_group_enabled());
    qv::set_profiling_enabled(true);
    EXPECT_TRUE(qv::profiling_enabled());
    qv::set_profiling_enabled(false);
}

TEST(Utils, Djb2) {
    // The empty text returns the start value. Each byte then multiplies by 33 and XORs: 5381 * 33
    // = 177573, and XOR 97 for 'a' gives 177604.
    EXPECT_EQ(djb2_hash(""), 5381u);
    EXPECT_EQ(djb2_hash("a"), 177604u);
    // High bytes are widened as signed: 0xff flips the top 24 bits too.
    EXPECT_EQ(djb2_hash("\xff"), 4294789722u);
    EXPECT_EQ(djb2_hash("ab"), (177604u * 33) ^ 98u);
    // A NUL inside the view is hashed like other bytes and does not end the text.
    EXPECT_EQ(djb2_hash("a\0b"sv), ((177604u * 33) ^ 0u) * 33 ^ 98u);
}

TEST(Utils, Bswap24) {
    static_assert(bswap24(0x00010203) == 0x00030201);
    // Only the low three bytes take part; the top byte is dropped, so 0xff leaves no trace.
    static_assert(bswap24(0xff000001) == 0x00010000);
    EXPECT_EQ(bswap24(0xabcdef), 0xefcdabu);
}

TEST(Utils, CaseInsensitiveEquals) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const Case cases[] = {
            {"Content-Length", "content-length", true},
            {"abc", "abcd", false},
            {"", "", true},
            {"ABC", "abd", false},
            {"[", "{", false}, // '[' + 32 is '{': only letters fold
            {"\xc4", "\xe4", false},
            {"a\0X"sv, "a\0Y"sv, true}, // stops at a shared NUL
    };
    for (const Case &c : cases) {
        EXPECT_EQ(case_insensitive_equals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}

TEST(Utils, SystemErrors) {
    qv::VpnError e = sys_error_from_code(2);
    EXPECT_EQ(e.code, 2);
    EXPECT_STREQ(e.text, strerror(ENOENT));
    // Set directly before the call, since other library calls in between could overwrite errno.
    errno = EACCES;
    qv::VpnError last = sys_last_error();
    EXPECT_EQ(last.code, EACCES);
    EXPECT_STREQ(last.text, strerror(EACCES));
    // A code the system does not know must still come with text, so callers can print it.
    EXPECT_NE(sys_error_from_code(99999).text, nullptr);
}

TEST(Utils, ThreadIdAndBootClock) {
    // On Linux the main thread's id equals the process id, so this holds while the test runs on
    // the main thread.
    EXPECT_EQ(qv::utils::gettid(), getpid());
    pid_t other = 0;
    std::thread([&] {
        other = qv::utils::gettid();
    }).join();
    EXPECT_NE(other, getpid());
    EXPECT_GT(other, 0);

    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // Widened before multiplying so that the product is computed in 64 bits.
    int64_t before = int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    int64_t now = get_boottime_ns();
    EXPECT_GE(now, before);
    // The wide limit tolerates a slow machine but still catches a wrong unit or a clock with
    // another origin.
    EXPECT_LT(now - before, int64_t(60) * 1'000'000'000);
}

// Every owned part is released: the leak checker of the sanitizer build fails the test otherwise.
TEST(Utils, DnsStampFree) {
    dns_stamp_free(nullptr);
    dns_string_free(nullptr);

    // calloc leaves each field not set below null or zero.
    auto *record = static_cast<DnsStampRecord *>(calloc(1, sizeof(DnsStampRecord)));
    ASSERT_NE(record, nullptr);
    record->server_address = strdup("192.0.2.53:853");
    record->provider_name = strdup("resolver.example");
    record->path = strdup("/dns-query");
    record->server_public_key = {static_cast<uint8_t *>(malloc(32)), 32};
    record->hashes.size = 2;
    // The array and each buffer in it are separate allocations, so freeing the array alone would
    // leak both hashes.
    record->hashes.data = static_cast<DnsStampBytes *>(calloc(2, sizeof(DnsStampBytes)));
    record->hashes.data[0] = {static_cast<uint8_t *>(malloc(32)), 32};
    record->hashes.data[1] = {static_cast<uint8_t *>(malloc(32)), 32};
    record->properties = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    dns_stamp_free(record);

    // A zero-initialised record, as the conversion hands out for a stamp with no optional parts.
    dns_stamp_free(static_cast<DnsStampRecord *>(calloc(1, sizeof(DnsStampRecord))));
    dns_string_free(strdup("sdns://stamp"));
}
