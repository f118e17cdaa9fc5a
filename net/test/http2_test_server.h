/*
 * Plays the server end of an HTTP/2 connection in memory. receive() feeds bytes to nghttp2, whose
 * callbacks record headers, data, resets and GOAWAY in public members for tests to read. respond()
 * and consume() only queue frames, which leave when produce() is called, so the caller has to keep
 * moving bytes between the sides. Response bodies are kept in the stream's record and handed out
 * piece by piece as the client's windows allow.
 */
#pragma once

// An in-process HTTP/2 server on nghttp2's own server session, joined to a client
// qv::HttpSession by byte pipes: what one side writes, the other reads.

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace http_test {

class Http2Server {
public:
    // Holds both what the client sent and what is to be served back. Records are created by the
    // first lookup of an id and are not removed when a stream closes, so a test can inspect them
    // afterwards.
    struct Stream {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string data;
        std::vector<size_t> data_frames;
        bool end_stream = false;
        // Set only by a DATA frame that ends the stream. It stays false when the HEADERS frame
        // carried the end.
        bool zero_length_end = false;
        // -1 until a RST_STREAM arrives, so a received code of 0 can be told apart.
        int rst_code = -1;
        // Response body served from here.
        std::string body;
        // Bytes of body already handed to nghttp2. Once it equals the body's size, the response is
        // complete.
        size_t body_offset = 0;
    };

    /** `consume`: give received DATA back to the client at once (else call consume()). */
    explicit Http2Server(bool consume = true, uint32_t initial_window = 65535)
            : m_consume(consume) {
        nghttp2_session_callbacks *cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_send_callback(cb, on_send);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
        nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_close);
        nghttp2_option *opt = nullptr;
        nghttp2_option_new(&opt);
        // Without this option nghttp2 would reopen the receive windows by itself. Now they move
        // only through nghttp2_session_consume(), which lets a test play a slow reader.
        nghttp2_option_set_no_auto_window_update(opt, 1);
        nghttp2_session_server_new2(&ng, cb, this, opt);
        nghttp2_option_del(opt);
        // The session keeps its own copy of the callbacks and options, so both helper objects can
        // be freed at once.
        nghttp2_session_callbacks_del(cb);
        nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window},
                {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000}};
        // Only queues the frame: it leaves with the first produce().
        nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, iv, 2);
    }
    ~Http2Server() {
        nghttp2_session_del(ng);
    }
    // nghttp2 holds this object's address as user data and the destructor frees the session, so a
    // copy would share both.
    Http2Server(const Http2Server &) = delete;
    Http2Server &operator=(const Http2Server &) = delete;

    /** Feeds client bytes; false when nghttp2 rejects them. */
    bool receive(const std::string &bytes) {
        // Callers may pass an empty string when the client had nothing to say, which counts as
        // success.
        if (bytes.empty()) {
            return true;
        }
        ssize_t n = nghttp2_session_mem_recv(ng, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        // nghttp2 returns the count it processed or a negative error, and anything but the full
        // length is reported as false.
        return n == ssize_t(bytes.size());
    }

    /** Bytes the server wants to send now. */
    std::string produce() {
        std::string out;
        for (;;) {
            // Each call yields one chunk, whose memory is valid only until the next call, hence
            // the copy into out. Zero means nothing is left and a negative value is an error, and
            // both end the loop.
            const uint8_t *data = nullptr;
            ssize_t n = nghttp2_session_mem_send(ng, &data);
            if (n <= 0) {
                break;
            }
            out.append(reinterpret_cast<const char *>(data), size_t(n));
        }
        return out;
    }

    /** Answers `stream_id` with `status` and `body`; an empty body ends the stream with HEADERS. */
    void respond(int stream_id, int status, std::string body) {
        std::string code = std::to_string(status);
        nghttp2_nv nva[] = {{(uint8_t *) ":status", (uint8_t *) code.data(), 7, code.size(), NGHTTP2_NV_FLAG_NONE}};
        Stream &s = streams[stream_id];
        // The body has to be stored in the record first: nghttp2 reads it later, during produce(),
        // long after this call has returned.
        s.body = std::move(body);
        s.body_offset = 0;
        nghttp2_data_provider prd{};
        prd.read_callback = read_body;
        nghttp2_submit_response(ng, stream_id, nva, 1, s.body.empty() ? nullptr : &prd);
    }

    // Gives n bytes back to both the stream's window and the connection's. Any resulting
    // WINDOW_UPDATE leaves with the next produce().
    void consume(int stream_id, size_t n) {
        nghttp2_session_consume(ng, stream_id, n);
    }

    nghttp2_session *ng = nullptr;
    std::map<int, Stream> streams;
    std::vector<std::vector<nghttp2_settings_entry>> settings;
    // One id per HEADERS frame, in order of arrival.
    std::vector<int> header_streams;
    int goaway_code = -1;
    int goaway_last_stream = -1;

private:
    static Http2Server *self(void *p) {
        return static_cast<Http2Server *>(p);
    }
    static ssize_t on_send(nghttp2_session *, const uint8_t *, size_t, int, void *) {
        return NGHTTP2_ERR_WOULDBLOCK; // produce() uses mem_send
    }
    static int on_frame_recv(nghttp2_session *, const nghttp2_frame *frame, void *p) {
        Http2Server *s = self(p);
        // Runs once a frame is complete, after on_header or on_data has stored its contents.
        switch (frame->hd.type) {
        case NGHTTP2_SETTINGS:
            if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
                s->settings.emplace_back(frame->settings.iv, frame->settings.iv + frame->settings.niv);
            }
            break;
        case NGHTTP2_HEADERS:
            s->header_streams.push_back(frame->hd.stream_id);
            if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
                s->streams[frame->hd.stream_id].end_stream = true;
            }
            break;
        case NGHTTP2_DATA: {
            Stream &st = s->streams[frame->hd.stream_id];
            st.data_frames.push_back(frame->hd.length);
            if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
                st.end_stream = true;
                st.zero_length_end = frame->hd.length == 0;
            }
            break;
        }
        case NGHTTP2_RST_STREAM:
            s->streams[frame->hd.stream_id].rst_code = int(frame->rst_stream.error_code);
            break;
        case NGHTTP2_GOAWAY:
            s->goaway_code = int(frame->goaway.error_code);
            s->goaway_last_stream = frame->goaway.last_stream_id;
            break;
        default:
            break;
        }
        return 0;
    }
    static int on_header(nghttp2_session *, const nghttp2_frame *frame, const uint8_t *name, size_t namelen,
            const uint8_t *value, size_t valuelen, uint8_t, void *p) {
        self(p)->streams[frame->hd.stream_id].headers.emplace_back(
                std::string(reinterpret_cast<const char *>(name), namelen),
                std::string(reinterpret_cast<const char *>(value), valuelen));
        return 0;
    }
    static int on_data(nghttp2_session *ng, uint8_t, int32_t stream_id, const uint8_t *data, size_t len, void *p) {
        Http2Server *s = self(p);
        s->streams[stream_id].data.append(reinterpret_cast<const char *>(data), len);
        // Returning the bytes at once keeps the client's send windows open. Otherwise the client
        // stalls when a window is used up, until consume() is called.
        if (s->m_consume) {
            nghttp2_session_consume(ng, stream_id, len);
        }
        return 0;
    }
    static int on_close(nghttp2_session *, int32_t, uint32_t, void *) {
        return 0;
    }
    static ssize_t read_body(nghttp2_session *, int32_t stream_id, uint8_t *buf, size_t length, uint32_t *flags,
            nghttp2_data_source *, void *p) {
        Stream &st = self(p)->streams[stream_id];
        // nghttp2 sets length to what the frame size and windows permit. With 20000 bytes of body
        // and a length of 16384, the first call copies 16384 and the next one 3616.
        size_t n = std::min(length, st.body.size() - st.body_offset);
        memcpy(buf, st.body.data() + st.body_offset, n);
        st.body_offset += n;
        // The end is flagged together with the last bytes, so the final DATA frame carries
        // END_STREAM and no empty frame follows.
        if (st.body_offset == st.body.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return ssize_t(n);
    }

    bool m_consume;
};

} // namespace http_test
