#pragma once

#include <openssl/base.h>

#include "common/logger.h"
#include "net/tls.h"
#include "vpn/upstream_owner.h"

namespace qv::upstream_tls {

/** Sets what the endpoint record decides for the TLS client: the server name, the extra
    buffer and the ClientHello random with its mask. */
void set_endpoint_params(MakeSslParams &params, const VpnEndpoint &endpoint);

/** A TLS client object for the endpoint: `params` completed by `set_endpoint_params`. Null when
    it cannot be made, after an error line in `log` under `func` for upstream `id`. */
SslPtr make_endpoint_ssl(
        MakeSslParams params, const VpnEndpoint &endpoint, const Logger &log, int32_t id, const char *func);

/** Checks the endpoint's certificate with the client's handler under the endpoint's verify
    name (its name where that is empty). 1: trusted; 0: refused or no handler. */
int verify_endpoint(UpstreamOwner *parent, X509_STORE_CTX *ctx);

} // namespace qv::upstream_tls
