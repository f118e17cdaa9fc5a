/*
 * Runs one HTTP/3 connection over QUIC, as client or server, by joining ngtcp2 (transport),
 * nghttp3 (HTTP/3 framing) and BoringSSL (TLS). A received datagram goes from `input` through
 * `read_packet` into ngtcp2, whose stream callbacks feed nghttp3, whose callbacks build messages
 * in `m_streams` and report them to the owner's `Callbacks`. The other way, submit calls queue
 * heads and body bytes, and `flush` collects them from nghttp3, has ngtcp2 pack them into
 * datagrams and hands these to an output callback. Input, submits and timer expiry therefore need
 * a flush after them. A server may leave packet encryption to `seal_quic_packets`, with key
 * deletion put off to match.
 */
#include "http/http3.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <type_traits>

#include <event2/buffer.h>
#include <ngtcp2/ngtcp2_crypto_boringssl.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "common/header_redaction.h"
#include "common/logger.h"
#include "name_value_list.h"

// The values are ngtcp2 return codes, wrapped by `code_of`. The text of an nghttp3 failure travels
// in the error's message instead, through `h3_error`.
std::string qv::ErrorCodeText<qv::http::Http3Error>::operator()(qv::http::Http3Error code) const {
    return fmt::format("{} ({})", ngtcp2_strerror(int(code)), int(code));
}

namespace qv::http {

namespace {

const Logger g_http3_log{"H3"};
// Shared by client and server sessions, which may be created on different threads. The number
// wraps after 2^32 sessions; here it tells log lines apart.
std::atomic<uint32_t> g_next_h3_session_id{0};

// Lines whose first placeholder is a name other than the calling function's.
#define H3_LOG(lvl, func, fmtstr, ...) QV_LOG_(g_http3_log, (lvl), "{}: " fmtstr, (func), ##__VA_ARGS__)

// Has room for the longest segmented run: MAX_SEGMENTED_BYTES (65507) leaves 29 bytes spare. A
// caller's buffer from `output_buffer` is written under the same bound.
constexpr size_t PACKET_BUFFER_SIZE = 65536;
static_assert(PACKET_BUFFER_SIZE == QUIC_OUTPUT_BUFFER_SIZE, "a given buffer takes what the session's own does");
// 65535 less the 8-byte UDP header. It caps the payload size ngtcp2 reports, so that one packet
// fits a buffer of PACKET_BUFFER_SIZE.
constexpr size_t MAX_PACKET_SIZE = 65527;
constexpr size_t MAX_RETRY_SIZE = 1200;
// QUIC requires at least 8 bytes in the destination ID a client makes up for its first packet.
constexpr size_t CLIENT_DCID_LENGTH = 18;
// The first 12 of the 20 bytes of a SHA-1 digest, see `initialize_session`.
constexpr size_t SERVER_SCID_LENGTH = 12;
constexpr size_t RETRY_SCID_LENGTH = 18;
// In nanoseconds, so 166.5 ms: the round trip assumed until the first measured sample.
constexpr ngtcp2_duration INITIAL_RTT = 166500000;
constexpr uint64_t ACTIVE_CONNECTION_ID_LIMIT = 7;
constexpr uint64_t H3_NO_ERROR = NGHTTP3_H3_NO_ERROR;
constexpr int H3_REQUEST_CANCELLED = NGHTTP3_H3_REQUEST_CANCELLED;
constexpr uint64_t H3_EXCESSIVE_LOAD = NGHTTP3_H3_EXCESSIVE_LOAD;
// The most one flush hands out before it lets the caller's socket drain: the congestion
// window can grow far beyond a socket's send buffer.
constexpr size_t MAX_FLUSH_BYTES = 65536;
// A segmented send: at most this many datagrams and bytes (the kernel's limits for IPv4 and IPv6).
constexpr size_t MAX_SEGMENTS = 64;
// 65535 less 20 bytes of IPv4 header and 8 bytes of UDP header.
constexpr size_t MAX_SEGMENTED_BYTES = 65507;
// Codes above this base carry a TLS alert as base plus alert number: 1040 is alert 40.
// `set_close_error` takes such codes apart and `handle_rx_connection_close` builds them.
constexpr int32_t TLS_ALERT_BASE = 1000;

// ngtcp2 needs timestamps that do not go backwards, hence the steady clock. The timestamps given
// to one connection must come from this same clock, or its timers and round-trip samples would be
// meaningless.
ngtcp2_tstamp now_ns() {
    return ngtcp2_tstamp(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                    .count());
}

Http3Error code_of(int rv) {
    return Http3Error(rv);
}

// The two libraries have separate error tables: an nghttp3 code must be formatted here and an
// ngtcp2 code by `quic_error`.
std::string h3_error(int rv) {
    return fmt::format("{} ({})", nghttp3_strerror(rv), rv);
}

std::string quic_error(int rv) {
    return fmt::format("{} ({})", ngtcp2_strerror(rv), rv);
}

// Copies both addresses into `ps`, so the caller's addresses have to live only for the length of
// this call.
void path_storage_of(ngtcp2_path_storage &ps, const QuicNetworkPath &path) {
    ngtcp2_path_storage_init(&ps, path.local, path.local_len, path.remote, path.remote_len, nullptr);
}

// The result borrows the addresses held by `path`. In `flush_impl` and `close_connection` that
// storage is on the stack, so an output callback must copy the path if it wants it later.
QuicNetworkPath network_path_of(const ngtcp2_path &path) {
    return QuicNetworkPath{path.local.addr, uint32_t(path.local.addrlen), path.remote.addr,
            uint32_t(path.remote.addrlen)};
}

template <typename Fields>
std::vector<nghttp3_nv> make_h3_nva(const Fields &fields) {
    return detail::make_nva<nghttp3_nv, NGHTTP3_NV_FLAG_NONE>(fields);
}

// This overload and the next let the templated handlers log their `Message` without knowing which
// side they run on.
std::string h3_message_for_log(const Request &request) {
    return format_request_for_log(request);
}

std::string h3_message_for_log(const Response &response) {
    return format_response_for_log(response);
}

// A borrowed view, valid while the buffer's reference is held, which for nghttp3's field callbacks
// means until they return. Whatever outlives the callback has to be copied, as `on_recv_field`
// does for trailers.
std::string_view rcbuf_view(nghttp3_rcbuf *buf) {
    nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
    return {reinterpret_cast<const char *>(v.base), v.len};
}

std::string hex(const uint8_t *data, size_t length) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(DIGITS[data[i] >> 4]);
        out.push_back(DIGITS[data[i] & 0xf]);
    }
    return out;
}

// BoringSSL aborts when it cannot produce random bytes, so there is no failure to pass on.
void rand_cb(uint8_t *dest, size_t length, const ngtcp2_rand_ctx *) {
    RAND_bytes(dest, length);
}

// The top bit of a packet's first byte: set in long headers (Initial, Handshake and the like),
// clear in the short header of 1-RTT packets.
constexpr uint8_t LONG_HEADER_BIT = 0x80;
// Header protection covers the low five bits of a short header's first byte.
constexpr uint8_t SHORT_HEADER_MASK_BITS = 0x1f;
// These two bits hold the packet number's length less one: binary 10 means three bytes.
constexpr uint8_t PACKET_NUMBER_LENGTH_BITS = 0x03;
/** The header-protection sample starts this far after the packet number. */
constexpr size_t SAMPLE_AFTER_PN = 4;

/** Where a deferring flush records the seals of the packets it writes into `base`. */
struct SealRecorder {
    // Recorded offsets count from here. `flush_impl` must change it whenever it changes buffers,
    // or the seals would point into the wrong memory.
    uint8_t *base;
    size_t size;
    // Borrowed from the session (`m_seals`) and filled in the order the packets are written, so
    // packet offsets ascend.
    std::vector<QuicPendingSeal> *seals;
    /** The last packet's seal waits for its header-protection sample. */
    bool mask_due = false;
};

// The encrypt and hp_mask callbacks carry no user data: the flush under way on this thread.
thread_local SealRecorder *t_seal_recorder = nullptr;

/** Points `t_seal_recorder` at a recorder for the scope, or until `end`. */
class SealRecording {
public:
    // Keeps the earlier recorder, so a flush of another session started from an output callback on
    // this thread gets its own and the outer one comes back afterwards. A null recorder matters
    // too: it hides an outer deferring flush from a session that seals at once.
    explicit SealRecording(SealRecorder *recorder)
            : m_saved(t_seal_recorder) {
        t_seal_recorder = recorder;
    }
    ~SealRecording() {
        end();
    }
    SealRecording(const SealRecording &) = delete;
    SealRecording &operator=(const SealRecording &) = delete;
    // `flush_impl` calls this before it may write a CONNECTION_CLOSE, which has to be sealed at
    // once. The flag keeps the destructor from restoring a second time, over a recorder that was
    // installed since.
    void end() {
        if (!m_ended) {
            t_seal_recorder = m_saved;
            m_ended = true;
        }
    }

private:
    SealRecorder *m_saved;
    bool m_ended = false;
};

// A short-header packet written in place inside a recording flush is only recorded; the rest
// (long headers, writes outside a flush) is sealed at once.
int encrypt_or_defer(uint8_t *dest, const ngtcp2_crypto_aead *aead, const ngtcp2_crypto_aead_ctx *aead_ctx,
        const uint8_t *plaintext, size_t plaintextlen, const uint8_t *nonce, size_t noncelen, const uint8_t *aad,
        size_t aadlen) {
    SealRecorder *r = t_seal_recorder;
    // Deferring needs a packet that can be described by offsets alone: a short header, the payload
    // directly behind it and encrypted in place, and the payload with its tag inside the
    // recorder's buffer. The empty header is tested first because `aad[0]` is read next. The nonce
    // has to fit the fixed array of the record.
    if (r == nullptr || aadlen == 0 || (aad[0] & LONG_HEADER_BIT) || dest != plaintext || aad + aadlen != dest
            || aad < r->base || dest + plaintextlen + aead->max_overhead > r->base + r->size
            || noncelen > QuicPendingSeal{}.nonce.size()) {
        return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen);
    }
    // The contexts are copied as handles, and the key behind them is shared with the connection.
    // This is why keys are handed over through `release_key` rather than deleted by ngtcp2 while a
    // seal may still need them.
    QuicPendingSeal &seal = r->seals->emplace_back();
    seal.aead = *aead;
    seal.aead_ctx = *aead_ctx;
    // For the second packet of a run of 1200-byte packets with a 20-byte header this records
    // offset 1200 and header length 20, so its payload starts at 1220.
    seal.packet_offset = uint32_t(aad - r->base);
    seal.header_length = uint32_t(aadlen);
    seal.payload_length = uint32_t(plaintextlen);
    seal.nonce_length = uint32_t(noncelen);
    std::memcpy(seal.nonce.data(), nonce, noncelen);
    // ngtcp2 asks for the header-protection mask of a packet right after encrypting it. The flag
    // ties that next request to the seal just recorded.
    r->mask_due = true;
    // Reports success although the payload is still plain text and the tag's bytes are unwritten.
    // ngtcp2 counts the tag in the packet's length all the same, so the room for it is there when
    // the seal is applied.
    return 0;
}

// The mask of a recorded packet is zero: its header stays as written until the caller seals it.
int hp_mask_or_defer(
        uint8_t *dest, const ngtcp2_crypto_cipher *hp, const ngtcp2_crypto_cipher_ctx *hp_ctx, const uint8_t *sample) {
    SealRecorder *r = t_seal_recorder;
    // Without a seal waiting, the packet was encrypted at once (a long header, for example), and
    // its mask has to be a real one.
    if (r == nullptr || !r->mask_due) {
        return ngtcp2_crypto_hp_mask_cb(dest, hp, hp_ctx, sample);
    }
    // Cleared so that the mask request of a later packet is not taken for this one's. The seal it
    // belongs to is the last recorded.
    r->mask_due = false;
    QuicPendingSeal &seal = r->seals->back();
    seal.hp = *hp;
    seal.hp_ctx = *hp_ctx;
    seal.sample_offset = uint32_t(sample - r->base);
    std::memset(dest, 0, NGTCP2_HP_SAMPLELEN);
    return 0;
}

} // namespace

