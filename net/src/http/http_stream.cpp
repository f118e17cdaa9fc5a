/*
 * Decodes gzip, deflate and Brotli message bodies piece by piece. http_stream_decompress_init
 * chooses the decoder from the Content-Encoding header, http_stream_decompress feeds it one piece
 * and hands the output to the deliver callback in blocks of at most 8192 bytes, and
 * http_stream_decompress_end frees it. Input the decoder did not take waits in a staging buffer
 * and is put before the next piece. Failures return non-zero, mostly with a text left in the
 * stream's decode_error.
 */
#include "net/http_stream.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include <brotli/decode.h>
#include <event2/buffer.h>
#include <zlib.h>

#include "common/logger.h"
#include "common/utils.h"
#include "http_session_impl.h"

namespace {
qv::Logger g_http_stream_log{"HTTP_STREAM"};

constexpr size_t BUFFER_SIZE = 8192;
constexpr size_t ERROR_TEXT_MAX = 255;
// Code written for an overflow of the staging buffer.
constexpr int STAGING_OVERFLOW = -5;
} // namespace

namespace qv {

// Working state of one body, owned by the stream. zlib's internal state points back to zs, so the
// struct must stay at one address after inflateInit2; it is kept on the heap and not copied.
struct HttpStreamDecoder {
    std::array<uint8_t, BUFFER_SIZE> staging{};
    size_t staged = 0;
    std::array<uint8_t, BUFFER_SIZE> output{};
    z_stream zs{};
    bool zlib_ready = false;
    BrotliDecoderState *brotli = nullptr;
    // Deflate bodies come with or without the zlib wrapper; told apart by the first two bytes.
    bool wrapper_checked = false;
    bool finished = false;

    ~HttpStreamDecoder() {
        // Set only between a successful inflateInit2 and its inflateEnd, so a failed init or an
        // earlier http_stream_decompress_end does not lead to a second end.
        if (zlib_ready) {
            inflateEnd(&zs);
        }
        if (brotli != nullptr) {
            BrotliDecoderDestroyInstance(brotli);
        }
    }
};

void HttpStreamDecoderDeleter::operator()(HttpStreamDecoder *decoder) const {
    delete decoder;
}

void EvbufferDeleter::operator()(evbuffer *buffer) const {
    evbuffer_free(buffer);
}

} // namespace qv

