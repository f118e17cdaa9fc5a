// TLS handshake reader over arbitrary bytes, as a record stream and as bare handshake bytes.
#include <cstddef>
#include <cstdint>

#include "common/tls_reader.h"

static void drain(qv::TlsReader &reader) {
    // Every result but failure and want-more lets the reader go on; each step consumes input.
    for (int i = 0; i < 10000; ++i) {
        auto r = tls_parse_step(&reader);
        if (r.result == qv::TLSR_FAILURE || r.result == qv::TLSR_WANT_MORE) {
            return;
        }
    }
    __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qv::TlsReader stream;
    stream.input = {data, size};
    drain(stream);

    qv::TlsReader bare;
    bare.state = qv::TLSR_STATE_HANDSHAKE;
    bare.record = {data, size};
    drain(bare);
    return 0;
}
