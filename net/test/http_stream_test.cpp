/*
 * Compresses sample bodies with zlib and Brotli, feeds them to the HttpStream decoder in pieces,
 * and compares what reaches the sink with the original text. A Decoder owns the stream and its
 * Sink, and publishes that Sink through g_sink, where the collect callback finds it. The CODINGS
 * table pairs a Content-Encoding value with the encoder that produces such a body, so the
 * round-trip tests loop over it. A test calls http_stream_decompress_init before feeding a body,
 * then asks http_stream_decompress_finished whether the format's end was seen.
 */
#include <cstddef>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "net/http_stream.h"

namespace {

// Receives decoded output: the joined bytes, and the length of each callback separately so that a
// test can check block sizes.
struct Sink {
    std::string data;
    std::vector<size_t> blocks;
};
// The callback has no user argument, so the current Sink is reached through this global. It points
// into the most recently constructed Decoder and is null after a Decoder is destroyed.
Sink *g_sink = nullptr;

// Output callback for http_stream_decompress. It dereferences g_sink unchecked, so a Decoder must
// be alive, and it returns 0 to let decoding go on.
int collect(qv::HttpStream *, const uint8_t *data, size_t length) {
    g_sink->data.append(reinterpret_cast<const char *>(data), length);
    g_sink->blocks.push_back(length);
    return 0;
}

// The encoders' working memory, kept for the next body: each encoder takes hundreds of KiB
// to MiB, and a fresh mapping per body costs more than the compression. The bytes they
// produce are the same.
class EncoderMemory {
public:
    // Frees the blocks in the free lists; a block that an encoder still holds is not among them,
    // so encoders must be ended first.
    ~EncoderMemory() {
        for (auto &[size, blocks] : m_free) {
            for (void *b : blocks) {
                std::free(b);
            }
        }
    }
    // Reuses a block of exactly this size if one is free, otherwise allocates one with a header in
    // front that records the size. A request for 100 bytes is not served from a free block of 200.
    void *take(size_t size) {
        std::vector<void *> &blocks = m_free[size];
        void *block = nullptr;
        if (!blocks.empty()) {
            block = blocks.back();
            blocks.pop_back();
        } else {
            block = std::malloc(HEADER + size);
            *static_cast<size_t *>(block) = size;
        }
        // The caller gets the address after the header; give_back steps back by the same distance.
        return static_cast<char *>(block) + HEADER;
    }
    // Reads the size from the header to find the right free list, since the free callbacks pass no
    // size. Null is accepted and ignored.
    void give_back(void *p) {
        if (p != nullptr) {
            void *block = static_cast<char *>(p) - HEADER;
            m_free[*static_cast<size_t *>(block)].push_back(block);
        }
    }

