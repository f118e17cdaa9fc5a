#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/defs.h"
#include "common/error.h"

namespace qv::dns {

/** Protocol identifiers of the DNS Stamps format. */
enum StampProtoType : uint8_t {
    SPT_PLAIN = 0,
    SPT_DNSCRYPT = 1,
    SPT_DOH = 2,
    SPT_TLS = 3,
    SPT_DOQ = 4,
};

/** One DNS server as a stamp ("sdns://...") or an upstream URL describes it. */
struct ServerStamp {
    enum FromStringError : int32_t {
        FSE_NOT_A_STAMP = 0,
        FSE_UNSUPPORTED_URL = 1,
        FSE_INVALID_STAMP = 2,
        FSE_STAMP_TOO_SHORT = 3,
        FSE_UNSUPPORTED_PROTOCOL = 4,
        FSE_INVALID_HOST_PORT = 5,
        FSE_INVALID_SERVER_ADDRESS = 6,
        FSE_INVALID_SERVER_PORT = 7,
        FSE_GARBAGE_AFTER_END = 8,
    };
    using FromStringResult = Result<ServerStamp, FromStringError>;

    /** As the stamp or URL gave it: "[v6]:port", "v4", ":port", a URL's host and port, or "". */
    std::string server_addr_str;
    /** DNSCrypt provider public key. */
    Uint8Vector server_pk;
    /** Certificate hashes (DoH, DoT, DoQ), never empty entries. */
    std::vector<Uint8Vector> hashes;
    /** DNSCrypt provider name, or the server's host name. */
    std::string provider_name;
    /** DoH request path. */
    std::string path;
    /** Informal properties; absent for a stamp read from a URL. */
    std::optional<uint64_t> props;
    StampProtoType proto = SPT_PLAIN;

    /** A stamp or an upstream URL (udp, tcp, tls, https, h3, quic) or a bare address. */
    static FromStringResult from_string(std::string_view text);
    /** The "sdns://" form only. */
    static FromStringResult from_sdns(std::string_view text);

    /** "sdns://..." text; for a stamp without `props`, `pretty_url(true)`; "" for an unknown protocol. */
    std::string str() const;
    /** A readable URL; `pretty_dnscrypt` writes DNSCrypt as "dnscrypt://<provider>" instead of the stamp. */
    std::string pretty_url(bool pretty_dnscrypt) const;

    bool operator==(const ServerStamp &other) const = default;
};

using StampError = Error<ServerStamp::FromStringError>;

/** A field reader of the binary stamp: reads at `pos` and moves it past the field. */
using StampReader = StampError (*)(ServerStamp &stamp, size_t &pos, Uint8View bin);

/** Builds a stamp of `proto` from `bin`: the protocol, properties and address, `readers`, then the end check. */
ServerStamp::FromStringResult new_server_stamp(
        Uint8View bin, StampProtoType proto, size_t min_size, const std::vector<StampReader> &readers);

StampError read_stamp_proto_props_server_addr_str(
        ServerStamp &stamp, size_t &pos, Uint8View bin, StampProtoType proto, size_t min_size);
StampError read_stamp_server_pk(ServerStamp &stamp, size_t &pos, Uint8View bin);
StampError read_stamp_hashes(ServerStamp &stamp, size_t &pos, Uint8View bin);
StampError read_stamp_provider_name(ServerStamp &stamp, size_t &pos, Uint8View bin);
StampError read_stamp_path(ServerStamp &stamp, size_t &pos, Uint8View bin);
StampError check_garbage_after_end(ServerStamp &stamp, size_t pos, Uint8View bin);

/** A stamp's address: empty, ":port", a numeric IPv4 or a bracketed IPv6 address with an optional port 1-65535. */
StampError validate_server_addr_str(std::string_view address);

} // namespace qv::dns

template <>
struct qv::ErrorCodeText<qv::dns::ServerStamp::FromStringError> {
    std::string operator()(qv::dns::ServerStamp::FromStringError code) const;
};
