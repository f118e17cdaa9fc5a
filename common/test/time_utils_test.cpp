/*
 * Checks time conversion, formatting and parsing, and a stream that reads from a string_view. Most
 * time tests start from the constant NS, whose calendar form and microseconds are known, so
 * expected values can be written out. Local time is compared with what strftime gives for the same
 * broken-down time, which keeps the test independent of the machine's zone.
 */
#include <cstdlib>
#include <locale>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/time_utils.h"

namespace {

// 2023-11-14 22:13:20 UTC plus 654321 microseconds. The last three digits are zero, so nothing is
// lost at microsecond precision.
constexpr int64_t NS = 1'700'000'000'654'321'000;

TEST(TimeUtils, Conversions) {
    // Division truncates toward zero: -1.999 becomes -1, not -2.
    EXPECT_EQ(qv::utils::ns_to_us(-1'999), -1);
    EXPECT_EQ(qv::utils::ns_to_ms(1'999'999), 1);
    EXPECT_EQ(qv::utils::ns_to_s(NS), 1'700'000'000);

    struct Case {
        int64_t in;
        bool micros;
        time_t sec;
        suseconds_t usec;
    };
    // Both fields carry the sign of the input: -1.5 s is -1 s and -500000 us, not -2 s and +500000
    // us.
    const Case cases[] = {
            {1'500'000'000, false, 1, 500000},
            {-1'500'000'000, false, -1, -500000},
            {999, false, 0, 0},
            {2'500'001, true, 2, 500001},
            {-2'500'001, true, -2, -500001},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.in);
        timeval tv = c.micros ? qv::utils::us_to_timeval(c.in) : qv::utils::ns_to_timeval(c.in);
        EXPECT_EQ(tv.tv_sec, c.sec);
        EXPECT_EQ(tv.tv_usec, c.usec);
    }
}

TEST(TimeUtils, FormatGmtime) {
    struct Case {
        const char *format;
        std::string expected;
    };
    // %f is filled in by the helper as six digits of microseconds, as strftime has no such
    // specifier. A lone % at the end is kept.
    const Case cases[] = {
            {"%Y-%m-%d %H:%M:%S.%f %Z", "2023-11-14 22:13:20.654321 GMT"},
            {"%z", "+0000"},
            {"%f/%f", "654321/654321"},
            {"100%% %", "100% %"},
            {"%", "%"},
            {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(qv::utils::format_gmtime(NS, c.format), c.expected);
    }
    // A std::tm has no field for fractions, so %f prints zeros unless the microseconds are passed
    // separately, as in the next calls. Six digits is a minimum width: 42 is padded, 1234567 is
    // not cut.
    std::tm tm = qv::utils::gmtime_from_ns(NS);
    EXPECT_EQ(qv::utils::format_gmtime(tm, "%H:%M:%S.%f"), "22:13:20.000000");
    EXPECT_EQ(qv::utils::format_time(tm, 42, true, "%f"), "000042");
    EXPECT_EQ(qv::utils::format_time(tm, 1234567, true, "%f"), "1234567");
}

TEST(TimeUtils, LocalTimeKeepsZoneSpecifiers) {
    // With utc clear, %Z and %z come from the broken-down time itself.
    std::tm tm = qv::utils::localtime_from_ns(NS);
    char expected[64];
    strftime(expected, sizeof(expected), "%d.%m.%Y %H:%M:%S %Z %z", &tm);
    EXPECT_EQ(qv::utils::format_localtime(tm, "%d.%m.%Y %H:%M:%S %Z %z"), expected);
    EXPECT_EQ(qv::utils::format_localtime(NS, "%S.%f"), qv::utils::format_localtime(tm, "%S") + ".654321");
}

TEST(TimeUtils, BrokenDownTimeRoundTrip) {
    std::tm tm = qv::utils::gmtime_from_ns(NS);
    // tm_year counts from 1900 and tm_mon from 0, so 123 and 10 mean November 2023.
    EXPECT_EQ(tm.tm_year, 123);
    EXPECT_EQ(tm.tm_mon, 10);
    EXPECT_EQ(tm.tm_mday, 14);
    // The 654321 microseconds of NS were dropped on the way through std::tm.
    EXPECT_EQ(qv::utils::ns_from_tm(tm), 1'700'000'000'000'000'000);

    tm.tm_sec += 3600; // normalised in place
    EXPECT_EQ(qv::utils::ns_from_tm(tm), 1'700'003'600'000'000'000);
    EXPECT_EQ(tm.tm_hour, 23);

    std::tm far{};
    far.tm_year = 2'000'000'000; // too far for nanoseconds: saturates, no overflow
    EXPECT_EQ(qv::utils::ns_from_tm(far), INT64_MAX);
}

TEST(TimeUtils, TimezoneOffset) {
    // tzset has to run first, as it fills the global timezone, which counts seconds west of UTC.
    tzset();
    EXPECT_EQ(qv::utils::timezone_offset(), timezone);
}

TEST(TimeUtils, ParseTime) {
    auto r = qv::utils::parse_time("2023-11-14 22:13:20 GMT", "%Y-%m-%d %H:%M:%S");
    // position is the number of characters consumed; the unparsed rest, " GMT", starts there.
    EXPECT_EQ(r.position, 19);
    EXPECT_EQ(r.tm.tm_year, 123);
    EXPECT_EQ(r.tm.tm_hour, 22);
    EXPECT_EQ(r.tm.tm_sec, 20);

    // consumed to the end: the whole length
    r = qv::utils::parse_time("Nov 14 2023", "%b %d %Y");
    EXPECT_EQ(r.position, 11);
    EXPECT_EQ(r.tm.tm_mon, 10);

    r = qv::utils::parse_time("garbage", "%Y-%m-%d");
    EXPECT_EQ(r.position, -1);
    // On failure the time comes back zeroed, even tm_mday, whose valid values start at 1. position
    // is what tells failure apart.
    EXPECT_EQ(r.tm.tm_year, 0);
    EXPECT_EQ(r.tm.tm_mday, 0);
    EXPECT_EQ(qv::utils::parse_time("", "%Y").position, -1);
    EXPECT_EQ(qv::utils::parse_time("2023", nullptr).position, -1);
}

TEST(TimeUtils, ParseUtcZone) {
    struct Case {
        const char *text;
        int64_t expected;
    };
    // The result counts leading blanks and the zone but not what follows: " GMT" is 1 + 3. A
    // letter right after a name or a digit right after the offset spoils the match, and names are
    // case-sensitive.
    const Case cases[] = {
            {" GMT", 4}, {"UTC+", 3}, {"+0000", 5}, {"-0000 ", 5}, {"\tUTC  ", 4},
            {"UTCX", -1}, {"+0100", -1}, {"+00000", -1}, {"GM", -1}, {"", -1}, {"   ", -1}, {"utc", -1},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qv::utils::parse_utc_zone(c.text), c.expected);
    }
}

TEST(StringViewStream, ReadsAndSeeksInsideTheView) {
    // The X and Y characters around the view would show up in a word if the stream read past
    // either end.
    std::string backing = "XXhello worldYY";
    std::string_view view(backing.data() + 2, 11);
    qv::StringViewStream s(view);
    std::string word;
    s >> word;
    EXPECT_EQ(word, "hello");
    EXPECT_EQ(s.tellg(), 5);

    EXPECT_EQ(s.rdbuf()->pubseekoff(-5, std::ios_base::end), 6);
    s >> word;
    EXPECT_EQ(word, "world");
    // Reading "world" ran into the end and set eofbit; without clear the last extraction would
    // fail.
    s.clear();
    // outside the view: fails and stays
    EXPECT_EQ(s.rdbuf()->pubseekoff(1, std::ios_base::end), -1);
    EXPECT_EQ(s.rdbuf()->pubseekoff(-12, std::ios_base::end), -1);
    EXPECT_EQ(s.rdbuf()->pubseekpos(12), -1);
    // Still 11, so the three failed seeks left the position alone. Position 11, the end itself, is
    // valid; 12 is not.
    EXPECT_EQ(s.rdbuf()->pubseekoff(0, std::ios_base::cur), 11);
    EXPECT_EQ(s.rdbuf()->pubseekpos(0), 0);
    EXPECT_EQ(s.rdbuf()->pubseekoff(2, std::ios_base::cur), 2);
    s >> word;
    EXPECT_EQ(word, "llo");
}

} // namespace