// Finishes in place the packets a deferring flush handed out; `data` must be the same bytes the
// seals were handed out with, since offsets count from its start. The keys in the seals must still
// be alive. On false some packets may already be sealed while others are not, so the output cannot
// be sent, nor sealed again: a second pass would encrypt ciphertext.
bool seal_quic_packets(uint8_t *data, size_t length, std::span<const QuicPendingSeal> seals) {
    for (const QuicPendingSeal &s : seals) {
        size_t payload = size_t(s.packet_offset) + s.header_length;
        // The first two tests keep the payload with its tag, and the sample, inside `data`. The
        // third makes the packet number start after the packet's first byte. With a 12-byte
        // connection ID and packet offset 0, the number is at 13 and the sample at 17, which is
        // more than 4.
        if (payload + s.payload_length + s.aead.max_overhead > length
                || s.sample_offset + NGTCP2_HP_SAMPLELEN > length
                || s.sample_offset <= s.packet_offset + SAMPLE_AFTER_PN) {
            return false;
        }
        uint8_t *packet = data + s.packet_offset;
        // Encryption comes before masking for two reasons: the header is authenticated in its
        // unmasked form, and the sample for the mask is taken from the ciphertext. The tag is
        // written behind the payload.
        if (ngtcp2_crypto_encrypt(data + payload, &s.aead, &s.aead_ctx, data + payload, s.payload_length,
                    s.nonce.data(), s.nonce_length, packet, s.header_length)
                != 0) {
            return false;
        }
        uint8_t mask[NGTCP2_HP_SAMPLELEN];
        if (ngtcp2_crypto_hp_mask(mask, &s.hp, &s.hp_ctx, data + s.sample_offset) != 0) {
            return false;
        }
        // The packet number's length comes from the first byte before it is masked.
        size_t pn_length = size_t(packet[0] & PACKET_NUMBER_LENGTH_BITS) + 1;
        // QUIC places the sample as if the packet number were four bytes long, so the number
        // starts four bytes before the sample whatever its real length.
        uint8_t *pn = data + s.sample_offset - SAMPLE_AFTER_PN;
        // Mask byte 0 covers the first header byte and the bytes from 1 on cover the packet
        // number. A first byte of 0x41 ends in binary 01, a two-byte number, so mask bytes 1 and 2
        // are used.
        packet[0] ^= mask[0] & SHORT_HEADER_MASK_BITS;
        for (size_t i = 0; i < pn_length; ++i) {
            pn[i] ^= mask[i + 1];
        }
    }
    return true;
}

// Deletes a key that a deferring server received through `on_key_release`. ngtcp2's delete
// functions look at the context alone, so null stands in for the connection and the user data, and
// the session may already be gone. Call it once per key, after the last output with a seal made
// from that key has been sealed.
void release_quic_key(const QuicKeyRelease &key) {
    if (key.kind == QuicKeyRelease::AEAD) {
        ngtcp2_crypto_aead_ctx ctx{key.native_handle};
        ngtcp2_crypto_delete_crypto_aead_ctx_cb(nullptr, &ctx, nullptr);
    } else {
        ngtcp2_crypto_cipher_ctx ctx{key.native_handle};
        ngtcp2_crypto_delete_crypto_cipher_ctx_cb(nullptr, &ctx, nullptr);
    }
}

template <typename T>
void Http3Session<T>::EvbufferFree::operator()(evbuffer *buffer) const {
    evbuffer_free(buffer);
}

template <typename T>
struct Http3Session<T>::Handlers {
    // Fixed at compile time, so a branch for the other side is not instantiated and may use
    // callbacks that exist on one side alone.
    static constexpr bool SERVER = std::is_same_v<T, Http3Server>;

    // Both libraries were given `this` as an `Http3Session` in `initialize_session`, not as the
    // derived class. The cast back from `void *` has to name that same type.
    static Http3Session *self(void *user_data) {
        return static_cast<Http3Session *>(user_data);
    }

    /** The stream of an nghttp3 callback; a warning and null when there is none. */
    static Stream *known_stream(Http3Session *s, int64_t stream_id) {
        Stream *stream = s->find_stream(uint64_t(stream_id));
        if (stream == nullptr) {
            warnlog(g_http3_log, "[{}-{}] Stream not found", s->m_id, stream_id);
        }
        return stream;
    }

    // The stream nghttp3 sends on; null, with a debug line, when it is gone.
    static Stream *sending_stream(Http3Session *s, int64_t stream_id) {
        Stream *stream = s->find_stream(uint64_t(stream_id));
        if (stream == nullptr) {
            dbglog(g_http3_log, "[{}-{}] Stream not found", s->m_id, stream_id);
        }
        return stream;
    }

    /** As `known_stream`, for a header field: the stream must have a message under way. */
    static Stream *stream_with_message(Http3Session *s, int64_t stream_id) {
        Stream *stream = known_stream(s, stream_id);
        if (stream != nullptr && !stream->message.has_value()) {
            warnlog(g_http3_log, "[{}-{}] Stream has no pending message", s->m_id, stream_id);
            return nullptr;
        }
        return stream;
    }

    /**
     * Counts a received field against the section limit; false once the section is too
     * large: the pending message is dropped and the stream delivers nothing more.
     */
    static bool take_field(Http3Session *s, Stream &stream, int64_t stream_id, std::string_view name,
            std::string_view value) {
        // The sum runs over one field section, since `begin_section` sets it back to zero. A
        // section of exactly MAX_HEADER_LIST_SIZE still passes.
        stream.header_bytes += header_field_size(name, value);
        if (stream.header_bytes <= MAX_HEADER_LIST_SIZE) {
            return true;
        }
        dbglog(g_http3_log, "[{}-{}] Header list larger than {} bytes", s->m_id, stream_id, MAX_HEADER_LIST_SIZE);
        stream.message.reset();
        // Nothing clears this flag while the stream exists. The stream cannot be reset here,
        // inside an nghttp3 callback; `recv_h3_stream_data` does that once nghttp3 has returned.
        stream.flags |= Stream::FIELDS_REFUSED;
        return false;
    }

    // A missing stream counts as not refused, so callers still have to deal with null themselves.
    static bool refused(const Stream *stream) {
        return stream != nullptr && (stream->flags & Stream::FIELDS_REFUSED);
    }

    // A new field section on `stream`: 0 (also when its fields are refused), or a failure
    // while another section is still pending.
    static int begin_section(Http3Session *s, Stream &stream, int64_t stream_id) {
        // Success keeps nghttp3 parsing. A failure here would end the whole connection because of
        // one oversized stream.
        if (refused(&stream)) {
            return 0;
        }
        if (stream.message.has_value()) {
            warnlog(g_http3_log, "[{}-{}] Another headers is already in progress: {}", s->m_id, stream_id,
                    h3_message_for_log(*stream.message));
            return NGHTTP3_ERR_CALLBACK_FAILURE;
        }
        stream.message.emplace(HTTP_3);
        stream.header_bytes = 0;
        return 0;
    }

    // The stream's pending field section, taken off it; none when none is pending.
    static std::optional<Message> take_section(Stream &stream) {
        if (!stream.message.has_value()) {
            return std::nullopt;
        }
        Message message = std::move(*stream.message);
        // A moved-from optional still holds a value. Without the reset the next section on this
        // stream, such as the trailers, would look as if another were in progress.
        stream.message.reset();
        return message;
    }

    // How the crypto helper finds the connection from the TLS object's application data.
    static ngtcp2_conn *get_conn(ngtcp2_crypto_conn_ref *ref) {
        return self(ref->user_data)->m_conn.get();
    }

    // The MD5 digest of the ID followed by the session's secret.
    static bool forge_stateless_reset_token(const Http3Session *s, const uint8_t *cid, size_t cidlen, uint8_t *token) {
        // An MD5 digest is 16 bytes, just the length of a QUIC stateless reset token. The token
        // follows from the ID and the secret alone, so it can be computed again without being
        // stored, provided the secret is filled before the first call and not changed after.
        MD5_CTX ctx;
        if (!MD5_Init(&ctx)) {
            return false;
        }
        MD5_Update(&ctx, cid, cidlen);
        MD5_Update(&ctx, s->m_static_secret.data(), s->m_static_secret.size());
        MD5_Final(token, &ctx);
        return true;
    }

