#pragma once

#include <openssl/base.h>

#include "net/tls.h"
#include "vpn/upstream_owner.h"

namespace qv::upstream_tls {

/** Sets what the endpoint record decides for the TLS client: the server name, the extra
    buffer and the ClientHello random with its mask. */
void set_endpoint_params(MakeSslParams &params, const VpnEndpoint &endpoint);

/** Checks the endpoint's certificate with the client's handler under the endpoint's verify
    name (its name where that is empty). 1: trusted; 0: refused or no handler. */
int verify_endpoint(UpstreamOwner *parent, X509_STORE_CTX *ctx);

} // namespace qv::upstream_tls
