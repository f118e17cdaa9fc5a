/*
 * Asks the resolver for its certificates with a plain DNS TXT query for the provider name and
 * picks the best one. Each answer record goes through `txt_to_cert_info`, which checks the
 * signature and the dates and derives the shared key, so the choice is made among verified
 * certificates only. The keypair, the provider key, the name and the address must be set in the
 * `ServerInfo` beforehand.
 */
#include <stdbool.h>

#include <ldns/ldns.h>
#include <sodium.h>

#include "common/logger.h"
#include "common/socket_address.h"
#include "dns/upstream/dnscrypt/dnscrypt_exchange.h"
#include "dns/upstream/dnscrypt/dnscrypt_server_info.h"

// The certificate query of ServerInfo, apart from the parsing and the message encryption.
namespace qv::dns::dnscrypt {

static const Logger g_dnscrypt_fetch_log{"server_info"};

static constexpr const char *FETCH = "fetch_current_dnscrypt_cert";

coro::Task<ServerInfo::FetchResult> ServerInfo::fetch_current_dnscrypt_cert(
        EventLoop &loop, Millis timeout, const SocketFactory *factory, SocketFactory::SocketParameters params) const {
    if (server_public_key.size() != crypto_sign_PUBLICKEYBYTES) {
        co_return make_error(FE_INVALID_PUBLIC_KEY_LENGTH);
    }
    ldns_rdf *name = ldns_dname_new_frm_str(provider_name.c_str());
    if (name == nullptr) {
        co_return make_error(FE_DNS_REQUEST_FAILED, "",
                make_error(DE_ENCODE_ERROR, fmt::format("Provider name is not a domain name: {}", provider_name)));
    }
    // A query that was built owns `name` and frees it together with itself, so it must not be
    // freed separately.
    ldns_pkt_ptr query{ldns_pkt_query_new(name, LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_IN, LDNS_RD)};
    if (query == nullptr) {
        co_return make_error(FE_DNS_REQUEST_FAILED, "", make_error(DE_ENCODE_ERROR, "Out of memory"));
    }
    ldns_pkt_set_random_id(query.get());
    SocketAddress address(std::string_view{server_address});

    DnsExchangeResult reply
            = co_await dns_exchange_from_ldns_pkt(loop, timeout, address, *query, factory, std::move(params));
    query.reset();
    if (reply.error) {
        co_return make_error(FE_DNS_REQUEST_FAILED, "", reply.error);
    }

    CertInfo best;
    // The list belongs to `reply.reply`, which therefore has to outlive the loop.
    ldns_rr_list *answers = ldns_pkt_answer(reply.reply.get());
    size_t count = answers != nullptr ? ldns_rr_list_rr_count(answers) : 0;
    for (size_t i = 0; i < count; ++i) {
        TxtToCertInfoResult parsed = txt_to_cert_info(*ldns_rr_list_rr(answers, i));
        // One bad record does not end the search: a resolver may publish expired or unsupported
        // certificates next to a usable one.
        if (parsed.has_error()) {
            QV_LOG_(g_dnscrypt_fetch_log, LOG_LEVEL_WARN, "{}: [{}] {}", FETCH, provider_name, parsed.error()->str());
            continue;
        }
        const CertInfo &cert = *parsed;
        // The highest serial wins whatever the order of the records: with serials 5, 7 and 6, the
        // 7 replaces the 5 and the 6 is skipped.
        if (cert.serial < best.serial) {
            QV_LOG_(g_dnscrypt_fetch_log, LOG_LEVEL_WARN, "{}: [{}] Superseded by a previous certificate", FETCH, provider_name);
            continue;
        }
        if (cert.serial == best.serial) {
            // For equal serials the construction with the higher enumerator value wins, and a tie
            // keeps the certificate found first.
            if (best.es_version >= cert.es_version) {
                QV_LOG_(g_dnscrypt_fetch_log, LOG_LEVEL_WARN, "{}: [{}] Keeping the previous, preferred crypto construction", FETCH,
                        provider_name);
                continue;
            }
            QV_LOG_(g_dnscrypt_fetch_log, LOG_LEVEL_WARN, "{}: [{}] Upgrading the construction from {} to {}", FETCH, provider_name,
                    crypto_construction_name(best.es_version), crypto_construction_name(cert.es_version));
        }
        best = cert;
    }
    // `txt_to_cert_info` accepts just two constructions, neither of them `UNDEFINED`, so this
    // value means that no record was accepted.
    if (best.es_version == UNDEFINED) {
        co_return make_error(FE_NO_USABLE_CERTIFICATE);
    }
    co_return FetchInfo{best, reply.rtt};
}

} // namespace qv::dns::dnscrypt