    static int get_new_connection_id(ngtcp2_conn *, ngtcp2_cid *cid, uint8_t *token, size_t cidlen, void *user_data) {
        Http3Session *s = self(user_data);
        // ngtcp2 chooses the length and the ID is random. The token is derived from the finished
        // ID, so the ID must be complete before the token is forged.
        RAND_bytes(cid->data, cidlen);
        cid->datalen = cidlen;
        if (!forge_stateless_reset_token(s, cid->data, cid->datalen, token)) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static void log_quic(void *user_data, const char *format, ...) {
        Http3Session *s = self(user_data);
        // The hook is installed when the session is created with trace logging on; the level may
        // have been lowered since.
        if (!Logger::is_enabled(g_http3_log, LOG_LEVEL_TRACE)) {
            return;
        }
        va_list args;
        va_start(args, format);
        // The first `vsnprintf` measures the text and uses up its argument list, so the second
        // needs a fresh one. Measuring 10 characters gives a buffer of 11, for the closing zero,
        // which is then cut back to 10.
        va_list copy;
        va_copy(copy, args);
        int n = vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string text;
        if (n > 0) {
            text.resize(size_t(n) + 1);
            vsnprintf(text.data(), text.size(), format, args);
            text.resize(size_t(n));
        }
        va_end(args);
        if (text.empty()) {
            return;
        }
        tracelog(g_http3_log, "[{}] {}", s->m_id, text);
    }

    // In the deferring mode keys are freed by the caller, after the outputs sealed with them.
    static void hand_over_aead_ctx(ngtcp2_conn *, ngtcp2_crypto_aead_ctx *aead_ctx, void *user_data) {
        // Empty on a client, where `defers_seals` is false and this callback is not installed.
        if constexpr (SERVER) {
            self(user_data)->release_key({QuicKeyRelease::AEAD, aead_ctx->native_handle});
            // The key now belongs to whoever receives the release; the null handle leaves the
            // connection with no second claim on it.
            aead_ctx->native_handle = nullptr;
        }
    }

    static void hand_over_cipher_ctx(ngtcp2_conn *, ngtcp2_crypto_cipher_ctx *cipher_ctx, void *user_data) {
        if constexpr (SERVER) {
            self(user_data)->release_key({QuicKeyRelease::CIPHER, cipher_ctx->native_handle});
            cipher_ctx->native_handle = nullptr;
        }
    }

    // ---- connection ----

    static int on_handshake_completed(ngtcp2_conn *conn, void *user_data) {
        Http3Session *s = self(user_data);
        // HTTP/3 needs three unidirectional streams from each side: control, QPACK encoder and
        // QPACK decoder. Opening them fails when the peer allows fewer than three, and the -1 then
        // fails the connection.
        int64_t ids[3] = {-1, -1, -1};
        for (int64_t &id : ids) {
            if (int rv = ngtcp2_conn_open_uni_stream(conn, &id, nullptr); rv != 0) {
                dbglog(g_http3_log, "[{}] ngtcp2_conn_open_uni_stream: {}", s->m_id, quic_error(rv));
                return -1;
            }
        }
        if (int rv = nghttp3_conn_bind_control_stream(s->m_h3conn.get(), ids[0]); rv != 0) {
            dbglog(g_http3_log, "[{}] nghttp3_conn_bind_control_stream: {}", s->m_id, h3_error(rv));
            return -1;
        }
        // The order counts: the encoder stream goes first, the decoder stream second.
        if (int rv = nghttp3_conn_bind_qpack_streams(s->m_h3conn.get(), ids[1], ids[2]); rv != 0) {
            dbglog(g_http3_log, "[{}] nghttp3_conn_bind_qpack_streams: {}", s->m_id, h3_error(rv));
            return -1;
        }
        // From here on the control stream exists, which the destructor relies on before it asks
        // nghttp3 to shut down.
        s->m_handshake_done = true;
        if constexpr (!SERVER) {
            if (s->m_callbacks.on_handshake_done != nullptr) {
                s->m_callbacks.on_handshake_done(s->m_callbacks.arg);
            }
        }
        return 0;
    }

    static int extend_max_remote_streams_bidi(ngtcp2_conn *, uint64_t max_streams, void *user_data) {
        // A limit of client streams: nghttp3 keeps it on a server connection only.
        if constexpr (SERVER) {
            nghttp3_conn_set_max_client_streams_bidi(self(user_data)->m_h3conn.get(), max_streams);
        }
        return 0;
    }

    static int extend_max_local_streams_bidi(ngtcp2_conn *, uint64_t max_streams, void *user_data) {
        Http3Session *s = self(user_data);
        // `max_streams` is the total number of streams the peer allows over the connection's life,
        // not the number still free.
        if (s->m_callbacks.on_streams_available != nullptr) {
            s->m_callbacks.on_streams_available(s->m_callbacks.arg, max_streams);
        }
        return 0;
    }

    // ---- streams: ngtcp2 ----

    static int recv_h3_stream_data(ngtcp2_conn *, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t *data,
            size_t datalen, void *user_data, void *) {
        Http3Session *s = self(user_data);
        bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
        tracelog(g_http3_log, "[{}-{}] Length={}, eof={}", s->m_id, stream_id, datalen, fin);
        // The return value leaves out body bytes, which go to `on_data_chunk_recv`. If 1003 bytes
        // arrive as a 3-byte DATA frame header and 1000 bytes of body, `consumed` is 3: these are
        // credited here, and the other 1000 when the owner calls `consume_stream`.
        nghttp3_ssize consumed = nghttp3_conn_read_stream(s->m_h3conn.get(), stream_id, data, datalen, fin);
        if (consumed < 0) {
            dbglog(g_http3_log, "[{}-{}] Couldn't read stream: {}", s->m_id, stream_id, h3_error(int(consumed)));
            // Recorded before the failure is returned: `input` sees that an error is set and keeps
            // it, so the peer learns the HTTP/3 code and not a general callback failure.
            ngtcp2_connection_close_error_set_application_error(
                    &s->m_close_error, nghttp3_err_infer_quic_app_error_code(int(consumed)), nullptr, 0);
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        // The HTTP/3 framing around body data, which the owner never sees.
        if (Error<Http3Error> error = s->consume_stream_impl(uint64_t(stream_id), size_t(consumed))) {
            dbglog(g_http3_log, "[{}-{}] Couldn't consume stream: {}", s->m_id, stream_id, error->str());
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        // A stream whose fields were refused is reset once nghttp3 is out of its call.
        Stream *stream = s->find_stream(uint64_t(stream_id));
        // Looked up anew, because the read above may have created or closed the stream;
        // unidirectional streams have no entry at all. Data already on its way can still arrive
        // after the reset, and REFUSAL_SENT stops a second one.
        if (refused(stream) && !(stream->flags & Stream::REFUSAL_SENT)) {
            stream->flags |= Stream::REFUSAL_SENT;
            if (int rv = nghttp3_conn_shutdown_stream_read(s->m_h3conn.get(), stream_id); rv != 0) {
                dbglog(g_http3_log, "[{}-{}] Couldn't shutdown stream read: {}", s->m_id, stream_id, h3_error(rv));
                return NGTCP2_ERR_CALLBACK_FAILURE;
            }
            // Shuts down both directions, so a server owes no response to the refused request.
            if (int rv = ngtcp2_conn_shutdown_stream(s->m_conn.get(), stream_id, H3_EXCESSIVE_LOAD); rv != 0) {
                dbglog(g_http3_log, "[{}-{}] Couldn't shutdown stream: {}", s->m_id, stream_id, quic_error(rv));
                return NGTCP2_ERR_CALLBACK_FAILURE;
            }
        }
        return 0;
    }

    static int acked_stream_data_offset(ngtcp2_conn *, int64_t stream_id, uint64_t, uint64_t datalen,
            void *user_data, void *) {
        // ngtcp2 counts acknowledged stream bytes including HTTP/3 framing. nghttp3 separates the
        // two and reports the body part through `on_acked_stream_data`.
        return nghttp3_conn_add_ack_offset(self(user_data)->m_h3conn.get(), stream_id, datalen);
    }

    static int on_quic_stream_close(ngtcp2_conn *conn, uint32_t flags, int64_t stream_id, uint64_t app_error_code,
            void *user_data, void *) {
        Http3Session *s = self(user_data);
        // A stream that closed without an application code, or with 0, which is no HTTP/3 code, is
        // reported as closed without error.
        if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) || app_error_code == 0) {
            app_error_code = H3_NO_ERROR;
        }
        if constexpr (SERVER) {
            // Gives the client one new request stream for the one that ended. Without it a client
            // could open no more than `initial_max_streams_bidi` streams on a connection.
            // Unidirectional streams are left out, as their limit is a separate one.
            if (ngtcp2_is_bidi_stream(stream_id)) {
                ngtcp2_conn_extend_max_streams_bidi(conn, 1);
            }
        }
        int rv = nghttp3_conn_close_stream(s->m_h3conn.get(), stream_id, app_error_code);
        // nghttp3 may not know the stream, for example when it closed before any of its data was
        // read. If it does know it, this call leads to `on_h3_stream_close`, which removes the
        // entry and tells the owner.
        if (rv == 0 || rv == NGHTTP3_ERR_STREAM_NOT_FOUND) {
            return 0;
        }
        dbglog(g_http3_log, "[{}-{}] Couldn't close stream: {}", s->m_id, stream_id, h3_error(rv));
        ngtcp2_connection_close_error_set_application_error(
                &s->m_close_error, nghttp3_err_infer_quic_app_error_code(rv), nullptr, 0);
        return -1;
    }

    static int on_quic_stream_reset(ngtcp2_conn *, int64_t stream_id, uint64_t, uint64_t app_error_code,
            void *user_data, void *) {
        Http3Session *s = self(user_data);
        tracelog(g_http3_log, "[{}-{}] app_error_code={}", s->m_id, stream_id, app_error_code);
        // Lets nghttp3 drop its reading state, as no more data will come to complete a frame or a
        // blocked field section.
        if (int rv = nghttp3_conn_shutdown_stream_read(s->m_h3conn.get(), stream_id); rv != 0) {
            dbglog(g_http3_log, "[{}-{}] Couldn't shutdown stream read: {}", s->m_id, stream_id, h3_error(rv));
            return -1;
        }
        return 0;
    }

    static int on_quic_stream_stop_sending(ngtcp2_conn *, int64_t stream_id, uint64_t app_error_code,
            void *user_data, void *) {
        Http3Session *s = self(user_data);
        tracelog(g_http3_log, "[{}-{}] app_error_code={}", s->m_id, stream_id, app_error_code);
        // The peer wants no more data on this stream: nghttp3 stops offering it to `flush_impl`.
        nghttp3_conn_shutdown_stream_write(s->m_h3conn.get(), stream_id);
        return 0;
    }

    static int extend_max_stream_data(ngtcp2_conn *, int64_t stream_id, uint64_t, void *user_data, void *) {
        Http3Session *s = self(user_data);
        // The counterpart of `nghttp3_conn_block_stream` in `flush_impl`: the peer has widened the
        // stream's window, so nghttp3 may schedule it again.
        if (int rv = nghttp3_conn_unblock_stream(s->m_h3conn.get(), stream_id); rv != 0) {
            H3_LOG(LOG_LEVEL_DEBUG, "operator()", "[{}-{}] Couldn't unblock http3 stream: {}", s->m_id, stream_id,
                    h3_error(rv));
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    // ---- streams: nghttp3 ----

    static int on_begin_headers(nghttp3_conn *, int64_t stream_id, void *user_data, void *) {
        Http3Session *s = self(user_data);
        tracelog(g_http3_log, "[{}-{}] ...", s->m_id, stream_id);
        // On a server this creates the entry of a new request stream; on a client `submit_request`
        // has already made it. One stream can pass here several times, as each informational
        // response is a section of its own ahead of the final one.
        return begin_section(s, s->m_streams[uint64_t(stream_id)], stream_id);
    }

    template <bool TRAILER>
    static int on_recv_field(nghttp3_conn *, int64_t stream_id, int32_t, nghttp3_rcbuf *name, nghttp3_rcbuf *value,
            uint8_t, void *user_data, void *) {
        Http3Session *s = self(user_data);
        std::string_view n = rcbuf_view(name);
        std::string_view v = rcbuf_view(value);
        H3_LOG(LOG_LEVEL_TRACE, TRAILER ? "on_recv_trailer" : "on_recv_header", "[{}-{}] {}: {}", s->m_id, stream_id, n,
                utils::header_value_for_log(n, v));
        // Tested before the pending message is looked up, because a refused stream has had its
        // message dropped and would otherwise fail the connection here.
        if (refused(s->find_stream(uint64_t(stream_id)))) {
            return 0;
        }
        Stream *stream = stream_with_message(s, stream_id);
        if (stream == nullptr) {
            return NGHTTP3_ERR_CALLBACK_FAILURE;
        }
        // The field that crosses the limit ends the message but not the connection, so success is
        // returned.
        if (!take_field(s, *stream, stream_id, n, v)) {
            return 0;
        }
        if constexpr (TRAILER) {
            // Trailer fields are stored as they are. The fields of a head take another way, since
            // they include pseudo-headers such as `:method` or `:status`.
            stream->message->headers().put_field(std::string(n), std::string(v));
        } else if constexpr (SERVER) {
            apply_request_field(*stream->message, n, v);
        } else {
            if (!apply_response_field(*stream->message, n, v)) {
                dbglog(g_http3_log, "[{}-{}] Couldn't parse status code: {}", s->m_id, stream_id, v);
                return NGHTTP3_ERR_CALLBACK_FAILURE;
            }
        }
        return 0;
    }

    static int on_end_headers(nghttp3_conn *, int64_t stream_id, int fin, void *user_data, void *) {
        Http3Session *s = self(user_data);
        tracelog(g_http3_log, "[{}-{}] fin={}", s->m_id, stream_id, fin);
        Stream *stream = known_stream(s, stream_id);
        if (stream == nullptr) {
            return NGHTTP3_ERR_CALLBACK_FAILURE;
        }
        // A refused stream has no message left, so it passes through the empty branch below and
        // its request or response is not reported.
        std::optional<Message> message = take_section(*stream);
        if (!message.has_value()) {
            // nghttp3 always begins a block before it ends one.
            return 0;
        }
        // True when the stream stays open after the head. That does not promise body bytes: an
        // empty body or trailers alone may follow.
        message->headers().set_has_body(fin == 0);
        void *arg = s->m_callbacks.arg;
        if constexpr (SERVER) {
            // Remembered on the stream because the request itself is moved to the owner, while
            // `submit_response` later needs to know that no body may follow the head.
            if (message->method() == "HEAD") {
                stream->flags |= Stream::HEAD_REQUEST;
            } else {
                stream->flags &= ~Stream::HEAD_REQUEST;
            }
            if (s->m_callbacks.on_request != nullptr) {
                s->m_callbacks.on_request(arg, uint64_t(stream_id), std::move(*message));
            }
        } else {
            if (s->m_callbacks.on_response != nullptr) {
                s->m_callbacks.on_response(arg, uint64_t(stream_id), std::move(*message));
            }
        }
        return 0;
    }

    static int on_begin_trailers(nghttp3_conn *, int64_t stream_id, void *user_data, void *) {
        Http3Session *s = self(user_data);
        tracelog(g_http3_log, "[{}-{}] ...", s->m_id, stream_id);
        Stream *stream = known_stream(s, stream_id);
        if (stream == nullptr) {
            return NGHTTP3_ERR_CALLBACK_FAILURE;
        }
        // Shares the head's path, so the trailers get a fresh count against the size limit.
        return begin_section(s, *stream, stream_id);
    }

    static int on_end_trailers(nghttp3_conn *, int64_t stream_id, int, void *user_data, void *) {
        Http3Session *s = self(user_data);
        tracelog(g_http3_log, "[{}-{}] ...", s->m_id, stream_id);
        Stream *stream = known_stream(s, stream_id);
        if (stream == nullptr) {
            return NGHTTP3_ERR_CALLBACK_FAILURE;
        }
        // Empty for a refused stream, whose trailers are not reported.
        std::optional<Message> message = take_section(*stream);
        if (message.has_value() && s->m_callbacks.on_trailer != nullptr) {
            s->m_callbacks.on_trailer(s->m_callbacks.arg, uint64_t(stream_id), message->take_headers());
        }
        return 0;
    }

    static int on_data_chunk_recv(nghttp3_conn *, int64_t stream_id, const uint8_t *data, size_t datalen,
            void *user_data, void *) {
        Http3Session *s = self(user_data);
        tracelog(g_http3_log, "[{}-{}] {}", s->m_id, stream_id, datalen);
        Stream *stream = known_stream(s, stream_id);
        if (stream == nullptr) {
            return NGHTTP3_ERR_CALLBACK_FAILURE;
        }
        if (refused(stream)) {
            // Nobody takes these bytes: their credit is returned here.
            if (Error<Http3Error> error = s->consume_stream_impl(uint64_t(stream_id), datalen)) {
                dbglog(g_http3_log, "[{}-{}] {}", s->m_id, stream_id, error->str());
                return NGHTTP3_ERR_CALLBACK_FAILURE;
            }
            return 0;
        }
        // The bytes are borrowed for the length of the call. They stay charged against the
        // flow-control windows until the owner returns them with `consume_stream`, so an owner
        // that holds back slows the peer down.
        if (s->m_callbacks.on_body != nullptr) {
            s->m_callbacks.on_body(s->m_callbacks.arg, uint64_t(stream_id), {data, datalen});
        }
        return 0;
    }

    static int on_end_stream(nghttp3_conn *, int64_t stream_id, void *user_data, void *) {
        Http3Session *s = self(user_data);
        tracelog(g_http3_log, "[{}-{}] ...", s->m_id, stream_id);
        if (refused(s->find_stream(uint64_t(stream_id)))) {
            return 0;
        }
        // Marks the end of the receiving side alone. The stream and its entry remain until
        // `on_h3_stream_close`, and a response may still be under way.
        if (s->m_callbacks.on_stream_read_finished != nullptr) {
            s->m_callbacks.on_stream_read_finished(s->m_callbacks.arg, uint64_t(stream_id));
        }
        return 0;
    }

    static int on_h3_stream_close(nghttp3_conn *, int64_t stream_id, uint64_t app_error_code, void *user_data,
            void *) {
        Http3Session *s = self(user_data);
        tracelog(g_http3_log, "[{}-{}] {} ({})", s->m_id, stream_id, nghttp3_strerror(int(app_error_code)), app_error_code);
        // Taken out of the map before the owner is told, so a call made from the callback with
        // this ID finds no stream. The node keeps the send buffer alive until this function
        // returns, and references still held by it are released then.
        auto node = s->m_streams.extract(uint64_t(stream_id));
        if (node.empty()) {
            warnlog(g_http3_log, "[{}-{}] Stream not found", s->m_id, stream_id);
            return NGHTTP3_ERR_CALLBACK_FAILURE;
        }
        if (s->m_callbacks.on_stream_closed != nullptr) {
            s->m_callbacks.on_stream_closed(s->m_callbacks.arg, uint64_t(stream_id), int(app_error_code));
        }
        return 0;
    }

    static int on_h3_stop_sending(nghttp3_conn *, int64_t stream_id, uint64_t app_error_code, void *user_data,
            void *) {
        Http3Session *s = self(user_data);
        tracelog(g_http3_log, "[{}-{}] app_error_code={}", s->m_id, stream_id, app_error_code);
        if (int rv = ngtcp2_conn_shutdown_stream_write(s->m_conn.get(), stream_id, app_error_code); rv != 0) {
            dbglog(g_http3_log, "[{}-{}] Couldn't shutdown stream write: {}", s->m_id, stream_id, quic_error(rv));
            return -1;
        }
        return 0;
    }

    static int on_h3_reset_stream(nghttp3_conn *, int64_t stream_id, uint64_t app_error_code, void *user_data,
            void *) {
        Http3Session *s = self(user_data);
        tracelog(g_http3_log, "[{}-{}] app_error_code={}", s->m_id, stream_id, app_error_code);
        if (int rv = ngtcp2_conn_shutdown_stream_read(s->m_conn.get(), stream_id, app_error_code); rv != 0) {
            dbglog(g_http3_log, "[{}-{}] Couldn't shutdown stream read: {}", s->m_id, stream_id, quic_error(rv));
            return -1;
        }
        return 0;
    }

    static int on_deferred_consume(nghttp3_conn *, int64_t stream_id, size_t consumed, void *user_data, void *) {
        Http3Session *s = self(user_data);
        // Bytes that nghttp3 held back, such as those of a stream waiting for QPACK entries, were
        // not part of the count `recv_h3_stream_data` credited. They are credited here once
        // processed.
        if (Error<Http3Error> error = s->consume_stream_impl(uint64_t(stream_id), consumed)) {
            dbglog(g_http3_log, "[{}-{}] {}", s->m_id, stream_id, error->str());
            return NGHTTP3_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int on_acked_stream_data(nghttp3_conn *, int64_t stream_id, uint64_t datalen, void *user_data, void *) {
        Http3Session *s = self(user_data);
        Stream *stream = sending_stream(s, stream_id);
        if (stream == nullptr) {
            return NGHTTP3_ERR_CALLBACK_FAILURE;
        }
        evbuffer *buffer = stream->send_buffer.get();
        size_t buffered = buffer != nullptr ? evbuffer_get_length(buffer) : 0;
        uint64_t drained = datalen;
        if (buffered < datalen) {
            warnlog(g_http3_log, "[{}-{}] Buffer is smaller that acked data length: {} vs {}", s->m_id, stream_id, buffered,
                    datalen);
            drained = buffered;
        }
        // An absent buffer has length 0, which makes `drained` 0, so the null pointer does not
        // reach libevent.
        if (drained > 0 && evbuffer_drain(buffer, size_t(drained)) != 0) {
            dbglog(g_http3_log, "[{}-{}] Couldn't drain buffer", s->m_id, stream_id);
            return NGHTTP3_ERR_CALLBACK_FAILURE;
        }
        // `read_offset` counts from the front of the buffer, so it shrinks with the drained bytes.
        // With 5000 bytes buffered, 3000 handed out and 2000 acknowledged, 3000 remain buffered
        // and the offset becomes 1000. The test keeps the unsigned subtraction from wrapping.
        if (stream->read_offset < drained) {
            warnlog(g_http3_log, "[{}-{}] Read offset is smaller that acked data length: {} vs {}", s->m_id, stream_id,
                    stream->read_offset, drained);
            stream->read_offset = 0;
        } else {
            stream->read_offset -= drained;
        }
        if (s->m_callbacks.on_data_sent != nullptr) {
            s->m_callbacks.on_data_sent(s->m_callbacks.arg, uint64_t(stream_id), datalen);
        }
        return 0;
    }

    // Body bytes are referenced in place; they leave the buffer only when acknowledged.
    static nghttp3_ssize on_read_data(nghttp3_conn *, int64_t stream_id, nghttp3_vec *vec, size_t veccnt,
            uint32_t *pflags, void *user_data, void *) {
        Http3Session *s = self(user_data);
        Stream *stream = sending_stream(s, stream_id);
        if (stream == nullptr) {
            return NGHTTP3_ERR_CALLBACK_FAILURE;
        }
        evbuffer *buffer = stream->send_buffer.get();
        size_t length = buffer != nullptr ? evbuffer_get_length(buffer) : 0;
        int n = 0;
        // The bytes ahead of `read_offset` were handed out before and wait for acknowledgement;
        // reading goes on behind them.
        if (buffer != nullptr && stream->read_offset < length) {
            evbuffer_ptr pos;
            if (evbuffer_ptr_set(buffer, &pos, size_t(stream->read_offset), EVBUFFER_PTR_SET) != 0) {
                dbglog(g_http3_log, "[{}-{}] Couldn't set read pointer", s->m_id, stream_id);
                return NGHTTP3_ERR_CALLBACK_FAILURE;
            }
            // nghttp3_vec and evbuffer_iovec are both {pointer, length}.
            std::vector<evbuffer_iovec> iov(veccnt);
            // `evbuffer_peek` returns how many extents the remaining data takes, which may exceed
            // the number supplied. The clamp leaves the filled ones; the rest comes with a later
            // call.
            n = evbuffer_peek(buffer, -1, &pos, iov.data(), int(veccnt));
            n = std::min(n, int(veccnt));
            for (int i = 0; i < n; ++i) {
                vec[i].base = static_cast<uint8_t *>(iov[i].iov_base);
                vec[i].len = iov[i].iov_len;
            }
            // Moves past what was just handed out. With 5000 bytes buffered and the offset at
            // 3000, extents of 1500 and 500 bytes bring it to 5000, and `unsent` becomes 0.
            stream->read_offset += nghttp3_vec_len(vec, size_t(n));
        }
        uint64_t unsent = length > stream->read_offset ? length - stream->read_offset : 0;
        if (n == 0) {
            if (unsent == 0) {
                // The body is over but the stream is not: nghttp3 has to send the trailers next
                // and end the stream with them, hence NO_END_STREAM.
                if (stream->flags & Stream::TRAILERS_SUBMITTED) {
                    tracelog(g_http3_log, "[{}-{}] No data left in buffers -- set eof flag", s->m_id, stream_id);
                    *pflags |= NGHTTP3_DATA_FLAG_EOF | NGHTTP3_DATA_FLAG_NO_END_STREAM;
                    return 0;
                }
                // The end was announced after the last bytes had already been handed out, so it
                // goes out on its own with no data.
                if (stream->flags & Stream::EOF_FLAG) {
                    tracelog(g_http3_log, "[{}-{}] No data left in buffers -- set eof flag", s->m_id, stream_id);
                    *pflags |= NGHTTP3_DATA_FLAG_EOF;
                    stream->flags |= Stream::ENDED;
                    return 0;
                }
            }
            tracelog(g_http3_log, "[{}-{}] No work on current buffer", s->m_id, stream_id);
            // Parks the stream in nghttp3, which does not ask again until
            // `nghttp3_conn_resume_stream`. That is why the submit calls resume the stream.
            return NGHTTP3_ERR_WOULDBLOCK;
        }
        tracelog(g_http3_log, "[{}-{}] vec_num={}, bytes={}, unsent={}", s->m_id, stream_id, n,
                nghttp3_vec_len(vec, size_t(n)), unsent);
        // Reports the end together with the last bytes. When trailers were submitted without the
        // end flag, the end is reported by the next call, which finds nothing left.
        if (unsent == 0 && (stream->flags & Stream::EOF_FLAG)) {
            tracelog(g_http3_log, "[{}-{}] No data left in buffers -- set eof flag", s->m_id, stream_id);
            *pflags |= NGHTTP3_DATA_FLAG_EOF;
            stream->flags |= Stream::ENDED;
        }
        return n;
    }
};

template <typename T>
Http3Session<T>::Http3Session(const Http3Settings &settings, const Callbacks &callbacks)
        : m_id(g_next_h3_session_id.fetch_add(1))
        , m_settings(settings)
        , m_callbacks(callbacks) {
    // Starts the record as a transport close without error, which is what the peer receives if the
    // session is destroyed before a failure was recorded.
    ngtcp2_connection_close_error_default(&m_close_error);
}

template <typename T>
Http3Session<T>::~Http3Session() {
    // The map is emptied before the owner is told, so a callback that calls back into the session
    // finds no streams and cannot disturb this loop.
    std::unordered_map<uint64_t, Stream> streams = std::move(m_streams);
    m_streams.clear();
    for (auto &[stream_id, stream] : streams) {
        if (m_callbacks.on_stream_closed != nullptr) {
            m_callbacks.on_stream_closed(m_callbacks.arg, stream_id, H3_REQUEST_CANCELLED);
        }
    }
    // Frees the send buffers and, through libevent, releases referenced bodies. What may still be
    // written below is a CONNECTION_CLOSE, which carries no stream data.
    streams.clear();
    // A dropped server connection and one the idle time-out ended go away silently.
    if (!m_dropped && !close_error_is_idle()) {
        if (m_h3conn != nullptr && !close_error_set() && m_handshake_done) {
            if (int rv = nghttp3_conn_shutdown(m_h3conn.get()); rv != 0) {
                H3_LOG(LOG_LEVEL_DEBUG, "~Http3Session", "[{}] Couldn't shutdown connection: {}", m_id, h3_error(rv));
            }
        }
        if (m_conn != nullptr) {
            close_connection();
        }
    }
    m_ssl.reset();
    m_h3conn.reset();
    // Deleting the connection runs the key-deletion callbacks, which use this session. A deferring
    // server receives its last keys through `on_key_release` at this point, so its callback
    // argument must still be valid while the session is destroyed.
    m_conn.reset();
}

template <typename T>
typename Http3Session<T>::Stream *Http3Session<T>::find_stream(uint64_t stream_id) {
    // The pointer stays valid when other streams are added, as an `unordered_map` does not move
    // its elements. It ends with the stream's own entry.
    auto it = m_streams.find(stream_id);
    return it != m_streams.end() ? &it->second : nullptr;
}

template <typename T>
std::string Http3Session<T>::close_error_text() const {
    return fmt::format("{} ({})",
            std::string_view{reinterpret_cast<const char *>(m_close_error.reason), m_close_error.reasonlen},
            m_close_error.error_code);
}

template <typename T>
Error<Http3Error> Http3Session<T>::initialize_session(const QuicNetworkPath &path, UniquePtr<ssl_st, SSL_free> ssl,
        ngtcp2_cid first, ngtcp2_cid second) {
    using H = Handlers;
    // The two IDs depend on the side. A server passes the client's source ID first and the
    // client's original destination ID second; a client passes its destination ID first and its
    // source ID second.
    if (ssl == nullptr) {
        return make_error(code_of(NGTCP2_ERR_INTERNAL), "SSL handle mustn't be null");
    }
    // Comes before anything that derives a reset token. Each session has its own secret, so a
    // token or retry token made by one cannot be reproduced by another.
    RAND_bytes(m_static_secret.data(), m_static_secret.size());

    ngtcp2_path_storage ps;
    path_storage_of(ps, path);

    m_ssl.reset(ssl.release());
    m_conn_ref.get_conn = H::get_conn;
    m_conn_ref.user_data = this;
    // ngtcp2's crypto helper reads the TLS object's application data, which is slot 0, and expects
    // a connection reference there. It points at a member of this session, so the session has to
    // stay at one address.
    SSL_set_ex_data(m_ssl.get(), 0, &m_conn_ref);

    nghttp3_callbacks h3_callbacks{};
    h3_callbacks.acked_stream_data = H::on_acked_stream_data;
    h3_callbacks.stream_close = H::on_h3_stream_close;
    h3_callbacks.recv_data = H::on_data_chunk_recv;
    h3_callbacks.deferred_consume = H::on_deferred_consume;
    h3_callbacks.begin_headers = H::on_begin_headers;
    h3_callbacks.recv_header = H::template on_recv_field<false>;
    h3_callbacks.end_headers = H::on_end_headers;
    h3_callbacks.begin_trailers = H::on_begin_trailers;
    h3_callbacks.recv_trailer = H::template on_recv_field<true>;
    h3_callbacks.end_trailers = H::on_end_trailers;
    h3_callbacks.stop_sending = H::on_h3_stop_sending;
    h3_callbacks.end_stream = H::on_end_stream;
    h3_callbacks.reset_stream = H::on_h3_reset_stream;

    ngtcp2_callbacks callbacks{};
    if constexpr (H::SERVER) {
        callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        callbacks.handshake_completed = H::on_handshake_completed;
    } else {
        callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
        // A client counts as ready once the server has confirmed the handshake. For a server
        // completion and confirmation coincide, hence the different hook for the same handler.
        callbacks.handshake_confirmed = H::on_handshake_completed;
    }
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    // These four replace the defaults set above and belong together: a recorded seal refers to its
    // key by handle, so once packets are sealed later, ngtcp2 may not delete keys on its own.
    if (defers_seals()) {
        callbacks.encrypt = encrypt_or_defer;
        callbacks.hp_mask = hp_mask_or_defer;
        callbacks.delete_crypto_aead_ctx = H::hand_over_aead_ctx;
        callbacks.delete_crypto_cipher_ctx = H::hand_over_cipher_ctx;
    }
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.recv_stream_data = H::recv_h3_stream_data;
    callbacks.acked_stream_data_offset = H::acked_stream_data_offset;
    callbacks.stream_close = H::on_quic_stream_close;
    callbacks.stream_reset = H::on_quic_stream_reset;
    callbacks.stream_stop_sending = H::on_quic_stream_stop_sending;
    callbacks.extend_max_stream_data = H::extend_max_stream_data;
    callbacks.extend_max_remote_streams_bidi = H::extend_max_remote_streams_bidi;
    callbacks.extend_max_local_streams_bidi = H::extend_max_local_streams_bidi;
    callbacks.rand = rand_cb;
    callbacks.get_new_connection_id = H::get_new_connection_id;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.cc_algo = ngtcp2_cc_algo(m_settings.cc_algo);
    settings.initial_ts = now_ns();
    settings.initial_rtt = INITIAL_RTT;
    // A null hook spares ngtcp2 the work of formatting. The choice holds for the session's life,
    // so turning trace logging on later does not add these lines.
    settings.log_printf = Logger::is_enabled(g_http3_log, LOG_LEVEL_TRACE) ? H::log_quic : nullptr;
    settings.max_tx_udp_payload_size = size_t(m_settings.max_tx_udp_payload_size);

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = m_settings.initial_max_stream_data_bidi_local;
    params.initial_max_stream_data_bidi_remote = m_settings.initial_max_stream_data_bidi_remote;
    params.initial_max_stream_data_uni = m_settings.initial_max_stream_data_uni;
    params.initial_max_data = m_settings.initial_max_data;
    params.initial_max_streams_bidi = m_settings.initial_max_streams_bidi;
    params.initial_max_streams_uni = m_settings.initial_max_streams_uni;
    params.max_idle_timeout = m_settings.max_idle_timeout * NGTCP2_MICROSECONDS;
    params.active_connection_id_limit = ACTIVE_CONNECTION_ID_LIMIT;

    nghttp3_settings h3_settings;
    nghttp3_settings_default(&h3_settings);
    // Tells the peer the limit; `take_field` is what enforces it when the peer sends more.
    h3_settings.max_field_section_size = MAX_HEADER_LIST_SIZE;

    ngtcp2_conn *conn = nullptr;
    nghttp3_conn *h3conn = nullptr;
    if constexpr (H::SERVER) {
        ngtcp2_cid scid{};
        uint8_t digest[SHA_DIGEST_LENGTH];
        // The server's own ID is the start of a digest of the client's source ID, so the same
        // client ID leads to the same server ID.
        SHA1(first.data, first.datalen, digest);
        ngtcp2_cid_init(&scid, digest, SERVER_SCID_LENGTH);
        // The client compares this with the ID it first sent to and fails the handshake if it
        // differs.
        params.original_dcid = second;
        if (!H::forge_stateless_reset_token(this, scid.data, scid.datalen, params.stateless_reset_token)) {
            return make_error(code_of(NGTCP2_ERR_INTERNAL), "Couldn't forge stateless reset token");
        }
        params.stateless_reset_token_present = 1;
        // The client's source ID becomes the destination of the packets sent to it. ngtcp2 copies
        // the callbacks, settings and parameters, so these locals may go out of scope.
        if (int rv = ngtcp2_conn_server_new(&conn, &first, &scid, &ps.path, NGTCP2_PROTO_VER_V1, &callbacks,
                    &settings, &params, nullptr, this);
                rv != 0) {
            return make_error(code_of(rv), "Couldn't create quic connection");
        }
        // Frees the QUIC connection if the HTTP/3 one cannot be created. It lets go once both
        // exist, and the members take over below.
        std::unique_ptr<ngtcp2_conn, ConnDel> conn_guard{conn};
        if (int rv = nghttp3_conn_server_new(&h3conn, &h3_callbacks, &h3_settings, nghttp3_mem_default(), this);
                rv != 0) {
            return make_error(code_of(NGTCP2_ERR_INTERNAL), fmt::format("Couldn't create http3 connection: {}", h3_error(rv)));
        }
        conn_guard.release();
    } else {
        // Without an ID from the caller the client makes up a random one, which also feeds the
        // derivation of the Initial keys.
        if (first.datalen == 0) {
            first.datalen = CLIENT_DCID_LENGTH;
            RAND_bytes(first.data, first.datalen);
        }
        if (int rv = ngtcp2_conn_client_new(&conn, &first, &second, &ps.path, NGTCP2_PROTO_VER_V1, &callbacks,
                    &settings, &params, nullptr, this);
                rv != 0) {
            return make_error(code_of(rv), "Couldn't create quic connection");
        }
        std::unique_ptr<ngtcp2_conn, ConnDel> conn_guard{conn};
        if (int rv = nghttp3_conn_client_new(&h3conn, &h3_callbacks, &h3_settings, nghttp3_mem_default(), this);
                rv != 0) {
            return make_error(code_of(NGTCP2_ERR_INTERNAL), fmt::format("Couldn't create http3 connection: {}", h3_error(rv)));
        }
        conn_guard.release();
    }
    // Until here both members are null, also after a failed initialization, which is the case the
    // destructor tests for.
    m_conn.reset(conn);
    m_h3conn.reset(h3conn);
    // Needed before the first packet is read or written, since the handshake callbacks fetch the
    // TLS object from the connection.
    ngtcp2_conn_set_tls_native_handle(m_conn.get(), m_ssl.get());
    return {};
}

template <typename T>
void Http3Session<T>::consume_connection(size_t length) {
    // Widens the connection's window alone; `consume_stream` widens the stream's as well.
    ngtcp2_conn_extend_max_offset(m_conn.get(), length);
}

template <typename T>
void Http3Session<T>::set_close_error(int32_t code, std::string_view reason) {
    // Only records the error; a later `flush` or the destructor sends it. 1042 becomes TLS alert
    // 42, and 268 is sent as an application code. A code of 256 (no error) or less leaves the
    // record as it was.
    if (code > TLS_ALERT_BASE) {
        auto alert = uint8_t(code - TLS_ALERT_BASE);
        // A static string of the TLS library, so the record may keep pointing at it without a
        // copy.
        const char *desc = SSL_alert_desc_string_long(alert);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&m_close_error, alert,
                reinterpret_cast<const uint8_t *>(desc), std::strlen(desc));
    } else if (code > 256) {
        // The record keeps a pointer to the reason: the session holds the bytes.
        m_close_reason = reason;
        ngtcp2_connection_close_error_set_application_error(&m_close_error, uint64_t(code),
                reinterpret_cast<const uint8_t *>(m_close_reason.data()), m_close_reason.size());
    }
}

template <typename T>
uint64_t Http3Session<T>::probe_timeout() const {
    if (m_dropped) {
        return 0;
    }
    return ngtcp2_conn_get_pto(m_conn.get());
}

template <typename T>
int Http3Session<T>::read_packet(const QuicNetworkPath &path, Uint8View data) {
    H3_LOG(LOG_LEVEL_TRACE, "input_impl", "[{}] Length={}", m_id, data.size());
    ngtcp2_path_storage ps;
    path_storage_of(ps, path);
    // The callbacks in `Handlers`, and through them the owner's, run inside this call. ngtcp2
    // forbids reading or writing packets from within its callbacks, so an owner must put off
    // `flush` and `input` until this has returned.
    return ngtcp2_conn_read_pkt(m_conn.get(), &ps.path, nullptr, data.data(), data.size(), now_ns());
}

template <typename T>
Error<Http3Error> Http3Session<T>::handle_tls_failure() {
    uint8_t alert = ngtcp2_conn_get_tls_alert(m_conn.get());
    // A reason given earlier through `set_close_error` takes precedence over the alert TLS
    // reports.
    if (!close_error_set()) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&m_close_error, alert, nullptr, 0);
    }
    if (!close_error_is_idle()) {
        close_connection();
    }
    // The type text is looked up by the level in the high byte: fatal (2) with alert 40 gives 2 *
    // 256 + 40 = 552.
    return make_error(code_of(NGTCP2_ERR_CRYPTO),
            fmt::format("TLS alert: {} ({})", SSL_alert_type_string_long(SSL3_AL_FATAL << 8 | alert),
                    SSL_alert_desc_string_long(alert)));
}

template <typename T>
void Http3Session<T>::handle_rx_connection_close() {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(m_conn.get(), &ccerr);
    std::string_view reason{reinterpret_cast<const char *>(ccerr.reason), ccerr.reasonlen};
    uint64_t code = 0;
    switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
        dbglog(g_http3_log, "[{}] Connection closed due to transport error 0x{:x}: '{}'", m_id, ccerr.error_code, reason);
        // TLS alerts travel as 0x100 plus the alert number: 0x128 gives 0x28, which is 40, and is
        // reported as 1040.
        code = TLS_ALERT_BASE + (ccerr.error_code & 0xff);
        break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
        dbglog(g_http3_log, "[{}] Connection closed due to application error 0x{:x}: '{}'", m_id, ccerr.error_code, reason);
        // Keeps the low byte of the HTTP/3 code: 0x100 (no error) becomes 0 and 0x10c becomes 12.
        code = ccerr.error_code & 0xff;
        break;
    default:
        break;
    }
    if (m_callbacks.on_close != nullptr) {
        m_callbacks.on_close(m_callbacks.arg, code);
    }
}

template <typename T>
void Http3Session<T>::close_connection() {
    // Can be reached more than once, from a failed input, a flush and the destructor; the flag
    // lets one close packet out. It is set after a successful write, so a failed attempt can be
    // repeated by a later call.
    if (m_closed) {
        return;
    }
    uint8_t buffer[PACKET_BUFFER_SIZE];
    size_t max_size = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(m_conn.get()), MAX_PACKET_SIZE);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
            m_conn.get(), &ps.path, nullptr, buffer, max_size, &m_close_error, now_ns());
    if (n < 0) {
        dbglog(g_http3_log, "[{}] Couldn't write connection close: {}", m_id, quic_error(int(n)));
        return;
    }
    if (m_callbacks.on_output != nullptr) {
        // Goes to `on_output` even on a server that defers its seals. No recorder of this session
        // is active at this point, so the packet is complete and can be sent as it is.
        m_callbacks.on_output(m_callbacks.arg, network_path_of(ps.path), {buffer, size_t(n)});
    }
    m_closed = true;
}

