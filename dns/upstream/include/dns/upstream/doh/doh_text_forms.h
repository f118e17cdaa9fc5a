#pragma once

#include <cstdint>
#include <string>

#include "http/headers.h"

// Text forms of HTTP messages in the DoH upstream's log lines; for people, nothing parses
// them. Credential values ("authorization" and the like) are written as "<redacted>".
namespace qv::dns {

/** "HTTP/{major}.{minor}": 512 is "HTTP/2.0". */
std::string doh_version_text(uint32_t version);
/** "name: value" lines, each ended by CR LF; an empty list is CR LF alone. */
std::string doh_headers_text(const http::Headers &headers);
/**
 * The request line ("OPTIONS" for no method, "*" for no path up to HTTP/1.1; the path, or the
 * authority for CONNECT, with ":scheme" and ":authority" or ":path" lines at HTTP/2 and 3;
 * only the method for other versions), then the header form and CR LF.
 */
std::string doh_request_text(const http::Request &request);
/** The status line (the reason below HTTP/2 only), the header form when there are fields, CR LF. */
std::string doh_response_text(const http::Response &response);

} // namespace qv::dns
