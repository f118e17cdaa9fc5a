/*
 * Helpers for text and bytes: base64 and hex coding, splitting, trimming, wrapping, shell quoting,
 * UTF-8 conversion and printf-style formatting. The list splitters hand a small delimiter finder
 * to split_impl, which walks the text, while the two-part splitters look up one position and pass
 * it to split2_at. Trimming, splitting and wrapping return views into the caller's text, so that
 * text must outlive the results. The only mutable state shared between calls is the random
 * generator behind generate_uuid, guarded by a mutex.
 */
#include "common/text_utils.h"

#include <array>
#include <codecvt>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <mutex>
#include <random>

#include <fmt/format.h>

namespace qv {

namespace {

constexpr std::string_view BASE64_STD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view BASE64_URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Alphabet positions run from 0 to 63, so this value cannot be mistaken for a decoded character.
constexpr uint8_t INVALID = 0xff;

// Inverts an alphabet at compile time, so that decoding is one lookup per character. In the
// standard table '+' gives 62 and '-' stays INVALID; in the URL table it is the other way round.
constexpr std::array<uint8_t, 256> make_decode_table(std::string_view alphabet) {
    std::array<uint8_t, 256> table{};
    for (uint8_t &v : table) {
        v = INVALID;
    }
    for (size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    }
    return table;
}

constexpr std::array<uint8_t, 256> DECODE_STD = make_decode_table(BASE64_STD);
constexpr std::array<uint8_t, 256> DECODE_URL = make_decode_table(BASE64_URL);

constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

// A piece as returned, or nothing when it is dropped.
std::optional<std::string_view> split_piece(std::string_view piece, bool include_empty, bool trim) {
    if (piece.empty()) {
        return std::nullopt;
    }
    if (trim) {
        // Trimming may leave nothing of a piece made of blanks; include_empty then decides whether
        // it stays.
        piece = utils::trim(piece);
        if (piece.empty() && !include_empty) {
            return std::nullopt;
        }
    }
    return piece;
}

// `find(text, pos)` gives {position, length} of the next delimiter, or npos.
template <typename Find>
std::vector<std::string_view> split_impl(std::string_view text, bool include_empty, bool trim, Find find) {
    std::vector<std::string_view> out;
    if (text.empty()) {
        if (include_empty) {
            out.emplace_back();
        }
        return out;
    }
    size_t count = 0;
    // The first pass only counts delimiters, so that the vector allocates once: k delimiters give
    // at most k + 1 pieces. Both passes advance by p + n, so a finder that reports a match must
    // give a length above zero or the loop would not end.
    for (auto [p, n] = find(text, 0); p != std::string_view::npos; std::tie(p, n) = find(text, p + n)) {
        ++count;
    }
    out.reserve(count + 1);
    size_t pos = 0;
    // The bound is inclusive because pos equals the size after a trailing delimiter; the finder
    // then finds nothing and the break ends the loop.
    while (pos <= text.size()) {
        auto [p, n] = find(text, pos);
        size_t end = (p == std::string_view::npos) ? text.size() : p;
        if (auto piece = split_piece(text.substr(pos, end - pos), include_empty, trim)) {
            out.push_back(*piece);
        }
        if (p == std::string_view::npos) {
            break;
        }
        pos = p + n;
    }
    return out;
}

// Cuts around the single character at pos, which lands in neither half. With npos the whole text
// is the first half and the second is empty, so "k=v" cut at 1 gives "k" and "v", and "k" gives
// "k" and "".
std::pair<std::string_view, std::string_view> split2_at(std::string_view text, size_t pos, bool trim) {
    std::pair<std::string_view, std::string_view> out{text, {}};
    if (pos != std::string_view::npos) {
        out = {text.substr(0, pos), text.substr(pos + 1)};
    }
    if (trim) {
        out = {utils::trim(out.first), utils::trim(out.second)};
    }
    return out;
}

// Formats in two passes: the first measures, the second writes. A formatting error in either one
// yields an empty string.
std::string vformat_printf(const char *format, va_list args) {
    va_list copy;
    // The measuring call uses up the list it is given, so it gets a copy and args stays fresh for
    // the second call.
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        return {};
    }
    // vsnprintf also writes a terminating NUL, which needs the extra byte; the resize below cuts
    // it off again. For "%d" with 42, n is 2, the buffer holds 3 and the result has 2 characters.
    std::string out(size_t(n) + 1, '\0');
    n = vsnprintf(out.data(), out.size(), format, args);
    if (n < 0) {
        return {};
    }
    out.resize(std::min(size_t(n), out.size()));
    return out;
}

} // namespace

