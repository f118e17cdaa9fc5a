#pragma once

// Helpers of the DNSCrypt tests: provider keys and certificates signed here, TXT replies
// carrying them, and a loopback DNSCrypt resolver of our own (UDP and TCP on one port)
// built on libsodium directly.

#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>

#include <sodium.h>

#include "dns/upstream/dnscrypt/dnscrypt_cipher.h"
#include "dns/upstream/stamp/server_stamp.h"
#include "upstream_test_utils.h"

namespace qv::dns::test {

/** The cause of `error` when it is an error of `C`, else null. */
template <typename C, typename E>
const ErrorImpl<C> *cause_of(const ErrorImpl<E> &error) {
    return dynamic_cast<const ErrorImpl<C> *>(error.cause.get());
}

/** The code of the cause of `error`; none when the cause is missing or of another type. */
template <typename C, typename E>
std::optional<C> cause_code(const ErrorImpl<E> &error) {
    const ErrorImpl<C> *cause = cause_of<C>(error);
    return cause != nullptr ? std::optional<C>(cause->code) : std::nullopt;
}

inline int64_t now_seconds() {
    return int64_t(std::time(nullptr));
}

/** The provider's Ed25519 signing key pair. */
struct ProviderKeys {
    std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    ProviderKeys() {
        crypto_sign_keypair(pk.data(), sk.data());
    }
    Uint8Vector public_key() const {
        return {pk.begin(), pk.end()};
    }
};

/** One resolver certificate with its short-term key pair. */
struct TestCert {
    uint16_t es_version = dnscrypt::X_SALSA_20_POLY_1305;
    uint32_t serial = 1;
    int64_t not_before = now_seconds() - 60;
    int64_t not_after = now_seconds() + 3600;
    std::array<uint8_t, 8> magic{'q', 'v', 'm', 'a', 'g', 'i', 'c', '1'};
    dnscrypt::KeyArray resolver_pk{};
    dnscrypt::KeyArray resolver_sk{};

    TestCert() {
        crypto_box_keypair(resolver_pk.data(), resolver_sk.data());
    }
    static TestCert make(uint16_t es, uint32_t serial, int64_t not_before, int64_t not_after, char magic_tag = '1') {
        TestCert c;
        c.es_version = es;
        c.serial = serial;
        c.not_before = not_before;
        c.not_after = not_after;
        c.magic[7] = uint8_t(magic_tag);
        return c;
    }