template <typename T>
void Http3Session<T>::release_key(QuicKeyRelease key) {
    if constexpr (Handlers::SERVER) {
        // During a deferring flush the key may have sealed packets that still wait in the buffer,
        // so its release is held until they are handed out. Outside a flush it goes straight to
        // the owner.
        if (m_holding_key_releases) {
            m_held_key_releases.push_back(key);
        } else {
            m_callbacks.on_key_release(m_callbacks.arg, key);
        }
    }
}

template <typename T>
bool Http3Session<T>::defers_seals() const {
    if constexpr (Handlers::SERVER) {
        // Both callbacks are needed: without a way to hand over keys, ngtcp2 would delete them
        // while unsealed outputs still refer to them.
        return m_callbacks.on_output_unsealed != nullptr && m_callbacks.on_key_release != nullptr;
    }
    return false;
}

template <typename T>
Error<Http3Error> Http3Session<T>::flush() {
    return flush_impl();
}

template <typename T>
Error<Http3Error> Http3Session<T>::flush_impl() {
    tracelog(g_http3_log, "[{}] ...", m_id);
    if (close_error_is_idle()) {
        // Nothing is sent after the idle time-out, and no timer is left to serve.
        return make_error(code_of(NGTCP2_ERR_IDLE_CLOSE), "Connection closed by the idle time-out");
    }
    ngtcp2_conn *conn = m_conn.get();
    nghttp3_conn *h3conn = m_h3conn.get();
    uint8_t own_buffer[PACKET_BUFFER_SIZE];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    size_t max_size = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn), MAX_PACKET_SIZE);
    // The rest waits for the pacing timer that `on_expiry_update` reports.
    size_t max_packets = std::max<size_t>(1, std::min(ngtcp2_conn_get_send_quantum(conn), MAX_FLUSH_BYTES) / max_size);
    // With 1200-byte packets the bound of 65536 bytes allows 54 of them, and a send quantum of
    // 20000 allows 16. The lower limit of one keeps a flush able to send even when the quantum is
    // smaller than a packet.
    size_t packets = 0;
    // One timestamp for the whole burst: it is passed to each write and again when the pacing
    // timer is updated at the end.
    ngtcp2_tstamp ts = now_ns();
    int error_code = 0;
    bool written = false;
    // Packets of equal size wait in `buffer` to leave as one segmented output; a shorter one
    // ends the run.
    const bool deferring = defers_seals();
    const bool segmenting = m_callbacks.on_output_segments != nullptr || deferring;
    // A deferring server's runs may be built in the caller's buffers, each given away with
    // its run.
    auto next_buffer = [&]() -> uint8_t * {
        // A null from the owner means it has no buffer to give, and the run is built in the
        // session's own.
        if constexpr (Handlers::SERVER) {
            if (deferring && m_callbacks.output_buffer != nullptr) {
                if (uint8_t *given = m_callbacks.output_buffer(m_callbacks.arg); given != nullptr) {
                    return given;
                }
            }
        }
        return own_buffer;
    };
    // Asked for before the first write, and again after each run given away.
    uint8_t *buffer = own_buffer;
    bool renew = true;
    // The state of the waiting run: its bytes, the size of its first packet, which sets the
    // segment size, and its packet count. Two packets of 1200 bytes give 2400, 1200 and 2.
    size_t used = 0;
    size_t segment = 0;
    size_t segments = 0;
    ngtcp2_path_storage run_path;
    ngtcp2_path_storage_zero(&run_path);
    // Seals count from `buffer`: those of the run leave with it, the rest move to the front
    // with the packet that follows.
    m_seals.clear();
    SealRecorder recorder{buffer, PACKET_BUFFER_SIZE, &m_seals};
    SealRecording recording{deferring ? &recorder : nullptr};
    // Writing can make ngtcp2 drop keys, for example after a key update, while packets that need
    // them are still in the buffer.
    m_holding_key_releases = deferring;
    auto renew_buffer = [&] {
        if (renew) {
            buffer = next_buffer();
            // The recorder has to follow the buffer, otherwise packets in the new one would fail
            // its range test or get wrong offsets.
            recorder.base = buffer;
            renew = false;
        }
    };
    auto hand_out = [&] {
        if (used > 0) {
            if (deferring) {
                // Seals are in ascending packet order, so the first one at or past `used` splits
                // them. The ones from there on belong to a packet already written behind the run
                // that could not join it.
                auto rest = std::find_if(m_seals.begin(), m_seals.end(), [&](const QuicPendingSeal &s) {
                    return s.packet_offset >= used;
                });
                size_t count = size_t(rest - m_seals.begin());
                if constexpr (Handlers::SERVER) {
                    m_callbacks.on_output_unsealed(m_callbacks.arg, network_path_of(run_path.path), {buffer, used},
                            segment, {m_seals.data(), count});
                }
                m_seals.erase(m_seals.begin(), rest);
                for (QuicPendingSeal &s : m_seals) {
                    // That packet is about to be moved to the front of the next run. With 2400
                    // bytes handed out, a packet at 2400 with its sample at 2417 becomes 0 and 17.
                    s.packet_offset -= uint32_t(used);
                    s.sample_offset -= uint32_t(used);
                }
            } else {
                m_callbacks.on_output_segments(
                        m_callbacks.arg, network_path_of(run_path.path), {buffer, used}, segment);
            }
        }
        // The next write asks for a new one.
        renew = renew || (used > 0 && buffer != own_buffer);
        used = 0;
        segments = 0;
    };

    while (packets < max_packets) {
        // Makes room before writing, since the size of the next packet is not known yet. After 54
        // packets of 1200 bytes the run holds 64800, and another 1200 would pass 65507.
        if (used > 0 && (used + max_size > MAX_SEGMENTED_BYTES || segments >= MAX_SEGMENTS)) {
            hand_out();
        }
        renew_buffer();
        int64_t stream_id = -1;
        int fin = 0;
        nghttp3_vec vec[16];
        // With nothing to send, `stream_id` stays -1 and the count is 0. The write below still
        // takes place, as ngtcp2 may have acknowledgements, handshake data or retransmissions of
        // its own.
        nghttp3_ssize count = nghttp3_conn_writev_stream(h3conn, &stream_id, &fin, vec, std::size(vec));
        if (count < 0) {
            if (stream_id < 0) {
                dbglog(g_http3_log, "[{}] Couldn't write data: {}", m_id, h3_error(int(count)));
            } else {
                dbglog(g_http3_log, "[{}-{}] Couldn't write stream data: {}", m_id, stream_id, h3_error(int(count)));
            }
            const char *text = nghttp3_strerror(int(count));
            ngtcp2_connection_close_error_set_application_error(&m_close_error,
                    nghttp3_err_infer_quic_app_error_code(int(count)), reinterpret_cast<const uint8_t *>(text),
                    std::strlen(text));
            break;
        }
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        if (stream_id != -1) {
            // Lets ngtcp2 keep the packet open for data of further streams. When no stream is left
            // to send, the flag is absent and the open packet is finished.
            flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
        }
        if (fin) {
            flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize accepted = -1;
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, nullptr, buffer + used, max_size, &accepted,
                flags, stream_id, reinterpret_cast<const ngtcp2_vec *>(vec), size_t(count), ts);
        // nghttp3 has to learn how much was taken, or it would offer the same bytes again. This
        // also holds when no packet came out yet, and an accepted length of 0 counts too: it can
        // carry the end of a stream.
        if (accepted >= 0 && stream_id != -1) {
            if (int rv = nghttp3_conn_add_write_offset(h3conn, stream_id, size_t(accepted)); rv != 0) {
                dbglog(g_http3_log, "[{}-{}] Couldn't add write offset: {}", m_id, stream_id, h3_error(rv));
                const char *text = nghttp3_strerror(rv);
                ngtcp2_connection_close_error_set_application_error(&m_close_error,
                        nghttp3_err_infer_quic_app_error_code(rv), reinterpret_cast<const uint8_t *>(text),
                        std::strlen(text));
                break;
            }
        }
        if (n > 0) {
            written = true;
            ++packets;
            if (segmenting) {
                auto size = size_t(n);
                // A segmented send cuts the run at multiples of `segment` and goes to one path, so
                // a larger packet or another path needs a run of its own.
                if (used > 0 && (size > segment || !ngtcp2_path_eq(&run_path.path, &ps.path))) {
                    // It cannot join the run: the run leaves first, then it starts a new one.
                    // A given buffer is the caller's once handed out: the packet leaves it
                    // first, for the session's own buffer, unused meanwhile.
                    const uint8_t *packet = buffer + used;
                    if (buffer != own_buffer) {
                        std::memcpy(own_buffer, packet, size);
                        packet = own_buffer;
                    }
                    hand_out();
                    renew_buffer();
                    // The regions can overlap when the session's own buffer is used for both runs,
                    // which `memcpy` does not allow. `hand_out` has already moved the packet's
                    // seal to match this position.
                    std::memmove(buffer, packet, size);
                }
                if (used == 0) {
                    segment = size;
                    ngtcp2_path_copy(&run_path.path, &ps.path);
                }
                used += size;
                ++segments;
                // A short packet can only be the last of a run: 1200, 1200 and 800 leave together
                // as 3200 bytes with segment size 1200.
                if (size < segment) {
                    hand_out();
                }
            } else if (m_callbacks.on_output != nullptr) {
                m_callbacks.on_output(m_callbacks.arg, network_path_of(ps.path), {buffer, size_t(n)});
            }
            // Packets that are ready leave now, up to the bound: a server flight with a
            // certificate chain spans several datagrams, and ACKs and retransmissions carry no
            // stream data.
            continue;
        }
        // No packet came of this write: nothing it recorded is handed out.
        if (deferring) {
            m_seals.erase(std::find_if(m_seals.begin(), m_seals.end(),
                                  [&](const QuicPendingSeal &s) {
                                      return s.packet_offset >= used;
                                  }),
                    m_seals.end());
        }
        // ngtcp2 has nothing to send, or congestion control or pacing holds it back.
        if (n == 0) {
            break;
        }
        // The packet is still open, and ngtcp2 needs the next write to go to the same place.
        // `used` and `segments` have not changed, so the top of the loop neither hands out the run
        // nor changes the buffer.
        if (n == NGTCP2_ERR_WRITE_MORE) {
            continue;
        }
        dbglog(g_http3_log, "[{}-{}] Write stream packet result: {}", m_id, stream_id, quic_error(int(n)));
        // The stream no longer takes data. nghttp3 must be told, or it would offer the same stream
        // again and this loop would not move on.
        if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
            nghttp3_conn_shutdown_stream_write(h3conn, stream_id);
            continue;
        }
        // The peer's window for this stream is full. Other streams can go on;
        // `extend_max_stream_data` brings this one back.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            nghttp3_conn_block_stream(h3conn, stream_id);
            continue;
        }
        // The peer has closed or the connection is to be dropped, so no close error is recorded.
        if (n == NGTCP2_ERR_DROP_CONN || n == NGTCP2_ERR_DRAINING) {
            break;
        }
        dbglog(g_http3_log, "[{}-{}] Error writing to stream: {}", m_id, stream_id, quic_error(int(n)));
        const char *text = ngtcp2_strerror(int(n));
        ngtcp2_connection_close_error_set_transport_error_liberr(
                &m_close_error, int(n), reinterpret_cast<const uint8_t *>(text), std::strlen(text));
        error_code = int(n);
        break;
    }
    if (segmenting) {
        hand_out();
    }
    // A packet that was recorded but not handed out (a failed write) is never sent.
    m_seals.clear();
    // Before the possible `close_connection` below: that packet is written outside the run, and no
    // one would apply a recorded seal to it.
    recording.end();
    if (deferring) {
        // Every output sealed with them has gone: the keys dropped meanwhile may go now.
        m_holding_key_releases = false;
        std::vector<QuicKeyRelease> held;
        // Walks a local list, so that an owner callback which leads to new releases does not
        // change the list under the loop.
        held.swap(m_held_key_releases);
        for (const QuicKeyRelease &key : held) {
            release_key(key);
        }
    }
    if (written) {
        // Starts ngtcp2's pacing for the burst just written; the expiry read below then includes
        // the time the next packets may leave.
        ngtcp2_conn_update_pkt_tx_time(conn, ts);
    }

    // Also catches an error recorded before this flush, through `set_close_error` or a failed
    // `input`, and this is where its CONNECTION_CLOSE is sent. Failures that came from nghttp3
    // leave `error_code` at 0 and are returned as an internal error.
    if (close_error_set()) {
        if (!close_error_is_idle()) {
            close_connection();
        }
        return make_error(code_of(error_code != 0 ? error_code : NGTCP2_ERR_INTERNAL), close_error_text());
    }
    // A timer that is already due is reported with no delay: the caller's timer has fired
    // already, and without a new one the connection would wait for the peer.
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    ngtcp2_tstamp now = now_ns();
    // UINT64_MAX means that no timer is needed, and the owner is not called.
    if (expiry != UINT64_MAX && m_callbacks.on_expiry_update != nullptr) {
        m_callbacks.on_expiry_update(m_callbacks.arg, expiry > now ? int64_t(expiry - now) : 0);
    }
    return {};
}

