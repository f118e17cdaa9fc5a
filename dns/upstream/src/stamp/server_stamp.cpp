#include "dns/upstream/stamp/server_stamp.h"

#include <array>
#include <charconv>

#include "common/net_utils.h"
#include "common/socket_address.h"
#include "common/text_utils.h"
#include "dns/upstream/url.h"

namespace qv {

std::string ErrorCodeText<dns::ServerStamp::FromStringError>::operator()(
        dns::ServerStamp::FromStringError code) const {
    using S = dns::ServerStamp;
    switch (code) {
    case S::FSE_UNSUPPORTED_URL:
        return "Unsupported URL format: expected a valid DNS upstream URL (e.g., sdns://, https://, tls://, udp://, "
               "etc.)";
    case S::FSE_INVALID_STAMP:
        return "Invalid stamp";
    case S::FSE_STAMP_TOO_SHORT:
        return "Stamp is too short";
    case S::FSE_UNSUPPORTED_PROTOCOL:
        return "Unsupported stamp protocol identifier";
    case S::FSE_INVALID_HOST_PORT:
        return "Can't extract host and/or port";
    case S::FSE_INVALID_SERVER_ADDRESS:
        return "Invalid server address";
    case S::FSE_INVALID_SERVER_PORT:
        return "Invalid server port";
    case S::FSE_GARBAGE_AFTER_END:
        return "Invalid stamp (garbage after end)";
    case S::FSE_NOT_A_STAMP:
        break;
    }
    // FSE_NOT_A_STAMP and a value outside the enum both end here.
    return fmt::format("Stamps are expected to start with {}", "sdns://");
}

namespace dns {

static constexpr std::string_view SDNS_PREFIX = "sdns://";
static constexpr size_t MAX_FIELD = 255;
// The top bit of a hash's length byte says that another hash follows, which leaves 7 bits for the
// length: 127 at most.
static constexpr size_t MAX_HASH = 127;

namespace {

// Reads one length byte and that many bytes after it, and appends them to out. On failure neither
// out nor pos is changed. A length of 0 is valid and moves pos by 1.
StampError read_length_prefixed(std::string &out, size_t &pos, Uint8View bin) {
    if (pos >= bin.size()) {
        return make_error(ServerStamp::FSE_INVALID_STAMP);
    }
    size_t length = bin[pos];
    // The first check guarantees pos < bin.size(), so this subtraction cannot wrap. With 17 bytes,
    // pos 9 and a length byte of 7, 17 - 9 - 1 = 7 bytes remain, the field just fits, and pos
    // becomes 17.
    if (bin.size() - pos - 1 < length) {
        return make_error(ServerStamp::FSE_INVALID_STAMP);
    }
    out.append(reinterpret_cast<const char *>(bin.data() + pos + 1), length);
    pos += 1 + length;
    return {};
}

// One protocol's layout: the least size accepted, and the readers for the fields after the server
// address, in the order the bytes hold them.
struct ProtoRow {
    size_t min_size;
    std::vector<StampReader> readers;
};

// The protocol byte is the index, so the rows must stay in the order of the StampProtoType values.
// A byte of 5 or more has no row and gives null. The table is static, so the returned pointer
// stays valid.
const ProtoRow *proto_row(uint8_t proto) {
    static const std::array<ProtoRow, 5> ROWS = {{
            {17, {}},
            {66, {&read_stamp_server_pk, &read_stamp_provider_name}},
            {19, {&read_stamp_hashes, &read_stamp_provider_name, &read_stamp_path}},
            {19, {&read_stamp_hashes, &read_stamp_provider_name}},
            {19, {&read_stamp_hashes, &read_stamp_provider_name}},
    }};
    return proto < ROWS.size() ? &ROWS[proto] : nullptr;
}

// A field longer than 255 bytes does not fit its length byte; it is refused before anything is
// written, so out stays unchanged.
bool append_length_prefixed(Uint8Vector &out, Uint8View field) {
    if (field.size() > MAX_FIELD) {
        return false;
    }
    out.push_back(uint8_t(field.size()));
    out.insert(out.end(), field.begin(), field.end());
    return true;
}

Uint8View bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

} // namespace

// Both parts are optional: a port alone, such as ":443", passes, and so does an address without a
// port. A host that is present must be an IP address, not a name.
StampError validate_server_addr_str(std::string_view address) {
    auto split = utils::split_host_port(address, true, true);
    if (split.has_error()) {
        return make_error(ServerStamp::FSE_INVALID_HOST_PORT, "", split.error());
    }
    auto [host, port] = *split;
    if (!host.empty() && !SocketAddress(host, 0).valid()) {
        return make_error(ServerStamp::FSE_INVALID_SERVER_ADDRESS);
    }
    if (!port.empty()) {
        uint32_t value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // Three ways to fail: ec catches a number too big for uint32_t or no digits, the end check
        // catches trailing text as in "53x", and the range check catches 0 and 65536.
        if (ec != std::errc{} || end != port.data() + port.size() || value < 1 || value > 65535) {
            return make_error(ServerStamp::FSE_INVALID_SERVER_PORT);
        }
    }
    return {};
}

StampError read_stamp_proto_props_server_addr_str(
        ServerStamp &stamp, size_t &pos, Uint8View bin, StampProtoType proto, size_t min_size) {
    stamp.proto = proto;
    // Must run before the loop below, which reads up to bin[8] without checks. The smallest
    // min_size in the table is 17, so those bytes exist.
    if (bin.size() < min_size) {
        return make_error(ServerStamp::FSE_STAMP_TOO_SHORT);
    }
    uint64_t props = 0;
    for (size_t i = 0; i < 8; ++i) {
        // The properties are stored lowest byte first: bytes 1, 1, 0, 0... give 1 + 256 = 257.
        props |= uint64_t(bin[1 + i]) << (8 * i);
    }
    stamp.props = props;
    // One protocol byte and eight property bytes have been used, so the server address starts at
    // index 9.
    pos = 9;
    if (auto error = read_length_prefixed(stamp.server_addr_str, pos, bin)) {
        return error;
    }
    return validate_server_addr_str(stamp.server_addr_str);
}

StampError read_stamp_server_pk(ServerStamp &stamp, size_t &pos, Uint8View bin) {
    std::string key;
    if (auto error = read_length_prefixed(key, pos, bin)) {
        return error;
    }
    stamp.server_pk.assign(key.begin(), key.end());
    return {};
}

// Reads hashes until a length byte without its top bit. For example, 0xA0 means 32 bytes with
// another hash to follow, and 0x20 means 32 bytes and the end of the list.
StampError read_stamp_hashes(ServerStamp &stamp, size_t &pos, Uint8View bin) {
    while (true) {
        if (pos >= bin.size()) {
            return make_error(ServerStamp::FSE_INVALID_STAMP);
        }
        uint8_t length_byte = bin[pos];
        size_t length = length_byte & 0x7f;
        if (bin.size() - pos - 1 < length) {
            return make_error(ServerStamp::FSE_INVALID_STAMP);
        }
        // A zero length adds no entry, so the single 0 byte that str() writes for an empty list
        // reads back as an empty list.
        if (length != 0) {
            stamp.hashes.emplace_back(bin.data() + pos + 1, bin.data() + pos + 1 + length);
        }
        pos += 1 + length;
        if ((length_byte & 0x80) == 0) {
            return {};
        }
    }
}

StampError read_stamp_provider_name(ServerStamp &stamp, size_t &pos, Uint8View bin) {
    return read_length_prefixed(stamp.provider_name, pos, bin);
}

StampError read_stamp_path(ServerStamp &stamp, size_t &pos, Uint8View bin) {
    return read_length_prefixed(stamp.path, pos, bin);
}

StampError check_garbage_after_end(ServerStamp &, size_t pos, Uint8View bin) {
    // Leftover bytes mean that the data does not match the layout chosen by its protocol byte.
    if (pos != bin.size()) {
        return make_error(ServerStamp::FSE_GARBAGE_AFTER_END);
    }
    return {};
}

// Stops at the first failing reader and returns its error; the partly filled stamp is dropped.
ServerStamp::FromStringResult new_server_stamp(
        Uint8View bin, StampProtoType proto, size_t min_size, const std::vector<StampReader> &readers) {
    ServerStamp stamp;
    size_t pos = 0;
    if (auto error = read_stamp_proto_props_server_addr_str(stamp, pos, bin, proto, min_size)) {
        return error;
    }
    for (StampReader reader : readers) {
        if (auto error = reader(stamp, pos, bin)) {
            return error;
        }
    }
    if (auto error = check_garbage_after_end(stamp, pos, bin)) {
        return error;
    }
    return stamp;
}

ServerStamp::FromStringResult ServerStamp::from_sdns(std::string_view text) {
    if (text.substr(0, SDNS_PREFIX.size()) != SDNS_PREFIX) {
        return make_error(FSE_NOT_A_STAMP);
    }
    std::string_view rest = text.substr(SDNS_PREFIX.size());
    // Text up to the first '@' is user information and not part of the stamp. No base64 alphabet
    // contains '@', so the cut cannot fall inside the data.
    if (size_t at = rest.find('@'); at != rest.npos) {
        rest.remove_prefix(at + 1);
    }
    std::optional<Uint8Vector> bin = utils::decode_base64(rest, true);
    if (!bin.has_value()) {
        return make_error(FSE_INVALID_STAMP);
    }
    // Needed before the first byte is read to choose the row.
    if (bin->empty()) {
        return make_error(FSE_STAMP_TOO_SHORT);
    }
    const ProtoRow *row = proto_row((*bin)[0]);
    if (row == nullptr) {
        return make_error(FSE_UNSUPPORTED_PROTOCOL);
    }
    return new_server_stamp({bin->data(), bin->size()}, StampProtoType((*bin)[0]), row->min_size, row->readers);
}

ServerStamp::FromStringResult ServerStamp::from_string(std::string_view text) {
    FromStringResult stamp = from_sdns(text);
    if (stamp.has_value() || stamp.error()->code != FSE_NOT_A_STAMP) {
        return stamp;
    }
    std::string url_text;
    // Text with a scheme is left as it is; the IP test comes second, and a bare address that
    // passes it is treated as plain DNS over UDP.
    if (text.find("://") != text.npos) {
        url_text = text;
    } else if (SocketAddress address(text); address.valid()) {
        url_text = "udp://" + address.str();
    } else {
        url_text = text;
    }
    std::optional<Url> url = Url::parse(url_text);
    if (!url.has_value()) {
        return make_error(FSE_UNSUPPORTED_URL);
    }
    ServerStamp result;
    std::string host = url->hostname();
    result.server_addr_str = host;
    if (std::string port = url->port(); !port.empty()) {
        result.server_addr_str += ":" + port;
    }
    std::string scheme = url->protocol();
    // The URL's host serves both as the server address and as the provider name. Unlike a decoded
    // stamp, the address is not run through validate_server_addr_str(), so a host name is kept
    // here.
    if (scheme == "https:" || scheme == "h3:") {
        result.proto = SPT_DOH;
        result.provider_name = host;
        result.path = url->pathname();
    } else if (scheme == "tls:") {
        result.proto = SPT_TLS;
        result.provider_name = host;
    } else if (scheme == "quic:") {
        result.proto = SPT_DOQ;
        result.provider_name = host;
    } else if (scheme == "tcp:" || scheme == "udp:") {
        result.proto = SPT_PLAIN;
    } else {
        return make_error(FSE_UNSUPPORTED_PROTOCOL);
    }
    return result;
}

std::string ServerStamp::str() const {
    // A stamp built from a URL has no properties to encode, so it is written as a URL. Passing
    // true matters: for DNSCrypt, pretty_url(false) calls back into str() and the two would never
    // end.
    if (!props.has_value()) {
        return pretty_url(true);
    }
    if (proto > SPT_DOQ) {
        return {};
    }
    Uint8Vector bin;
    bin.push_back(proto);
    for (size_t i = 0; i < 8; ++i) {
        bin.push_back(uint8_t(*props >> (8 * i)));
    }
    // A field too long for its length byte cannot be written: no text rather than a cut stamp.
    bool ok = append_length_prefixed(bin, bytes_of(server_addr_str));
    auto append_hashes = [&] {
        if (hashes.empty()) {
            bin.push_back(0);
            return;
        }
        for (size_t i = 0; i < hashes.size(); ++i) {
            if (hashes[i].size() > MAX_HASH) {
                ok = false;
                return;
            }
            // The continuation bit is set on each hash except the last: two 32-byte hashes get the
            // length bytes 0xA0 and 0x20.
            bin.push_back(uint8_t(hashes[i].size() | (i + 1 < hashes.size() ? 0x80 : 0)));
            bin.insert(bin.end(), hashes[i].begin(), hashes[i].end());
        }
    };
    switch (proto) {
    case SPT_DNSCRYPT:
        // Testing ok first skips the remaining fields once one has failed; the check after the
        // switch then discards the bytes already gathered.
        ok = ok && append_length_prefixed(bin, {server_pk.data(), server_pk.size()})
                && append_length_prefixed(bin, bytes_of(provider_name));
        break;
    case SPT_DOH:
        append_hashes();
        ok = ok && append_length_prefixed(bin, bytes_of(provider_name)) && append_length_prefixed(bin, bytes_of(path));
        break;
    case SPT_TLS:
    case SPT_DOQ:
        append_hashes();
        ok = ok && append_length_prefixed(bin, bytes_of(provider_name));
        break;
    case SPT_PLAIN:
        break;
    }
    if (!ok) {
        return {};
    }
    return std::string{SDNS_PREFIX} + utils::encode_to_base64({bin.data(), bin.size()}, true);
}

std::string ServerStamp::pretty_url(bool pretty_dnscrypt) const {
    if (proto == SPT_DNSCRYPT) {
        return pretty_dnscrypt ? "dnscrypt://" + provider_name : str();
    }
    if (proto == SPT_PLAIN) {
        // Plain DNS shows the host without its port; if the text cannot be split, it is returned
        // whole.
        auto split = utils::split_host_port(server_addr_str);
        return split.has_value() ? std::string{split->first} : server_addr_str;
    }
    std::string port_part;
    if (!server_addr_str.empty()) {
        // An address that starts with ':' is nothing but a port and is used as it stands.
        // Otherwise just the port is taken, because the URL shows the provider name in place of
        // the IP address.
        if (server_addr_str.front() == ':') {
            port_part = server_addr_str;
        } else if (auto split = utils::split_host_port(server_addr_str); split.has_value() && !split->second.empty()) {
            port_part = ":" + std::string{split->second};
        }
    }
    std::string_view scheme;
    switch (proto) {
    case SPT_DOH:
        scheme = "https://";
        break;
    case SPT_TLS:
        scheme = "tls://";
        break;
    case SPT_DOQ:
        scheme = "quic://";
        break;
    default:
        break;
    }
    return fmt::format("{}{}{}{}", scheme, provider_name, port_part, path);
}

} // namespace dns
} // namespace qv
