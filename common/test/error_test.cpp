/*
 * Checks how `qv::Error` records its place of origin, prints itself with its causes, and how
 * `qv::Result` holds either a value or an error. Two local enums with their own code texts serve
 * as error codes. Helper functions store in `g_line` the line on which they build an error, and
 * the tests compare it with the line in the error. Death tests cover the uses of a Result that
 * must abort.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/error.h"

namespace {

enum class ParseError { BAD_DIGIT, NO_TEXT };
enum class IoError { READ_FAILED };

} // namespace

// A specialization must be declared before the first use that would instantiate the template, so
// this stays above the functions that make errors.
template <>
struct qv::ErrorCodeText<ParseError> {
    std::string operator()(ParseError e) const {
        switch (e) {
        case ParseError::BAD_DIGIT:
            return "Bad digit";
        case ParseError::NO_TEXT:
            // Leaves the switch and returns an empty string, which gives the tests a code without
            // text.
            break;
        }
        return {};
    }
};

template <>
struct qv::ErrorCodeText<IoError> {
    std::string operator()(IoError) const {
        return "Read failed";
    }
};

namespace {

// Holds the line of the latest error made by a helper. Each helper call overwrites it, so a test
// that needs two lines must copy the first.
int g_line = 0;

qv::Error<IoError> read_config() {
    // The error must be built on the very next line. A line put between the two statements would
    // make the recorded number wrong.
    g_line = __LINE__ + 1;
    return make_error(IoError::READ_FAILED, "config.toml");
}

} // namespace

namespace outer::inner {

// A template inside nested namespaces: the test calls it with `long` but expects `Parser<T>` in
// the recorded name, so the parameter stays as written.
template <typename T>
struct Parser {
    static qv::Error<ParseError> parse_digit(T, qv::Error<IoError> cause) {
        g_line = __LINE__ + 1;
        // The `{}` is an empty message, needed to reach the cause by position.
        return make_error(ParseError::BAD_DIGIT, {}, std::move(cause));
    }
};

} // namespace outer::inner

TEST(Error, FormsWithoutMessageOrCause) {
    qv::Error<IoError> err = read_config();
    ASSERT_TRUE(err);
    std::string where = "{anonymous}::read_config";
    EXPECT_EQ(err->where, where);
    EXPECT_EQ(err->line, g_line);
    EXPECT_EQ(err->str(), "Error at " + where + ":" + std::to_string(g_line) + ": Read failed: config.toml");
    EXPECT_EQ(err->description(), "Read failed: config.toml");

    // make_error_at takes the function name and line as arguments, so the whole text can be
    // compared with a constant.
    auto bare = qv::make_error_at("f", 7, ParseError::BAD_DIGIT);
    EXPECT_EQ(bare->str(), "Error at f:7: Bad digit");
    EXPECT_EQ(bare->description(), "Bad digit");
}

TEST(Error, EmptyCodeText) {
    auto err = qv::make_error_at("f", 3, ParseError::NO_TEXT, "nothing to parse");
    EXPECT_EQ(err->str(), "Error at f:3: nothing to parse");
    // With an empty code text, str() leaves that part out, but description() keeps the ": " before
    // the message. With no message either, description() is empty.
    EXPECT_EQ(err->description(), ": nothing to parse");
    auto empty = qv::make_error_at("f", 4, ParseError::NO_TEXT);
    EXPECT_EQ(empty->str(), "Error at f:4");
    EXPECT_EQ(empty->description(), "");
}

TEST(Error, NestedCauses) {
    qv::Error<IoError> io = read_config();
    // Saved now because parse_digit below overwrites `g_line`.
    int io_line = g_line;
    // `io` is passed as a copy of the handle, not moved, so it can be compared with the stored
    // cause at the end.
    qv::Error<ParseError> parse = outer::inner::Parser<long>::parse_digit(1, io);
    int parse_line = g_line;
    EXPECT_EQ(parse->where, "outer::inner::Parser<T>::parse_digit");
    auto top = qv::make_error_at("top", 1, ParseError::NO_TEXT, "giving up", parse);
    EXPECT_EQ(top->str(),
            "Error at top:1: giving up"
            "\nCaused by: Error at outer::inner::Parser<T>::parse_digit:"
                    + std::to_string(parse_line)
                    + ": Bad digit"
                      "\nCaused by: Error at {anonymous}::read_config:"
                    + std::to_string(io_line) + ": Read failed: config.toml");
    // Goes from the outermost error inwards, joined by ". " and without places. The leading ": "
    // comes from the empty code text of `top`.
    EXPECT_EQ(top->description(), ": giving up. Bad digit. Read failed: config.toml");
    // The cause is shared, not copied.
    EXPECT_EQ(parse->cause.get(), io.get());
}

TEST(Error, QualifiedFuncName) {
    struct Case {
        std::string_view pretty;
        std::string_view func;
        std::string_view expected;
    };
    // The result keeps scopes and template parameters but drops the return type, the arguments and
    // the "[with K = int]" part. When the function name does not occur in the pretty name, as with
    // "absent" or "operator()", it comes back unchanged.
    const Case cases[] = {
            {"int main()", "main", "main"},
            {"void c_style(int, char**)", "c_style", "c_style"},
            {"qv::Error<qv::utils::NetUtilsError> qv::utils::bind_socket_to_if(evutil_socket_t, int, const char*)",
                    "bind_socket_to_if", "qv::utils::bind_socket_to_if"},
            {"static std::pair<int, std::map<int, int> > ns::Cache<K>::lookup(const K&) [with K = int]", "lookup",
                    "ns::Cache<K>::lookup"},
            {"ns::Widget::Widget(int)", "Widget", "ns::Widget::Widget"},
            {"void ns::f()", "absent", "absent"},
            {"lookup()", "lookup", "lookup"},
            {"ab", "abc", "abc"},
            {"void ns::f()::<lambda()>", "operator()", "operator()"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(qv::utils::qualified_func_name(c.pretty, c.func), c.expected) << c.pretty;
    }
}

TEST(Error, Result) {
    qv::Result<int, IoError> ok = 5;
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 5);
    qv::Result<int, IoError> bad = read_config();
    ASSERT_TRUE(bad.has_error());
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error()->code, IoError::READ_FAILED);
}

void build_result_from_empty_error() {
    using R = qv::Result<int, IoError>;
    // An empty Error offers neither a value nor an error, so the constructor is expected to abort
    // here.
    R r{qv::Error<IoError>{}};
    (void)r;
}

TEST(ErrorDeathTest, ResultFromEmptyErrorAborts) {
    // In this style the child process runs the test again from its start, so the lines before each
    // EXPECT_DEATH run there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(build_result_from_empty_error(), "ERROR .*Result invalid_error: Result should have either value or error");
}

TEST(ErrorDeathTest, ReadingTheOtherAlternativeAbortsWithItsOwnMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qv::Result<int, IoError> bad = read_config();
    // The pattern is a regular expression: the braces are escaped, and [0-9]+ stands for the line,
    // which changes when the file is edited.
    EXPECT_DEATH((void) bad.value(),
            "ERROR .*Result bad_result_access: Value read from a Result holding an error: Error at "
            "\\{anonymous\\}::read_config:[0-9]+: Read failed: config.toml");
    qv::Result<int, IoError> ok = 5;
    EXPECT_DEATH((void) ok.error(), "ERROR .*Result bad_result_access: Error read from a Result holding a value");
    // A moved-from error result holds neither: reading either says so, not that it holds a value.
    qv::Result<int, IoError> moved = read_config();
    // The move empties `moved`, while `taken` now holds the error.
    qv::Result<int, IoError> taken = std::move(moved);
    EXPECT_TRUE(taken.has_error());
    EXPECT_DEATH((void) moved.value(), "ERROR .*Result invalid_error: Result should have either value or error");
    EXPECT_DEATH((void) moved.error(), "ERROR .*Result invalid_error: Result should have either value or error");
}
