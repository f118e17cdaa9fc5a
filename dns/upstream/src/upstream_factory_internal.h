#pragma once

#include "dns/upstream/stamp/server_stamp.h"
#include "dns/upstream/upstream_factory.h"

namespace qv::dns {

/**
 * The options of the upstream a stamp describes: its address in the protocol's scheme
 * (DoH keeps the user information written before the stamp), the stamp's numeric address
 * as `resolved_server_ip`, and its hashes appended to `pins` as TBS digests (a hash that
 * is not 32 bytes long is UCE_INVALID_STAMP).
 */
Result<UpstreamOptions, UpstreamFactory::UpstreamCreateError> sdns_upstream_options(
        const UpstreamOptions &options, const ServerStamp &stamp, CertFingerprints &pins);

} // namespace qv::dns
