/*
 * Derives a qualified function name from a full signature, and ends the process when a Result is
 * misused. The two handlers log what went wrong and then abort, so neither returns to its caller.
 */
#include "common/error.h"

#include <cstdlib>

#include "common/logger.h"

namespace qv {

// Returns the word that ends at the first parenthesis. For "void ns::A::f(int)" and "f", the name
// is found at 12 and the blank before it at 4, which gives "ns::A::f". A name that is absent, or
// that starts the signature, is returned as passed in.
std::string_view utils::qualified_func_name(std::string_view pretty, std::string_view func) {
    size_t paren = pretty.find('(');
    if (pretty.size() < func.size()) {
        return func;
    }
    size_t limit = std::min(paren, pretty.size() - func.size());
    size_t pos;
    if (func.empty()) {
        pos = std::min(paren, pretty.size());
    } else {
        pos = pretty.rfind(func, limit);
        if (pos == std::string_view::npos || pos == 0) {
            return func;
        }
    }
    size_t from = pos >= pretty.size() ? pretty.size() - 1 : pos;
    size_t end = paren == std::string_view::npos ? pretty.size() : paren;
    size_t blank = pretty.rfind(' ', from);
    if (blank != std::string_view::npos) {
        return pretty.substr(blank + 1, end - (blank + 1));
    }
    return pretty.substr(0, end);
}

void invalid_error(std::string_view logger_name) {
    static const Logger logger{std::string(logger_name)};
    logger.log(LOG_LEVEL_ERROR, "{}: Result should have either value or error", "invalid_error");
    std::abort();
}

void bad_result_access(std::string_view logger_name, const ErrorBase *held_error) {
    static const Logger logger{std::string(logger_name)};
    if (held_error != nullptr) {
        logger.log(LOG_LEVEL_ERROR, "{}: Value read from a Result holding an error: {}", "bad_result_access",
                held_error->str());
    } else {
        logger.log(LOG_LEVEL_ERROR, "{}: Error read from a Result holding a value", "bad_result_access");
    }
    std::abort();
}

} // namespace qv
