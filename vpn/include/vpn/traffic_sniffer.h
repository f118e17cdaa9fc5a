#pragma once

// Host-name sniffers for flows that must be routed by domain while only their address is
// known: the server name of a TLS ClientHello (or, without one, the subject common name of
// the server's certificate, readable up to TLS 1.2), the Host of an HTTP request (without
// its port), the target of an absolute-form or CONNECT request, and the server name in the
// ClientHello of a QUIC Initial. Byte-in, result-out: no sockets, no clock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/tls_reader.h"

namespace qv {

enum ParserResultStatus : uint32_t {
    /** No name can be found in this flow by this parser. */
    PARSER_RESULT_NONE = 0,
    PARSER_RESULT_FOUND = 1,
    /** A name may still come with further bytes of either direction. */
    PARSER_RESULT_MORE_DATA = 2,
    /** The client's handshake has not fully arrived yet. */
    PARSER_RESULT_INCOMPLETE = 3,
};

struct ParserResult {
    uint32_t status = PARSER_RESULT_NONE;
    /** Empty unless found. */
    std::string name;
};

/** Direction of sniffed bytes: 0 client to server, 1 server to client. */
enum SniffDirection : int {
    SNIFF_OUTGOING = 0,
    SNIFF_INCOMING = 1,
};

class Parser {
public:
    virtual ~Parser() = default;
    /** Looks at the flow's accumulated bytes, which it may empty. */
    virtual ParserResult parse(int direction, std::vector<uint8_t> &bytes) = 0;
};

/** TLS over TCP: the ClientHello's server name, else the first certificate's common name. */
class TlsParser : public Parser {
public:
    ParserResult parse(int direction, std::vector<uint8_t> &bytes) override;

private:
    enum Step { START = 0, WAIT_SERVER = 1, SERVER_HELLO_SEEN = 2 };
    /** Where reading resumes after the ServerHello, as offsets into the flow's bytes. */
    struct Position {
        TlsReaderState state = TLSR_STATE_RECORD;
        size_t input = 0;
        size_t record = 0;
        size_t record_length = 0;
    };

    ParserResult read_client_hello(std::vector<uint8_t> &bytes);
    ParserResult read_server_flight(std::vector<uint8_t> &bytes);
    ParserResult read_after_server_hello(std::vector<uint8_t> &bytes, TlsReader &reader);
    void save_position(const std::vector<uint8_t> &bytes, const TlsReader &reader);

    Step m_step = START;
    Position m_position;
};

/** HTTP/1 requests, in either direction; stateless. */
class HttpParser : public Parser {
public:
    ParserResult parse(int direction, std::vector<uint8_t> &bytes) override;
};

/** Decrypted QUIC Initial payloads of the client: the ClientHello's server name. */
class QuicParser : public Parser {
public:
    ParserResult parse(int direction, std::vector<uint8_t> &bytes) override;
};

std::unique_ptr<Parser> make_tls_parser();
std::unique_ptr<Parser> make_http_parser();

/** Sniffing state of one flow. */
struct SniffState {
    int protocol = 0;
    /** Index of the next parser of the TCP table to try. */
    size_t next = 1;
    std::unique_ptr<Parser> parser;
    /** Bytes of both directions in arrival order, until a parser empties them. */
    std::vector<uint8_t> bytes;
};

using SniffStatePtr = std::unique_ptr<SniffState>;

/**
 * Feeds bytes of a flow (TCP: stream bytes; UDP: the decrypted payload of a QUIC Initial) and
 * runs the parsers in turn: TCP tries TLS, then HTTP; anything else QUIC alone. Creates the
 * state on first use. NONE is final: later calls return NONE without parsing.
 */
ParserResult sniff(SniffStatePtr &state, int direction, int protocol, const uint8_t *data, size_t length);
/** Destroys the state; the handle is empty afterwards. */
void sniff_state_reset(SniffStatePtr &state);

} // namespace qv