    /** The 124-byte certificate signed by `provider`. */
    Uint8Vector bytes(const ProviderKeys &provider) const {
        Uint8Vector cert{'D', 'N', 'S', 'C', uint8_t(es_version >> 8), uint8_t(es_version), 0, 0};
        cert.resize(72, 0);
        cert.insert(cert.end(), resolver_pk.begin(), resolver_pk.end());
        cert.insert(cert.end(), magic.begin(), magic.end());
        for (uint32_t v : {serial, uint32_t(not_before), uint32_t(not_after)}) {
            cert.insert(cert.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
        }
        crypto_sign_detached(&cert[8], nullptr, &cert[72], 52, provider.sk.data());
        return cert;
    }

    /** The key shared with a client public key. */
    dnscrypt::KeyArray shared_key(const uint8_t *client_pk) const {
        dnscrypt::KeyArray k{};
        int r = es_version == dnscrypt::X_CHACHA_20_POLY_1305
                ? crypto_box_curve25519xchacha20poly1305_beforenm(k.data(), client_pk, resolver_sk.data())
                : crypto_box_beforenm(k.data(), client_pk, resolver_sk.data());
        if (r != 0) {
            k.fill(0); // a weak client key: nothing will open
        }
        return k;
    }
};

/** Seals with the certificate's construction (libsodium's afternm calls). */
inline Uint8Vector test_seal(uint16_t es, Uint8View plain, const uint8_t *nonce, const dnscrypt::KeyArray &key) {
    Uint8Vector box(plain.size() + 16);
    if (es == dnscrypt::X_CHACHA_20_POLY_1305) {
        crypto_box_curve25519xchacha20poly1305_easy_afternm(box.data(), plain.data(), plain.size(), nonce, key.data());
    } else {
        crypto_box_easy_afternm(box.data(), plain.data(), plain.size(), nonce, key.data());
    }
    return box;
}

inline std::optional<Uint8Vector> test_open(uint16_t es, Uint8View box, const uint8_t *nonce, const dnscrypt::KeyArray &key) {
    if (box.size() < 16) {
        return std::nullopt;
    }
    Uint8Vector plain(box.size() - 16);
    int r = es == dnscrypt::X_CHACHA_20_POLY_1305
            ? crypto_box_curve25519xchacha20poly1305_open_easy_afternm(
                    plain.data(), box.data(), box.size(), nonce, key.data())
            : crypto_box_open_easy_afternm(plain.data(), box.data(), box.size(), nonce, key.data());
    if (r != 0) {
        return std::nullopt;
    }
    return plain;
}

/**
 * A server reply to a query of `client_nonce`: "r6fnvWj8", the nonce (the client half
 * and 12 bytes of ours), and `plain` padded to `padded_size` (0: the next multiple of 64).
 */
inline Uint8Vector test_encrypted_reply(const TestCert &cert, const uint8_t *client_pk, Uint8View client_nonce,
        Uint8View plain, size_t padded_size = 0, bool pad = true) {
    Uint8Vector padded(plain.begin(), plain.end());
    if (pad) {
        padded.push_back(0x80);
        size_t target = padded_size != 0 ? padded_size : (padded.size() + 63) / 64 * 64;
        padded.resize(std::max(target, padded.size()), 0);
    }
    uint8_t nonce[24];
    std::memcpy(nonce, client_nonce.data(), 12);
    randombytes_buf(nonce + 12, 12);
    Uint8Vector out{'r', '6', 'f', 'n', 'v', 'W', 'j', '8'};
    out.insert(out.end(), nonce, nonce + 24);
    Uint8Vector box = test_seal(cert.es_version, {padded.data(), padded.size()}, nonce, cert.shared_key(client_pk));
    out.insert(out.end(), box.begin(), box.end());
    return out;
}

/** A TXT answer to `query` (wire form) with one record per certificate, each split in strings of `chunk` bytes. */
inline Uint8Vector txt_reply(const Uint8Vector &query, const std::vector<Uint8Vector> &certs, size_t chunk = 255,
        bool truncated = false) {
    Uint8Vector reply = make_reply(query, {}, std::nullopt, truncated);
    reply[6] = uint8_t(certs.size() >> 8);
    reply[7] = uint8_t(certs.size());
    for (const Uint8Vector &cert : certs) {
        Uint8Vector rdata;
        for (size_t pos = 0; pos < cert.size(); pos += chunk) {
            size_t n = std::min(chunk, cert.size() - pos);
            rdata.push_back(uint8_t(n));
            rdata.insert(rdata.end(), cert.begin() + long(pos), cert.begin() + long(pos + n));
        }
        const uint8_t rr[] = {0xc0, 0x0c, 0, 16, 0, 1, 0, 0, 0, 60, uint8_t(rdata.size() >> 8), uint8_t(rdata.size())};
        reply.insert(reply.end(), std::begin(rr), std::end(rr));
        reply.insert(reply.end(), rdata.begin(), rdata.end());
    }
    return reply;
}

/** An "sdns://" DNSCrypt stamp. */
inline std::string dnscrypt_stamp(std::string address, Uint8Vector provider_pk, std::string provider_name) {
    ServerStamp stamp;
    stamp.proto = SPT_DNSCRYPT;
    stamp.props = 0;
    stamp.server_addr_str = std::move(address);
    stamp.server_pk = std::move(provider_pk);
    stamp.provider_name = std::move(provider_name);
    return stamp.str();
}

/**
 * A loopback DNSCrypt resolver on one port for UDP and TCP, on its own thread. Plain TXT
 * queries get the current certificates; encrypted queries are opened with the certificate
 * of their client magic and handed to `answer` (the plain query and its transport), whose
 * reply is padded and sealed; no reply means no answer. Counts certificate and encrypted
 * queries and keeps the size of the last encrypted query.
 */
class FakeDnscryptServer {
public:
    using AnswerFn = std::function<std::optional<Uint8Vector>(const Uint8Vector &query, utils::TransportProtocol proto)>;