template <typename T>
Error<Http3Error> Http3Session<T>::handle_expiry() {
    return handle_expiry_impl();
}

template <typename T>
Error<Http3Error> Http3Session<T>::handle_expiry_impl() {
    // Updates loss detection and the other timers but sends nothing: retransmissions and probes
    // leave with the flush that has to follow, which also reports the next expiry.
    if (int rv = ngtcp2_conn_handle_expiry(m_conn.get(), now_ns()); rv != 0) {
        if (rv == NGTCP2_ERR_IDLE_CLOSE && !close_error_set()) {
            // An idle connection ends without a CONNECTION_CLOSE.
            ngtcp2_connection_close_error_set_transport_error_liberr(&m_close_error, rv, nullptr, 0);
        }
        return make_error(code_of(rv), "Error handling expiry timer");
    }
    return {};
}

template <typename T>
Error<Http3Error> Http3Session<T>::consume_stream(uint64_t stream_id, size_t length) {
    return consume_stream_impl(stream_id, length);
}

template <typename T>
Error<Http3Error> Http3Session<T>::consume_stream_impl(uint64_t stream_id, size_t length) {
    // The connection's window comes first, so its credit is returned even if the stream's call
    // fails. The peer learns of both with the next flush.
    ngtcp2_conn_extend_max_offset(m_conn.get(), length);
    if (int rv = ngtcp2_conn_extend_max_stream_offset(m_conn.get(), int64_t(stream_id), length); rv != 0) {
        return make_error(code_of(rv), "Couldn't consume stream");
    }
    return {};
}

