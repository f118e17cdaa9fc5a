/*
 * Turns a DNS stamp into the keys and certificate of a DNSCrypt session, then carries single DNS
 * messages over it. `dial` makes a fresh client keypair and has `ServerInfo` fetch and check the
 * certificate; the `ServerInfo` it returns is what later `exchange` calls need. `exchange`
 * encodes, encrypts, sends, receives, decrypts and decodes one message and keeps nothing in the
 * client. In both paths the client's own `protocol` replaces the one in the socket parameters.
 */
#include "dns/upstream/dnscrypt/dnscrypt_client.h"

#include <sodium.h>

#include <chrono>

#include "common/socket_address.h"
#include "dns/upstream/dnscrypt/dnscrypt_exchange.h"

namespace qv {

std::string ErrorCodeText<dns::dnscrypt::Client::DialError>::operator()(dns::dnscrypt::Client::DialError code) const {
    // Looked up by the numeric value of the code, so the texts must stay in the order of the
    // enumerators; a value past the end falls through to the generic text.
    static constexpr std::array<const char *, 5> TEXTS = {
            "Failed to parse DNS stamp",
            "Stamp is not for a DNSCrypt server",
            "Can not generate keypair",
            "Provider name is empty",
            "Error fetching DNSCrypt cert",
    };
    if (size_t(code) < TEXTS.size()) {
        return TEXTS[size_t(code)];
    }
    return fmt::format("Unknown dial error: {}", int(code));
}

namespace dns::dnscrypt {

static constexpr uint16_t DEFAULT_PORT = 443;

using Clock = std::chrono::steady_clock;

coro::Task<Client::DialResult> Client::dial(const ServerStamp &stamp, EventLoop &loop, Millis timeout,
        const SocketFactory *socket_factory, SocketFactory::SocketParameters socket_parameters) const {
    socket_parameters.proto = protocol;
    ServerInfo info;
    // The keypair has to exist before the fetch, because `txt_to_cert_info` already derives the
    // shared key from `secret_key`.
    if (0 != crypto_box_keypair(info.public_key.data(), info.secret_key.data())) {
        co_return make_error(DIAL_KEYPAIR_ERROR);
    }
    info.server_public_key = stamp.server_pk;
    info.server_address = stamp.server_addr_str;
    // Port 0 counts as not given, and the default is then written into the address string. An
    // address that does not parse is passed on unchanged.
    if (SocketAddress parsed(std::string_view{info.server_address}); parsed.valid() && parsed.port() == 0) {
        info.server_address = fmt::format("{}:{}", parsed.host_str(true), DEFAULT_PORT);
    }
    info.provider_name = stamp.provider_name;
    // Must come before the `back()` below, which is undefined on an empty string.
    if (info.provider_name.empty()) {
        co_return make_error(DIAL_EMPTY_PROVIDER_NAME);
    }
    if (info.provider_name.back() != '.') {
        info.provider_name.push_back('.');
    }

    ServerInfo::FetchResult fetched
            = co_await info.fetch_current_dnscrypt_cert(loop, timeout, socket_factory, std::move(socket_parameters));
    if (fetched.has_error()) {
        co_return make_error(DIAL_CERT_FETCH_ERROR, "", fetched.error());
    }
    // `encrypt` and `decrypt` read the construction, the magic and the shared key from here, so
    // the info is usable for messages only from this point on.
    info.server_cert = fetched->cert;
    co_return DialInfo{std::move(info), fetched->rtt};
}

coro::Task<Client::DialResult> Client::dial(std::string_view stamp_str, EventLoop &loop, Millis timeout,
        const SocketFactory *socket_factory, SocketFactory::SocketParameters socket_parameters) const {
    ServerStamp::FromStringResult stamp = ServerStamp::from_string(stamp_str);
    if (stamp.has_error()) {
        co_return make_error(DIAL_STAMP_PARSE_ERROR, "", stamp.error());
    }
    if (stamp->proto != SPT_DNSCRYPT) {
        co_return make_error(DIAL_NOT_DNSCRYPT_STAMP);
    }
    co_return co_await dial(*stamp, loop, timeout, socket_factory, std::move(socket_parameters));
}

coro::Task<Client::ExchangeResult> Client::exchange(const ldns_pkt &message, const ServerInfo &server_info,
        EventLoop &loop, Millis timeout, const SocketFactory *socket_factory,
        SocketFactory::SocketParameters socket_parameters) const {
    Clock::time_point start = Clock::now();
    socket_parameters.proto = protocol;
    LdnsEncodeResult encoded = create_ldns_buffer(message);
    if (encoded.has_error()) {
        co_return encoded.error();
    }
    ServerInfo::EncryptResult encrypted = server_info.encrypt(protocol, ldns_buffer_written(**encoded));
    // The plain message is not needed once encrypted, so its buffer is freed before the coroutine
    // suspends on the network.
    encoded->reset();
    if (encrypted.has_error()) {
        co_return make_error(DE_ENCRYPT_ERROR, "", encrypted.error());
    }
    ldns_buffer_ptr request = ldns_buffer_from_bytes({encrypted->packet.data(), encrypted->packet.size()});
    if (request == nullptr) {
        co_return make_error(DE_ENCRYPT_ERROR, "Out of memory");
    }
    SocketAddress server(std::string_view{server_info.server_address});

    DnsExchangeUnparsedResult reply
            = co_await dns_exchange(loop, timeout, server, *request, socket_factory, std::move(socket_parameters));
    request.reset();
    if (reply.error) {
        co_return make_error(DE_NESTED_DNS_ERROR, "", reply.error);
    }
    // The reply has to repeat the nonce half made for this very query, which is why `encrypted` is
    // kept until here.
    ServerInfo::DecryptResult plain = server_info.decrypt({reply.reply.data(), reply.reply.size()},
            {encrypted->client_nonce.data(), encrypted->client_nonce.size()}, protocol);
    if (plain.has_error()) {
        co_return make_error(DE_DECRYPT_ERROR, "", plain.error());
    }
    LdnsDecodeResult packet = create_ldns_pkt(plain->data(), plain->size());
    if (packet.has_error()) {
        co_return packet.error();
    }
    // The time runs from before the encoding, so it covers the cryptography as well as the
    // network. A truncated reply is returned like any other; the caller has to look at the flag.
    co_return ExchangeInfo{std::move(*packet), std::chrono::duration_cast<Millis>(Clock::now() - start)};
}

} // namespace dns::dnscrypt
} // namespace qv
