/*
 * Pins down how two PCRE2 wrappers behave: qv::Regex, which logs failures and gives the caller
 * false or an empty optional, and qv::LazyRegex, which returns a variant holding either the result
 * or an error value. The fixture routes log output into a vector, so a test can check the returned
 * value and the number of log lines together. The stepped match test first finds the smallest
 * sufficient match limit by bisection, then derives from it the limit under which the run should
 * end.
 */
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "common/regex.h"

namespace {

// Collects log output as level and text pairs. GoogleTest builds a fresh fixture for each test, so
// the line counts start from zero.
class RegexTest : public testing::Test {
protected:
    void SetUp() override {
        qv::Logger::set_callback([this](qv::LogLevel level, std::string_view text) {
            std::scoped_lock l(mutex);
            // The text arrives as a view, so it is copied to stay valid after the callback
            // returns.
            lines.emplace_back(level, std::string(text));
        });
    }
    void TearDown() override {
        // The callback captured this, so it is detached before the fixture is destroyed; a later
        // log call would otherwise write into a dead object.
        qv::Logger::set_callback(nullptr);
    }
    std::mutex mutex;
    std::vector<std::pair<qv::LogLevel, std::string>> lines;
};

TEST_F(RegexTest, BadPatternLogsCaretAndNeverMatches) {
    qv::Regex re = qv::compile_regex("a(b", PCRE2_CASELESS);
    EXPECT_FALSE(re.is_valid());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, qv::LOG_LEVEL_WARN);
    // Offset 3 is the end of the three-character pattern, where the closing parenthesis is missed.
    // The caret line repeats the two tabs and adds three spaces, which puts the caret just past
    // "a(b".
    std::string expected = "regex compile_regex: Failed to compile Regex: " + qv::utils::regex_error_text(PCRE2_ERROR_MISSING_CLOSING_PARENTHESIS)
            + " (offset = 3)\n\t\ta(b\n\t\t   ^";
    EXPECT_EQ(lines[0].second, expected);
    EXPECT_FALSE(re.match("ab"));
    EXPECT_EQ(re.replace("ab", "x"), std::nullopt);
    EXPECT_EQ(lines.size(), 1u); // the invalid regex stays silent afterwards
}

TEST_F(RegexTest, CaselessAnchoredMatch) {
    qv::Regex re = qv::compile_regex(R"(^ads\.)", PCRE2_CASELESS);
    ASSERT_TRUE(re.is_valid());
    EXPECT_TRUE(re.match("ADS.example"));
    EXPECT_FALSE(re.match("xads.example"));
    EXPECT_FALSE(re.match(""));
}

TEST_F(RegexTest, Replace) {
    struct Case {
        const char *pattern;
        const char *subject;
        const char *replacement;
        std::optional<std::string> expected;
    };
    // Replacement is global: four matches of "a", each turned into eight characters, give 32. A
    // pattern without a match hands the subject back unchanged, while std::nullopt stands for an
    // error.
    const Case cases[] = {
            {"a", "aaa", "b", "bbb"},
            {"x", "aaa", "b", "aaa"},
            {"(a)|(b)", "ab", "[$2]", "[][b]"},        // unset group inserts nothing
            {"a", "aaaa", "bbbbbbbb", std::string(32, 'b')}, // output longer than the subject
            {"a", "", "b", ""},
            {"(a)", "a", "${1:+yes:no}", "yes"},        // extended syntax
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        qv::Regex re = qv::compile_regex(c.pattern, PCRE2_CASELESS);
        EXPECT_EQ(re.replace(c.subject, c.replacement), c.expected);
    }
    EXPECT_TRUE(lines.empty());

    // A reference to a group that does not exist is an error: logged, empty result.
    qv::Regex re = qv::compile_regex("a", 0);
    EXPECT_EQ(re.replace("a", "$5"), std::nullopt);
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the message open.
    EXPECT_EQ(lines[0].second.rfind("regex replace: Failed to regex replace: ", 0), 0u) << lines[0].second;
}