    /** On `host` and an ephemeral port, or on `port` (not bound when it is taken). */
    explicit FakeDnscryptServer(std::vector<TestCert> certs, AnswerFn answer = default_answer,
            std::string host = "127.0.0.1", uint16_t port = 0)
            : m_certs(std::move(certs))
            , m_answer(std::move(answer)) {
        for (int attempt = 0; attempt < (port == 0 ? 20 : 1) && !m_bound; ++attempt) {
            bind_sockets(host, port);
        }
        pipe(m_stop);
        m_thread = std::thread([this] {
            run();
        });
    }
    ~FakeDnscryptServer() {
        write(m_stop[1], "x", 1);
        m_thread.join();
        for (int fd : m_conns) {
            close(fd);
        }
        close(m_udp);
        close(m_listen);
        close(m_stop[0]);
        close(m_stop[1]);
    }

    /** An A record 192.0.2.1 for every question. */
    static std::optional<Uint8Vector> default_answer(const Uint8Vector &query, utils::TransportProtocol) {
        return make_reply(query, {Ipv4Address{192, 0, 2, 1}});
    }

    bool bound() const {
        return m_bound;
    }
    std::string address() const {
        return m_address.str();
    }
    std::string stamp(std::string provider_name = "2.dnscrypt-cert.test") const {
        return dnscrypt_stamp(address(), provider.public_key(), std::move(provider_name));
    }
    void set_certs(std::vector<TestCert> certs) {
        std::scoped_lock l(m_mutex);
        m_certs = std::move(certs);
    }
    /** Certificate replies come back with TC set (over UDP). */
    void set_truncate_certs(bool on) {
        m_truncate_certs = on;
    }
    /** Replies are sealed with a key the client does not share. */
    void set_wrong_reply_key(bool on) {
        m_wrong_reply_key = on;
    }
    /** Waits until `pred()` holds (checked after every query). */
    bool wait_for(const std::function<bool()> &pred) {
        std::unique_lock l(m_mutex);
        return m_cond.wait_for(l, WAIT_LIMIT, pred);
    }
    /** The last byte of the client magic of the last encrypted query (0 before any). */
    char last_magic_tag() const {
        return m_last_magic_tag;
    }
    int cert_queries() const {
        return m_cert_queries;
    }
    int udp_queries() const {
        return m_udp_queries;
    }
    int tcp_queries() const {
        return m_tcp_queries;
    }
    size_t last_query_size() const {
        return m_last_query_size;
    }
    std::string last_cert_name() {
        std::scoped_lock l(m_mutex);
        return m_last_cert_name;
    }

    ProviderKeys provider;

private:
    void bind_sockets(const std::string &host, uint16_t port) {
        m_udp = socket(AF_INET, SOCK_DGRAM, 0);
        SocketAddress any(host, port);
        if (bind(m_udp, any.c_sockaddr(), any.c_socklen()) != 0) {
            close(m_udp);
            m_udp = -1;
            return;
        }
        m_address = TcpListener::local_address(m_udp);
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        if (bind(m_listen, m_address.c_sockaddr(), m_address.c_socklen()) == 0 && listen(m_listen, 16) == 0) {
            m_bound = true;
            return;
        }
        close(m_udp);
        close(m_listen);
        m_udp = m_listen = -1;
    }

