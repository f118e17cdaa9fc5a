// The certificate check of every endpoint TLS connection: the application's verdict on the
// chain, then the name (or, failing that, the IP address) the connection was made for.

#include <cstring>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/socket_address.h"
#include "vpn/vpn_session.h"

namespace qv {

namespace {

void send_alert(SSL *ssl, uint8_t alert) {
    if (ssl != nullptr) {
        // Inside the handshake the library may refuse to write; the handshake fails anyway.
        SSL_send_fatal_alert(ssl, alert);
    }
}

} // namespace

bool ssl_verify_callback(const char *host_name, const sockaddr *address, X509 *cert, STACK_OF(X509) *chain,
        SSL *ssl, void *arg, bool dns_upstream) {
    auto *vpn = static_cast<Vpn *>(arg);
    VpnVerifyCertificateEvent event{cert, chain, VPN_VERIFY_RESULT_TRUSTED, dns_upstream};
    vpn->raise(VPN_EVENT_VERIFY_CERTIFICATE, &event);
    if (event.result == VPN_VERIFY_RESULT_SKIP_HOST_CHECK) {
        return true;
    }
    bool trusted = event.result == VPN_VERIFY_RESULT_TRUSTED;
    if (!trusted) {
        errlog(vpn->log, "[{}] Failed to verify certificate", vpn->id);
        send_alert(ssl, SSL_AD_UNKNOWN_CA);
    }

    bool has_name = host_name != nullptr && host_name[0] != '\0';
    bool has_address = address != nullptr && (address->sa_family == AF_INET || address->sa_family == AF_INET6);
    if (!has_name && !has_address) {
        return trusted;
    }
    if (cert != nullptr && has_name && X509_check_host(cert, host_name, std::strlen(host_name), 0, nullptr) == 1) {
        return trusted;
    }
    if (cert != nullptr && has_address) {
        std::string ip = SocketAddress(address).host_str();
        if (!ip.empty() && X509_check_ip_asc(cert, ip.c_str(), 0) == 1) {
            return trusted;
        }
    }
    errlog(vpn->log, "[{}] Server host name or IP doesn't match certificate", vpn->id);
    send_alert(ssl, SSL_AD_CERTIFICATE_UNKNOWN);
    return false;
}

} // namespace qv
