/*
 * Replaces the values of credential-carrying headers before logging, matching names without regard
 * to case; other values pass through as views, not copies.
 */
#include "common/header_redaction.h"

#include "common/utils.h"

namespace qv::utils {

bool is_secret_header(std::string_view name) {
    return case_insensitive_equals(name, "authorization") || case_insensitive_equals(name, "proxy-authorization")
            || case_insensitive_equals(name, "cookie");
}

std::string_view header_value_for_log(std::string_view name, std::string_view value) {
    return is_secret_header(name) ? std::string_view{"<redacted>"} : value;
}

} // namespace qv::utils
