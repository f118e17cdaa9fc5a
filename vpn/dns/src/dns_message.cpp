/*
 * Turns raw DNS bytes into plain structs and back, keeping the ldns types out of the interface. A
 * parsed answer carries its ldns packet behind an untyped shared pointer, which strip_ech later
 * casts back, edits and serializes again. Failures come back as error text or an empty optional.
 */
#include "dns_message.h"

#include <variant>

#include "net/dns_packet.h"

namespace qv::dns_message {

Parsed parse(Uint8View wire) {
    Parsed out;
    DnsParseResult result = dns_parse_response(wire);
    // The kind is left alone here because Parsed starts out as KIND_INVALID.
    if (auto *error = std::get_if<std::string>(&result)) {
        out.error = std::move(*error);
        return out;
    }
    if (auto *query = std::get_if<DnsParsedQuery>(&result)) {
        out.kind = KIND_QUERY;
        out.id = query->id;
        out.qname = std::move(query->name);
        return out;
    }
    if (auto *other = std::get_if<DnsParsedOther>(&result)) {
        out.kind = KIND_OTHER;
        out.id = other->id;
        return out;
    }
    // The other alternatives have returned by now, so std::get finds the response.
    auto &answer = std::get<DnsParsedResponse>(result);
    out.kind = KIND_ANSWER;
    out.id = answer.id;
    out.names = std::move(answer.names);
    for (DnsAnswerAddress &address : answer.addresses) {
        out.addresses.push_back({std::move(address.address), address.ttl});
    }
    // Ownership passes to the shared pointer, whose deleter restores the type that void erased.
    ldns_struct_pkt *packet = answer.packet.release();
    out.packet = std::shared_ptr<void>(packet, [](void *p) {
        LdnsPktDeleter{}(static_cast<ldns_struct_pkt *>(p));
    });
    return out;
}

Query make_query(std::string_view name, bool aaaa) {
    Query out;
    DnsMakeQueryResult result = dns_make_query({aaaa ? RT_AAAA : RT_A, std::string(name)});
    if (auto *error = std::get_if<std::string>(&result)) {
        out.error = std::move(*error);
        return out;
    }
    auto &query = std::get<DnsQuery>(result);
    out.id = query.id;
    out.wire = std::move(query.wire);
    return out;
}

std::optional<Uint8Vector> strip_ech(const Parsed &answer) {
    auto *packet = static_cast<ldns_struct_pkt *>(answer.packet.get());
    // The edit happens in the packet itself, so copies of this Parsed see it too, despite the
    // const reference.
    if (packet == nullptr || !dns_remove_ech_param(packet)) {
        return std::nullopt;
    }
    LdnsBufferPtr buffer = dns_packet_to_wire(packet);
    if (buffer == nullptr) {
        return std::nullopt;
    }
    Uint8View bytes = dns_buffer_bytes(buffer.get());
    return Uint8Vector(bytes.data(), bytes.data() + bytes.size());
}

} // namespace qv::dns_message