namespace {

// Copies the text, cut to 255 characters, so it outlives the decoder whose message it may be. Null
// gives an empty string.
void set_error(qv::HttpStream *stream, const char *text) {
    stream->decode_error.assign(text != nullptr ? text : "");
    if (stream->decode_error.size() > ERROR_TEXT_MAX) {
        stream->decode_error.resize(ERROR_TEXT_MAX);
    }
}

// Returns 1 whatever the code is, so callers can return its result directly. A null text leaves
// the previous decode_error in place.
int fail(qv::HttpStream *stream, int code, const char *text) {
    if (text != nullptr) {
        set_error(stream, text);
    }
    // Outside the logger on purpose: decoder failures must be visible whatever the log level.
    fprintf(stderr, "Decompression error: %d\n", code);
    return 1;
}

// Input for this pass: the piece itself, or the held-back bytes with the piece appended.
// Returns false when both together do not fit the staging buffer.
bool gather_input(qv::HttpStreamDecoder *d, const uint8_t *data, size_t length, const uint8_t **in, size_t *in_len) {
    // With nothing held back the caller's memory is used directly, without a copy.
    if (d->staged == 0) {
        *in = data;
        *in_len = length;
        return true;
    }
    // With 1 byte held back, a piece of 8191 bytes still fits and one of 8192 does not.
    if (d->staged + length > BUFFER_SIZE) {
        return false;
    }
    // A zero length may come with a null pointer, which memcpy must not be given.
    if (length > 0) {
        memcpy(d->staging.data() + d->staged, data, length);
    }
    d->staged += length;
    *in = d->staging.data();
    *in_len = d->staged;
    // The buffer counts as empty from here, though the returned pointer still refers to it.
    // Whatever the decoder leaves must go back through hold_back, or it is lost.
    d->staged = 0;
    return true;
}

// Keeps what the decoder did not take for the next piece.
bool hold_back(qv::HttpStreamDecoder *d, const uint8_t *rest, size_t rest_len) {
    if (rest_len > BUFFER_SIZE) {
        return false;
    }
    // The rest may lie inside the staging buffer itself, when gather_input joined two pieces
    // there, so the ranges can overlap.
    memmove(d->staging.data(), rest, rest_len);
    d->staged = rest_len;
    return true;
}

// Needs two readable bytes. A zlib header has method 8 in the low four bits, a window of at most
// 32 KB in the high four, and a big-endian 16-bit value divisible by 31. For example 0x78 0x9c
// passes: 0x789c is 30876, which is 31 * 996. A first byte of 0x4b fails at once, as its low bits
// are 0xb.
bool has_zlib_header(const uint8_t *p) {
    return (p[0] & 0x0f) == 8 && p[0] < 0x80 && ((p[0] << 8) | p[1]) % 31 == 0;
}

// Runs the decoder until it has used the input, ended the stream or stopped making progress. The
// deliver callback must copy what it wants to keep, since the next pass overwrites the output
// block, and must not end the stream's decoder, which is still in use here.
int decode_brotli(qv::HttpStream *stream, const uint8_t *data, size_t length, HttpStreamDeliver deliver) {
    qv::HttpStreamDecoder *d = stream->decoder.get();
    const uint8_t *in = nullptr;
    size_t avail_in = 0;
    if (!gather_input(d, data, length, &in, &avail_in)) {
        return fail(stream, STAGING_OVERFLOW, "Input buffer overflow");
    }
    for (;;) {
        size_t before = avail_in;
        uint8_t *out = d->output.data();
        size_t avail_out = d->output.size();
        BrotliDecoderResult rc = BrotliDecoderDecompressStream(d->brotli, &avail_in, &in, &avail_out, &out, nullptr);
        size_t produced = d->output.size() - avail_out;
        // Delivered before the result is examined, so output decoded ahead of an error still
        // reaches the receiver.
        if (produced > 0) {
            deliver(stream, d->output.data(), produced);
        }
        if (rc == BROTLI_DECODER_RESULT_ERROR) {
            // The code printed for a corrupt stream is 0; the reason is in the text.
            return fail(stream, 0, BrotliDecoderErrorString(BrotliDecoderGetErrorCode(d->brotli)));
        }
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            continue;
        }
        // Input left after the end of the stream is dropped.
        if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
            d->finished = true;
            return 0;
        }
        if (avail_in == 0) {
            return 0;
        }
        // The decoder wants more input but took none of this: looping again would not end, so the
        // bytes wait for the next piece.
        if (avail_in == before) {
            return hold_back(d, in, avail_in) ? 0 : fail(stream, STAGING_OVERFLOW, "Input buffer overflow");
        }
    }
}

// Swaps the zlib-wrapped inflate state for a raw one; negative window bits mean no header and no
// checksum. The input has only been looked at so far, so the new state starts from its first byte.
int restart_raw_deflate(qv::HttpStream *stream) {
    qv::HttpStreamDecoder *d = stream->decoder.get();
    inflateEnd(&d->zs);
    // Cleared before the new init, so that if it fails the destructor does not end the state
    // twice.
    d->zlib_ready = false;
    d->zs = z_stream{};
    int rc = inflateInit2(&d->zs, -15);
    if (rc != Z_OK) {
        fail(stream, rc, d->zs.msg);
        return rc;
    }
    d->zlib_ready = true;
    return Z_OK;
}

