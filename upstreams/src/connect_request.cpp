/*
 * Builds CONNECT request headers, renders them for the log without the credentials, and turns
 * response headers into VpnError values. The functions share no state and work only on their
 * arguments. The text from make_credentials is what make_connect_request expects to put behind
 * "Basic ", and the two judges look only at the response they are given.
 */
#include "upstreams/connect_request.h"

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "common/text_utils.h"
#include "vpn/vpn_error_codes.h"

namespace qv {
namespace {

constexpr std::string_view AUTH_FIELD = "proxy-authorization";

/** Whole text as a signed 32-bit decimal: optional '-', digits, nothing else. */
std::optional<int32_t> parse_int32(std::string_view text) {
    if (text.empty() || text.front() == '+') {
        return std::nullopt;
    }
    int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops without an error at the first character that is no digit, so the end check
    // is what refuses "301x". A number beyond 32 bits is refused through ec.
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<HttpHeaders> make_connect_request(uint32_t version, const TunnelAddress &destination,
        std::string_view application_name, std::string_view credentials) {
    // A line break in the name would end the header field early. The explicit length 3 keeps the
    // NUL in the searched set.
    if (application_name.find_first_of(std::string_view("\r\n\0", 3)) != application_name.npos) {
        return std::nullopt;
    }
    HttpHeaders head;
    head.version = version;
    head.method = "CONNECT";
    head.authority = tunnel_addr_to_str(destination);
    std::string agent = "Linux ";
    agent += application_name.empty() ? std::string_view("unknown") : application_name;
    // The limit covers the whole value, the "Linux " prefix included.
    if (agent.size() > CONNECT_USER_AGENT_MAX) {
        agent.resize(CONNECT_USER_AGENT_MAX);
    }
    head.fields.push_back({"user-agent", std::move(agent)});
    head.fields.push_back({std::string(AUTH_FIELD), fmt::format("Basic {}", credentials)});
    return head;
}

bool is_client_host_name_allowed(std::string_view host) {
    if (host.find_first_of(std::string_view("\r\n\0", 3)) != host.npos) {
        return false;
    }
    // Host names compare without regard to case.
    for (std::string_view pseudo : {"_udp2", "_check", "_icmp"}) {
        // The whole name must match: "_UDP2" is refused, "_udp2x" is not.
        if (case_insensitive_equals(host, pseudo)) {
            return false;
        }
    }
    return true;
}

std::string make_credentials(std::string_view username, std::string_view password) {
    std::string plain = fmt::format("{}:{}", username, password);
    return utils::encode_to_base64({reinterpret_cast<const uint8_t *>(plain.data()), plain.size()}, false);
}

std::string connect_request_to_log(const HttpHeaders &headers) {
    if (headers.status_code != 0) {
        return http_headers_to_http1_message(&headers, true);
    }
    // The field is stripped from a copy, so the caller's request keeps its credentials.
    HttpHeaders copy = headers;
    http_headers_remove_field(&copy, AUTH_FIELD);
    copy.fields.push_back({std::string(AUTH_FIELD), "Basic __stripped__"});
    return http_headers_to_http1_message(&copy, true);
}

VpnError judge_refused_connect(const HttpHeaders &response) {
    static constexpr const char *TEXT = "Bad response status";
    if (response.status_code != 502 || http_headers_has_field(&response, "X-Tarsel-Vpn-Error")) {
        return {ECONNREFUSED, TEXT};
    }
    std::optional<std::string_view> warning = http_headers_get_field(&response, "X-Warning");
    if (!warning.has_value() || warning->empty()) {
        return {ECONNREFUSED, TEXT};
    }
    // A warning of "301" becomes ENETUNREACH. Text that is not purely a number, such as "302 x",
    // counts as 0 and ends as ECONNREFUSED.
    switch (parse_int32(*warning).value_or(0)) {
    case 301:
        return {ENETUNREACH, TEXT};
    case 302:
        return {ETIMEDOUT, TEXT};
    default:
        return {ECONNREFUSED, TEXT};
    }
}

std::optional<VpnError> judge_health_check_response(const HttpHeaders &response) {
    if (response.status_code == 200) {
        return std::nullopt;
    }
    if (response.status_code == 407) {
        return VpnError{VPN_EC_AUTH_REQUIRED, "Authorization Required"};
    }
    return VpnError{VPN_EC_ERROR, "Bad response code"};
}

} // namespace qv
