#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/defs.h"

namespace qv {

namespace utils {

/** The white space of every trimming: tab, line feed, vertical tab, form feed, carriage return, blank. */
constexpr bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

/** View into `text` without leading and trailing white space. */
std::string_view trim(std::string_view text);

/**
 * Decodes base64 (standard with optional "=" padding, or URL-safe). Everything from the first "="
 * on is ignored. No value for a byte outside the alphabet before it, or a length of 4k+1.
 */
std::optional<Uint8Vector> decode_base64(std::string_view text, bool url_safe);
/** Standard alphabet pads with "="; URL-safe never pads. */
std::string encode_to_base64(Uint8View bytes, bool url_safe);
/** The same as `encode_to_base64`, appended to `out`. */
void encode_to_base64(std::string &out, Uint8View bytes, bool url_safe);

/** Lower-case hex, two characters a byte. */
std::string encode_to_hex(Uint8View bytes);
/** Empty on an odd length or a non-hex character (either case accepted). */
Uint8Vector decode_hex(std::string_view text);
/** Value of one hex digit (either case), or -1 for any other character. */
int hex_value(char c);

/** Random version-4 UUID text, 36 lower-case characters. */
std::string generate_uuid();

/** `text` quoted for a POSIX shell as one word: wrapped in apostrophes, each inner one as '\''. */
std::string escape_shell_arg(std::string_view text);

/**
 * Pieces of `text` between occurrences of `delim` (must not be empty). Empty pieces are always
 * dropped; with `trim`, a piece that trims to empty is kept (empty) only with `include_empty`.
 * Empty text gives one empty view with `include_empty`, else none.
 */
std::vector<std::string_view> split_by(std::string_view text, std::string_view delim, bool include_empty = false,
        bool trim = true);
/** `split_by_any_of` with one delimiter character. */
std::vector<std::string_view> split_by(std::string_view text, char delim, bool include_empty = false, bool trim = true);
/** As `split_by`, every character of `delims` being a delimiter; empty `delims` gives the whole text. */
std::vector<std::string_view> split_by_any_of(std::string_view text, std::string_view delims,
        bool include_empty = false, bool trim = true);

/** Text before and after the first `delim`; not found: {text, ""}. */
std::pair<std::string_view, std::string_view> split2_by(std::string_view text, char delim, bool trim = true);
/** Text before and after the last `delim`; not found: {text, ""}. */
std::pair<std::string_view, std::string_view> rsplit2_by(std::string_view text, char delim, bool trim = true);
/** Text before and after the first character of `delims`; not found: {text, ""}. */
std::pair<std::string_view, std::string_view> split2_by_any_of(std::string_view text, std::string_view delims,
        bool trim = true);

/** Lines of at most `width` characters, broken at blanks where possible; width 0 gives the whole text. */
std::vector<std::string_view> wrap_text(std::string_view text, size_t width);

/** View of a terminated string; empty for null. */
inline std::string_view safe_string_view(const char *s) {
    return s != nullptr ? std::string_view{s} : std::string_view{};
}

/** UTF-8 from code points; throws std::range_error on an invalid code point. */
std::string to_utf8(std::wstring_view text);
/** Code points from UTF-8; throws std::range_error on an invalid sequence. */
std::wstring from_utf8(std::string_view text);

} // namespace utils

/** The same as `utils::encode_to_hex`. */
std::string encode_to_hex(Uint8View bytes);

/** Bytes 0x20..0x7e copied, every other byte written as "?". */
std::string make_printable(Uint8View bytes);

/** printf into a string; empty on a format error. */
std::string string_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace qv

/** `malloc`-based copy (free with `free`), or null for null. */
char *safe_strdup(const char *s);
