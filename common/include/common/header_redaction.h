#pragma once

#include <string_view>

namespace qv::utils {

/** Whether a header field carries a credential: "authorization", "proxy-authorization" or "cookie", any case. */
bool is_secret_header(std::string_view name);

/** `value`, or "<redacted>" when `name` is a secret header: the form of a header value in log lines. */
std::string_view header_value_for_log(std::string_view name, std::string_view value);

} // namespace qv::utils
