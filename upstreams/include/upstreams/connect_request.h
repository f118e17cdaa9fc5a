#pragma once

// The request head of the endpoint protocol: one CONNECT per tunnelled TCP flow, per
// multiplexed UDP / ICMP stream ("_udp2", "_icmp") and per health check ("_check").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/utils.h"
#include "net/http_headers.h"
#include "vpn/tunnel_address.h"

namespace qv {

/** The longest "user-agent" value; a longer one is cut. */
inline constexpr size_t CONNECT_USER_AGENT_MAX = 509;

/**
 * CONNECT to the destination's text, with "user-agent: Linux <application name>" ("unknown"
 * for an empty name) and "proxy-authorization: Basic <credentials>".
 * @param version 0x200 or 0x300
 * @return none when the application name holds CR, LF or NUL (it would break the header).
 */
std::optional<HttpHeaders> make_connect_request(uint32_t version, const TunnelAddress &destination,
        std::string_view application_name, std::string_view credentials);

/**
 * Whether a host name that a client asked for may become a CONNECT authority: false for a name
 * holding CR, LF or NUL (it would break the head and the log lines) and for the endpoint's
 * pseudo-hosts "_udp2", "_check" and "_icmp", which are not tunnel destinations.
 */
bool is_client_host_name_allowed(std::string_view host);

/** Standard base64, with padding, of "<username>:<password>" (nothing escaped). */
std::string make_credentials(std::string_view username, std::string_view password);

/**
 * One-line HTTP/1 text of a head for debug logs. A request's "proxy-authorization" fields,
 * whatever the case of their name, are replaced by one "Basic __stripped__"; a response is
 * printed as it is.
 */
std::string connect_request_to_log(const HttpHeaders &headers);

/**
 * Close reason of a connection whose CONNECT got a status other than 200; the text is always
 * "Bad response status". 111 (ECONNREFUSED), except a 502 without "X-Tarsel-Vpn-Error" whose
 * "X-Warning" is exactly the decimal 301 (101, ENETUNREACH) or 302 (110, ETIMEDOUT).
 */
VpnError judge_refused_connect(const HttpHeaders &response);

/**
 * The failure a health check's response head reports: none for 200, VPN_EC_AUTH_REQUIRED
 * ("Authorization Required") for 407, VPN_EC_ERROR ("Bad response code") for any other status.
 */
std::optional<VpnError> judge_health_check_response(const HttpHeaders &response);

} // namespace qv
