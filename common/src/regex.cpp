/*
 * Compiles, matches and substitutes with PCRE2 behind two classes. Regex gets its code up front
 * from compile_regex and gives a neutral result when it is not valid or the engine fails, while
 * LazyRegex keeps the pattern text until first use and hands errors back to the caller. Both rest
 * on the helpers compile, match_step and substitute_step. The limited matches take another path:
 * they reuse match data kept per thread and add to thread-local counters that
 * thread_limited_match_counts reads.
 */
#include "common/regex.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "common/logger.h"

namespace qv {

static const Logger g_regex_log{"regex"};

namespace utils {
std::string regex_error_text(int code) {
    std::string buf(256, '\0');
    int r = pcre2_get_error_message(code, reinterpret_cast<PCRE2_UCHAR *>(buf.data()), buf.size());
    if (r == PCRE2_ERROR_BADDATA) {
        return fmt::format("Unknown error code: {}", code);
    }
    // The message was cut to fit. The dots overwrite the last three bytes, the terminating zero
    // among them, so the whole buffer is text.
    if (r == PCRE2_ERROR_NOMEMORY) {
        buf.replace(buf.size() - 3, 3, "...");
        return buf;
    }
    buf.resize(r < 0 ? 0 : size_t(r));
    return buf;
}
} // namespace utils

// The empty string padded to error.offset puts the caret under the place of the error: offset 3
// gives three spaces, so ^ stands below the fourth character.
std::string regex_compile_error_text(const RegexCompileError &error) {
    return fmt::format("{} (offset = {})\n\t\t{}\n\t\t{: >{}}^", utils::regex_error_text(error.error_code),
            error.offset, error.pattern, "", error.offset);
}

std::string RegexError::text() const {
    return utils::regex_error_text(code);
}

namespace {

struct MatchDataFree {
    void operator()(pcre2_match_data *md) const {
        pcre2_match_data_free(md);
    }
};

std::variant<RegexCode, RegexCompileError> compile(std::string_view pattern, uint32_t options,
        pcre2_compile_context *context) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
            &error_code, &error_offset, context);
    if (code == nullptr) {
        return RegexCompileError{std::string(pattern), error_code, uint64_t(error_offset)};
    }
    return RegexCode(code);
}

// Match data is sized for the pattern, so a successful rc is the highest group set plus one, and
// pair 0 is the whole match. Matching (a)|(b) against "b" gives rc 3, with PCRE2_UNSET in pair 1.
// Groups after the last one set are left out, so callers must check the size.
RegexMatchResult match_step(const pcre2_code *code, std::string_view subject, size_t start_offset, uint32_t options,
        pcre2_match_context *context) {
    std::unique_ptr<pcre2_match_data, MatchDataFree> md(pcre2_match_data_create_from_pattern(code, nullptr));
    if (md == nullptr) {
        return RegexError{PCRE2_ERROR_NOMEMORY};
    }
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start_offset, options,
            md.get(), context);
    if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) {
        return RegexNoMatch{};
    }
    if (rc < 0) {
        return RegexError{rc};
    }
    RegexOffsets offsets;
    const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(md.get());
    offsets.reserve(size_t(rc));
    for (int i = 0; i < rc; ++i) {
        offsets.emplace_back(uint64_t(ovector[2 * i]), uint64_t(ovector[2 * i + 1]));
    }
    return offsets;
}

// Tries a buffer guessed from the subject, then once more with the size PCRE2 reports, which the
// overflow option makes it compute. Replacing "a" with "bbb" in "a" starts with 2 bytes, learns
// that 4 are needed, and ends with out_len 3. A count of 0 is a success whose output equals the
// subject.
RegexSubstituteResult substitute_step(const pcre2_code *code, std::string_view subject,
        std::string_view replacement, uint32_t options, pcre2_match_context *context) {
    options |= PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    // One byte more than the subject: room for PCRE2's terminating zero.
    std::string output(subject.size() + 1, '\0');
    PCRE2_SIZE out_len = output.size();
    auto run = [&] {
        return pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options,
                nullptr, context, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                reinterpret_cast<PCRE2_UCHAR *>(output.data()), &out_len);
    };
    int rc = run();
    if (rc == PCRE2_ERROR_NOMEMORY) {
        // out_len now holds the size needed, terminating zero included.
        output.assign(out_len, '\0');
        rc = run();
    }
    if (rc < 0) {
        return RegexError{rc};
    }
    output.resize(out_len);
    return RegexSubstitution{rc, std::move(output)};
}

} // namespace