template <typename T>
Error<Http3Error> Http3Session<T>::submit_body(uint64_t stream_id, Uint8View data, bool eof) {
    return submit_body_impl(stream_id, data, eof);
}

template <typename T>
Result<typename Http3Session<T>::Stream *, Http3Error> Http3Session<T>::prepare_body(uint64_t stream_id, bool eof) {
    Stream *stream = find_stream(stream_id);
    if (stream == nullptr) {
        return make_error(code_of(NGTCP2_ERR_STREAM_NOT_FOUND), "Stream not found");
    }
    // Set once the end has been handed to nghttp3, or from the start for a head without a body.
    if (stream->flags & Stream::ENDED) {
        // Appended bytes would never be handed out.
        return make_error(code_of(NGTCP2_ERR_STREAM_SHUT_WR), "Stream has ended");
    }
    if (stream->send_buffer == nullptr) {
        stream->send_buffer.reset(evbuffer_new());
        if (stream->send_buffer == nullptr) {
            return make_error(code_of(NGTCP2_ERR_NOMEM), "Couldn't write data in buffer");
        }
    }
    // The latest call decides: until the end has been handed out, a further call without `eof`
    // withdraws it and may add more bytes.
    if (eof) {
        stream->flags |= Stream::EOF_FLAG;
    } else {
        stream->flags &= ~Stream::EOF_FLAG;
    }
    return stream;
}