TEST_F(RegexTest, MatchErrorIsLoggedAndFalse) {
    // Under PCRE2_UTF an invalid UTF-8 subject is a match error, not a mismatch.
    qv::Regex re = qv::compile_regex("a", PCRE2_UTF);
    ASSERT_TRUE(re.is_valid());
    EXPECT_FALSE(re.match("\xff"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second.rfind("regex match: Error regex matching: ", 0), 0u) << lines[0].second;
}

// The least limit under which a run of `re` over `subject` does not fail.
uint32_t least_match_limit(const qv::Regex &re, std::string_view subject, uint32_t most) {
    // Bisection, which relies on a larger limit not failing where a smaller one succeeds. The
    // value of most is not tried itself, so getting it back means "most or more".
    uint32_t lo = 1;
    uint32_t hi = most;
    while (lo < hi) {
        // Rounds down, so mid stays below hi and both branches shrink the range: lo 1 and hi 2
        // give 1.
        uint32_t mid = lo + (hi - lo) / 2;
        if (re.match_limited(subject, mid) == qv::Regex::LimitedMatch::FAILED) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// A stepped run ends under the first of its rising limits that holds the run's steps, counted
// as one run; one that needs more than its match limit fails at it, as one limit hit.
TEST(Regex, SteppedMatchEndsUnderTheLeastOfItsRisingLimits) {
    using LM = qv::Regex::LimitedMatch;
    constexpr uint32_t LIMIT = 50'000;
    const std::string name = "contentdeliverynetworkedge.example.org";
    struct Case {
        const char *pattern;
        bool jit;
        uint32_t first_limit;
        LM result;
    };
    const Case cases[] = {
            {R"(^ads?\d+\.)", true, 48, LM::NO_MATCH},
            {"example", false, 48, LM::MATCH},
            {R"(.*.*.*.*\d{1,5})", true, 48, LM::NO_MATCH},
            {R"(.*.*.*\d{1,5})", false, 48, LM::NO_MATCH},
            {R"(.*.*.*.*\d{1,5})", true, 100'000, LM::NO_MATCH}, // the first limit is at most the match limit
            {R"(^(\w|\w\w)+\d$)", true, 48, LM::FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + (c.jit ? " jit" : "") + " from " + std::to_string(c.first_limit));
        qv::Regex re = qv::compile_regex(c.pattern, PCRE2_CASELESS);
        ASSERT_TRUE(re.is_valid());
        if (c.jit) {
            re.jit_compile();
        }
        // Searching up to LIMIT + 1 keeps two cases apart: 50000 means the run just fits, 50001
        // that it failed at 50000 as well.
        uint32_t least = least_match_limit(re, name, LIMIT + 1);
        // Taken after the search, so the runs made there do not enter the differences checked
        // below.
        qv::Regex::LimitedMatchCounts before = qv::Regex::thread_limited_match_counts();
        qv::Regex::SteppedMatch run = re.match_stepped(name, c.first_limit, LIMIT);
        qv::Regex::LimitedMatchCounts after = qv::Regex::thread_limited_match_counts();
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(after.matches - before.matches, 1U);
        EXPECT_EQ(after.limit_hits - before.limit_hits, c.result == LM::FAILED ? 1U : 0U);
        if (c.result == LM::FAILED) {
            EXPECT_GT(least, LIMIT);
            EXPECT_EQ(run.steps, LIMIT);
            continue;
        }
        // Must hold before the loop below, which stops growing at LIMIT and would spin forever if
        // least were larger.
        ASSERT_LE(least, LIMIT);
        // Rebuilds the rising limits: from 48 they go 384, 3072, 24576, then 50000, since 196608
        // is capped. With least at 400 the run would end at 3072. A first limit of 100000 is cut
        // to 50000, so that case has a single step.
        uint32_t expected = std::min(c.first_limit, LIMIT);
        while (expected < least) {
            expected = std::min(expected * 8, LIMIT);
        }
        EXPECT_EQ(run.steps, expected) << "least " << least;
    }
    // An invalid pattern is not run.
    qv::Regex::SteppedMatch none = qv::Regex{}.match_stepped(name, 48, LIMIT);
    EXPECT_EQ(none.result, LM::NO_MATCH);
    EXPECT_EQ(none.steps, 0U);
}

TEST(RegexErrorText, KnownAndUnknownCodes) {
    EXPECT_EQ(qv::utils::regex_error_text(PCRE2_ERROR_NOMATCH), "no match");
    EXPECT_EQ(qv::utils::regex_error_text(99999), "Unknown error code: 99999");
}

TEST(RegexCode, CopyAndMoveKeepWorkingCode) {
    qv::Regex a = qv::compile_regex("b+", 0);
    qv::Regex b = a;          // copy duplicates the code
    qv::Regex c = std::move(a);
    b = b;                    // self-assignment keeps it
    EXPECT_TRUE(b.match("abbb"));
    EXPECT_TRUE(c.match("abbb"));
    qv::Regex d;
    d = c;
    // Replacing c drops its code, so d matches afterwards only if the assignment gave it code that
    // outlives c's.
    c = qv::Regex{};
    EXPECT_TRUE(d.match("b"));
}

TEST(LazyRegex, CompilesOnceAndReportsOffsets) {
    qv::LazyRegex re("(b+)(x)?", PCRE2_CASELESS);
    auto r = re.match("aBBc");
    ASSERT_TRUE(std::holds_alternative<qv::RegexOffsets>(r));
    // The first pair is the whole match, the second is group 1, both "BB" at 1 to 3. Group 2 took
    // no part and, being last, has no entry.
    EXPECT_EQ(std::get<qv::RegexOffsets>(r), (qv::RegexOffsets{{1, 3}, {1, 3}}));
    const pcre2_code *code = re.code();
    EXPECT_NE(code, nullptr);
    EXPECT_EQ(re.code(), code);
    // start offset past the b's
    EXPECT_TRUE(std::holds_alternative<qv::RegexNoMatch>(re.match("aBBc", 3)));
}

TEST(LazyRegex, PartialMatchIsNoMatch) {
    qv::LazyRegex re("abcdef");
    // "abc" is a proper prefix of the pattern, so this option makes PCRE2 report a partial match;
    // the wrapper maps it to no match, not to an error.
    EXPECT_TRUE(std::holds_alternative<qv::RegexNoMatch>(re.match("abc", 0, PCRE2_PARTIAL_HARD)));
}

TEST(LazyRegex, BadPatternReturnsCompileErrorEachTime) {
    qv::LazyRegex re("a(b");
    // The second pass checks that a failed compile is reported again in full, not just on first
    // use.
    for (int i = 0; i < 2; ++i) {
        auto r = re.match("ab");
        ASSERT_TRUE(std::holds_alternative<qv::RegexCompileError>(r));
        EXPECT_EQ(std::get<qv::RegexCompileError>(r).offset, 3u);
        EXPECT_EQ(std::get<qv::RegexCompileError>(r).pattern, "a(b");
    }
    EXPECT_EQ(re.code(), nullptr);
    EXPECT_TRUE(std::holds_alternative<qv::RegexCompileError>(re.substitute_until_stable("a", "b")));
}

TEST(LazyRegex, MatchErrorCode) {
    qv::LazyRegex re("a", PCRE2_UTF);
    auto r = re.match("\xff");
    ASSERT_TRUE(std::holds_alternative<qv::RegexError>(r));
    // The byte 0xff cannot occur in UTF-8. Here the PCRE2 code reaches the caller, where qv::Regex
    // gives false and a log line.
    EXPECT_EQ(std::get<qv::RegexError>(r).code, PCRE2_ERROR_UTF8_ERR21);
}

TEST(LazyRegex, SubstituteUntilStable) {
    qv::LazyRegex re("\\(\\)");
    // Each pass removes the innermost pair and exposes the next: "((()))x", "(())x", "()x", "x".
    auto r = re.substitute_until_stable("((()))x", "");
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), "x");

    // A replacement equal to the match would never stop on the count alone.
    qv::LazyRegex same("a");
    r = same.substitute_until_stable("aa", "a");
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), "aa");
}

TEST(LazyRegex, EnumeratesCallouts) {
    qv::LazyRegex re("a(?C1)b(?C7)");
    std::vector<uint32_t> numbers;
    auto r = re.enumerate_callouts([&](pcre2_callout_enumerate_block *block) {
        numbers.push_back(block->callout_number);
        // Zero tells PCRE2 to go on to the next callout; a nonzero value would end the enumeration
        // and become its result.
        return 0;
    });
    ASSERT_TRUE(std::holds_alternative<int>(r));
    EXPECT_EQ(std::get<int>(r), 0);
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 7}));
    EXPECT_THROW(re.enumerate_callouts({}), std::bad_function_call);
}

} // namespace
