/*
 * Completes TLS client parameters from the endpoint record, creates the client object and checks
 * the endpoint's certificate. The record's values replace whatever the caller had put into the
 * same fields, because make_endpoint_ssl applies them last. The verdict on a certificate is left
 * to the handler that the owner supplies.
 */
#include "endpoint_tls.h"

#include <openssl/ssl.h>

#include "net/cert_verify.h"

namespace qv::upstream_tls {

namespace {

std::span<const uint8_t> bytes_of(const VpnBytes &b) {
    return b.data != nullptr ? std::span<const uint8_t>(b.data, b.size) : std::span<const uint8_t>{};
}

} // namespace

void set_endpoint_params(MakeSslParams &params, const VpnEndpoint &endpoint) {
    params.sni = endpoint.name != nullptr ? endpoint.name : "";
    // These spans borrow the endpoint's memory, so the record must stay alive while the parameters
    // are in use.
    params.extra = bytes_of(endpoint.first_bytes);
    params.client_random = bytes_of(endpoint.client_random);
    params.client_random_mask = bytes_of(endpoint.client_random_mask);
}

SslPtr make_endpoint_ssl(
        MakeSslParams params, const VpnEndpoint &endpoint, const Logger &log, int32_t id, const char *func) {
    set_endpoint_params(params, endpoint);
    MakeSslResult made = make_ssl(params);
    if (auto *text = std::get_if<std::string>(&made)) {
        QV_LOG_(log, LOG_LEVEL_ERROR, "{}: [{}] {}", func, id, *text);
        return nullptr;
    }
    return std::move(std::get<SslPtr>(made));
}

int verify_endpoint(UpstreamOwner *parent, X509_STORE_CTX *ctx) {
    if (parent == nullptr || parent->cert_verify_handler().func == nullptr) {
        return 0;
    }
    const VpnEndpoint *endpoint = parent->upstream_settings().endpoint.get();
    const char *name = endpoint->verify_name != nullptr && *endpoint->verify_name != '\0' ? endpoint->verify_name
                                                                                          : endpoint->name;
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    CertVerifyContext context{tls_get_cert(ctx), tls_get_chain(ctx), ssl};
    const CertVerifyHandler &h = parent->cert_verify_handler();
    // Only a positive answer accepts the certificate; zero and negative answers both become 0.
    return h.func(name, endpoint, &context, h.arg) > 0 ? 1 : 0;
}

} // namespace qv::upstream_tls
