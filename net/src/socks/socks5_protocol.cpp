/*
 * Runs the server side of a SOCKS5 handshake purely on bytes the caller has buffered, with no
 * socket access. socks5_negotiate picks a step by connection state: greeting, then
 * username/password if a name is configured, then the request. A step either asks for more bytes,
 * gives a reply with the next state, or hands over a parsed destination to connect or associate.
 * Nothing is remembered between calls, so after a wait the same message must be passed again from
 * its first byte. Requests and UDP datagrams share one address measuring routine,
 * socks5_address_length.
 */
#include "net/socks5_protocol.h"

#include <algorithm>
#include <array>

#include "socks5_logger.h"

namespace qv {

Logger g_socks5_logger{"SOCKS5_LISTENER"};

namespace {

// The level is passed as the name of a logging macro or function, such as dbglog. Id 7 with
// protocol 6 puts "[id=7-TCP] " before the text.
#define log_socks_conn(lvl_, id_, proto_, fmt_, ...)                                                                         \
    lvl_(g_socks5_logger, "[id={}{}] " fmt_, id_, socks5_protocol_suffix(proto_), ##__VA_ARGS__)

// socks5_conn_state_name uses the state's number as the index, so the order here must follow the
// numbering of the states.
constexpr std::array<std::string_view, 7> STATE_NAMES = {
        "S5CONNS_IDLE",
        "S5CONNS_WAITING_USERNAME_PASSWORD",
        "S5CONNS_WAITING_REQUEST",
        "S5CONNS_WAITING_CONNECT_RESULT",
        "S5CONNS_WAITING_ACCEPT",
        "S5CONNS_ESTABLISHED",
        "S5CONNS_FAILED",
};

// `need` is the total length counted from the start of the message, not the number of bytes still
// missing. A greeting of which 3 bytes out of 4 have arrived yields 4.
Socks5Step wait_for(size_t need) {
    Socks5Step step;
    step.action = Socks5Step::WAIT;
    step.need = need;
    return step;
}

// `consumed` is how much of the input the answered message took up; bytes after it belong to the
// next message.
Socks5Step reply(size_t consumed, Socks5ConnState next, Uint8Vector bytes) {
    Socks5Step step;
    step.action = Socks5Step::REPLY;
    step.consumed = consumed;
    step.next_state = next;
    step.reply = std::move(bytes);
    return step;
}

// Network byte order: 0x01, 0xBB gives 443. Two bytes must be readable at `p`.
uint16_t read_port(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}

void put_port(Uint8Vector &out, uint16_t port) {
    out.push_back(uint8_t(port >> 8));
    out.push_back(uint8_t(port & 0xff));
}

// Credentials are compared without an early exit on the first differing byte.
bool same_secret(std::string_view a, Uint8View b) {
    // The loop below indexes both views by the size of `a`, so unequal lengths have to be turned
    // away first.
    if (a.size() != b.size()) {
        return false;
    }
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // XOR leaves a bit set wherever the two bytes differ and OR keeps it, so `diff` ends at
        // zero only if every pair was equal.
        diff |= uint8_t(a[i]) ^ b[i];
    }
    return diff == 0;
}

// The greeting is VER, NMETHODS, METHODS. Exactly one method is acceptable for a given
// configuration, in a standard and a private form.
Socks5Step step_greeting(const Socks5Credentials &credentials, Uint8View data, uint64_t id, int protocol) {
    if (data.size() < 2) {
        return wait_for(2);
    }
    log_socks_conn(dbglog, id, protocol, "Processing auth request...");
    if (data[0] != SOCKS5_VERSION) {
        log_socks_conn(dbglog, id, protocol, "Got wrong protocol version: {}", data[0]);
        // With a foreign version the length byte means nothing, so the whole buffer is consumed
        // instead of a computed length.
        return reply(data.size(), S5CONNS_FAILED, {SOCKS5_VERSION, S5AM_NO_ACCEPTABLE_METHODS});
    }
    // The count byte plus the two bytes before the list: two offered methods make a message of 4
    // bytes.
    size_t length = size_t(data[1]) + 2;
    if (data.size() < length) {
        return wait_for(length);
    }
    bool with_password = !credentials.username.empty();
    uint8_t wanted = with_password ? S5AM_USERNAME_PASSWORD : S5AM_NO_AUTHENTICATION;
    uint8_t twin = with_password ? S5AM_PRIVATE_USERNAME_PASSWORD : S5AM_PRIVATE_NO_AUTHENTICATION;
    Uint8View methods = data.substr(2, data[1]);
    std::optional<uint8_t> chosen;
    // The private form is looked for first and so wins when the client offers both. The reply must
    // name the very value that was found, which is why it is kept in `chosen`.
    if (methods.find(twin) != Uint8View::npos) {
        chosen = twin;
    } else if (methods.find(wanted) != Uint8View::npos) {
        chosen = wanted;
    }
    if (!chosen.has_value()) {
        log_socks_conn(dbglog, id, protocol, "Haven't found any supported authentication method");
        return reply(length, S5CONNS_FAILED, {SOCKS5_VERSION, S5AM_NO_ACCEPTABLE_METHODS});
    }
    log_socks_conn(dbglog, id, protocol, "Auth request processed, sending auth reply");
    // The next state depends on the configured credentials, not on which of the two forms was
    // chosen.
    Socks5ConnState next = with_password ? S5CONNS_WAITING_USERNAME_PASSWORD : S5CONNS_WAITING_REQUEST;
    return reply(length, next, {SOCKS5_VERSION, *chosen});
}

// VER, ULEN, UNAME, PLEN, PASSWD: PLEN sits behind UNAME, so the length is learnt in steps.
Socks5Step step_username_password(
        const Socks5Credentials &credentials, Uint8View data, uint64_t id, int protocol) {
    if (data.size() < 2) {
        return wait_for(2);
    }
    // ULEN + 3 bytes cover VER, ULEN, UNAME and PLEN. With a 4-byte name PLEN is at index 6, so 7
    // bytes are needed before it can be read; a 6-byte password then makes the message 13 bytes
    // long.
    size_t ulen = data[1];
    if (data.size() < ulen + 3) {
        return wait_for(ulen + 3);
    }
    size_t plen = data[ulen + 2];
    size_t length = ulen + plen + 3;
    if (data.size() < length) {
        return wait_for(length);
    }
    log_socks_conn(dbglog, id, protocol, "Processing username/password request...");
    // A wrong version is only noted here; the comparisons still run and the refusal is made
    // together with theirs below.
    bool version_ok = data[0] == SOCKS5_AUTH_VERSION;
    if (!version_ok) {
        log_socks_conn(dbglog, id, protocol, "Got wrong protocol version: {}", data[0]);
    }
    // Both are compared whatever the outcome of the first, so a wrong name costs as much as a wrong password.
    bool user_ok = same_secret(credentials.username, data.substr(2, ulen));
    bool password_ok = same_secret(credentials.password, data.substr(ulen + 3, plen));
    // An empty configured name never authenticates, even if the client sends an empty one too.
    if (version_ok && user_ok && password_ok && !credentials.username.empty()) {
        log_socks_conn(dbglog, id, protocol, "Username/password match");
        // The second reply byte is the status: 0 grants access, and any other value, such as the 1
        // below, refuses it.
        return reply(length, S5CONNS_WAITING_REQUEST, {SOCKS5_AUTH_VERSION, 0});
    }
    log_socks_conn(dbglog, id, protocol, "Username/password processing failed");
    return reply(length, S5CONNS_FAILED, {SOCKS5_AUTH_VERSION, 1});
}

// Failure reply of a request: echoes ATYP and DST.ADDR when they have arrived whole, else 0.0.0.0.
Socks5Step request_failure(uint8_t rep, Uint8View data, uint16_t local_port, int protocol) {
    Uint8Vector out{SOCKS5_VERSION, rep, 0};
    // Needs at least 3 bytes in `data`; step_request calls this only once it has 4.
    Socks5AddressLength alen = socks5_address_length(data.substr(3));
    // The 6 extra bytes are VER, REP or CMD, RSV, ATYP and the two port bytes. An IPv4 request is
    // whole at 4 + 6 = 10 bytes.
    if (alen.status == Socks5AddressLength::KNOWN && data.size() >= alen.length + 6) {
        // Copies ATYP plus the address without the port: 5 bytes for IPv4.
        out.insert(out.end(), data.begin() + 3, data.begin() + 4 + alen.length);
    } else {
        out.insert(out.end(), {S5AT_IPV4, 0, 0, 0, 0});
    }
    // The port in the reply is the local one passed in, not the port the client asked for.
    put_port(out, local_port);
    Socks5Step step = reply(data.size(), S5CONNS_FAILED, std::move(out));
    step.protocol = protocol;
    return step;
}

// Parses DST.ADDR and DST.PORT (complete, of a known type) starting at ATYP.
void parse_destination(Uint8View from_atyp, size_t addr_length, Socks5Destination &dst, std::string &app_name) {
    uint8_t atyp = from_atyp[0];
    Uint8View addr = from_atyp.substr(1, addr_length);
    uint16_t port = read_port(from_atyp.data() + 1 + addr_length);
    // These types put a length byte and an application name before an ordinary address. Once that
    // prefix is removed, `addr` has the same layout as for the matching plain type, so the code
    // below serves both.
    if (atyp == S5AT_APPNAME_IPV4 || atyp == S5AT_APPNAME_DOMAINNAME || atyp == S5AT_APPNAME_IPV6) {
        size_t n = addr[0];
        app_name.assign(reinterpret_cast<const char *>(addr.data() + 1), n);
        addr.remove_prefix(n + 1);
    }
    dst.port = port;
    if (atyp == S5AT_DOMAINNAME || atyp == S5AT_APPNAME_DOMAINNAME) {
        dst.kind = Socks5Destination::HOST_NAME;
        // The first byte of a host name is its length; it is not part of the name.
        dst.host.assign(reinterpret_cast<const char *>(addr.data() + 1), addr[0]);
    } else {
        dst.kind = Socks5Destination::ADDRESS;
        dst.address = SocketAddress(addr, port);
    }
}

// The fixed part, VER, CMD, RSV and ATYP, is checked as soon as its 4 bytes are there, so a bad
// request is refused without waiting for its address.
Socks5Step step_request(Uint8View data, uint16_t local_port, uint64_t id, int protocol) {
    if (data.size() < 4) {
        return wait_for(4);
    }
    log_socks_conn(dbglog, id, protocol, "Processing request...");
    if (data[0] != SOCKS5_VERSION) {
        log_socks_conn(dbglog, id, protocol, "Got wrong protocol version: {}", data[0]);
        return request_failure(S5RC_GENERAL_FAILURE, data, local_port, protocol);
    }
    uint8_t cmd = data[1];
    if (cmd != S5CMD_CONNECT && cmd != S5CMD_UDP_ASSOCIATE) {
        log_socks_conn(dbglog, id, protocol, "Got unknown or unsupported command id: {}", cmd);
        return request_failure(S5RC_COMMAND_NOT_SUPPORTED, data, local_port, protocol);
    }
    // CONNECT settles the transport as TCP, IP protocol number 6. For UDP_ASSOCIATE the value
    // passed in is kept.
    if (cmd == S5CMD_CONNECT) {
        protocol = 6;
    }
    if (data[2] != 0) {
        log_socks_conn(dbglog, id, protocol, "Got non-zero reserved bytes");
        return request_failure(S5RC_GENERAL_FAILURE, data, local_port, protocol);
    }
    Socks5AddressLength alen = socks5_address_length(data.substr(3));
    if (alen.status == Socks5AddressLength::UNKNOWN_TYPE) {
        log_socks_conn(dbglog, id, protocol, "Got unknown address type: {}", data[3]);
        return request_failure(S5RC_ADDRESS_TYPE_NOT_SUPPORTED, data, local_port, protocol);
    }
    if (alen.status == Socks5AddressLength::INCOMPLETE) {
        // An INCOMPLETE length counts from ATYP, hence only the 3 bytes before it are added. A
        // host name request with 4 bytes present gives 3 + 2 = 5.
        Socks5Step step = wait_for(3 + alen.length);
        step.protocol = protocol;
        return step;
    }
    // A KNOWN length leaves ATYP out, so 4 leading and 2 port bytes are added. An 11-character
    // host name has address length 12 and needs 18 bytes.
    size_t length = alen.length + 6;
    if (data.size() < length) {
        Socks5Step step = wait_for(length);
        step.protocol = protocol;
        return step;
    }
    Socks5Step step;
    step.action = cmd == S5CMD_CONNECT ? Socks5Step::CONNECT : Socks5Step::UDP_ASSOCIATE;
    step.consumed = length;
    step.protocol = protocol;
    // A CONNECT still has to wait for its outcome, whereas a UDP association counts as established
    // at once. No reply bytes are set here in either case.
    step.next_state = cmd == S5CMD_CONNECT ? S5CONNS_WAITING_CONNECT_RESULT : S5CONNS_ESTABLISHED;
    parse_destination(data.substr(3, length - 3), alen.length, step.destination, step.app_name);
    return step;
}

} // namespace

std::string_view socks5_conn_state_name(int state) {
    // The sign is tested before the cast, which would turn a negative state into a huge index.
    if (state < 0 || size_t(state) >= STATE_NAMES.size()) {
        return "UNKNOWN";
    }
    return STATE_NAMES[state];
}

std::string_view socks5_protocol_suffix(int protocol) {
    switch (protocol) {
    case 6:
        return "-TCP";
    case 17:
        return "-UDP";
    default:
        return "";
    }
}

// `p` starts at ATYP. The length has two meanings: with KNOWN it is the size of the address after
// ATYP, without the port; with INCOMPLETE it is how many bytes from ATYP on are needed to get
// further.
Socks5AddressLength socks5_address_length(Uint8View p) {
    if (p.empty()) {
        return {Socks5AddressLength::INCOMPLETE, 1};
    }
    switch (p[0]) {
    case S5AT_IPV4:
        return {Socks5AddressLength::KNOWN, 4};
    case S5AT_IPV6:
        return {Socks5AddressLength::KNOWN, 16};
    case S5AT_DOMAINNAME:
        if (p.size() < 2) {
            return {Socks5AddressLength::INCOMPLETE, 2};
        }
        return {Socks5AddressLength::KNOWN, size_t(p[1]) + 1};
    case S5AT_APPNAME_IPV4:
    case S5AT_APPNAME_IPV6:
        if (p.size() < 2) {
            return {Socks5AddressLength::INCOMPLETE, 2};
        }
        // Name length byte, name and raw address: a 3-byte name before an IPv4 address gives 3 + 1
        // + 4 = 8.
        return {Socks5AddressLength::KNOWN, size_t(p[1]) + 1 + (p[0] == S5AT_APPNAME_IPV4 ? 4 : 16)};
    case S5AT_APPNAME_DOMAINNAME: {
        if (p.size() < 2) {
            return {Socks5AddressLength::INCOMPLETE, 2};
        }
        size_t n = p[1];
        // ATYP, n, name, m: the host-name length byte sits at 2 + n.
        if (p.size() < n + 3) {
            return {Socks5AddressLength::INCOMPLETE, n + 3};
        }
        // Both strings with their length bytes: a 3-byte application name and an 11-byte host name
        // give 3 + 1 + 11 + 1 = 16.
        return {Socks5AddressLength::KNOWN, n + 1 + size_t(p[n + 2]) + 1};
    }
    default:
        return {Socks5AddressLength::UNKNOWN_TYPE, 0};
    }
}

Socks5Step socks5_negotiate(int state, const Socks5Credentials &credentials, Uint8View data, uint16_t local_port,
        uint64_t id, int protocol) {
    switch (state) {
    case S5CONNS_IDLE:
        return step_greeting(credentials, data, id, protocol);
    case S5CONNS_WAITING_USERNAME_PASSWORD:
        return step_username_password(credentials, data, id, protocol);
    case S5CONNS_WAITING_REQUEST:
        return step_request(data, local_port, id, protocol);
    default:
        // In the other states no client message is expected: the input is dropped whole and the
        // connection fails without an answer.
        return reply(data.size(), S5CONNS_FAILED, {});
    }
}

Uint8Vector socks5_make_reply(uint8_t rep, const SocketAddress &address, uint16_t port) {
    Uint8Vector out{SOCKS5_VERSION, rep, 0};
    if (address.is_ipv4()) {
        Uint8View bytes = address.addr_unmapped();
        out.push_back(S5AT_IPV4);
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else if (address.is_ipv6()) {
        Uint8View bytes = address.addr();
        out.push_back(S5AT_IPV6);
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
        out.insert(out.end(), {S5AT_IPV4, 0, 0, 0, 0});
    }
    put_port(out, port);
    return out;
}

Uint8Vector socks5_make_reply(uint8_t rep, std::string_view host, uint16_t port) {
    // The length has to fit in one byte, so a longer name is cut to 255 characters.
    host = host.substr(0, 255);
    // The vector starts zero-filled, which leaves the reserved byte out[2] at 0. An 11-character
    // host makes 18 bytes with the port at 16 and 17.
    Uint8Vector out(5 + host.size() + 2);
    out[0] = SOCKS5_VERSION;
    out[1] = rep;
    out[3] = S5AT_DOMAINNAME;
    out[4] = uint8_t(host.size());
    std::copy(host.begin(), host.end(), out.begin() + 5);
    out[5 + host.size()] = uint8_t(port >> 8);
    out[6 + host.size()] = uint8_t(port & 0xff);
    return out;
}

Socks5UdpHeader socks5_parse_udp_header(Uint8View d) {
    Socks5UdpHeader header;
    if (d.size() <= 3) {
        return header;
    }
    Socks5AddressLength alen = socks5_address_length(d.substr(3));
    // An unknown type has length 0 and gets past this test once 6 bytes are there; it is then
    // rejected as UNSUPPORTED_TYPE below. Datagrams that are too short return with the header's
    // initial status.
    if (alen.status == Socks5AddressLength::INCOMPLETE || d.size() < alen.length + 6) {
        return header;
    }
    // Set before the checks, so a rejected datagram still reports its address type.
    header.atyp = d[3];
    if (d[0] != 0 || d[1] != 0) {
        header.status = Socks5UdpHeader::BAD_RESERVED;
        return header;
    }
    if (d[2] != 0) {
        header.status = Socks5UdpHeader::FRAGMENTED;
        return header;
    }
    if (header.atyp != S5AT_IPV4 && header.atyp != S5AT_IPV6) {
        header.status = Socks5UdpHeader::UNSUPPORTED_TYPE;
        return header;
    }
    header.status = Socks5UdpHeader::OK;
    // Offset at which the payload begins: 10 for IPv4, 22 for IPv6.
    header.length = alen.length + 6;
    header.destination = SocketAddress(d.substr(4, alen.length), read_port(d.data() + 4 + alen.length));
    return header;
}

// The three zeros are the reserved bytes and the fragment number. A source that is not IPv4 is
// written as IPv6, so it must hold one of the two.
Uint8Vector socks5_make_udp_header(const SocketAddress &source) {
    Uint8Vector out{0, 0, 0};
    if (source.is_ipv4()) {
        Uint8View bytes = source.addr_unmapped();
        out.push_back(S5AT_IPV4);
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
        Uint8View bytes = source.addr();
        out.push_back(S5AT_IPV6);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    put_port(out, source.port());
    return out;
}

} // namespace qv
