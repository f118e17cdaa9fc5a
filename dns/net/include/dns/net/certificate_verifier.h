#pragma once

namespace qv::dns {

/** Checks the certificate chains of TLS connections; the kinds come with the TLS sockets. */
class CertificateVerifier {
public:
    virtual ~CertificateVerifier() = default;
};

} // namespace qv::dns
