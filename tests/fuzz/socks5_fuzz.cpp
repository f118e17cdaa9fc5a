// SOCKS5 negotiation and UDP header parsing on arbitrary client bytes. The first byte picks
// the configuration and how the stream is cut into received pieces; the rest is what the
// client sent. The steps run as the server engine runs them: a message is gathered piece by
// piece, never past what it needs, and whole messages are consumed in a row.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/socks5_protocol.h"

using namespace qv;

namespace {

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    uint8_t mode = data[0];
    Uint8View stream(data + 1, size - 1);
    Socks5Credentials credentials = (mode & 1) ? Socks5Credentials{"user", "password"} : Socks5Credentials{};
    size_t piece = (mode >> 1) % 16 + 1;

    Socks5UdpHeader header = socks5_parse_udp_header(stream);
    if (header.status == Socks5UdpHeader::OK) {
        check(header.length <= stream.size());
        check(header.destination.valid());
    }

    int state = S5CONNS_IDLE;
    Uint8Vector gathered;
    size_t need = 0;
    size_t offset = 0;
    while (offset < stream.size()) {
        Uint8View chunk = stream.substr(offset, piece);
        Uint8View message = chunk;
        bool from_gathered = !gathered.empty();
        if (from_gathered) {
            check(need > gathered.size());
            size_t take = std::min(chunk.size(), need - gathered.size());
            gathered.insert(gathered.end(), chunk.begin(), chunk.begin() + take);
            offset += take;
            message = Uint8View(gathered.data(), gathered.size());
        }
        Socks5Step step = socks5_negotiate(state, credentials, message, 1080);
        if (step.action == Socks5Step::WAIT) {
            check(step.need > message.size());
            need = step.need;
            if (!from_gathered) {
                gathered.assign(chunk.begin(), chunk.end());
                offset += chunk.size();
            }
            continue;
        }
        check(step.consumed <= message.size());
        if (from_gathered) {
            // Gathering stops at the message's end, so it is consumed whole.
            check(step.consumed == message.size() || step.next_state == S5CONNS_FAILED);
            gathered.clear();
        } else {
            offset += step.consumed;
        }
        if (step.action != Socks5Step::REPLY || step.next_state == S5CONNS_FAILED) {
            break;
        }
        check(!step.reply.empty());
        state = step.next_state;
    }
    return 0;
}
