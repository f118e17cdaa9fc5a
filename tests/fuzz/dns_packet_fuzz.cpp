// DNS packet helpers on arbitrary bytes: the bytes as a message (parsed, ech removed from a
// response, written back and parsed again) and as a name to make a query for.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "net/dns_packet.h"

using namespace qv;

namespace {

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

constexpr size_t MAX_NAME_TEXT = 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    DnsParseResult parsed = dns_parse_response(Uint8View(data, size));
    if (auto *response = std::get_if<DnsParsedResponse>(&parsed)) {
        check(response->packet != nullptr);
        for (const DnsAnswerAddress &a : response->addresses) {
            check(a.address.size() == 4 || a.address.size() == 16);
        }
        dns_remove_ech_param(response->packet.get());
        if (LdnsBufferPtr out = dns_packet_to_wire(response->packet.get())) {
            // What we changed must still be a message.
            DnsParseResult again = dns_parse_response(dns_buffer_bytes(out.get()));
            check(!std::holds_alternative<std::string>(again));
        }
    }
    check(dns_parse_packet(Uint8View(data, size)) != nullptr || std::holds_alternative<std::string>(parsed));

    if (size <= MAX_NAME_TEXT) {
        std::string name(reinterpret_cast<const char *>(data), size);
        if (name.find('\0') == std::string::npos) {
            DnsMakeQueryResult made = dns_make_query({(size & 1) ? RT_AAAA : RT_A, name});
            if (auto *query = std::get_if<DnsQuery>(&made)) {
                DnsParseResult back = dns_parse_response(Uint8View(query->wire.data(), query->wire.size()));
                auto *q = std::get_if<DnsParsedQuery>(&back);
                check(q != nullptr && q->id == query->id);
            }
        }
    }
    return 0;
}
