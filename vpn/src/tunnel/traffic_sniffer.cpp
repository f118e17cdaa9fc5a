/*
 * Finds the host name a connection is meant for by reading the bytes it has carried so far. sniff
 * keeps one state per connection, with the collected bytes and the parser now at work: TCP starts
 * with TLS and can fall back to HTTP, while other protocols get the QUIC parser. A parser that
 * answers PARSER_RESULT_NONE gives way to the next one, which reads the same buffer; with another
 * answer it stays in place for the next call. The parsers read the buffer through views, so
 * whatever must outlive a call is kept as a copied string or as an offset.
 */
#include "vpn/traffic_sniffer.h"

#include <algorithm>
#include <string_view>

#include "common/quic_initial.h"
#include "common/text_utils.h"

namespace qv {
namespace {

constexpr int SNIFFED_PROTO_TCP = 6;
constexpr size_t TCP_PARSER_COUNT = 2;

ParserResult result(uint32_t status) {
    return {status, {}};
}

/**
 * A name goes to the log, the exclusion caches and the application: one holding a control
 * byte, a blank, DEL or any byte above it counts as not found.
 */
ParserResult found(std::string_view name) {
    // Letters, digits, dots and punctuation pass; a raw UTF-8 name fails on its first byte above
    // 0x7e, while its "xn--" form passes.
    bool clean = std::all_of(name.begin(), name.end(), [](char c) {
        return uint8_t(c) > 0x20 && uint8_t(c) < 0x7f;
    });
    if (!clean) {
        return {PARSER_RESULT_NONE, {}};
    }
    return {PARSER_RESULT_FOUND, std::string(name)};
}

// The view must point into bytes. A view without data maps to the end of the buffer, so cutting
// there later yields an empty view and not a meaningless pointer difference.
size_t offset_in(const std::vector<uint8_t> &bytes, Uint8View view) {
    return view.data() != nullptr ? size_t(view.data() - bytes.data()) : bytes.size();
}

bool is_letter(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/** "host:port" -> "host", "[v6]:port" -> "[v6]"; anything else (":port" too) as it is. */
std::string_view strip_port(std::string_view host) {
    // The colons inside brackets belong to the IPv6 address, so the cut is at the bracket; without
    // a closing one the text is left alone.
    if (host.starts_with('[')) {
        size_t close = host.find(']');
        return close != host.npos ? host.substr(0, close + 1) : host;
    }
    size_t colon = host.rfind(':');
    // With more than one colon this is a bare IPv6 address such as 2001:db8::1, whose last group
    // must not be taken for a port.
    if (colon == host.npos || host.find(':') != colon) {
        return host;
    }
    // An empty port counts as digits, so "example.org:" becomes "example.org", while
    // "example.org:http" stays whole.
    std::string_view port = host.substr(colon + 1);
    bool digits = std::all_of(port.begin(), port.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    return digits && colon > 0 ? host.substr(0, colon) : host;
}

} // namespace

// Moves from START to WAIT_SERVER to SERVER_HELLO_SEEN. Once the client hello has been read
// without a name, outgoing calls only ask for more data, and the answer has to come from the
// server's certificate.
ParserResult TlsParser::parse(int direction, std::vector<uint8_t> &bytes) {
    switch (m_step) {
    case START:
        return direction == SNIFF_OUTGOING ? read_client_hello(bytes) : result(PARSER_RESULT_NONE);
    case WAIT_SERVER:
        return direction == SNIFF_OUTGOING ? result(PARSER_RESULT_MORE_DATA) : read_server_flight(bytes);
    case SERVER_HELLO_SEEN:
        if (direction == SNIFF_OUTGOING) {
            return result(PARSER_RESULT_MORE_DATA);
        } else {
            // The reader is rebuilt from offsets on each call, because sniff may have reallocated
            // the buffer while appending and old views would dangle.
            TlsReader reader;
            reader.state = m_position.state;
            reader.input = Uint8View(bytes.data(), bytes.size()).substr(std::min(m_position.input, bytes.size()));
            reader.record = Uint8View(bytes.data(), bytes.size()).substr(m_position.record, m_position.record_length);
            return read_after_server_hello(bytes, reader);
        }
    }
    return result(PARSER_RESULT_NONE);
}

// An incomplete hello leaves the buffer as it is and is parsed again from the start when more
// bytes come. Input that is no client hello also leaves it untouched, so the HTTP parser can read
// the same bytes.
ParserResult TlsParser::read_client_hello(std::vector<uint8_t> &bytes) {
    TlsReader reader;
    reader.input = {bytes.data(), bytes.size()};
    TlsParseResult r = tls_parse_step(&reader);
    if (r.result == TLSR_WANT_MORE) {
        return result(PARSER_RESULT_INCOMPLETE);
    }
    if (r.result != TLSR_EXTENSIONS) {
        return result(PARSER_RESULT_NONE);
    }
    bool has_extensions = r.value > 0;
    r = tls_parse_step(&reader);
    // An empty server name is passed over, and the search goes on through the remaining
    // extensions.
    while (r.result == TLSR_SERVER_NAME && reader.server_name.empty()) {
        r = tls_parse_step(&reader);
    }
    if (r.result == TLSR_SERVER_NAME) {
        // The name is a view into bytes, so found must copy it before the buffer is cleared.
        ParserResult out = found(reader.server_name);
        bytes.clear();
        return out;
    }
    // A failure rules the connection out only if the hello reported extensions; without them there
    // was simply nothing more to read.
    if (r.result == TLSR_FAILURE && has_extensions) {
        return result(PARSER_RESULT_NONE);
    }
    // No server name: the server's certificate may still name the host.
    m_step = WAIT_SERVER;
    // read_server_flight parses from the front of the buffer, so the client's hello has to be gone
    // before the server's bytes arrive.
    bytes.clear();
    return result(PARSER_RESULT_MORE_DATA);
}

// Until a server hello can be read, the step stays WAIT_SERVER and each call starts again from the
// front of the buffer.
ParserResult TlsParser::read_server_flight(std::vector<uint8_t> &bytes) {
    TlsReader reader;
    reader.input = {bytes.data(), bytes.size()};
    if (tls_parse_step(&reader).result != TLSR_SERVER_HELLO) {
        return result(PARSER_RESULT_MORE_DATA);
    }
    m_step = SERVER_HELLO_SEEN;
    save_position(bytes, reader);
    return read_after_server_hello(bytes, reader);
}

// Walks the handshake up to the first certificate and takes its common name. The position is saved
// at each record boundary and before asking for more data, so the next call resumes there and does
// not repeat the server hello.
ParserResult TlsParser::read_after_server_hello(std::vector<uint8_t> &bytes, TlsReader &reader) {
    for (;;) {
        TlsParseResult r = tls_parse_step(&reader);
        switch (r.result) {
        case TLSR_CERTIFICATE:
            return reader.common_name.empty() ? result(PARSER_RESULT_NONE) : found(reader.common_name);
        case TLSR_NEXT_RECORD:
            if (reader.state != TLSR_STATE_RECORD) {
                // A key exchange, certificate request or hello-done before any certificate.
                return result(PARSER_RESULT_NONE);
            }
            save_position(bytes, reader);
            continue;
        case TLSR_WANT_MORE:
        case TLSR_SERVER_HELLO:
            save_position(bytes, reader);
            return result(PARSER_RESULT_MORE_DATA);
        default:
            return result(PARSER_RESULT_NONE);
        }
    }
}

// Stores offsets into the buffer, which stay right when the vector grows and moves; parse turns
// them back into views.
void TlsParser::save_position(const std::vector<uint8_t> &bytes, const TlsReader &reader) {
    m_position.state = reader.state;
    m_position.input = offset_in(bytes, reader.input);
    m_position.record = offset_in(bytes, reader.record);
    m_position.record_length = reader.record.size();
}

// Keeps nothing between calls and answers either found or none, so a request is judged on the
// bytes present at that call.
ParserResult HttpParser::parse(int, std::vector<uint8_t> &bytes) {
    std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    size_t method = 0;
    // The loop may count to 33, which lets the check below tell an overlong word from a method of
    // exactly 32 letters.
    while (method < text.size() && method <= 32 && is_letter(uint8_t(text[method]))) {
        ++method;
    }
    if (method < 3 || method > 32 || method >= text.size() || !utils::is_space(text[method])) {
        return result(PARSER_RESULT_NONE);
    }
    std::string_view rest = text.substr(method);

    if (size_t host = rest.find("Host:"); host != rest.npos) {
        std::string_view value = rest.substr(host + 5);
        value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
        size_t end = value.find_first_of("\r\n");
        // The value counts only when its line end has arrived; otherwise a name cut by a segment
        // border, "exam" for "example.org", would be reported as whole.
        if (end != value.npos && end > 0) {
            // The port is not part of the name: "example.org:8080" is example.org.
            return found(strip_port(value.substr(0, end)));
        }
    }

    std::string_view target = rest;
    target.remove_prefix(std::min(target.find_first_not_of(" \t"), target.size()));
    // A target that is only a path names no host, and the Host header has already been tried.
    if (target.starts_with('/')) {
        return result(PARSER_RESULT_NONE);
    }
    std::string_view host = target;
    if (size_t scheme = target.find("://"); scheme != target.npos) {
        host = target.substr(scheme + 3);
        if (host.empty()) {
            return result(PARSER_RESULT_NONE);
        }
    }
    size_t end = host.find_first_of("\t /:");
    if (end == host.npos) {
        return result(PARSER_RESULT_NONE);
    }
    return found(host.substr(0, end));
}

ParserResult QuicParser::parse(int direction, std::vector<uint8_t> &bytes) {
    if (direction != SNIFF_OUTGOING) {
        return result(PARSER_RESULT_NONE);
    }
    std::optional<std::vector<uint8_t>> crypto = quic_assemble_crypto_data(bytes.size(), bytes.data());
    if (!crypto.has_value()) {
        return result(PARSER_RESULT_NONE);
    }
    // CRYPTO data carries handshake messages without the TLS record layer, so the reader starts in
    // the handshake state with the whole data as its record.
    TlsReader reader;
    reader.state = TLSR_STATE_HANDSHAKE;
    reader.record = {crypto->data(), crypto->size()};
    for (;;) {
        TlsParseResult r = tls_parse_step(&reader);
        switch (r.result) {
        case TLSR_EXTENSIONS:
            continue;
        case TLSR_SERVER_NAME:
            if (reader.server_name.empty()) {
                continue;
            }
            return found(reader.server_name);
        case TLSR_FAILURE:
        case TLSR_WANT_MORE:
            // The handshake message runs on in a later Initial.
            return result(PARSER_RESULT_INCOMPLETE);
        default:
            return result(PARSER_RESULT_NONE);
        }
    }
}

std::unique_ptr<Parser> make_tls_parser() {
    return std::make_unique<TlsParser>();
}

std::unique_ptr<Parser> make_http_parser() {
    return std::make_unique<HttpParser>();
}

// Call it with each new piece of traffic; the first call creates the state and fixes the protocol.
// When the parsers have run out, parser stays null and later calls answer none at once, until
// sniff_state_reset drops the state and a new one starts.
ParserResult sniff(SniffStatePtr &state, int direction, int protocol, const uint8_t *data, size_t length) {
    using Factory = std::unique_ptr<Parser> (*)();
    static constexpr Factory TCP_PARSERS[TCP_PARSER_COUNT] = {&make_tls_parser, &make_http_parser};

    if (state == nullptr) {
        state = std::make_unique<SniffState>();
        state->protocol = protocol;
        if (protocol == SNIFFED_PROTO_TCP) {
            state->parser = TCP_PARSERS[0]();
        } else {
            state->parser = std::make_unique<QuicParser>();
        }
    }
    if (length > 0) {
        state->bytes.insert(state->bytes.end(), data, data + length);
    }
    while (state->parser != nullptr) {
        ParserResult r = state->parser->parse(direction, state->bytes);
        if (r.status != PARSER_RESULT_NONE) {
            return r;
        }
        // The buffer is kept across the change, so the next parser sees the traffic from where the
        // last one left it.
        if (state->protocol == SNIFFED_PROTO_TCP && state->next < TCP_PARSER_COUNT) {
            state->parser = TCP_PARSERS[state->next++]();
        } else {
            state->parser.reset();
        }
    }
    return result(PARSER_RESULT_NONE);
}

void sniff_state_reset(SniffStatePtr &state) {
    state.reset();
}

} // namespace qv
