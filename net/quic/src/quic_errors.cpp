/*
 * Turns numeric status codes into printable names and folds the error codes of ngtcp2 and nghttp3
 * into the smaller sets used by the QUIC and HTTP/3 layers. The name lookups index constant tables
 * by the negated code, and static assertions tie the size of each table to the last value of its
 * enum. The two translators are plain switches with a catch-all, so a library code without a case
 * of its own still yields a defined result.
 */
#include <iterator>

#include "quic_conn.h"

namespace qv {

// Entry i belongs to code -(i + 1), so the order here must follow the enum exactly. The assertion
// below compares only the count: two swapped names would still compile and be reported for each
// other's codes.
static constexpr const char *QUIC_ERROR_NAMES[] = {
        "QUIC_ERR_DONE",
        "QUIC_ERR_BUFFER_TOO_SHORT",
        "QUIC_ERR_INVALID_ARGUMENT",
        "QUIC_ERR_INVALID_STATE",
        "QUIC_ERR_APPLICATION",
        "QUIC_ERR_PROTOCOL_VIOLATION",
        "QUIC_ERR_TRANSPORT_PARAMETER",
        "QUIC_ERR_VERSION_NEGOTIATION",
        "QUIC_ERR_CRYPTO",
        "QUIC_ERR_TLS_HANDSHAKE",
        "QUIC_ERR_FLOW_CONTROL",
        "QUIC_ERR_STREAM_LIMIT",
        "QUIC_ERR_FINAL_SIZE",
        "QUIC_ERR_STREAM_STATE",
        "QUIC_ERR_ID_LIMIT",
        "QUIC_ERR_CLOSED",
        "QUIC_ERR_TIMED_OUT",
        "QUIC_ERR_NO_VIABLE_PATH",
        "QUIC_ERR_INTERNAL",
};
// With 19 names, this holds only while QUIC_ERR_INTERNAL is -19. A code added after it needs its
// name at the end of the table and must replace it both here and in the range check of the lookup.
static_assert(std::size(QUIC_ERROR_NAMES) == -QUIC_ERR_INTERNAL);

static constexpr const char *H3_ERROR_NAMES[] = {
        "H3_ERR_DONE",
        "H3_ERR_BUFFER_TOO_SHORT",
        "H3_ERR_INTERNAL",
        "H3_ERR_STREAM_BLOCKED",
        "H3_ERR_INVALID_ARGUMENT",
        "H3_ERR_STREAM_NOT_FOUND",
        "H3_ERR_STREAM_CLOSED",
        "H3_ERR_MESSAGE",
        "H3_ERR_FRAME_UNEXPECTED",
        "H3_ERR_FRAME",
        "H3_ERR_SETTINGS",
        "H3_ERR_CLOSED_CRITICAL_STREAM",
        "H3_ERR_QPACK",
        "H3_ERR_ID",
        "H3_ERR_STREAM_CREATION",
        "H3_ERR_GENERAL_PROTOCOL",
        "H3_ERR_TRANSPORT",
};
static_assert(std::size(H3_ERROR_NAMES) == -H3_ERR_TRANSPORT);

static constexpr const char *H3_EVENT_NAMES[] = {
        "HEADERS",
        "DATA",
        "FINISHED",
        "RESET",
        "GOAWAY",
        "DATAGRAM",
        "PRIORITY_UPDATE",
};
static_assert(std::size(H3_EVENT_NAMES) == H3_EVENT_PRIORITY_UPDATE + 1);

// Valid codes run downwards, so the upper bound is QUIC_ERR_DONE and the lower one
// QUIC_ERR_INTERNAL. Code -19 reads index 18, the last entry. Anything outside gets an empty
// string and not null, so callers can print the result directly.
const char *quic_error_name(int code) {
    if (code > QUIC_ERR_DONE || code < QUIC_ERR_INTERNAL) {
        return "";
    }
    return QUIC_ERROR_NAMES[-code - 1];
}

const char *h3_error_name(int code) {
    if (code > H3_ERR_DONE || code < H3_ERR_TRANSPORT) {
        return "";
    }
    return H3_ERROR_NAMES[-code - 1];
}

// Event types count up from zero, unlike the error codes, so the type is the index itself: 6 gives
// "PRIORITY_UPDATE" and 7 gives an empty string.
const char *h3_event_type_name(int type) {
    if (type < 0 || type > H3_EVENT_PRIORITY_UPDATE) {
        return "";
    }
    return H3_EVENT_NAMES[type];
}

// Meant for failures only: zero has no case and would come back as QUIC_ERR_INTERNAL, so callers
// have to sort out success first. The mapping loses detail, since several library codes share one
// result.
int quic_error_from_ngtcp2(int rv) {
    switch (rv) {
    case NGTCP2_ERR_NOBUF:
        return QUIC_ERR_BUFFER_TOO_SHORT;
    case NGTCP2_ERR_INVALID_ARGUMENT:
        return QUIC_ERR_INVALID_ARGUMENT;
    case NGTCP2_ERR_INVALID_STATE:
        return QUIC_ERR_INVALID_STATE;
    case NGTCP2_ERR_PROTO:
    case NGTCP2_ERR_FRAME_ENCODING:
    case NGTCP2_ERR_ACK_FRAME:
        return QUIC_ERR_PROTOCOL_VIOLATION;
    case NGTCP2_ERR_TRANSPORT_PARAM:
    case NGTCP2_ERR_REQUIRED_TRANSPORT_PARAM:
    case NGTCP2_ERR_MALFORMED_TRANSPORT_PARAM:
        return QUIC_ERR_TRANSPORT_PARAMETER;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
    case NGTCP2_ERR_VERSION_NEGOTIATION:
    case NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE:
        return QUIC_ERR_VERSION_NEGOTIATION;
    case NGTCP2_ERR_DECRYPT:
    case NGTCP2_ERR_DISCARD_PKT:
    case NGTCP2_ERR_CRYPTO_BUFFER_EXCEEDED:
    case NGTCP2_ERR_AEAD_LIMIT_REACHED:
        return QUIC_ERR_CRYPTO;
    case NGTCP2_ERR_CRYPTO:
        return QUIC_ERR_TLS_HANDSHAKE;
    case NGTCP2_ERR_FLOW_CONTROL:
        return QUIC_ERR_FLOW_CONTROL;
    case NGTCP2_ERR_STREAM_LIMIT:
    case NGTCP2_ERR_STREAM_ID_BLOCKED:
        return QUIC_ERR_STREAM_LIMIT;
    case NGTCP2_ERR_FINAL_SIZE:
        return QUIC_ERR_FINAL_SIZE;
    case NGTCP2_ERR_STREAM_STATE:
    case NGTCP2_ERR_STREAM_NOT_FOUND:
    case NGTCP2_ERR_STREAM_SHUT_WR:
    case NGTCP2_ERR_STREAM_IN_USE:
    case NGTCP2_ERR_STREAM_DATA_BLOCKED:
        return QUIC_ERR_STREAM_STATE;
    case NGTCP2_ERR_CONNECTION_ID_LIMIT:
    case NGTCP2_ERR_CONN_ID_BLOCKED:
    case NGTCP2_ERR_PKT_NUM_EXHAUSTED:
        return QUIC_ERR_ID_LIMIT;
    case NGTCP2_ERR_CLOSING:
    case NGTCP2_ERR_DRAINING:
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
        return QUIC_ERR_CLOSED;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
        return QUIC_ERR_TIMED_OUT;
    case NGTCP2_ERR_NO_VIABLE_PATH:
        return QUIC_ERR_NO_VIABLE_PATH;
    default:
        return QUIC_ERR_INTERNAL;
    }
}

int h3_error_from_nghttp3(int rv) {
    switch (rv) {
    // Lack of progress is not a failure here; it becomes the same "nothing more for now" code that
    // the HTTP/3 calls use.
    case NGHTTP3_ERR_WOULDBLOCK:
        return H3_ERR_DONE;
    case NGHTTP3_ERR_NOBUF:
        return H3_ERR_BUFFER_TOO_SHORT;
    case NGHTTP3_ERR_INVALID_ARGUMENT:
    // The HTTP/3 set has no code for a wrong state, so this case shares the one for a wrong
    // argument.
    case NGHTTP3_ERR_INVALID_STATE:
        return H3_ERR_INVALID_ARGUMENT;
    case NGHTTP3_ERR_STREAM_NOT_FOUND:
        return H3_ERR_STREAM_NOT_FOUND;
    case NGHTTP3_ERR_STREAM_IN_USE:
    case NGHTTP3_ERR_H3_STREAM_CREATION_ERROR:
        return H3_ERR_STREAM_CREATION;
    case NGHTTP3_ERR_MALFORMED_HTTP_HEADER:
    case NGHTTP3_ERR_REMOVE_HTTP_HEADER:
    case NGHTTP3_ERR_MALFORMED_HTTP_MESSAGING:
        return H3_ERR_MESSAGE;
    case NGHTTP3_ERR_QPACK_FATAL:
    case NGHTTP3_ERR_QPACK_HEADER_TOO_LARGE:
    case NGHTTP3_ERR_QPACK_DECOMPRESSION_FAILED:
    case NGHTTP3_ERR_QPACK_ENCODER_STREAM_ERROR:
    case NGHTTP3_ERR_QPACK_DECODER_STREAM_ERROR:
        return H3_ERR_QPACK;
    case NGHTTP3_ERR_H3_FRAME_UNEXPECTED:
        return H3_ERR_FRAME_UNEXPECTED;
    case NGHTTP3_ERR_H3_FRAME_ERROR:
    case NGHTTP3_ERR_STREAM_DATA_OVERFLOW:
        return H3_ERR_FRAME;
    case NGHTTP3_ERR_H3_MISSING_SETTINGS:
    case NGHTTP3_ERR_H3_SETTINGS_ERROR:
        return H3_ERR_SETTINGS;
    case NGHTTP3_ERR_H3_CLOSED_CRITICAL_STREAM:
        return H3_ERR_CLOSED_CRITICAL_STREAM;
    case NGHTTP3_ERR_H3_ID_ERROR:
        return H3_ERR_ID;
    case NGHTTP3_ERR_H3_GENERAL_PROTOCOL_ERROR:
        return H3_ERR_GENERAL_PROTOCOL;
    case NGHTTP3_ERR_CONN_CLOSING:
        return H3_ERR_TRANSPORT;
    default:
        return H3_ERR_INTERNAL;
    }
}

} // namespace qv
