// DNSCrypt certificates and replies as the client reads them. The first byte picks the
// mode; the rest is the input:
//   0: a certificate reply (DNS message), every answer record checked as a certificate;
//   1: a certificate body after the magic, signed here so the checks past the signature run;
//   2: an encrypted reply as received;
//   3: a reply plaintext (padding included), sealed here so the unpadding runs.
// Query padding is checked on every input as well.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <stdbool.h>

#include <ldns/ldns.h>
#include <sodium.h>

#include "dns/upstream/dns_message.h"
#include "dns/upstream/dnscrypt/dnscrypt_server_info.h"

using namespace qv;
using namespace qv::dns;
using namespace qv::dns::dnscrypt;

namespace {

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

// Keys for the three parties: the provider signs certificates, while the client and the resolver
// each hold a box pair. They are random, so they differ between processes. The client must be
// complete before the loop, because salsa and chacha start as copies of it and add a certificate
// for their own cipher.
struct Fixture {
    Fixture() {
        check(sodium_init() != -1);
        crypto_sign_keypair(provider_pk, provider_sk);
        crypto_box_keypair(client.public_key.data(), client.secret_key.data());
        crypto_box_keypair(resolver_pk.data(), resolver_sk.data());
        // The client's copy of the provider key matches provider_sk, which read_signed_cert signs
        // with.
        client.server_public_key.assign(provider_pk, provider_pk + sizeof(provider_pk));
        client.provider_name = "2.dnscrypt-cert.fuzz.";
        for (CryptoConstruction c : {X_SALSA_20_POLY_1305, X_CHACHA_20_POLY_1305}) {
            ServerInfo &info = c == X_SALSA_20_POLY_1305 ? salsa : chacha;
            info = client;
            info.server_cert.es_version = c;
            info.server_cert.server_pk = resolver_pk;
            // The key agreement gives both sides the same secret, so this one key also lets
            // read_sealed act as the resolver.
            info.server_cert.shared_key = cipher_shared_key(c, client.secret_key, resolver_pk).value();
            std::memcpy(info.server_cert.magic_query.data(), "fuzzmgic", 8);
        }
    }
    uint8_t provider_pk[crypto_sign_PUBLICKEYBYTES];
    uint8_t provider_sk[crypto_sign_SECRETKEYBYTES];
    KeyArray resolver_pk{};
    KeyArray resolver_sk{};
    ServerInfo client;
    ServerInfo salsa;
    ServerInfo chacha;
};

// Built on first use and then shared by all later inputs, so the key generation is paid for once.
Fixture &fixture() {
    static Fixture f;
    return f;
}

// A refused certificate is a normal result. One that is accepted must name a known cipher and have
// a validity period that does not end before it starts.
void check_cert(const ServerInfo::TxtToCertInfoResult &r) {
    if (r.has_value()) {
        check(r->es_version == X_SALSA_20_POLY_1305 || r->es_version == X_CHACHA_20_POLY_1305);
        check(r->not_before <= r->not_after);
    }
}

void read_cert_reply(Uint8View bytes) {
    ldns_pkt_ptr pkt = message::try_decode(bytes);
    if (!pkt) {
        return;
    }
    ldns_rr_list *answers = ldns_pkt_answer(pkt.get());
    size_t count = answers != nullptr ? ldns_rr_list_rr_count(answers) : 0;
    // Records of any type are passed on, not just TXT, so txt_to_cert_info has to cope with the
    // others.
    for (size_t i = 0; i < count; ++i) {
        check_cert(fixture().client.txt_to_cert_info(*ldns_rr_list_rr(answers, i)));
    }
}

/** A TXT reply carrying "DNSC" + `body` signed with the fixture's provider key. */
void read_signed_cert(Uint8View body) {
    // The signature fills bytes 8 to 71 and covers the 52 bytes from 72 to 123, so the buffer
    // needs at least 124 bytes before signing. Of the body, the first 4 bytes stay, the next 64
    // are overwritten by the signature, and the rest follows from offset 72.
    Uint8Vector cert{'D', 'N', 'S', 'C'};
    cert.insert(cert.end(), body.begin(), body.end());
    if (cert.size() < 124) {
        cert.resize(124, 0);
    }
    crypto_sign_detached(&cert[8], nullptr, &cert[72], 52, fixture().provider_sk);
    // A character-string has a one-byte length, so 255 is the limit. Cutting after signing does no
    // harm, as the signed part ends at byte 124.
    if (cert.size() > 255) {
        cert.resize(255);
    }
    // header: one question "x." TXT, one answer with one character-string
    Uint8Vector reply{0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 1, 'x', 0, 0, 16, 0, 1};
    // 0xc00c points back to the question's name at offset 12, right after the header. The data
    // length counts the string's length byte as well: a 124-byte certificate gives 125, then 124.
    const uint8_t rr[] = {0xc0, 0x0c, 0, 16, 0, 1, 0, 0, 0, 60, uint8_t((cert.size() + 1) >> 8), uint8_t(cert.size() + 1),
            uint8_t(cert.size())};
    reply.insert(reply.end(), std::begin(rr), std::end(rr));
    reply.insert(reply.end(), cert.begin(), cert.end());
    read_cert_reply({reply.data(), reply.size()});
}

void read_encrypted(Uint8View reply) {
    uint8_t nonce[12];
    // Takes the nonce from the reply itself, at bytes 8 to 19, so the reply agrees with the nonce
    // passed to decrypt. Below 20 bytes there is none to take, and twelve '0' characters stand in.
    std::memcpy(nonce, reply.size() >= 20 ? reply.data() + 8 : reinterpret_cast<const uint8_t *>("000000000000"), 12);
    for (const ServerInfo *info : {&fixture().salsa, &fixture().chacha}) {
        auto r = info->decrypt(reply, {nonce, 12});
        if (r.has_value()) {
            check(r->size() > 16 && r->size() <= 4096);
        }
    }
}

// Builds the reply as eight fixed bytes, the nonce, then the sealed box. Only the first 12 nonce
// bytes go to decrypt, the same part read_encrypted takes from offset 8.
void read_sealed(Uint8View plain, bool chacha) {
    const ServerInfo &info = chacha ? fixture().chacha : fixture().salsa;
    if (plain.size() > 4096) {
        plain = plain.substr(0, 4096);
    }
    nonce_array nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    Uint8Vector reply{'r', '6', 'f', 'n', 'v', 'W', 'j', '8'};
    reply.insert(reply.end(), nonce.begin(), nonce.end());
    Uint8Vector box = cipher_seal(info.server_cert.es_version, plain, nonce, info.server_cert.shared_key).value();
    reply.insert(reply.end(), box.begin(), box.end());
    auto r = info.decrypt({reply.data(), reply.size()}, {nonce.data(), 12});
    if (plain.size() >= 17 && r.has_value()) {
        // The result must be a prefix of the plaintext, followed by the 0x80 that starts the
        // padding: 20 message bytes, 0x80 and 11 zeros go in as 32 bytes and come out as 20. The
        // size comparison comes first because it keeps the index in range.
        check(r->size() < plain.size() && plain[r->size()] == 0x80);
        check(std::memcmp(r->data(), plain.data(), r->size()) == 0);
    }
}

void pad(Uint8View message) {
    for (auto proto : {utils::TP_UDP, utils::TP_TCP}) {
        auto r = fixture().salsa.encrypt(proto, message);
        check(r.has_value() == (message.size() <= ServerInfo::MAX_QUERY_SIZE));
        if (r.has_value()) {
            size_t total = r->packet.size();
            // A 200-byte message needs at least 269 bytes, so the smallest total that passes is
            // 320. The cap of 1252 is not a multiple of 64 and is therefore allowed by name.
            check(total >= message.size() + 69 && total <= 1252 && (total % 64 == 0 || total == 1252));
            check(proto == utils::TP_TCP || total >= 256);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    Uint8View input{data + 1, size - 1};
    switch (data[0] % 4) {
    case 0:
        read_cert_reply(input);
        break;
    case 1:
        read_signed_cert(input);
        break;
    case 2:
        read_encrypted(input);
        break;
    case 3:
        // The mode uses only the two low bits, which leaves the next one to pick the cipher: a
        // first byte of 3 selects salsa, 7 chacha.
        read_sealed(input, (data[0] & 4) != 0);
        break;
    }
    // 1300 is above the 1252-byte packet cap, so long inputs still reach the refusal of oversized
    // queries.
    pad(input.substr(0, 1300));
    return 0;
}