std::string_view utils::trim(std::string_view text) {
    size_t b = 0;
    while (b < text.size() && is_space(text[b])) {
        ++b;
    }
    size_t e = text.size();
    // Stopping at b keeps e - b from wrapping when the text is all blanks; the result is then an
    // empty view.
    while (e > b && is_space(text[e - 1])) {
        --e;
    }
    return text.substr(b, e - b);
}

// Checks the characters and the length before it allocates, so bad input gives nullopt and never a
// partial result. Empty text decodes to an empty vector, which differs from nullopt.
std::optional<Uint8Vector> utils::decode_base64(std::string_view text, bool url_safe) {
    const std::array<uint8_t, 256> &table = url_safe ? DECODE_URL : DECODE_STD;
    // The first '=' ends the data: what follows it is not examined, and padding may be left out
    // altogether.
    size_t n = std::min(text.find('='), text.size());
    for (size_t i = 0; i < n; ++i) {
        if (table[static_cast<uint8_t>(text[i])] == INVALID) {
            return std::nullopt;
        }
    }
    // Four characters carry three bytes, and a remainder of 2 or 3 carries one or two. A remainder
    // of 1 holds just 6 bits, too few for a byte.
    if (n % 4 == 1) {
        return std::nullopt;
    }
    Uint8Vector out;
    out.reserve((text.size() + 3) / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; ++i) {
        // acc holds the bits not yet written out, at most 12 at a time. For "TWE=" the values are
        // 19, 22 and 4: after two of them acc is 1238 and 1238 >> 4 gives 77; the low bits 6 join
        // the 4 as 388, and 388 >> 2 gives 97. Bits left over at the end are dropped.
        acc = (acc << 6) | table[static_cast<uint8_t>(text[i])];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    return out;
}

// Appends to out and keeps what it already holds. The URL alphabet also turns padding off.
void utils::encode_to_base64(std::string &out, Uint8View bytes, bool url_safe) {
    std::string_view alphabet = url_safe ? BASE64_URL : BASE64_STD;
    size_t n = bytes.size();
    // Exact final size: 4 bytes take 8 characters with padding, (4 + 2) / 3 * 4, and 6 without,
    // (16 + 2) / 3.
    out.reserve(out.size() + (url_safe ? (4 * n + 2) / 3 : (n + 2) / 3 * 4));
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    // One byte left fills two characters, the second padded with zero bits: 0xff gives 63 and 48,
    // so "/w==" in the standard alphabet and "_w" in the URL one.
    if (n - i == 1) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (!url_safe) {
            out.append("==");
        }
    } else if (n - i == 2) {
        uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        if (!url_safe) {
            out.push_back('=');
        }
    }
}

std::string utils::encode_to_base64(Uint8View bytes, bool url_safe) {
    std::string out;
    encode_to_base64(out, bytes, url_safe);
    return out;
}

std::string utils::encode_to_hex(Uint8View bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(HEX_DIGITS[b >> 4]);
        out.push_back(HEX_DIGITS[b & 0xf]);
    }
    return out;
}

std::string encode_to_hex(Uint8View bytes) {
    return utils::encode_to_hex(bytes);
}

// Returns -1 for anything but a hex digit, which lets decode_hex test both halves of a byte by
// sign.
int utils::hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Odd length or a bad digit gives an empty vector, the same as empty input, so a caller that must
// tell them apart has to check the text itself. "4f" gives 4 << 4 | 15, or 0x4f.
Uint8Vector utils::decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return {};
    }
    Uint8Vector out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return {};
        }
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string utils::generate_uuid() {
    static std::mutex mutex;
    // Seeded once, on the first call; later calls continue the same sequence.
    static std::mt19937 gen{std::random_device{"default"}()};
    std::array<uint16_t, 8> h{};
    {
        // Serialised: the generator's state is not safe to share between threads.
        std::scoped_lock l(mutex);
        for (size_t k = 0; k < 4; ++k) {
            uint32_t v = gen();
            h[2 * k] = static_cast<uint16_t>(v & 0xffff);
            h[2 * k + 1] = static_cast<uint16_t>(v >> 16);
        }
    }
    // The top four bits hold the UUID version, 4, and the next line sets the top two bits of h[4]
    // to the variant, binary 10. So 0xabcd becomes 0x4bcd, and 0xffff in h[4] becomes 0xbfff.
    h[3] = (h[3] & 0x0fff) | 0x4000;
    h[4] = (h[4] & 0x3fff) | 0x8000;
    return fmt::format("{:04x}{:04x}-{:04x}-{:04x}-{:04x}-{:04x}{:04x}{:04x}", h[0], h[1], h[2], h[3], h[4], h[5],
            h[6], h[7]);
}

