// DNS replies as the upstreams read them: a UDP datagram (decoded, id and truncation read,
// question and address records taken out) and a TCP byte stream cut into length-prefixed
// messages, delivered in pieces whose sizes come from the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/socket_address.h"
#include "dns/net/tcp_dns_buffer.h"
#include "dns/upstream/dns_message.h"

using namespace qv;
using namespace qv::dns;

namespace {

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

void read_reply(Uint8View bytes) {
    ldns_pkt_ptr pkt = message::try_decode(bytes);
    auto decoded = message::decode(bytes);
    check(bool(pkt) == decoded.has_value());
    if (!pkt) {
        return;
    }
    check(message::id(pkt.get()) == uint16_t((bytes[0] << 8) | bytes[1]));
    message::truncated(pkt.get());
    message::first_question_name(pkt.get());
    for (const message::AnswerAddress &a : message::answer_addresses(pkt.get())) {
        SocketAddress address({a.bytes.data(), a.bytes.size()}, 53);
        check(address.valid() == (a.bytes.size() == 4 || a.bytes.size() == 16));
    }
    check(message::answer_count(pkt.get()) >= message::answer_addresses(pkt.get()).size());
    auto wire = message::encode(pkt.get());
    check(wire.has_value());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    read_reply({data, size});
    if (size == 0) {
        return 0;
    }
    // The first byte sets the size of the pieces the stream arrives in.
    size_t piece = size_t(data[0] % 16) + 1;
    Uint8View stream{data + 1, size - 1};
    TcpDnsBuffer buffer;
    size_t taken = 0;
    while (!stream.empty()) {
        Uint8View chunk = stream.substr(0, piece);
        stream.remove_prefix(chunk.size());
        while (!chunk.empty()) {
            Uint8View rest = buffer.store(chunk);
            check(rest.size() <= chunk.size());
            taken += chunk.size() - rest.size();
            chunk = rest;
            std::optional<std::vector<uint8_t>> message = buffer.extract_packet();
            if (!message.has_value()) {
                check(chunk.empty());
                break;
            }
            if (message->size() >= 2) {
                read_reply({message->data(), message->size()});
            }
        }
    }
    check(taken == size - 1);
    return 0;
}
