/*
 * Gives C callers a flat, malloc-based view of ServerStamp. Parsing goes from text through
 * ServerStamp::from_string into a DnsStamp record, and the three output functions go the other
 * way, rebuilding a ServerStamp with to_stamp() and formatting it. In both directions a null
 * pointer stands for an empty or absent field. The returned strings, the record and the buffers
 * inside it are separate heap allocations that pass to the caller.
 */
#include "dns/upstream/stamp/dns_stamp_flat.h"

#include <cstdlib>
#include <cstring>

#include "dns/upstream/stamp/server_stamp.h"

using qv::dns::ServerStamp;

namespace {

// Null is returned both for an empty text and for a failed allocation, so a caller cannot tell the
// two apart. The extra byte holds the terminator.
char *copy_text(const std::string &text) {
    if (text.empty()) {
        return nullptr;
    }
    char *out = static_cast<char *>(malloc(text.size() + 1));
    if (out != nullptr) {
        memcpy(out, text.c_str(), text.size() + 1);
    }
    return out;
}

DnsStampBytes copy_bytes(const qv::Uint8Vector &bytes) {
    DnsStampBytes out{nullptr, 0};
    if (bytes.empty()) {
        return out;
    }
    out.data = static_cast<uint8_t *>(malloc(bytes.size()));
    // The size is set only once the buffer exists, so a failed allocation leaves {nullptr, 0} and
    // not a length without data.
    if (out.data != nullptr) {
        memcpy(out.data, bytes.data(), bytes.size());
        out.size = uint32_t(bytes.size());
    }
    return out;
}

// Copies out of the record and takes no ownership; the caller's buffers may be released
// afterwards. A null record gives a default stamp.
ServerStamp to_stamp(const DnsStamp *record) {
    ServerStamp stamp;
    if (record == nullptr) {
        return stamp;
    }
    stamp.proto = qv::dns::StampProtoType(uint8_t(record->protocol));
    if (record->server_address != nullptr) {
        stamp.server_addr_str = record->server_address;
    }
    if (record->provider_name != nullptr) {
        stamp.provider_name = record->provider_name;
    }
    if (record->path != nullptr) {
        stamp.path = record->path;
    }
    if (record->server_public_key.data != nullptr) {
        stamp.server_pk.assign(
                record->server_public_key.data, record->server_public_key.data + record->server_public_key.size);
    }
    for (uint32_t i = 0; record->hashes.data != nullptr && i < record->hashes.size; ++i) {
        const DnsStampBytes &hash = record->hashes.data[i];
        // A null hash buffer is read as zero length, whatever its size field says, so an empty
        // entry is added.
        stamp.hashes.emplace_back(hash.data, hash.data + (hash.data != nullptr ? hash.size : 0));
    }
    if (record->properties != nullptr) {
        stamp.props = uint64_t(*record->properties);
    }
    return stamp;
}

} // namespace

DnsStamp *dns_stamp_from_str(const char *text, char **error) {
    ServerStamp::FromStringResult result = ServerStamp::from_string(text != nullptr ? text : "");
    if (result.has_error()) {
        if (error != nullptr) {
            *error = copy_text(result.error()->str());
        }
        return nullptr;
    }
    const ServerStamp &stamp = *result;
    // Zeroed memory makes each pointer start as null, so a field whose copy fails or is skipped
    // reads as absent.
    auto *record = static_cast<DnsStamp *>(calloc(1, sizeof(DnsStamp)));
    if (record == nullptr) {
        return nullptr;
    }
    record->protocol = int32_t(stamp.proto);
    record->server_address = copy_text(stamp.server_addr_str);
    record->provider_name = copy_text(stamp.provider_name);
    record->path = copy_text(stamp.path);
    record->server_public_key = copy_bytes(stamp.server_pk);
    if (!stamp.hashes.empty()) {
        record->hashes.data = static_cast<DnsStampBytes *>(calloc(stamp.hashes.size(), sizeof(DnsStampBytes)));
        if (record->hashes.data != nullptr) {
            // Set after the array is known to exist, so the count never describes a missing array.
            record->hashes.size = uint32_t(stamp.hashes.size());
            for (size_t i = 0; i < stamp.hashes.size(); ++i) {
                record->hashes.data[i] = copy_bytes(stamp.hashes[i]);
            }
        }
    }
    if (stamp.props.has_value()) {
        record->properties = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
        if (record->properties != nullptr) {
            *record->properties = uint32_t(*stamp.props);
        }
    }
    return record;
}

char *dns_stamp_to_str(const DnsStamp *stamp) {
    // The result is null when str() yields no text, for example for a field too long to encode.
    return copy_text(to_stamp(stamp).str());
}

char *dns_stamp_pretty_url(const DnsStamp *stamp) {
    return copy_text(to_stamp(stamp).pretty_url(false));
}

char *dns_stamp_prettier_url(const DnsStamp *stamp) {
    return copy_text(to_stamp(stamp).pretty_url(true));
}
