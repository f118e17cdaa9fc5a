/*
 * Converts between nanosecond counts, timeval and broken-down time, and formats and parses time
 * text. The formatting overloads all end in format_time, which expands what the standard facet
 * would not handle as wanted and leaves the rest to std::put_time. Parsing runs std::get_time over
 * a StringViewStream, an input stream that reads a view without copying it. parse_time and
 * parse_utc_zone both return how far they got in the text, or -1 on failure.
 */
#include "common/time_utils.h"

#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>

#include <fmt/format.h>

#include "common/text_utils.h"

namespace qv {

// The characters are not copied, so the viewed text must outlive the stream.
StringViewStream::StringViewBuf::StringViewBuf(std::string_view view) {
    // The get area is read only; the buffer never writes through these pointers.
    char *begin = const_cast<char *>(view.data());
    setg(begin, begin, begin + view.size());
}

// Moves only the read position and ignores the open mode. The target may lie anywhere from the
// start to one past the last character; outside that the call returns -1 and the position stays.
// In 10 characters, -2 from the end gives 8.
StringViewStream::StringViewBuf::pos_type StringViewStream::StringViewBuf::seekoff(
        off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) {
    char *base;
    if (dir == std::ios_base::beg) {
        base = eback();
    } else if (dir == std::ios_base::cur) {
        base = gptr();
    } else if (dir == std::ios_base::end) {
        base = egptr();
    } else {
        return pos_type(off_type(-1));
    }
    off_type from_start = (base - eback()) + off;
    if (from_start < 0 || from_start > egptr() - eback()) {
        return pos_type(off_type(-1));
    }
    setg(eback(), eback() + from_start, egptr());
    return pos_type(from_start);
}

StringViewStream::StringViewBuf::pos_type StringViewStream::StringViewBuf::seekpos(
        pos_type pos, std::ios_base::openmode) {
    off_type p = off_type(pos);
    if (p < 0 || p > egptr() - eback()) {
        return pos_type(off_type(-1));
    }
    setg(eback(), eback() + p, egptr());
    return pos;
}

StringViewStream::StringViewStream(std::string_view view)
        : std::istream(nullptr)
        , m_buf(view) {
    rdbuf(&m_buf);
}

namespace utils {

// 1'500'000'000 ns gives 1 second and 1'500'000 % 1'000'000 = 500'000 microseconds; what is below
// a microsecond is dropped.
timeval ns_to_timeval(int64_t ns) {
    return timeval{time_t(ns / 1'000'000'000), suseconds_t((ns / 1'000) % 1'000'000)};
}

timeval us_to_timeval(int64_t us) {
    return timeval{time_t(us / 1'000'000), suseconds_t(us % 1'000'000)};
}

std::tm gmtime_from_ns(int64_t ns) {
    std::tm tm{};
    time_t t = time_t(ns / 1'000'000'000);
    // The _r form fills the local tm instead of a static one shared by the whole process.
    gmtime_r(&t, &tm);
    return tm;
}

std::tm localtime_from_ns(int64_t ns) {
    std::tm tm{};
    time_t t = time_t(ns / 1'000'000'000);
    localtime_r(&t, &tm);
    return tm;
}

// Reads the fields as UTC. The parameter is not const because timegm normalises it, so the
// caller's fields may change.
int64_t ns_from_tm(std::tm &tm) {
    int64_t s = timegm(&tm);
    int64_t ns;
    if (__builtin_mul_overflow(s, int64_t(1'000'000'000), &ns)) {
        // A date too far away for 64-bit nanoseconds is clamped to the nearest limit rather than
        // wrapping.
        return s < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return ns;
}

// POSIX counts this in seconds west of UTC, so zones east of Greenwich are negative, and daylight
// saving is not included. tzset must come first because it sets the global that is returned.
long timezone_offset() {
    tzset();
    return timezone;
}

// Rewrites the format before std::put_time sees it: %f becomes six digits of microseconds, and
// with utc set %Z and %z become fixed text. With 2500 microseconds, "%S.%f" turns into
// "%S.002500". A null format gives an empty string.
std::string format_time(const std::tm &tm, int64_t microseconds, bool utc, const char *format) {
    std::string_view fmt_view = format != nullptr ? format : "";
    std::string pattern;
    pattern.reserve(fmt_view.size() + 10);
    std::string micros;
    bool trailing_percent = false;
    for (size_t i = 0; i < fmt_view.size(); ++i) {
        char c = fmt_view[i];
        if (c != '%') {
            pattern += c;
            continue;
        }
        if (i + 1 == fmt_view.size()) {
            // The stream facet would drop a lone "%" at the end; strftime keeps it.
            trailing_percent = true;
            break;
        }
        char spec = fmt_view[++i];
        if (utc && spec == 'Z') {
            pattern += "GMT";
        } else if (utc && spec == 'z') {
            pattern += "+0000";
        } else if (spec == 'f') {
            if (micros.empty()) {
                micros = fmt::format("{:06}", microseconds);
            }
            pattern += micros;
        } else {
            // Other specifiers are copied as a pair, so in "%%f" the second % is consumed here and
            // the f stays plain text.
            pattern += '%';
            pattern += spec;
        }
    }
    std::ostringstream out;
    out << std::put_time(&tm, pattern.c_str());
    if (trailing_percent) {
        out << '%';
    }
    return out.str();
}

std::string format_gmtime(const std::tm &tm, const char *format) {
    return format_time(tm, 0, true, format);
}

std::string format_gmtime(int64_t ns, const char *format) {
    // The part below a second goes in separately because tm has no field for it: 1'002'500'000 ns
    // leaves 2'500'000, or 2500 microseconds.
    return format_time(gmtime_from_ns(ns), (ns % 1'000'000'000) / 1'000, true, format);
}

std::string format_localtime(const std::tm &tm, const char *format) {
    return format_time(tm, 0, false, format);
}

std::string format_localtime(int64_t ns, const char *format) {
    return format_time(localtime_from_ns(ns), (ns % 1'000'000'000) / 1'000, false, format);
}

// On success position is the number of characters consumed, so text may follow the time. On
// failure it is -1 and tm stays zeroed.
ParsedTime parse_time(std::string_view text, const char *format) {
    ParsedTime result{-1, {}};
    if (format == nullptr) {
        return result;
    }
    StringViewStream stream(text);
    // The classic locale keeps month and day names English whatever the global locale is.
    stream.imbue(std::locale::classic());
    std::tm tm{};
    stream >> std::get_time(&tm, format);
    if (stream.fail() || stream.bad()) {
        return result;
    }
    // tellg cannot report a position once the text was read to its end.
    auto pos = stream.tellg();
    result.position = pos == std::streampos(-1) ? int64_t(text.size()) : int64_t(pos);
    result.tm = tm;
    return result;
}

// Accepts GMT, UTC, +0000 or -0000 after optional blanks and returns the offset just past it in
// text. For " GMT;" one blank is skipped and the zone takes 3, so the result is 4.
int64_t parse_utc_zone(std::string_view text) {
    std::string_view rest = trim(text);
    size_t skipped = rest.empty() ? text.size() : size_t(rest.data() - text.data());
    size_t zone_len;
    if (rest.size() < 3) {
        return -1;
    }
    if (rest.substr(0, 3) == "GMT" || rest.substr(0, 3) == "UTC") {
        zone_len = 3;
    } else if ((rest[0] == '+' || rest[0] == '-') && rest.substr(1, 4) == "0000") {
        zone_len = 5;
    } else {
        return -1;
    }
    if (zone_len < rest.size()) {
        // A letter or digit right behind the zone means a longer word or number, such as "GMTX" or
        // "+00001", and is refused.
        char next = rest[zone_len];
        if ((next >= '0' && next <= '9') || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z')) {
            return -1;
        }
    }
    return int64_t(skipped + zone_len);
}

} // namespace utils
} // namespace qv