// Single quotes make a POSIX shell take everything literally except the single quote itself. Each
// of those closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
// Empty text becomes '', which is still an argument.
std::string utils::escape_shell_arg(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 10);
    out.push_back('\'');
    for (char c : text) {
        if (c == '\'') {
            out.append("'\\''");
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

std::vector<std::string_view> utils::split_by(
        std::string_view text, std::string_view delim, bool include_empty, bool trim) {
    return split_impl(text, include_empty, trim, [delim](std::string_view t, size_t pos) {
        // An empty delimiter would match everywhere: treat it as absent.
        size_t p = delim.empty() ? std::string_view::npos : t.find(delim, pos);
        return std::pair{p, delim.size()};
    });
}

std::vector<std::string_view> utils::split_by(std::string_view text, char delim, bool include_empty, bool trim) {
    // The view points at the delim parameter, which is fine because the split has finished with it
    // before this function returns.
    return split_by_any_of(text, std::string_view{&delim, 1}, include_empty, trim);
}

std::vector<std::string_view> utils::split_by_any_of(
        std::string_view text, std::string_view delims, bool include_empty, bool trim) {
    return split_impl(text, include_empty, trim, [delims](std::string_view t, size_t pos) {
        return std::pair{t.find_first_of(delims, pos), size_t(1)};
    });
}

std::pair<std::string_view, std::string_view> utils::split2_by(std::string_view text, char delim, bool trim) {
    return split2_at(text, text.find(delim), trim);
}

std::pair<std::string_view, std::string_view> utils::rsplit2_by(std::string_view text, char delim, bool trim) {
    return split2_at(text, text.rfind(delim), trim);
}

std::pair<std::string_view, std::string_view> utils::split2_by_any_of(
        std::string_view text, std::string_view delims, bool trim) {
    return split2_at(text, text.find_first_of(delims), trim);
}

// Breaks at the last blank that fits, or at exactly width bytes when a word is too long. With
// width 7, "hello big world" gives "hello", "big" and "world". Width counts bytes, so a multi-byte
// character can be cut.
std::vector<std::string_view> utils::wrap_text(std::string_view text, size_t width) {
    if (width == 0 || text.size() <= width) {
        return {text};
    }
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < text.size()) {
        std::string_view piece = text.substr(pos, width);
        size_t after = pos + piece.size();
        // A piece that ends at the text's end or just before a blank already stops at a word
        // boundary and is kept whole.
        if (after < text.size() && text[after] != ' ') {
            size_t blank = piece.rfind(' ');
            // A blank at index 0 is no use as a break, since cutting there would leave an empty
            // piece.
            if (blank != std::string_view::npos && blank >= 1) {
                piece = piece.substr(0, blank);
            }
        }
        out.push_back(piece);
        pos += piece.size();
        while (pos < text.size() && text[pos] == ' ') {
            ++pos;
        }
    }
    return out;
}

// The standard UTF-8 facet is deprecated but still the one with the library's range errors.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string utils::to_utf8(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    // Built without a fallback string, so text that cannot be converted throws std::range_error;
    // from_utf8 does the same.
    std::wstring_convert<std::codecvt_utf8<wchar_t>> conv;
    return conv.to_bytes(text.data(), text.data() + text.size());
}

std::wstring utils::from_utf8(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    std::wstring_convert<std::codecvt_utf8<wchar_t>> conv;
    return conv.from_bytes(text.data(), text.data() + text.size());
}
#pragma GCC diagnostic pop

// The output has one character per input byte, so offsets in it match offsets in the bytes.
std::string make_printable(Uint8View bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (uint8_t b : bytes) {
        out.push_back((b >= 0x20 && b <= 0x7e) ? char(b) : '?');
    }
    return out;
}

std::string string_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vformat_printf(format, args);
    va_end(args);
    return out;
}

} // namespace qv

// The copy comes from malloc, so the caller releases it with free. Null is passed through, and
// null also results when memory runs out.
char *safe_strdup(const char *s) {
    return s != nullptr ? strdup(s) : nullptr;
}