    static void *zlib_alloc(void *self, uInt items, uInt size) {
        // The product is widened to size_t first, because items * size in uInt could wrap at 32
        // bits.
        return static_cast<EncoderMemory *>(self)->take(size_t(items) * size);
    }
    static void zlib_free(void *self, void *p) {
        static_cast<EncoderMemory *>(self)->give_back(p);
    }
    static void *brotli_alloc(void *self, size_t size) {
        return static_cast<EncoderMemory *>(self)->take(size);
    }
    static void brotli_free(void *self, void *p) {
        static_cast<EncoderMemory *>(self)->give_back(p);
    }

private:
    // One maximum alignment unit: the malloc result is maximally aligned, so the address HEADER
    // bytes further on is too, which the encoders' structures need.
    static constexpr size_t HEADER = alignof(std::max_align_t);
    std::map<size_t, std::vector<void *>> m_free;
};
EncoderMemory g_encoder_memory;

// windowBits: 31 gzip, 15 zlib wrapper, -15 raw deflate.
std::string zlib_encode(const std::string &in, int window_bits) {
    z_stream zs{};
    // The allocator fields must be set before deflateInit2, which already allocates the state
    // through them.
    zs.zalloc = EncoderMemory::zlib_alloc;
    zs.zfree = EncoderMemory::zlib_free;
    zs.opaque = &g_encoder_memory;
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound is asked after the init, so it takes the chosen wrapper into account. With room
    // for the worst case, a single deflate call with Z_FINISH can reach Z_STREAM_END.
    std::string out(deflateBound(&zs, in.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    zs.avail_in = uInt(in.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// What BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC) does, on kept memory.
std::string brotli_encode(const std::string &in) {
    BrotliEncoderState *s = BrotliEncoderCreateInstance(
            EncoderMemory::brotli_alloc, EncoderMemory::brotli_free, &g_encoder_memory);
    BrotliEncoderSetParameter(s, BROTLI_PARAM_QUALITY, 5);
    BrotliEncoderSetParameter(s, BROTLI_PARAM_LGWIN, BROTLI_DEFAULT_WINDOW);
    BrotliEncoderSetParameter(s, BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC);
    BrotliEncoderSetParameter(s, BROTLI_PARAM_SIZE_HINT, uint32_t(in.size()));
    // This bound holds for qualities of 2 and up when nothing is flushed midway, which fits the
    // quality of 5 and the single FINISH operation below.
    std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
    size_t available_in = in.size();
    const auto *next_in = reinterpret_cast<const uint8_t *>(in.data());
    size_t available_out = out.size();
    auto *next_out = reinterpret_cast<uint8_t *>(out.data());
    EXPECT_TRUE(BrotliEncoderCompressStream(
            s, BROTLI_OPERATION_FINISH, &available_in, &next_in, &available_out, &next_out, nullptr));
    EXPECT_TRUE(BrotliEncoderIsFinished(s));
    // The encoder counts available_out down as it writes, so the difference is the compressed
    // length.
    out.resize(out.size() - available_out);
    BrotliEncoderDestroyInstance(s);
    return out;
}

// Builds repeatable text that compresses well but is not constant: i = 0, 1, 2 give the numbers 0,
// 919 and 838 after "line ".
std::string sample_body(size_t lines) {
    std::string s;
    for (size_t i = 0; i < lines; ++i) {
        s += "line " + std::to_string(i * 7919 % 1000) + ": the quick brown fox " + std::to_string(i) + "\n";
    }
    return s;
}

// One body format: the header value that announces it, the encoding constant the stream should
// report, and the function that produces it.
struct Coding {
    const char *name;
    const char *header;
    int encoding;
    std::string (*encode)(const std::string &);
};
// Both deflate rows send the same header, so the decoder has to tell the zlib wrapper from raw
// deflate by looking at the body.
const Coding CODINGS[] = {
        {"gzip", "gzip", qv::HTTP_CONTENT_ENCODING_GZIP, [](const std::string &s) { return zlib_encode(s, 31); }},
        {"zlib-wrapped deflate", "deflate", qv::HTTP_CONTENT_ENCODING_DEFLATE,
                [](const std::string &s) { return zlib_encode(s, 15); }},
        {"raw deflate", "deflate", qv::HTTP_CONTENT_ENCODING_DEFLATE,
                [](const std::string &s) { return zlib_encode(s, -15); }},
        {"brotli", "br", qv::HTTP_CONTENT_ENCODING_BR, brotli_encode},
};

// Owns a stream with one Content-Encoding header and directs collect to its own sink. Setting up
// the decoder is left to the test, which can then check the result of the init call.
class Decoder {
public:
    explicit Decoder(const char *content_encoding, bool decode = true) {
        stream.id = 1;
        stream.flags = decode ? qv::HTTP_STREAM_FLAG_DECODE : 0;
        http_headers_put_field(&stream.headers, "Content-Encoding", content_encoding);
        g_sink = &sink;
    }
    ~Decoder() {
        // Also runs on streams whose decoder was never set up or was already freed by a reset, as
        // in the last test.
        http_stream_decompress_end(&stream);
        g_sink = nullptr;
    }
    // Passes one piece of the encoded body on; the tests expect 0 when it was accepted and 1 when
    // decoding failed.
    int feed(const std::string &piece) {
        return http_stream_decompress(&stream, reinterpret_cast<const uint8_t *>(piece.data()), piece.size(), collect);
    }

    qv::HttpStream stream;
    Sink sink;
};

} // namespace

TEST(HttpStreamDecode, ContentEncodingNames) {
    // The whole value has to match, in either case: a list such as "gzip, br" or a leading space
    // gives NONE rather than a partial match.
    const std::pair<const char *, int> cases[] = {
            {"gzip", qv::HTTP_CONTENT_ENCODING_GZIP},
            {"GZIP", qv::HTTP_CONTENT_ENCODING_GZIP},
            {"x-gzip", qv::HTTP_CONTENT_ENCODING_GZIP},
            {"Deflate", qv::HTTP_CONTENT_ENCODING_DEFLATE},
            {"br", qv::HTTP_CONTENT_ENCODING_BR},
            {"gzip, br", qv::HTTP_CONTENT_ENCODING_NONE},
            {"identity", qv::HTTP_CONTENT_ENCODING_NONE},
            {" gzip", qv::HTTP_CONTENT_ENCODING_NONE},
    };
    for (const auto &[value, expected] : cases) {
        qv::HttpHeaders h;
        http_headers_put_field(&h, "content-encoding", value);
        EXPECT_EQ(http_stream_content_encoding(&h), expected) << value;
    }
    qv::HttpHeaders none;
    EXPECT_EQ(http_stream_content_encoding(&none), qv::HTTP_CONTENT_ENCODING_NONE);
}

TEST(HttpStreamDecode, EveryCodingDecodesTheSameAtEverySplit) {
    const std::string body = sample_body(400);
    for (const Coding &c : CODINGS) {
        SCOPED_TRACE(c.name);
        const std::string encoded = c.encode(body);
        // Guards the test itself: a body that hardly shrank would exercise little of the
        // decompressor.
        ASSERT_LT(encoded.size(), body.size() / 2);
        // Both ends are included, so an empty piece arrives once before the body and once after
        // it, and must be accepted each time.
        for (size_t split = 0; split <= encoded.size(); ++split) {
            Decoder d(c.header);
            ASSERT_EQ(http_stream_decompress_init(&d.stream), 0);
            ASSERT_EQ(d.stream.encoding, c.encoding);
            ASSERT_EQ(d.feed(encoded.substr(0, split)), 0) << split;
            ASSERT_EQ(d.feed(encoded.substr(split)), 0) << split;
            ASSERT_TRUE(http_stream_decompress_finished(&d.stream)) << split;
            ASSERT_EQ(d.sink.data, body) << split;
        }
        // One byte at a time: the header of every format arrives split too.
        Decoder d(c.header);
        ASSERT_EQ(http_stream_decompress_init(&d.stream), 0);
        for (char ch : encoded) {
            ASSERT_EQ(d.feed(std::string(1, ch)), 0);
        }
        EXPECT_TRUE(http_stream_decompress_finished(&d.stream));
        EXPECT_EQ(d.sink.data, body);
    }
}

TEST(HttpStreamDecode, LargeOutputArrivesInBlocksOfAtMost8192) {
    const std::string body(100000, 'a');
    for (const Coding &c : CODINGS) {
        SCOPED_TRACE(c.name);
        Decoder d(c.header);
        ASSERT_EQ(http_stream_decompress_init(&d.stream), 0);
        ASSERT_EQ(d.feed(c.encode(body)), 0);
        EXPECT_EQ(d.sink.data, body);
        // 100000 bytes fill 12 blocks of 8192 (98304) and leave 1696, hence at least 13 callbacks.
        // More are allowed, since a block may be shorter.
        EXPECT_GE(d.sink.blocks.size(), 13u);
        for (size_t b : d.sink.blocks) {
            EXPECT_LE(b, 8192u);
        }
    }
    // Bodies that end close to a full output block: what zlib still holds must come out too.
    for (const Coding &c : CODINGS) {
        SCOPED_TRACE(c.name);
        // Sizes 7892 to 8492 put the end of the body before, on and after the block boundary.
        for (size_t size = 8192 - 300; size <= 8192 + 300; ++size) {
            const std::string run(size, 'a');
            Decoder d(c.header);
            ASSERT_EQ(http_stream_decompress_init(&d.stream), 0);
            ASSERT_EQ(d.feed(c.encode(run)), 0);
            ASSERT_EQ(d.sink.data.size(), size);
            ASSERT_TRUE(http_stream_decompress_finished(&d.stream));
        }
    }
}

TEST(HttpStreamDecode, CorruptAndTruncatedBodiesAreNotSuccess) {
    const std::string body = sample_body(200);
    for (const Coding &c : CODINGS) {
        SCOPED_TRACE(c.name);
        std::string encoded = c.encode(body);
        {
            std::string corrupt = encoded;
            // XOR with a nonzero value changes each of the 16 bytes. They start a third of the way
            // in, past the format's header, so the damage hits compressed data.
            for (size_t i = corrupt.size() / 3; i < corrupt.size() / 3 + 16; ++i) {
                corrupt[i] = char(corrupt[i] ^ 0x5a);
            }
            Decoder d(c.header);
            ASSERT_EQ(http_stream_decompress_init(&d.stream), 0);
            int rc = d.feed(corrupt);
            // Either the decoder notices at once, or the body cannot be complete.
            EXPECT_TRUE(rc == 1 || !http_stream_decompress_finished(&d.stream) || d.sink.data != body);
            // Raw deflate and Brotli carry no checksum, so damaged input may decode without an
            // error; the output must then differ.
            EXPECT_NE(d.sink.data, body);
            if (rc == 1) {
                EXPECT_FALSE(d.stream.decode_error.empty());
                EXPECT_LE(d.stream.decode_error.size(), 255u);
            }
        }
        {
            Decoder d(c.header);
            ASSERT_EQ(http_stream_decompress_init(&d.stream), 0);
            // In gzip and zlib bodies the last four bytes belong to the trailer, so the text may
            // be complete while the stream is not. Truncation is no error for feed, because more
            // input could still come; the finished check reveals it.
            EXPECT_EQ(d.feed(encoded.substr(0, encoded.size() - 4)), 0);
            EXPECT_FALSE(http_stream_decompress_finished(&d.stream));
        }
    }
    // Garbage in front of a gzip body is rejected by the header check.
    Decoder d("gzip");
    ASSERT_EQ(http_stream_decompress_init(&d.stream), 0);
    EXPECT_EQ(d.feed("not gzip at all"), 1);
}

TEST(HttpStreamDecode, NothingIsSetUpUnlessTheStreamAsks) {
    // Three Decoders live side by side in this test, and each new one takes over g_sink, so this
    // one is fed before the next is constructed.
    Decoder off("gzip", false);
    EXPECT_EQ(http_stream_decompress_init(&off.stream), 0);
    EXPECT_EQ(off.stream.decoder, nullptr);
    EXPECT_EQ(off.feed("x"), 1);

    Decoder unknown("compress");
    // An unsupported coding is not an init failure: the call returns 0 and simply leaves no
    // decoder.
    EXPECT_EQ(http_stream_decompress_init(&unknown.stream), 0);
    EXPECT_EQ(unknown.stream.decoder, nullptr);

    // Reset frees the decoder and clears the record but keeps its identity.
    Decoder on("br");
    ASSERT_EQ(http_stream_decompress_init(&on.stream), 0);
    ASSERT_NE(on.stream.decoder, nullptr);
    http_stream_reset(&on.stream);
    EXPECT_EQ(on.stream.decoder, nullptr);
    EXPECT_EQ(on.stream.flags, 0);
    EXPECT_EQ(on.stream.id, 1);
    EXPECT_TRUE(on.stream.headers.fields.empty());
}
