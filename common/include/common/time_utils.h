#pragma once

#include <cstdint>
#include <ctime>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>

#include <sys/time.h>

namespace qv {

/** Input stream reading a view in place (no copy). Seeking stays inside the view. */
class StringViewStream : public std::istream {
public:
    class StringViewBuf : public std::streambuf {
    public:
        explicit StringViewBuf(std::string_view view);

    protected:
        pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
        pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
    };

    explicit StringViewStream(std::string_view view);

private:
    StringViewBuf m_buf;
};

namespace utils {

constexpr int64_t ns_to_us(int64_t ns) {
    return ns / 1'000;
}
constexpr int64_t ns_to_ms(int64_t ns) {
    return ns / 1'000'000;
}
constexpr int64_t ns_to_s(int64_t ns) {
    return ns / 1'000'000'000;
}
/** Seconds and microseconds, both truncated toward zero (-1.5 s gives {-1, -500000}). */
timeval ns_to_timeval(int64_t ns);
timeval us_to_timeval(int64_t us);

/** UTC broken-down time of the whole seconds of `ns`. */
std::tm gmtime_from_ns(int64_t ns);
/** Local broken-down time of the whole seconds of `ns`. */
std::tm localtime_from_ns(int64_t ns);
/** `timegm` of `tm` (normalised in place) in nanoseconds; saturates where that overflows. */
int64_t ns_from_tm(std::tm &tm);
/** Seconds west of UTC of the local zone. */
long timezone_offset();

/**
 * strftime with two extras: "%f" is the microseconds with at least six digits; with `utc`,
 * "%Z" is "GMT" and "%z" is "+0000".
 */
std::string format_time(const std::tm &tm, int64_t microseconds, bool utc, const char *format);
std::string format_gmtime(const std::tm &tm, const char *format);
std::string format_gmtime(int64_t ns, const char *format);
std::string format_localtime(const std::tm &tm, const char *format);
std::string format_localtime(int64_t ns, const char *format);

struct ParsedTime {
    /** Where reading stopped, or -1 if the text does not fit the format. */
    int64_t position;
    std::tm tm;
};
/** strptime-like parsing in the classic locale; on failure position -1 and a zeroed `tm`. */
ParsedTime parse_time(std::string_view text, const char *format);

/**
 * Accepts "GMT", "UTC", "+0000" or "-0000" after optional white space.
 * @return the characters consumed (leading white space included), or -1.
 */
int64_t parse_utc_zone(std::string_view text);

} // namespace utils
} // namespace qv