template <typename T>
Error<Http3Error> Http3Session<T>::submit_body_impl(uint64_t stream_id, Uint8View data, bool eof) {
    tracelog(g_http3_log, "[{}-{}] Length={} eof={}", m_id, stream_id, data.size(), eof);
    auto stream = prepare_body(stream_id, eof);
    if (stream.has_error()) {
        return stream.error();
    }
    if (!data.empty()) {
        // nghttp3 and ngtcp2 point into the buffered bytes until they are acknowledged; an
        // append into the buffer's last chunk could move those bytes to realign it, so the new
        // bytes get a chunk of their own, linked in without a copy.
        std::unique_ptr<evbuffer, EvbufferFree> chunk{evbuffer_new()};
        if (chunk == nullptr || evbuffer_add(chunk.get(), data.data(), data.size()) != 0
                || evbuffer_add_buffer(stream.value()->send_buffer.get(), chunk.get()) != 0) {
            return make_error(code_of(NGTCP2_ERR_NOMEM), "Couldn't write data in buffer");
        }
    }
    // Needed even with empty data: `on_read_data` may have parked the stream, and a bare end of
    // body has to be collected as well.
    if (int rv = nghttp3_conn_resume_stream(m_h3conn.get(), int64_t(stream_id)); rv != 0) {
        return make_error(code_of(NGTCP2_ERR_NOMEM), fmt::format("Couldn't resume stream: {}", h3_error(rv)));
    }
    return {};
}

template <typename T>
Error<Http3Error> Http3Session<T>::submit_body_reference(
        uint64_t stream_id, Uint8View data, BodyRelease release, void *arg, bool eof) {
    // The bytes are sent from the caller's memory and must stay unchanged until `release` is
    // called. Empty data links nothing, so `release` is not called for it.
    tracelog(g_http3_log, "[{}-{}] Length={} eof={} (referenced)", m_id, stream_id, data.size(), eof);
    auto stream = prepare_body(stream_id, eof);
    if (stream.has_error()) {
        return stream.error();
    }
    // Resumed first: a failure then leaves nothing linked, so `release` is not owed.
    if (int rv = nghttp3_conn_resume_stream(m_h3conn.get(), int64_t(stream_id)); rv != 0) {
        return make_error(code_of(NGTCP2_ERR_NOMEM), fmt::format("Couldn't resume stream: {}", h3_error(rv)));
    }
    // A referenced chunk is never written into nor realigned. libevent frees it (and calls
    // `release`) once the acknowledgements have drained all of it, or with the buffer.
    if (!data.empty()
            && evbuffer_add_reference(stream.value()->send_buffer.get(), data.data(), data.size(), release, arg)
                    != 0) {
        return make_error(code_of(NGTCP2_ERR_NOMEM), "Couldn't write data in buffer");
    }
    return {};
}

template <typename T>
Error<Http3Error> Http3Session<T>::submit_trailer(uint64_t stream_id, const Headers &headers) {
    return submit_trailer_impl(stream_id, headers);
}