    std::optional<Uint8Vector> respond(const Uint8Vector &query, utils::TransportProtocol proto) {
        std::vector<TestCert> certs;
        {
            std::scoped_lock l(m_mutex);
            certs = m_certs;
        }
        for (const TestCert &cert : certs) {
            if (query.size() < 68 || !std::equal(cert.magic.begin(), cert.magic.end(), query.begin())) {
                continue;
            }
            (proto == utils::TP_UDP ? m_udp_queries : m_tcp_queries)++;
            m_last_query_size = query.size();
            m_last_magic_tag = char(cert.magic[7]);
            notify();
            const uint8_t *client_pk = &query[8];
            uint8_t nonce[24] = {};
            std::memcpy(nonce, &query[40], 12);
            auto padded = test_open(cert.es_version, {&query[52], query.size() - 52}, nonce, cert.shared_key(client_pk));
            if (!padded.has_value()) {
                return std::nullopt;
            }
            size_t length = 0;
            if (sodium_unpad(&length, padded->data(), padded->size(), padded->size()) != 0) {
                return std::nullopt;
            }
            padded->resize(length);
            std::optional<Uint8Vector> plain = m_answer(*padded, proto);
            if (!plain.has_value()) {
                return std::nullopt;
            }
            return test_encrypted_reply(m_wrong_reply_key ? TestCert{} : cert, client_pk, {&query[40], 12},
                    {plain->data(), plain->size()});
        }
        if (qtype_of(query) == 16) {
            ++m_cert_queries;
            std::vector<Uint8Vector> records;
            for (const TestCert &cert : certs) {
                records.push_back(cert.bytes(provider));
            }
            {
                std::scoped_lock l(m_mutex);
                m_last_cert_name = question_name(query);
                m_cond.notify_all();
            }
            return txt_reply(query, records, 255, m_truncate_certs);
        }
        return std::nullopt;
    }

    void notify() {
        std::scoped_lock l(m_mutex);
        m_cond.notify_all();
    }

    static std::string question_name(const Uint8Vector &query) {
        std::string name;
        for (size_t pos = 12; pos < query.size() && query[pos] != 0; pos += 1 + query[pos]) {
            name.append(reinterpret_cast<const char *>(&query[pos + 1]), query[pos]);
            name.push_back('.');
        }
        return name;
    }

    void run() {
        std::map<int, Uint8Vector> inputs;
        while (true) {
            std::vector<pollfd> fds{{m_stop[0], POLLIN, 0}, {m_udp, POLLIN, 0}, {m_listen, POLLIN, 0}};
            for (int fd : m_conns) {
                fds.push_back({fd, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), -1) <= 0) {
                continue;
            }
            if (fds[0].revents) {
                return;
            }
            if (fds[1].revents & POLLIN) {
                uint8_t buf[65536];
                SockAddrStorage from{};
                socklen_t len = sizeof(from);
                ssize_t r = recvfrom(m_udp, buf, sizeof(buf), 0, &from.sa, &len);
                if (r > 0) {
                    if (auto reply = respond(Uint8Vector(buf, buf + r), utils::TP_UDP)) {
                        sendto(m_udp, reply->data(), reply->size(), 0, &from.sa, len);
                    }
                }
            }
            if (fds[2].revents & POLLIN) {
                int fd = accept(m_listen, nullptr, nullptr);
                if (fd >= 0) {
                    m_conns.push_back(fd);
                }
            }
            for (size_t i = 3; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    continue;
                }
                int fd = fds[i].fd;
                uint8_t buf[4096];
                ssize_t r = recv(fd, buf, sizeof(buf), 0);
                if (r <= 0) {
                    close(fd);
                    inputs.erase(fd);
                    std::erase(m_conns, fd);
                    continue;
                }
                Uint8Vector &in = inputs[fd];
                in.insert(in.end(), buf, buf + r);
                while (in.size() >= 2 && in.size() >= size_t(2 + ((in[0] << 8) | in[1]))) {
                    size_t n = (in[0] << 8) | in[1];
                    Uint8Vector query(in.begin() + 2, in.begin() + 2 + long(n));
                    in.erase(in.begin(), in.begin() + 2 + long(n));
                    if (auto reply = respond(query, utils::TP_TCP)) {
                        write_all(fd, framed(*reply));
                    }
                }
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<TestCert> m_certs;
    AnswerFn m_answer;
    std::string m_last_cert_name;
    int m_udp = -1;
    int m_listen = -1;
    bool m_bound = false;
    SocketAddress m_address;
    int m_stop[2] = {-1, -1};
    std::vector<int> m_conns;
    std::atomic<bool> m_truncate_certs{false};
    std::atomic<bool> m_wrong_reply_key{false};
    std::atomic<char> m_last_magic_tag{0};
    std::atomic<int> m_cert_queries{0};
    std::atomic<int> m_udp_queries{0};
    std::atomic<int> m_tcp_queries{0};
    std::atomic<size_t> m_last_query_size{0};
    std::thread m_thread;
};

} // namespace qv::dns::test
