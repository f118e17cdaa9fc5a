/*
 * Exercises the text helpers of qv and qv::utils, mostly by running tables of inputs and expected
 * results. bytes_of and vec_of turn string literals into the byte types that the encoders take and
 * the decoders return, so results are compared byte by byte. Quoting for the shell is judged by a
 * real /bin/sh: run_shell starts one, and the test compares what comes back through a pipe with
 * the original text. The tests share no state.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/text_utils.h"

using namespace qv;
using namespace std::string_view_literals;

namespace {

// Borrows the characters without copying, so the text must outlive the view. The length comes from
// the string_view: a literal holding a NUL needs the sv suffix, or it ends at that NUL.
Uint8View bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

Uint8Vector vec_of(std::string_view s) {
    return {s.begin(), s.end()};
}

// What /bin/sh hands to printf for `command`, read back byte for byte.
std::string run_shell(const std::string &command) {
    int out[2];
    // A failure comes back as text that no expected value equals, so the caller's comparison fails
    // and shows the reason.
    if (pipe(out) != 0) {
        return "<pipe failed>";
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit leaves out the exit handlers and stdio flushing
        // inherited from the test process, and the non-zero code turns into "<sh failed>" in the
        // parent.
        _exit(127);
    }
    // The parent has to drop its write end before reading: read reports end of file only once no
    // writer is left, so the loop below would otherwise block for good.
    close(out[1]);
    std::string result;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) {
        result.append(buf, size_t(n));
    }
    close(out[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, since a child with more output than the pipe holds
    // would block in write and never exit.
    waitpid(pid, &status, 0);
    // The marker is appended to the output, so a failing shell is noticed even where the expected
    // output is empty.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result += "<sh failed>";
    }
    return result;
}

} // namespace

TEST(TextUtils, Trim) {
    EXPECT_EQ(utils::trim("\t\n\v\f\r x y \t\n\v\f\r"), "x y");
    EXPECT_EQ(utils::trim(" \t "), "");
    EXPECT_EQ(utils::trim(""), "");
    // Other control characters are not white space.
    EXPECT_EQ(utils::trim("\x01x\x1f"), "\x01x\x1f");
    // Comparing pointers shows that the result is a view into the input, here moved past the two
    // leading blanks, and not a copy.
    std::string_view text = "  abc ";
    EXPECT_EQ(utils::trim(text).data(), text.data() + 2);
}

TEST(TextUtils, DecodeBase64) {
    struct Case {
        std::string_view text;
        bool url_safe;
        // nullopt stands for rejected text, as opposed to text that decodes to zero bytes.
        std::optional<std::string_view> bytes;
    };
    // Padding is optional and decoding ends at the first '=', so "QQ==garbage!" still gives "A"
    // and "=abc" gives nothing. "QUJDR" fails because its fifth character carries just 6 bits, too
    // few for a byte. Each alphabet rejects the two special characters of the other.
    const Case cases[] = {
            {"QQ", false, "A"},
            {"QQ=", false, "A"},
            {"QQ==", false, "A"},
            {"QQ==garbage!", false, "A"},
            {"QQ", true, "A"},
            {"QUJD", false, "ABC"},
            {"QUI", true, "AB"},
            {"+/8=", false, "\xfb\xff"},
            {"-_8", true, "\xfb\xff"},
            {"", false, ""},
            {"=abc", false, ""},
            {"Q", false, std::nullopt},
            {"QUJDR", false, std::nullopt},
            {"QQ+", true, std::nullopt},
            {"QQ-", false, std::nullopt},
            {"QQ_", false, std::nullopt},
            {"QQ/", true, std::nullopt},
            {"Q Q=", false, std::nullopt},
            {"QQ\xc3\xa9", false, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.text << "' url_safe=" << c.url_safe);
        std::optional<Uint8Vector> got = utils::decode_base64(c.text, c.url_safe);
        // Past this assertion both optionals are set or both are empty, which makes dereferencing
        // c.bytes below valid.
        ASSERT_EQ(got.has_value(), c.bytes.has_value());
        if (got.has_value()) {
            EXPECT_EQ(*got, vec_of(*c.bytes));
        }
    }
}

TEST(TextUtils, EncodeBase64) {
    struct Case {
        std::string_view bytes;
        std::string_view standard;
        std::string_view url_safe;
    };
    // Two bytes are 16 bits, hence three characters and one '=' in the standard form; the URL form
    // drops the padding. The long row packs the values 0 to 63 into 48 bytes, so each character of
    // both alphabets is produced once. It starts with a NUL and therefore needs sv.
    const Case cases[] = {
            {"", "", ""},
            {"A", "QQ==", "QQ"},
            {"AB", "QUI=", "QUI"},
            {"ABC", "QUJD", "QUJD"},
            {"\xfb\xff", "+/8=", "-_8"},
            {"\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7\x9f"
             "\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf"sv,
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(utils::encode_to_base64(bytes_of(c.bytes), false), c.standard);
        EXPECT_EQ(utils::encode_to_base64(bytes_of(c.bytes), true), c.url_safe);
        // And back.
        EXPECT_EQ(utils::decode_base64(c.standard, false), vec_of(c.bytes));
        EXPECT_EQ(utils::decode_base64(c.url_safe, true), vec_of(c.bytes));
    }
    // This overload appends, so the text already in the string must survive.
    std::string out = "x:";
    utils::encode_to_base64(out, bytes_of("AB"), false);
    EXPECT_EQ(out, "x:QUI=");
}

TEST(TextUtils, Hex) {
    EXPECT_EQ(utils::encode_to_hex(bytes_of("\x0a\xff\x00\x7f"sv)), "0aff007f");
    EXPECT_EQ(qv::encode_to_hex(bytes_of("\xab")), "ab");
    struct Case {
        std::string_view text;
        std::string_view bytes;
    };
    // Odd length and non-hex characters give an empty vector, the same result as empty input, so a
    // caller cannot tell them apart by the result alone.
    const Case cases[] = {
            {"0aFf", "\x0a\xff"},
            {"0AfF00", "\x0a\xff\x00"sv},
            {"", ""},
            {"abc", ""},
            {"zz", ""},
            {"0g", ""},
            {"a ", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(utils::decode_hex(c.text), vec_of(c.bytes)) << c.text;
    }
}

TEST(TextUtils, GenerateUuid) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string u = utils::generate_uuid();
        // Must be an assertion, not an expectation: the fixed indexes used below need all 36
        // characters, 32 digits and 4 dashes.
        ASSERT_EQ(u.size(), 36u);
        for (size_t k = 0; k < u.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                ASSERT_EQ(u[k], '-') << u;
            } else {
                ASSERT_TRUE(strchr("0123456789abcdef", u[k]) != nullptr) << u;
            }
        }
        // Index 14 holds the version digit. Index 19 holds the variant, whose top two bits are 10,
        // leaving 8, 9, a or b.
        EXPECT_EQ(u[14], '4') << u;
        EXPECT_TRUE(strchr("89ab", u[19]) != nullptr) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(TextUtils, EscapeShellArg) {
    // A single quote cannot be escaped inside single quotes, so the quoting is closed, \' is
    // added, and the quoting is opened again.
    EXPECT_EQ(utils::escape_shell_arg("it's"), R"('it'\''s')");
    // Without the pair of quotes an empty argument would vanish from the command line.
    EXPECT_EQ(utils::escape_shell_arg(""), "''");

    // Each string must reach the shell's printf as exactly one argument, unchanged.
    const std::string_view hostile[] = {
            "",
            "plain",
            "it's",
            "''''",
            "'",
            "a b\tc",
            "$(echo injected)",
            "`id`",
            "${HOME}",
            "$HOME",
            "line1\nline2\n",
            "x; echo injected",
            "a && b || c | d > e < f",
            "\\'\\\"\\\\",
            "\"double\"",
            "*?[a]~",
            "-n",
            "#comment",
            "\x01\x7f\xff\xc3\xa9",
    };
    // The text goes in as an argument of %s, not as the format, so printf leaves backslashes and
    // percent signs alone. Should quoting break, "a b" would arrive as two arguments and print as
    // "ab", because printf reuses its format for each one.
    for (std::string_view s : hostile) {
        std::string command = "printf %s " + utils::escape_shell_arg(s);
        EXPECT_EQ(run_shell(command), std::string(s)) << command;
    }
    // One word, not several: the shell sees one argument.
    EXPECT_EQ(run_shell("set -- " + utils::escape_shell_arg("a b 'c' d") + "; printf %s $#"), "1");
}

TEST(TextUtils, SplitBy) {
    struct Case {
        std::string_view text;
        bool include_empty;
        bool trim;
        std::vector<std::string_view> pieces;
    };
    // Zero-length pieces between delimiters are dropped even with include_empty. The flag matters
    // for a piece that trimming empties: " a , ,b" keeps "" in the middle with both flags set.
    // Text that is empty or all blanks then gives a single empty piece.
    const Case cases[] = {
            {"a,,b,", false, false, {"a", "b"}},
            {"a,,b,", true, false, {"a", "b"}},
            {"a,,b,", false, true, {"a", "b"}},
            {"a,,b,", true, true, {"a", "b"}},
            {",a", true, true, {"a"}},
            {" a , ,b", false, true, {"a", "b"}},
            {" a , ,b", true, true, {"a", "", "b"}},
            {" a , ,b", false, false, {" a ", " ", "b"}},
            {"", true, true, {""}},
            {"", false, true, {}},
            {"\t\n\v\f\r ", false, true, {}},
            {"\t\n\v\f\r ", true, true, {""}},
            {"abc", false, true, {"abc"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.text << "' empty=" << c.include_empty << " trim=" << c.trim);
        EXPECT_EQ(utils::split_by(c.text, ',', c.include_empty, c.trim), c.pieces);
        // With a one-character delimiter the three variants have to agree, so they share the
        // table.
        EXPECT_EQ(utils::split_by(c.text, ","sv, c.include_empty, c.trim), c.pieces);
        EXPECT_EQ(utils::split_by_any_of(c.text, ","sv, c.include_empty, c.trim), c.pieces);
    }

    // Multi-character delimiters are matched whole and without overlap.
    EXPECT_EQ(utils::split_by("a::b:c::::d", "::"sv), (std::vector<std::string_view>{"a", "b:c", "d"}));
    // Matching runs from the left: the first two colons are the delimiter and the third stays with
    // "b".
    EXPECT_EQ(utils::split_by("a:::b", "::"sv, false, false), (std::vector<std::string_view>{"a", ":b"}));
    EXPECT_EQ(utils::split_by_any_of("a;b c\td", "; \t"), (std::vector<std::string_view>{"a", "b", "c", "d"}));
    // With no delimiters the whole text is one piece, and the result shows that trimming is on by
    // default.
    EXPECT_EQ(utils::split_by_any_of("  a b ", ""), (std::vector<std::string_view>{"a b"}));
    // Pieces are views into the text.
    std::string_view text = "k=v";
    EXPECT_EQ(utils::split_by(text, '=')[1].data(), text.data() + 2);
}

TEST(TextUtils, Split2) {
    using Pair = std::pair<std::string_view, std::string_view>;
    EXPECT_EQ(utils::split2_by(" k = v = w ", '=', true), Pair("k", "v = w"));
    EXPECT_EQ(utils::rsplit2_by(" k = v = w ", '=', true), Pair("k = v", "w"));
    EXPECT_EQ(utils::split2_by(" k = v ", '=', false), Pair(" k ", " v "));
    // A missing delimiter puts the whole text in the first half and leaves the second empty, just
    // as "k=" does with its empty value.
    EXPECT_EQ(utils::split2_by(" no delimiter ", '=', false), Pair(" no delimiter ", ""));
    EXPECT_EQ(utils::split2_by(" no delimiter ", '=', true), Pair("no delimiter", ""));
    EXPECT_EQ(utils::rsplit2_by("", '=', true), Pair("", ""));
    EXPECT_EQ(utils::split2_by("k=", '=', true), Pair("k", ""));
    EXPECT_EQ(utils::split2_by_any_of("host:80/path", ":/", true), Pair("host", "80/path"));
    EXPECT_EQ(utils::split2_by_any_of("host", ":/", true), Pair("host", ""));
}

TEST(TextUtils, WrapText) {
    using V = std::vector<std::string_view>;
    // Width 0 means no wrapping.
    EXPECT_EQ(utils::wrap_text("hello world", 0), V{"hello world"});
    EXPECT_EQ(utils::wrap_text("hello", 5), V{"hello"});
    EXPECT_EQ(utils::wrap_text("hello world foo", 11), (V{"hello world", "foo"}));
    // The first window is "hello wo"; it is cut at its blank, index 5, and the next window starts
    // at "world". The parentheses around V{...} keep the macro from splitting its arguments at the
    // commas.
    EXPECT_EQ(utils::wrap_text("hello world foo", 8), (V{"hello", "world", "foo"}));
    // No blank to break at: the window is cut as it is.
    EXPECT_EQ(utils::wrap_text("abcdefghij", 4), (V{"abcd", "efgh", "ij"}));
    // A blank at index 0 of the window does not count.
    EXPECT_EQ(utils::wrap_text("a bcdefgh", 3), (V{"a", "bcd", "efg", "h"}));
    // A window followed by a blank is kept whole; the blanks after it are skipped.
    EXPECT_EQ(utils::wrap_text("ab    cd", 3), (V{"ab ", "cd"}));
}

TEST(TextUtils, PrintableAndPrintf) {
    // One '?' replaces each byte outside 0x20 to 0x7e, so the length stays the same.
    EXPECT_EQ(make_printable(bytes_of("\x41\x00\x7f\xe9\x7e"sv)), "A???~");
    EXPECT_EQ(make_printable(bytes_of(" ~")), " ~");
    EXPECT_EQ(string_printf("%s-%d-%05.1f", "x", 42, 3.14159), "x-42-003.1");
    EXPECT_EQ(string_printf("%s", ""), "");
    // Long enough to show that the output is not cut at some smaller fixed buffer size.
    std::string big(5000, 'z');
    EXPECT_EQ(string_printf("<%s>", big.c_str()), "<" + big + ">");
}

TEST(TextUtils, CStrings) {
    EXPECT_EQ(safe_strdup(nullptr), nullptr);
    char *copy = safe_strdup("abc");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "abc");
    // The copy belongs to the caller and is released with free, not delete.
    free(copy);
    EXPECT_EQ(utils::safe_string_view(nullptr), "");
    EXPECT_EQ(utils::safe_string_view("x\0y"), "x");
}

TEST(TextUtils, Utf8) {
    // One character for each UTF-8 length from one to four bytes. The last fits one element only
    // where wchar_t has 32 bits.
    std::wstring wide = L"a\u00e9\u20ac\U0001F600";
    std::string utf8 = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    EXPECT_EQ(utils::to_utf8(wide), utf8);
    EXPECT_EQ(utils::from_utf8(utf8), wide);
    EXPECT_EQ(utils::from_utf8(""), L"");
    EXPECT_THROW(utils::from_utf8("\xff\xfe"), std::range_error);
    EXPECT_THROW(utils::from_utf8("a\x80"), std::range_error);
    // 0x110000 is one past the last Unicode code point.
    EXPECT_THROW(utils::to_utf8(std::wstring(1, wchar_t(0x110000))), std::range_error);
}