template <typename T>
Error<Http3Error> Http3Session<T>::submit_trailer_impl(uint64_t stream_id, const Headers &headers) {
    Stream *stream = find_stream(stream_id);
    if (stream == nullptr) {
        return make_error(code_of(NGTCP2_ERR_STREAM_NOT_FOUND), "Stream not found");
    }
    std::vector<nghttp3_nv> nva = make_h3_nva(headers);
    if (int rv = nghttp3_conn_submit_trailers(m_h3conn.get(), int64_t(stream_id), nva.data(), nva.size()); rv != 0) {
        return make_error(code_of(NGTCP2_ERR_INTERNAL), fmt::format("submit_trailers(): {}", h3_error(rv)));
    }
    if (int rv = nghttp3_conn_resume_stream(m_h3conn.get(), int64_t(stream_id)); rv != 0) {
        return make_error(code_of(NGTCP2_ERR_NOMEM), fmt::format("Couldn't resume stream: {}", h3_error(rv)));
    }
    // Body bytes already buffered still go out first; `on_read_data` then ends the body without
    // ending the stream. ENDED makes later body calls fail, as nothing may follow the trailers.
    stream->flags |= Stream::TRAILERS_SUBMITTED | Stream::ENDED;
    return {};
}

template <typename T>
Error<Http3Error> Http3Session<T>::reset_stream(uint64_t stream_id, int32_t error) {
    return reset_stream_impl(stream_id, error);
}

template <typename T>
Error<Http3Error> Http3Session<T>::reset_stream_impl(uint64_t stream_id, int32_t error) {
    tracelog(g_http3_log, "[{}-{}] Error={}", m_id, stream_id, error);
    // Stops both directions. The entry in `m_streams` stays until ngtcp2 reports the stream
    // closed, and the owner hears of it then.
    if (int rv = ngtcp2_conn_shutdown_stream(m_conn.get(), int64_t(stream_id), uint64_t(error)); rv != 0) {
        return make_error(code_of(rv), "Couldn't shutdown stream");
    }
    return {};
}

// ---- client ----

Result<std::unique_ptr<Http3Client>, Http3Error> Http3Client::make(const Http3Settings &settings,
        const Callbacks &callbacks, const QuicNetworkPath &path, UniquePtr<ssl_st, SSL_free> ssl) {
    std::unique_ptr<Http3Client> client{new Http3Client(settings, callbacks)};
    // The empty first ID is replaced by a random one, and the empty second gives the client a
    // source ID of length zero.
    if (Error<Http3Error> error = client->initialize_session(path, std::move(ssl), ngtcp2_cid{}, ngtcp2_cid{})) {
        return error;
    }
    return client;
}

Error<Http3Error> Http3Client::input(const QuicNetworkPath &path, Uint8View data) {
    int rv = read_packet(path, data);
    if (rv == 0) {
        return {};
    }
    if (rv == NGTCP2_ERR_DRAINING) {
        // Further packets during the draining period give the same result, and the owner should
        // hear of the close once. The close itself is not an error of this call.
        if (!m_rx_close_handled) {
            m_rx_close_handled = true;
            handle_rx_connection_close();
        }
        return {};
    }
    if (rv == NGTCP2_ERR_CRYPTO) {
        return handle_tls_failure();
    }
    // Unlike the server, the client only records the error here; the CONNECTION_CLOSE goes out
    // with the next `flush` or with the destructor.
    if (!close_error_set()) {
        ngtcp2_connection_close_error_set_transport_error_liberr(&m_close_error, rv, nullptr, 0);
    }
    return make_error(code_of(rv), close_error_text());
}

Result<uint64_t, Http3Error> Http3Client::submit_request(const Request &request, bool eof) {
    int64_t stream_id = -1;
    // Fails when the peer's stream limit is reached; `on_streams_available` reports when it has
    // been raised.
    if (int rv = ngtcp2_conn_open_bidi_stream(m_conn.get(), &stream_id, nullptr); rv != 0) {
        return make_error(code_of(rv), fmt::format("Couldn't open stream: {}", quic_error(rv)));
    }
    bool head = request.method() == "HEAD";
    // A HEAD request is finished with its head, even if the caller did not pass `eof`.
    bool no_body = eof || head;
    Stream &stream = m_streams[uint64_t(stream_id)];
    stream.flags &= ~(Stream::HEAD_REQUEST | Stream::EOF_FLAG);
    if (head) {
        stream.flags |= Stream::HEAD_REQUEST | Stream::EOF_FLAG;
    } else if (eof) {
        stream.flags |= Stream::EOF_FLAG;
    }
    std::vector<nghttp3_nv> nva = make_h3_nva(request.name_values());
    nghttp3_data_reader reader{Handlers::on_read_data};
    if (!no_body) {
        stream.send_buffer.reset(evbuffer_new());
    }
    // Without a reader nghttp3 ends the stream together with the head. With one it calls
    // `on_read_data` during a flush. The reader is copied, so the local may go.
    if (int rv = nghttp3_conn_submit_request(
                m_h3conn.get(), stream_id, nva.data(), nva.size(), no_body ? nullptr : &reader, nullptr);
            rv != 0) {
        // The caller gets no stream ID in this case, so the entry must not stay and be reported as
        // closed later.
        m_streams.erase(uint64_t(stream_id));
        return make_error(Http3Error(1), fmt::format("Couldn't submit request: {}", h3_error(rv)));
    }
    if (no_body) {
        // Makes `submit_body` refuse a body for a request that is already complete.
        m_streams[uint64_t(stream_id)].flags |= Stream::ENDED;
    }
    return uint64_t(stream_id);
}

// ---- server ----

Result<std::unique_ptr<Http3Server>, Http3Error> Http3Server::accept(const Http3Settings &settings,
        const Callbacks &callbacks, const QuicNetworkPath &path, UniquePtr<ssl_st, SSL_free> ssl, Uint8View initial) {
    // Reads the header of the first datagram to learn the connection IDs and to check that it can
    // open a connection. The datagram is not processed here, so the caller has to pass it to
    // `input` as well.
    ngtcp2_pkt_hd hd{};
    if (int rv = ngtcp2_accept(&hd, initial.data(), initial.size()); rv != 0) {
        return make_error(code_of(rv));
    }
    std::unique_ptr<Http3Server> server{new Http3Server(settings, callbacks)};
    if (Error<Http3Error> error = server->initialize_session(path, std::move(ssl), hd.scid, hd.dcid)) {
        return error;
    }
    return server;
}

Result<Http3Server::InputResult, Http3Error> Http3Server::input(const QuicNetworkPath &path, Uint8View data) {
    int rv = read_packet(path, data);
    switch (rv) {
    case 0:
        return OK;
    // ngtcp2 wants the client's address validated first; the packet for that comes from
    // `prepare_retry`.
    case NGTCP2_ERR_RETRY:
        return SEND_RETRY;
    case NGTCP2_ERR_DRAINING:
        if (!m_rx_close_handled) {
            m_rx_close_handled = true;
            handle_rx_connection_close();
        }
        return OK;
    case NGTCP2_ERR_DROP_CONN:
        // Keeps the destructor silent and makes `probe_timeout` return 0.
        m_dropped = true;
        if (!close_error_is_idle()) {
            close_connection();
        }
        return make_error(code_of(rv));
    case NGTCP2_ERR_CRYPTO:
        return handle_tls_failure();
    default:
        // An error recorded by a callback during the read, such as an HTTP/3 code from
        // `recv_h3_stream_data`, is more exact than `rv` and is kept. The close is sent at once,
        // without waiting for a flush.
        if (!close_error_set()) {
            ngtcp2_connection_close_error_set_transport_error_liberr(&m_close_error, rv, nullptr, 0);
        }
        if (!close_error_is_idle()) {
            close_connection();
        }
        return make_error(code_of(rv));
    }
}

Result<std::vector<uint8_t>, Http3Error> Http3Server::prepare_retry(const ngtcp2_pkt_hd &hd, const sockaddr *addr,
        size_t addr_len, size_t max_len) const {
    // A fresh ID for the server's side: the client has to use it as its destination when it tries
    // again.
    ngtcp2_cid retry_scid{};
    retry_scid.datalen = RETRY_SCID_LENGTH;
    RAND_bytes(retry_scid.data, retry_scid.datalen);
    uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    // The token ties together the client's address, the new ID, the original destination ID and
    // the time, under this session's secret. Checking it later takes the same secret.
    ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(token, m_static_secret.data(), m_static_secret.size(),
            hd.version, addr, ngtcp2_socklen(addr_len), &retry_scid, &hd.dcid, now_ns());
    if (tokenlen < 0) {
        return make_error(code_of(int(tokenlen)), "Couldn't generate token");
    }
    tracelog(g_http3_log, "[{}] Generated address validation token: {}", m_id, hex(token, size_t(tokenlen)));
    std::vector<uint8_t> packet(std::min(max_len, MAX_RETRY_SIZE));
    // The client's source ID becomes the destination of the retry packet. The original destination
    // ID is not sent in the clear as a field but enters the integrity tag, by which the client
    // recognises an answer to its own packet.
    ngtcp2_ssize n = ngtcp2_crypto_write_retry(
            packet.data(), packet.size(), hd.version, &hd.scid, &retry_scid, &hd.dcid, token, size_t(tokenlen));
    if (n < 0) {
        return make_error(code_of(int(n)), "Couldn't write retry packet");
    }
    packet.resize(size_t(n));
    return packet;
}

Error<Http3Error> Http3Server::submit_response(uint64_t stream_id, const Response &response, bool eof) {
    Stream *stream = find_stream(stream_id);
    if (stream == nullptr) {
        return make_error(code_of(NGTCP2_ERR_STREAM_NOT_FOUND), "Stream not found");
    }
    std::vector<nghttp3_nv> nva = make_h3_nva(response.name_values());
    // A 103, for example, leaves the stream's flags untouched, so the call for the final response
    // can still bring a body.
    if (response.status_code() >= 100 && response.status_code() < 200) {
        // An informational head: the final answer follows with its own call.
        if (int rv = nghttp3_conn_submit_info(m_h3conn.get(), int64_t(stream_id), nva.data(), nva.size()); rv != 0) {
            return make_error(code_of(NGTCP2_ERR_INTERNAL), fmt::format("Couldn't submit response: {}", h3_error(rv)));
        }
        if (int rv = nghttp3_conn_resume_stream(m_h3conn.get(), int64_t(stream_id)); rv != 0) {
            return make_error(code_of(NGTCP2_ERR_NOMEM), fmt::format("Couldn't resume stream: {}", h3_error(rv)));
        }
        return {};
    }
    // The response to a HEAD request ends with its head, whatever the caller passed; the flag was
    // set in `on_end_headers`.
    bool no_body = eof || (stream->flags & Stream::HEAD_REQUEST);
    nghttp3_data_reader reader{Handlers::on_read_data};
    if (!no_body && stream->send_buffer == nullptr) {
        stream->send_buffer.reset(evbuffer_new());
    }
    if (int rv = nghttp3_conn_submit_response(
                m_h3conn.get(), int64_t(stream_id), nva.data(), nva.size(), no_body ? nullptr : &reader);
            rv != 0) {
        return make_error(code_of(NGTCP2_ERR_INTERNAL), fmt::format("Couldn't submit response: {}", h3_error(rv)));
    }
    if (no_body) {
        // Set after the submit has succeeded, so a failed one leaves the stream open for another
        // attempt.
        stream->flags |= Stream::ENDED;
    }
    if (int rv = nghttp3_conn_resume_stream(m_h3conn.get(), int64_t(stream_id)); rv != 0) {
        return make_error(code_of(NGTCP2_ERR_NOMEM), fmt::format("Couldn't resume stream: {}", h3_error(rv)));
    }
    return {};
}

// The member templates are defined in this source file alone, so both instances have to be
// generated here for other units to link against.
template class Http3Session<Http3Client>;
template class Http3Session<Http3Server>;

} // namespace qv::http
