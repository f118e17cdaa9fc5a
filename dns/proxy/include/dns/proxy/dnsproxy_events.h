#pragma once

#include <functional>

#include "dns/proxy/dnsproxy_error.h"
#include "dns/net/certificate_verifier.h"
#include "dns/net/socket_factory.h"

namespace qv::dns {

/** The record of one processed query, reported through `DnsProxyEvents::on_request_processed`. */
struct QueryProcessedEvent;

/** The callbacks of a DNS proxy; an empty member is never called. All run on the proxy's thread. */
struct DnsProxyEvents {
    /** A query has been finished; the record is the proxy's, copy what must be kept. */
    std::function<void(const QueryProcessedEvent &)> on_request_processed;
    /** Set: encrypted upstreams' chains are checked by this in place of the system verifier. */
    OnCertificateVerificationFn on_certificate_verification;
    /** Called for every socket before it connects; an error fails that socket. */
    SocketFactory::OnSocketCreated on_socket_created;
};

} // namespace qv::dns
