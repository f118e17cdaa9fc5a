// QUIC header decoding, Initial decryption and CRYPTO assembly over arbitrary datagrams.
#include <cstddef>
#include <cstdint>

#include "common/quic_initial.h"
#include "common/tls_reader.h"

// Feeds each input to the CRYPTO assembler as if already decrypted, then through the chain of
// header parser, decryption and assembly, where a failed step ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void) quic_assemble_crypto_data(size, data);
    auto header = parse_quic_header(data, size);
    if (!header) {
        return 0;
    }
    auto frames = quic_decrypt_initial(size, data, *header);
    if (!frames) {
        return 0;
    }
    auto crypto = quic_assemble_crypto_data(frames->size(), frames->data());
    if (crypto) {
        qv::TlsReader reader;
        // CRYPTO data holds handshake messages without record headers, so the reader starts past
        // the record layer.
        reader.state = qv::TLSR_STATE_HANDSHAKE;
        reader.record = {crypto->data(), crypto->size()};
        for (int i = 0; i < 1000; ++i) {
            auto r = tls_parse_step(&reader);
            if (r.result == qv::TLSR_FAILURE || r.result == qv::TLSR_WANT_MORE) {
                break;
            }
        }
    }
    return 0;
}
