#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/http_headers.h"

struct evbuffer;

namespace qv {

struct HttpSession;

/** Bits of `HttpStream::flags`. */
enum HttpStreamFlag : int {
    /** Decode the body by its Content-Encoding; set only by an owner. */
    HTTP_STREAM_FLAG_DECODE = 1,
    /** The request was a HEAD request: its response has no body. */
    HTTP_STREAM_FLAG_HEAD_REQUEST = 2,
    /** The request has been sent completely. */
    HTTP_STREAM_FLAG_REQUEST_SENT = 4,
    /** The body decoder has been set up (or decoding was found unnecessary). */
    HTTP_STREAM_FLAG_DECODER_READY = 8,
};

enum HttpContentEncoding : int {
    HTTP_CONTENT_ENCODING_NONE = 0,
    HTTP_CONTENT_ENCODING_DEFLATE = 1,
    HTTP_CONTENT_ENCODING_GZIP = 2,
    HTTP_CONTENT_ENCODING_BR = 3,
};

/** Decoder object with its 8192-byte staging and output buffers. */
struct HttpStreamDecoder;
struct HttpStreamDecoderDeleter {
    void operator()(HttpStreamDecoder *decoder) const;
};

struct EvbufferDeleter {
    void operator()(evbuffer *buffer) const;
};

/** HTTP/2 DATA bytes of one stream waiting to be framed. */
struct HttpSendBuffer {
    std::unique_ptr<evbuffer, EvbufferDeleter> data;
    /** The owner asked to end the stream after the buffered bytes. */
    bool eof_requested = false;
    /** A data source was submitted to the HTTP/2 library for this stream. */
    bool source_submitted = false;
};

/** One stream of an HTTP session; the session owns it. */
struct HttpStream {
    int id = 0;
    HttpSession *session = nullptr;
    /** HttpStreamFlag bits. */
    int flags = 0;
    /** Head of the received message. */
    HttpHeaders headers;
    /** HttpContentEncoding of the body, known once decoding is set up. */
    int encoding = HTTP_CONTENT_ENCODING_NONE;
    std::unique_ptr<HttpStreamDecoder, HttpStreamDecoderDeleter> decoder;
    /** Last decoder error, at most 255 characters. */
    std::string decode_error;
    /** HTTP/2 only, created by the first send of body data. */
    std::unique_ptr<HttpSendBuffer> send_buffer;
    /** Encoded body bytes fed to the decoder so far. */
    size_t decoded_input = 0;
};

} // namespace qv

/** Frees the decoder, clears the head, the encoding, the flags and the count; keeps id and session. */
void http_stream_reset(qv::HttpStream *stream);

/**
 * HttpContentEncoding of the first "Content-Encoding" field, compared case-insensitively as a
 * whole: "gzip"/"x-gzip", "deflate", "br"; anything else (a list of codings too) gives NONE.
 */
int http_stream_content_encoding(const qv::HttpHeaders *headers);

/** Receives one block (at most 8192 bytes) of decoded output. */
using HttpStreamDeliver = int (*)(qv::HttpStream *stream, const uint8_t *data, size_t length);

/**
 * Sets up decoding by the stream's head. Without the DECODE flag or with no known coding nothing
 * is set up and the result is 0. Returns 0 on success, non-zero with `decode_error` set on failure.
 */
int http_stream_decompress_init(qv::HttpStream *stream);

/**
 * Decodes one piece of body, calling `deliver` for every output block. Pieces may be split
 * anywhere. Returns 0 on success, 1 on failure (no decoder, corrupt input, too much held back).
 */
int http_stream_decompress(qv::HttpStream *stream, const uint8_t *data, size_t length, HttpStreamDeliver deliver);

/** Whether the decoder has seen the end of the encoded body (false without a decoder). */
bool http_stream_decompress_finished(const qv::HttpStream *stream);

/** Frees the decoder and its buffers; zlib's end result for gzip and deflate, else 0. */
int http_stream_decompress_end(qv::HttpStream *stream);
