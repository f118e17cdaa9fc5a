#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

namespace qv {

/** Owner of one compiled PCRE2 pattern. Copies duplicate the compiled code. */
class RegexCode {
public:
    RegexCode() = default;
    /** Takes ownership of `code` (may be null). */
    explicit RegexCode(pcre2_code *code)
            : m_code(code) {
    }
    RegexCode(const RegexCode &other)
            : m_code(other.m_code ? pcre2_code_copy(other.m_code) : nullptr) {
    }
    RegexCode(RegexCode &&other) noexcept
            : m_code(std::exchange(other.m_code, nullptr)) {
    }
    RegexCode &operator=(const RegexCode &other) {
        if (this != &other) {
            pcre2_code *copy = other.m_code ? pcre2_code_copy(other.m_code) : nullptr;
            pcre2_code_free(m_code);
            m_code = copy;
        }
        return *this;
    }
    RegexCode &operator=(RegexCode &&other) noexcept {
        if (this != &other) {
            pcre2_code_free(m_code);
            m_code = std::exchange(other.m_code, nullptr);
        }
        return *this;
    }
    ~RegexCode() {
        pcre2_code_free(m_code);
    }

    [[nodiscard]] pcre2_code *get() const {
        return m_code;
    }

private:
    pcre2_code *m_code = nullptr;
};

/** Why a pattern did not compile. */
struct RegexCompileError {
    std::string pattern;
    int32_t error_code = 0;
    uint64_t offset = 0;
};

/**
 * "<message> (offset = N)\n\t\t<pattern>\n\t\t<N blanks>^": the message, the pattern and a
 * caret under the failing position.
 */
std::string regex_compile_error_text(const RegexCompileError &error);

/** A PCRE2 error code returned by a match or a substitution. */
struct RegexError {
    int32_t code = 0;
    /** `qv::utils::regex_error_text` of the code. */
    [[nodiscard]] std::string text() const;
};

/** {start, end} of group 0, then of each further group that matched. */
using RegexOffsets = std::vector<std::pair<uint64_t, uint64_t>>;
struct RegexNoMatch {};
using RegexMatchResult = std::variant<RegexOffsets, RegexNoMatch, RegexError>;

struct RegexSubstitution {
    int32_t count = 0;
    std::string output;
};
using RegexSubstituteResult = std::variant<RegexSubstitution, RegexError>;

/**
 * A compiled pattern, or an invalid one that never matches and never substitutes.
 * `match` and `replace` only read the code, so a pattern may be shared between threads.
 */
class Regex {
public:
    Regex() = default;
    explicit Regex(RegexCode code)
            : m_code(std::move(code)) {
    }

    [[nodiscard]] bool is_valid() const {
        return m_code.has_value() && m_code->get() != nullptr;
    }

    /** True if the pattern matches somewhere in `subject`; false if invalid or on an error (logged). */
    [[nodiscard]] bool match(std::string_view subject) const;

    /**
     * Substitutes every match (extended replacement syntax, unset groups as empty).
     * @return the result, a copy of the subject when nothing matched; empty if the regex is
     *         invalid or the substitution failed (logged).
     */
    [[nodiscard]] std::optional<std::string> replace(std::string_view subject, std::string_view replacement) const;

    /** Compiles the pattern to machine code too, where PCRE2 can; matching then uses it. */
    void jit_compile();

    /** Bytes of the compiled pattern, machine code included; 0 if invalid. */
    [[nodiscard]] size_t code_size() const;

    enum class LimitedMatch { MATCH, NO_MATCH, FAILED };

    /**
     * Like `match`, within `match_limit` steps (PCRE2's match limit), with match data kept per
     * thread and nothing logged: a limit hit or another error is FAILED. Machine code from
     * `jit_compile` keeps to the limit too, counting its own, fewer steps.
     */
    [[nodiscard]] LimitedMatch match_limited(std::string_view subject, uint32_t match_limit) const;

    /** What `match_stepped` found, and the steps it took as its limits measure them. */
    struct SteppedMatch {
        LimitedMatch result = LimitedMatch::NO_MATCH;
        /** The limit of the run that ended; `match_limit` when FAILED. */
        uint32_t steps = 0;
    };

    /**
     * Like `match_limited`, run first within `first_limit` steps, then again under a limit 8 times
     * the last while a run stops at a limit below `match_limit` (the last one is `match_limit`).
     * PCRE2 tells no step count: past the first limit, this bounds it within a factor of 8, and
     * the runs before the last take together less than 8/7 of the limit before the last. Counted
     * as one match.
     */
    [[nodiscard]] SteppedMatch match_stepped(std::string_view subject, uint32_t first_limit, uint32_t match_limit) const;

    /** Bytes of the match data one thread keeps for `match_limited` and `match_stepped`. */
    static size_t thread_match_data_size();

    /** What `match_limited` and `match_stepped` did on the calling thread since it started. */
    struct LimitedMatchCounts {
        uint64_t matches = 0;    ///< patterns run (an invalid one is not run), a stepped run once
        uint64_t limit_hits = 0; ///< runs stopped by the match limit (a stepped run by its last)
    };
    static LimitedMatchCounts thread_limited_match_counts();

private:
    std::optional<RegexCode> m_code;
};

/** Compiles `pattern`; a bad pattern logs one warning and gives an invalid `Regex`. */
Regex compile_regex(std::string_view pattern, uint32_t options);

/** A pattern compiled on first use. Not to be shared between threads before the first compile. */
class LazyRegex {
public:
    using CalloutFn = std::function<int(pcre2_callout_enumerate_block *)>;
    using MatchResult = std::variant<RegexOffsets, RegexNoMatch, RegexCompileError, RegexError>;
    using SubstituteResult = std::variant<std::string, RegexCompileError, RegexError>;

    explicit LazyRegex(std::string pattern, uint32_t options = 0, pcre2_compile_context *context = nullptr)
            : m_state(std::move(pattern))
            , m_options(options)
            , m_context(context) {
    }

    /** Compiles once; on failure the pattern stays and a later call tries again. */
    std::optional<RegexCompileError> compile();

    /** The compiled code, or null if the pattern does not compile. */
    const pcre2_code *code();

    /** A partial match counts as no match. */
    MatchResult match(std::string_view subject, size_t start_offset = 0, uint32_t options = 0,
            pcre2_match_context *context = nullptr);

    /**
     * Calls `fn` for every callout of the pattern.
     * @return `pcre2_callout_enumerate`'s result, or the compile error.
     * @throw std::bad_function_call if `fn` is empty.
     */
    std::variant<int, RegexCompileError> enumerate_callouts(const CalloutFn &fn);

    /**
     * Substitutes with `options` and feeds the output back in until a pass substitutes
     * nothing or leaves the text as it was.
     */
    SubstituteResult substitute_until_stable(std::string_view subject, std::string_view replacement,
            uint32_t options = PCRE2_SUBSTITUTE_GLOBAL, pcre2_match_context *context = nullptr);

private:
    std::variant<std::string, RegexCode> m_state;
    uint32_t m_options;
    pcre2_compile_context *m_context;
};

namespace utils {
/** PCRE2's message for `code`; "Unknown error code: N" for a code PCRE2 does not know. */
std::string regex_error_text(int code);
} // namespace utils

} // namespace qv