// Handles both gzip and deflate. The wrapper test must come before next_in is set, because
// restart_raw_deflate replaces the whole z_stream. The rules for the deliver callback are those of
// decode_brotli.
int decode_zlib(qv::HttpStream *stream, const uint8_t *data, size_t length, HttpStreamDeliver deliver) {
    qv::HttpStreamDecoder *d = stream->decoder.get();
    const uint8_t *in = nullptr;
    size_t in_len = 0;
    if (!gather_input(d, data, length, &in, &in_len)) {
        return fail(stream, STAGING_OVERFLOW, "Input buffer overflow");
    }
    // Done once per body. If 0x78 arrives alone it is held back; when 0x9c follows, the two are
    // tested together and both go to inflate.
    if (stream->encoding == qv::HTTP_CONTENT_ENCODING_DEFLATE && !d->wrapper_checked) {
        if (in_len < 2) {
            // Too little to tell the wrappers apart: wait for the next piece.
            return hold_back(d, in, in_len) ? 0 : fail(stream, STAGING_OVERFLOW, "Input buffer overflow");
        }
        d->wrapper_checked = true;
        if (!has_zlib_header(in) && restart_raw_deflate(stream) != Z_OK) {
            return 1;
        }
    }
    // Data after the end of the stream, such as a second gzip member, is ignored and reported as
    // success.
    if (d->finished) {
        return 0;
    }
    d->zs.next_in = const_cast<Bytef *>(in);
    d->zs.avail_in = static_cast<uInt>(in_len);
    for (;;) {
        uInt before = d->zs.avail_in;
        d->zs.next_out = d->output.data();
        d->zs.avail_out = static_cast<uInt>(d->output.size());
        int rc = inflate(&d->zs, Z_NO_FLUSH);
        size_t produced = d->output.size() - d->zs.avail_out;
        if (produced > 0) {
            deliver(stream, d->output.data(), produced);
        }
        if (rc == Z_STREAM_END) {
            d->finished = true;
            break;
        }
        // Z_BUF_ERROR only says that no progress was possible: all input is taken.
        if (rc != Z_OK && !(rc == Z_BUF_ERROR && d->zs.avail_in == 0)) {
            return fail(stream, rc, d->zs.msg != nullptr ? d->zs.msg : "inflate failed");
        }
        // If the input yields exactly 8192 bytes and the stream goes on, the next pass produces
        // nothing, gets Z_BUF_ERROR with avail_in at 0 and leaves the loop below.
        if (d->zs.avail_out == 0) {
            // The output block was full: zlib may hold more even with all input taken.
            continue;
        }
        if (d->zs.avail_in == 0) {
            break;
        }
        if (d->zs.avail_in == before) {
            if (!hold_back(d, d->zs.next_in, d->zs.avail_in)) {
                return fail(stream, STAGING_OVERFLOW, "Input buffer overflow");
            }
            break;
        }
    }
    // The z_stream outlives this call, while the piece belongs to the caller and may be gone by
    // the next one.
    d->zs.next_in = nullptr;
    d->zs.avail_in = 0;
    return 0;
}

} // namespace

// Prepares the stream for another message; its id and session stay. Clearing the flags also clears
// HTTP_STREAM_FLAG_DECODE, so it must be set again before init for the next body to be decoded.
void http_stream_reset(qv::HttpStream *stream) {
    http_stream_decompress_end(stream);
    stream->headers = qv::HttpHeaders{};
    stream->encoding = qv::HTTP_CONTENT_ENCODING_NONE;
    stream->flags = 0;
    stream->decoded_input = 0;
    stream->decode_error.clear();
}

// Compares the whole field value, so a list such as "gzip, br" counts as no encoding, just like an
// unknown name.
int http_stream_content_encoding(const qv::HttpHeaders *headers) {
    std::optional<std::string_view> value = http_headers_get_field(headers, "Content-Encoding");
    if (!value.has_value()) {
        return qv::HTTP_CONTENT_ENCODING_NONE;
    }
    if (case_insensitive_equals(*value, "gzip") || case_insensitive_equals(*value, "x-gzip")) {
        return qv::HTTP_CONTENT_ENCODING_GZIP;
    }
    if (case_insensitive_equals(*value, "deflate")) {
        return qv::HTTP_CONTENT_ENCODING_DEFLATE;
    }
    if (case_insensitive_equals(*value, "br")) {
        return qv::HTTP_CONTENT_ENCODING_BR;
    }
    return qv::HTTP_CONTENT_ENCODING_NONE;
}

