/*
 * Reads TLS handshake records step by step and reports what it meets: server hello, client hello
 * extensions, server name, certificate name. tls_parse_step calls the function for the reader's
 * current state; each one narrows the views in the reader, from input to record to message, and
 * may set the next state. A default result means there is nothing to report yet, so the loop goes
 * on; any other goes to the caller, who calls again to continue. The state and remaining views
 * live in TlsReader, so nothing is kept between calls elsewhere.
 */
#include "common/tls_reader.h"

#include <memory>

#include <openssl/x509.h>

#include "common/utils.h"

namespace qv {
namespace {

constexpr uint8_t CONTENT_TYPE_HANDSHAKE = 22;
constexpr uint16_t MIN_RECORD_VERSION = 0x0301; // SSL 3.0 and below are refused
constexpr size_t RECORD_HEADER_SIZE = 5;
constexpr size_t HANDSHAKE_HEADER_SIZE = 4;
constexpr size_t CLIENT_HELLO_RANDOM_END = 34; // version (2) + random (32)
constexpr size_t MAX_COMMON_NAME = 1024;

// The message types that read_handshake accepts; it answers any other with a failure.
enum HandshakeType : uint8_t {
    HS_CLIENT_HELLO = 1,
    HS_SERVER_HELLO = 2,
    HS_CERTIFICATE = 11,
    HS_SERVER_KEY_EXCHANGE = 12,
    HS_CERTIFICATE_REQUEST = 13,
    HS_SERVER_HELLO_DONE = 14,
};

constexpr uint16_t EXT_SERVER_NAME = 0;
constexpr uint8_t SNI_HOST_NAME = 0;

// Network byte order, high byte first: 0x01 0x00 is 256. The caller must have checked that two
// bytes are there.
uint16_t read16(const uint8_t *p) {
    return uint16_t((p[0] << 8) | p[1]);
}

uint32_t read24(const uint8_t *p) {
    uint32_t raw = p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
    return bswap24(raw);
}

// Takes one whole record off the input. Until it is complete the reader is left untouched, so the
// call can be repeated once more bytes have arrived.
TlsParseResult read_record(TlsReader &r) {
    Uint8View &in = r.input;
    if (in.size() < 2) {
        return {TLSR_WANT_MORE};
    }
    // Tested as soon as two bytes are there, so other traffic is refused without waiting for a
    // full header.
    if (in[0] != CONTENT_TYPE_HANDSHAKE) {
        return {TLSR_FAILURE};
    }
    if (in.size() < RECORD_HEADER_SIZE) {
        return {TLSR_WANT_MORE};
    }
    // The length field leaves out the header, so a length of 256 makes 261 bytes. The total goes
    // back with TLSR_WANT_MORE to tell the caller how much the record needs.
    size_t full = RECORD_HEADER_SIZE + read16(&in[3]);
    if (in.size() < full) {
        return {TLSR_WANT_MORE, full};
    }
    if (read16(&in[1]) < MIN_RECORD_VERSION) {
        return {TLSR_FAILURE};
    }
    r.record = in.substr(RECORD_HEADER_SIZE, full - RECORD_HEADER_SIZE);
    in.remove_prefix(full);
    r.state = TLSR_STATE_HANDSHAKE;
    return {};
}

// Takes one message off the record, which may hold several. An empty record sends the reader back
// for the next one.
TlsParseResult read_handshake(TlsReader &r) {
    Uint8View &rec = r.record;
    if (rec.empty()) {
        r.state = TLSR_STATE_RECORD;
        return {TLSR_NEXT_RECORD};
    }
    if (rec.size() < HANDSHAKE_HEADER_SIZE) {
        return {TLSR_FAILURE};
    }
    uint8_t type = rec[0];
    size_t length = read24(&rec[1]);
    // Messages split over records are not joined.
    if (rec.size() - HANDSHAKE_HEADER_SIZE < length) {
        return {TLSR_FAILURE};
    }
    // The message is set aside and cut from the record before the type is examined, so the later
    // states work on message while record already points behind it.
    r.message = rec.substr(HANDSHAKE_HEADER_SIZE, length);
    rec.remove_prefix(HANDSHAKE_HEADER_SIZE + length);
    switch (type) {
    case HS_CLIENT_HELLO:
        r.state = TLSR_STATE_CLIENT_HELLO;
        return {};
    case HS_SERVER_HELLO:
        // The state stays at handshake here and for the types skipped below, so the next step goes
        // on with the rest of the record.
        return {TLSR_SERVER_HELLO};
    case HS_CERTIFICATE:
        r.state = TLSR_STATE_CERTIFICATE;
        return {};
    case HS_SERVER_KEY_EXCHANGE:
    case HS_CERTIFICATE_REQUEST:
    case HS_SERVER_HELLO_DONE:
        return {TLSR_NEXT_RECORD};
    default:
        return {TLSR_FAILURE};
    }
}

// Skips the variable-length fields before the extensions: session id, cipher suites and
// compression methods. Each length is compared with what is left after pos, a subtraction that
// cannot wrap because pos never passes the end.
TlsParseResult read_client_hello(TlsReader &r) {
    Uint8View msg = r.message;
    // At least 35 bytes are needed, so that the session id length at index 34 can be read.
    if (msg.size() <= CLIENT_HELLO_RANDOM_END) {
        return {TLSR_FAILURE};
    }
    size_t pos = CLIENT_HELLO_RANDOM_END;
    size_t session_id = msg[pos++];
    if (session_id > msg.size() - pos) {
        return {TLSR_FAILURE};
    }
    // A 32-byte session id moves pos from 35 to 67, where the cipher suite length starts.
    pos += session_id;
    if (msg.size() - pos < 2) {
        return {TLSR_FAILURE};
    }
    size_t ciphers = read16(&msg[pos]);
    pos += 2;
    if (ciphers > msg.size() - pos) {
        return {TLSR_FAILURE};
    }
    pos += ciphers;
    if (msg.size() - pos < 1) {
        return {TLSR_FAILURE};
    }
    size_t compression = msg[pos++];
    if (compression > msg.size() - pos) {
        return {TLSR_FAILURE};
    }
    pos += compression;
    r.message = msg.substr(pos);
    r.state = TLSR_STATE_EXTENSIONS;
    return {TLSR_EXTENSIONS, r.message.size()};
}

TlsParseResult read_extensions(TlsReader &r) {
    Uint8View &msg = r.message;
    if (msg.size() < 2 || read16(&msg[0]) > msg.size() - 2) {
        return {TLSR_FAILURE};
    }
    msg.remove_prefix(2);
    r.state = TLSR_STATE_EXTENSION;
    return {};
}

// Handles one extension per call: two bytes of type, two of length, then the body. When none is
// left, the reader goes back to the record for a further message.
TlsParseResult read_extension(TlsReader &r) {
    Uint8View &msg = r.message;
    if (msg.empty()) {
        r.state = TLSR_STATE_HANDSHAKE;
        return {};
    }
    if (msg.size() < 4) {
        return {TLSR_FAILURE};
    }
    uint16_t type = read16(&msg[0]);
    size_t length = read16(&msg[2]);
    if (length > msg.size() - 4) {
        return {TLSR_FAILURE};
    }
    Uint8View ext = msg.substr(4, length);
    if (type != EXT_SERVER_NAME) {
        msg.remove_prefix(4 + length);
        return {};
    }
    if (ext.size() < 2) {
        return {TLSR_FAILURE};
    }
    size_t list_length = read16(&ext[0]);
    if (list_length > ext.size() - 2) {
        return {TLSR_FAILURE};
    }
    Uint8View list = ext.substr(2, list_length);
    // Each entry is a type byte, a two-byte length and the name. More than 2 bytes left means the
    // 3-byte header is complete and size() - 3 cannot wrap. An entry with an 11-byte name of
    // another type is passed over by 14 bytes.
    while (list.size() > 2) {
        uint8_t name_type = list[0];
        size_t name_length = read16(&list[1]);
        if (name_length > list.size() - 3) {
            return {TLSR_FAILURE};
        }
        if (name_type == SNI_HOST_NAME) {
            // data() + 3, not &list[3]: an empty name may end exactly at the end of the list.
            r.server_name = {reinterpret_cast<const char *>(list.data() + 3), name_length};
            // Cut off the extension before returning, so that the next call resumes behind it
            // instead of reporting the same name again.
            msg.remove_prefix(4 + length);
            return {TLSR_SERVER_NAME};
        }
        list.remove_prefix(3 + name_length);
    }
    msg.remove_prefix(4 + length);
    return {};
}

// Reads the subject's common name from the first certificate in the list; the ones after it are
// not looked at. The message starts with the list length and the first certificate's length, 3
// bytes each, so the DER data begins at offset 6.
TlsParseResult read_certificate(TlsReader &r) {
    Uint8View msg = r.message;
    if (msg.size() < 3) {
        return {TLSR_FAILURE};
    }
    size_t list_length = read24(&msg[0]);
    // A list of at least 3 bytes guarantees that the certificate length at offset 3 is present and
    // that list_length - 3 below cannot wrap.
    if (list_length <= 2 || list_length > msg.size() - 3) {
        return {TLSR_FAILURE};
    }
    size_t cert_length = read24(&msg[3]);
    if (cert_length > list_length - 3) {
        return {TLSR_FAILURE};
    }
    const uint8_t *der = msg.data() + 6; // may be the end of the message
    std::unique_ptr<X509, decltype(&X509_free)> cert{d2i_X509(nullptr, &der, long(cert_length)), &X509_free};
    if (cert == nullptr) {
        return {TLSR_FAILURE};
    }
    // This points into the certificate and is released with it, so it must not be freed here.
    X509_NAME *subject = X509_get_subject_name(cert.get());
    if (subject == nullptr) {
        return {TLSR_FAILURE};
    }
    char name[MAX_COMMON_NAME];
    int length = X509_NAME_get_text_by_NID(subject, NID_commonName, name, sizeof(name));
    // Negative when the subject has no common name. The old name is cleared so that it cannot pass
    // for this certificate's.
    if (length < 0) {
        r.common_name.clear();
        return {TLSR_FAILURE};
    }
    r.common_name.assign(name, size_t(length));
    r.state = TLSR_STATE_HANDSHAKE;
    return {TLSR_CERTIFICATE};
}

} // namespace
} // namespace qv

qv::TlsParseResult tls_parse_step(qv::TlsReader *reader) {
    using namespace qv;
    for (;;) {
        TlsParseResult result;
        switch (reader->state) {
        case TLSR_STATE_RECORD:
            result = read_record(*reader);
            break;
        case TLSR_STATE_HANDSHAKE:
            result = read_handshake(*reader);
            break;
        case TLSR_STATE_CLIENT_HELLO:
            result = read_client_hello(*reader);
            break;
        case TLSR_STATE_EXTENSIONS:
            result = read_extensions(*reader);
            break;
        case TLSR_STATE_EXTENSION:
            result = read_extension(*reader);
            break;
        case TLSR_STATE_CERTIFICATE:
            result = read_certificate(*reader);
            break;
        default:
            return {TLSR_FAILURE};
        }
        // Each step that gets past this point has consumed bytes or changed the state, so the loop
        // cannot spin in place.
        if (result.result != qv::TlsReaderResult{}) {
            return result;
        }
    }
}
