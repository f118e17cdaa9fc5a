// Traffic sniffers over arbitrary flows: the first byte chooses TCP or UDP and how the rest is
// cut into pieces of either direction; each piece is fed as it would arrive.
#include <cstddef>
#include <cstdint>

#include "vpn/traffic_sniffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    uint8_t mode = data[0];
    int protocol = (mode & 1) ? 17 : 6;
    size_t piece = 1 + (mode >> 2);
    qv::SniffStatePtr state;
    size_t pos = 1;
    for (int turn = 0; pos < size; ++turn) {
        size_t n = std::min(piece + size_t(turn), size - pos);
        int direction = (mode & 2) && (turn & 1) ? qv::SNIFF_INCOMING : qv::SNIFF_OUTGOING;
        qv::ParserResult r = qv::sniff(state, direction, protocol, data + pos, n);
        pos += n;
        if (r.status == qv::PARSER_RESULT_FOUND && r.name.empty() && protocol == 17) {
            __builtin_trap(); // the QUIC and TLS readers never report an empty server name
        }
        if (r.status == qv::PARSER_RESULT_NONE || r.status == qv::PARSER_RESULT_FOUND) {
            qv::sniff_state_reset(state);
        }
    }
    return 0;
}