// Returns 0 both when a decoder is ready and when none is needed, either because the decode flag
// is off or because the encoding is not handled. The encoding is recorded in both cases.
int http_stream_decompress_init(qv::HttpStream *stream) {
    uint64_t sid = qv::http_session_id(stream->session);
    tracelog(g_http_stream_log, "[id={}-{}] ", sid, stream->id);
    stream->encoding = http_stream_content_encoding(&stream->headers);
    if (!(stream->flags & qv::HTTP_STREAM_FLAG_DECODE) || stream->encoding == qv::HTTP_CONTENT_ENCODING_NONE) {
        tracelog(g_http_stream_log, "[id={}-{}] returned {}", sid, stream->id, 0);
        return 0;
    }
    http_stream_decompress_end(stream);
    stream->decoder.reset(new qv::HttpStreamDecoder{});
    qv::HttpStreamDecoder *d = stream->decoder.get();
    int result = 0;
    // Deflate starts out as zlib-wrapped; decode_zlib corrects this once it has seen two bytes.
    switch (stream->encoding) {
    case qv::HTTP_CONTENT_ENCODING_GZIP:
    case qv::HTTP_CONTENT_ENCODING_DEFLATE:
        // 31: the gzip wrapper; 15: the zlib wrapper with the default window.
        result = inflateInit2(&d->zs, stream->encoding == qv::HTTP_CONTENT_ENCODING_GZIP ? 31 : 15);
        if (result == Z_OK) {
            d->zlib_ready = true;
        } else {
            set_error(stream, d->zs.msg != nullptr ? d->zs.msg : zError(result));
        }
        break;
    case qv::HTTP_CONTENT_ENCODING_BR:
        d->brotli = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        if (d->brotli == nullptr) {
            set_error(stream, "Brotli decoder init error");
            result = 1;
        }
        break;
    default:
        break;
    }
    // The message has been copied by now. Without a decoder, later pieces fail with "No decoder".
    if (result != 0) {
        stream->decoder.reset();
    }
    tracelog(g_http_stream_log, "[id={}-{}] returned {}", sid, stream->id, result);
    return result;
}

int http_stream_decompress(qv::HttpStream *stream, const uint8_t *data, size_t length, HttpStreamDeliver deliver) {
    uint64_t sid = qv::http_session_id(stream->session);
    tracelog(g_http_stream_log, "[id={}-{}] (data={}, length={})", sid, stream->id, fmt::ptr(data), length);
    int result = 1;
    if (stream->decoder == nullptr) {
        set_error(stream, "No decoder");
    } else {
        switch (stream->encoding) {
        case qv::HTTP_CONTENT_ENCODING_BR:
            result = decode_brotli(stream, data, length, deliver);
            break;
        case qv::HTTP_CONTENT_ENCODING_GZIP:
        case qv::HTTP_CONTENT_ENCODING_DEFLATE:
            result = decode_zlib(stream, data, length, deliver);
            if (result == 0) {
                // Counts compressed bytes of gzip and deflate bodies, including those held back or
                // ignored after the end; Brotli pieces are not added.
                stream->decoded_input += length;
            }
            break;
        default:
            http_stream_decompress_end(stream);
            break;
        }
    }
    tracelog(g_http_stream_log, "[id={}-{}] returned {}", sid, stream->id, result);
    return result;
}

// Answers false once the decoder is gone, so ask before http_stream_decompress_end.
bool http_stream_decompress_finished(const qv::HttpStream *stream) {
    return stream->decoder != nullptr && stream->decoder->finished;
}

int http_stream_decompress_end(qv::HttpStream *stream) {
    int result = 0;
    if (stream->decoder != nullptr && stream->decoder->zlib_ready) {
        result = inflateEnd(&stream->decoder->zs);
        // The struct's destructor runs next and would otherwise end the same state again.
        stream->decoder->zlib_ready = false;
    }
    stream->decoder.reset();
    return result;
}