Regex compile_regex(std::string_view pattern, uint32_t options) {
    auto result = compile(pattern, options, nullptr);
    if (auto *error = std::get_if<RegexCompileError>(&result)) {
        warnlog(g_regex_log, "Failed to compile Regex: {}", regex_compile_error_text(*error));
        return Regex{};
    }
    return Regex{std::get<RegexCode>(std::move(result))};
}

bool Regex::match(std::string_view subject) const {
    if (!is_valid()) {
        return false;
    }
    RegexMatchResult result = match_step(m_code->get(), subject, 0, 0, nullptr);
    // Callers see an engine error as false, the same as no match; only the log tells them apart.
    if (auto *error = std::get_if<RegexError>(&result)) {
        warnlog(g_regex_log, "Error regex matching: {}", error->text());
        return false;
    }
    return std::holds_alternative<RegexOffsets>(result);
}

// Changes the compiled code in place, so it must not run while another thread matches with the
// same code.
void Regex::jit_compile() {
    if (is_valid()) {
        // A pattern that cannot be compiled to machine code is still matched by the interpreter.
        (void) pcre2_jit_compile(m_code->get(), PCRE2_JIT_COMPLETE);
    }
}

size_t Regex::code_size() const {
    if (!is_valid()) {
        return 0;
    }
    size_t size = 0;
    size_t jit_size = 0;
    pcre2_pattern_info(m_code->get(), PCRE2_INFO_SIZE, &size);
    pcre2_pattern_info(m_code->get(), PCRE2_INFO_JITSIZE, &jit_size);
    return size + jit_size;
}

namespace {

// One pair of offsets is enough to tell a match; kept for the thread's life.
struct ThreadMatchState {
    std::unique_ptr<pcre2_match_data, MatchDataFree> data{pcre2_match_data_create(1, nullptr)};
    std::unique_ptr<pcre2_match_context, void (*)(pcre2_match_context *)> context{
            pcre2_match_context_create(nullptr), pcre2_match_context_free};
};

ThreadMatchState &thread_match_state() {
    thread_local ThreadMatchState state;
    return state;
}

thread_local Regex::LimitedMatchCounts t_limited_match_counts;

// One run within `match_limit` steps: PCRE2's result, or PCRE2_ERROR_NOMEMORY without match data.
int run_limited(const pcre2_code *code, std::string_view subject, uint32_t match_limit) {
    ThreadMatchState &state = thread_match_state();
    if (state.data == nullptr || state.context == nullptr) {
        return PCRE2_ERROR_NOMEMORY;
    }
    // The context is shared by all limited matches of the thread, so the limit left by the
    // previous run has to be replaced.
    pcre2_set_match_limit(state.context.get(), match_limit);
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, state.data.get(),
            state.context.get());
}

// Zero counts as a match: with room for a single pair, PCRE2 returns 0 when a match also sets a
// group. Hitting the match limit becomes FAILED, not NO_MATCH.
Regex::LimitedMatch limited_result(int rc) {
    if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) {
        return Regex::LimitedMatch::NO_MATCH;
    }
    return rc < 0 ? Regex::LimitedMatch::FAILED : Regex::LimitedMatch::MATCH;
}

} // namespace

Regex::LimitedMatch Regex::match_limited(std::string_view subject, uint32_t match_limit) const {
    if (!is_valid()) {
        return LimitedMatch::NO_MATCH;
    }
    int rc = run_limited(m_code->get(), subject, match_limit);
    ++t_limited_match_counts.matches;
    t_limited_match_counts.limit_hits += rc == PCRE2_ERROR_MATCHLIMIT;
    return limited_result(rc);
}

// Starts cheaply and allows more steps only when the limit was hit; each run begins the match
// afresh. With first_limit 100 and match_limit 5000 the limits are 100, 800 and 5000, as 6400 is
// capped. The returned number is the limit of the last run, or match_limit after a failure. The
// counters go up once per call, however many runs it took.
Regex::SteppedMatch Regex::match_stepped(std::string_view subject, uint32_t first_limit, uint32_t match_limit) const {
    if (!is_valid()) {
        return {LimitedMatch::NO_MATCH, 0};
    }
    // At least 1, because 0 times 8 would never grow; a match_limit of 0 still wins and ends the
    // loop at once.
    uint32_t limit = std::min(std::max(first_limit, 1U), match_limit);
    int rc = run_limited(m_code->get(), subject, limit);
    while (rc == PCRE2_ERROR_MATCHLIMIT && limit < match_limit) {
        limit = uint32_t(std::min<uint64_t>(uint64_t(limit) * 8, match_limit));
        rc = run_limited(m_code->get(), subject, limit);
    }
    ++t_limited_match_counts.matches;
    t_limited_match_counts.limit_hits += rc == PCRE2_ERROR_MATCHLIMIT;
    LimitedMatch result = limited_result(rc);
    return {result, result == LimitedMatch::FAILED ? match_limit : limit};
}

