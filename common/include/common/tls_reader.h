#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/defs.h"

namespace qv {

enum TlsReaderState {
    TLSR_STATE_RECORD = 0,
    TLSR_STATE_HANDSHAKE = 1,
    TLSR_STATE_CLIENT_HELLO = 2,
    TLSR_STATE_EXTENSIONS = 3,
    TLSR_STATE_EXTENSION = 4,
    TLSR_STATE_CERTIFICATE = 5,
};

enum TlsReaderResult {
    /** Not TLS, malformed, or a message this reader does not handle. */
    TLSR_FAILURE = 1,
    /** The record has not fully arrived; the value is its full size once its header has. */
    TLSR_WANT_MORE = 2,
    /** A ClientHello was read up to its extensions; the value is the bytes left in it. */
    TLSR_EXTENSIONS = 3,
    /** `server_name` holds a host name. */
    TLSR_SERVER_NAME = 4,
    /** A ServerHello passed by. */
    TLSR_SERVER_HELLO = 5,
    /** `common_name` holds the subject common name of the first certificate. */
    TLSR_CERTIFICATE = 6,
    /** Nothing more of interest in the current record. */
    TLSR_NEXT_RECORD = 7,
};

/**
 * State of the TLS handshake reader. It walks the caller's bytes in place and keeps no copy
 * (except `common_name`). Set up a TLS stream with state TLSR_STATE_RECORD and `input` =
 * the bytes received so far; bare handshake bytes (from QUIC CRYPTO frames) with state
 * TLSR_STATE_HANDSHAKE and `record` = those bytes.
 */
struct TlsReader {
    TlsReaderState state = TLSR_STATE_RECORD;
    /** Unread stream bytes (record layer). */
    Uint8View input;
    /** Unread payload of the current record. */
    Uint8View record;
    /** Unread part of the current handshake message. */
    Uint8View message;
    /** Host name found; points into the caller's bytes. */
    std::string_view server_name;
    std::string common_name;
};

struct TlsParseResult {
    TlsReaderResult result;
    size_t value = 0;
};

} // namespace qv

/**
 * Run the reader until it has something to report. May be called again after any result
 * but TLSR_FAILURE; after TLSR_WANT_MORE, set `input` to the whole unread stream again.
 * Never reads outside the given views.
 */
qv::TlsParseResult tls_parse_step(qv::TlsReader *reader);