Regex::LimitedMatchCounts Regex::thread_limited_match_counts() {
    return t_limited_match_counts;
}

size_t Regex::thread_match_data_size() {
    ThreadMatchState &state = thread_match_state();
    return state.data == nullptr ? 0 : pcre2_get_match_data_size(state.data.get());
}

// Without a match this returns a copy of the subject; nullopt means an invalid regex or an engine
// error. The options replace every match, allow the extended ${...} forms in the replacement and
// treat unset groups as empty text instead of an error.
std::optional<std::string> Regex::replace(std::string_view subject, std::string_view replacement) const {
    if (!is_valid()) {
        return std::nullopt;
    }
    RegexSubstituteResult result = substitute_step(m_code->get(), subject, replacement,
            PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_EXTENDED | PCRE2_SUBSTITUTE_UNSET_EMPTY, nullptr);
    if (auto *error = std::get_if<RegexError>(&result)) {
        warnlog(g_regex_log, "Failed to regex replace: {}", error->text());
        return std::nullopt;
    }
    return std::get<RegexSubstitution>(std::move(result)).output;
}

// A failure leaves the pattern text in m_state, so the next call compiles again and reports the
// error anew. Success replaces the text with the code, and later calls return at once.
std::optional<RegexCompileError> LazyRegex::compile() {
    if (std::holds_alternative<RegexCode>(m_state)) {
        return std::nullopt;
    }
    auto result = qv::compile(std::get<std::string>(m_state), m_options, m_context);
    if (auto *error = std::get_if<RegexCompileError>(&result)) {
        return std::move(*error);
    }
    m_state = std::get<RegexCode>(std::move(result));
    return std::nullopt;
}

const pcre2_code *LazyRegex::code() {
    if (compile().has_value()) {
        return nullptr;
    }
    return std::get<RegexCode>(m_state).get();
}

// start_offset counts bytes, and lookbehinds can still see the text before it, which a shortened
// subject would hide.
LazyRegex::MatchResult LazyRegex::match(
        std::string_view subject, size_t start_offset, uint32_t options, pcre2_match_context *context) {
    if (auto error = compile()) {
        return std::move(*error);
    }
    RegexMatchResult result = match_step(std::get<RegexCode>(m_state).get(), subject, start_offset, options, context);
    return std::visit(
            [](auto &&r) -> MatchResult {
                return std::move(r);
            },
            std::move(result));
}

std::variant<int, RegexCompileError> LazyRegex::enumerate_callouts(const CalloutFn &fn) {
    // Checked here: the exception must not unwind through PCRE2's C frames.
    if (!fn) {
        throw std::bad_function_call();
    }
    if (auto error = compile()) {
        return std::move(*error);
    }
    // The captureless lambda is what a C callback needs, so fn travels through the void pointer. A
    // nonzero value from fn stops the walk and becomes the result.
    return pcre2_callout_enumerate(
            std::get<RegexCode>(m_state).get(),
            [](pcre2_callout_enumerate_block *block, void *arg) -> int {
                return (*static_cast<const CalloutFn *>(arg))(block);
            },
            const_cast<CalloutFn *>(&fn));
}

// Feeds each output back in as the next subject. With a global replacement of "aa" by "a", "aaaa"
// becomes "aa", then "a", and the third run finds nothing. The texts are compared too, because
// replacing "a" by "a" counts a match each time without changing anything.
LazyRegex::SubstituteResult LazyRegex::substitute_until_stable(
        std::string_view subject, std::string_view replacement, uint32_t options, pcre2_match_context *context) {
    if (auto error = compile()) {
        return std::move(*error);
    }
    const pcre2_code *code = std::get<RegexCode>(m_state).get();
    std::string current(subject);
    while (true) {
        RegexSubstituteResult result = substitute_step(code, current, replacement, options, context);
        if (auto *error = std::get_if<RegexError>(&result)) {
            return *error;
        }
        auto &sub = std::get<RegexSubstitution>(result);
        if (sub.count == 0 || sub.output == current) {
            return current;
        }
        current = std::move(sub.output);
    }
}

} // namespace qv
