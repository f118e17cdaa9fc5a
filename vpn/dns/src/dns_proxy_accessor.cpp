/*
 * Runs a DNS proxy inside the process, listening on loopback over UDP and TCP and forwarding
 * queries to the configured upstreams, optionally through a SOCKS5 listener. Starting builds the
 * settings, initializes the proxy, then reads back the addresses it listens on; both must be valid
 * or everything is torn down. Upstream certificates are passed to the handler supplied in the
 * parameters.
 */
#include "vpn/dns/dns_proxy_accessor.h"

#include <openssl/x509.h>

#include "common/utils.h"
#include "dns/proxy/dnsproxy.h"
#include "net/network_manager.h"

#ifndef VELMORA_DNS_BOOTSTRAP_1
// Only the first macro is tested, so a build that overrides it has to define the second one as
// well.
#define VELMORA_DNS_BOOTSTRAP_1 "9.9.9.9"
#define VELMORA_DNS_BOOTSTRAP_2 "149.112.112.112"
#endif

namespace qv {

namespace {

// In milliseconds: 604800000 / 1000 / 86400 = 7 days.
constexpr Millis LISTENER_IDLE_TIMEOUT{604800000};

dns::ListenerSettings loopback_listener(utils::TransportProtocol protocol) {
    dns::ListenerSettings listener;
    listener.address = "127.0.0.1";
    // Port 0 lets the system choose a free port, so the real one is known only after the proxy has
    // started; start() reads it back from the proxy's settings.
    listener.port = 0;
    listener.protocol = protocol;
    listener.persistent = true;
    listener.idle_timeout = LISTENER_IDLE_TIMEOUT;
    return listener;
}

struct X509Free {
    void operator()(X509 *x) const {
        X509_free(x);
    }
};
struct X509StackFree {
    void operator()(STACK_OF(X509) * s) const {
        // Frees the certificates along with the stack, so a certificate pushed onto it must not be
        // freed separately.
        sk_X509_pop_free(s, X509_free);
    }
};

X509 *decode_certificate(const std::vector<uint8_t> &der) {
    // d2i_X509 advances the pointer it is given, hence the local copy. The result belongs to the
    // caller and is null for empty or undecodable input.
    const uint8_t *p = der.data();
    return der.empty() ? nullptr : d2i_X509(nullptr, &p, long(der.size()));
}

} // namespace

const std::vector<std::string> &dns_proxy_builtin_bootstraps() {
    static const std::vector<std::string> bootstraps{VELMORA_DNS_BOOTSTRAP_1, VELMORA_DNS_BOOTSTRAP_2};
    return bootstraps;
}

DnsProxyAccessor::DnsProxyAccessor(Parameters parameters)
        : m_parameters(std::move(parameters)) {
}

DnsProxyAccessor::~DnsProxyAccessor() = default;

dns::DnsProxySettings DnsProxyAccessor::make_settings() const {
    dns::DnsProxySettings settings = dns::DnsProxySettings::get_default();
    // Both branches are existing vectors, so the reference binds to one of them without a copy;
    // the built-in list applies only when the parameters give none.
    const std::vector<std::string> &bootstraps
            = m_parameters.bootstraps.empty() ? dns_proxy_builtin_bootstraps() : m_parameters.bootstraps;
    int outbound_interface = vpn_network_manager_get_outbound_interface();

    // The defaults bring their own upstreams, which must not mix with the configured ones.
    settings.upstreams.clear();
    for (size_t i = 0; i < m_parameters.upstreams.size(); ++i) {
        const SystemDnsServer &server = m_parameters.upstreams[i];
        dns::UpstreamOptions options;
        options.address = server.address;
        options.bootstrap = bootstraps;
        if (server.resolved_host.has_value()) {
            options.resolved_server_ip = server.resolved_host->address();
        }
        // The id is the position in m_parameters.upstreams, so id 2 is the third configured
        // server.
        options.id = int32_t(i);
        // Zero means no interface is selected, and the option then stays unset.
        if (outbound_interface != 0) {
            options.outbound_interface = uint32_t(outbound_interface);
        }
        settings.upstreams.push_back(std::move(options));
    }

    settings.listeners.clear();
    settings.listeners.push_back(loopback_listener(utils::TP_UDP));
    settings.listeners.push_back(loopback_listener(utils::TP_TCP));

    if (m_parameters.socks_listener_address.has_value()) {
        const SocketAddress &socks = *m_parameters.socks_listener_address;
        dns::OutboundProxySettings proxy;
        proxy.protocol = dns::SOCKS5_UDP;
        // The outbound side takes a bare literal: no brackets around an IPv6 address.
        proxy.address = socks.host_str();
        proxy.port = socks.port();
        // An empty username means no authentication, even if a password is set.
        if (!m_parameters.socks_credentials.username.empty()) {
            proxy.auth_info = dns::OutboundProxyAuthInfo{
                    m_parameters.socks_credentials.username, m_parameters.socks_credentials.password};
        }
        settings.outbound_proxy = std::move(proxy);
        // That listener runs in this process: its accepted control connection and its relay
        // socket of each association count against the same descriptor limit.
        settings.outbound_proxy_descriptors_per_association = 2;
    }

    settings.enable_post_quantum_cryptography = post_quantum_group_enabled();
    return settings;
}

bool DnsProxyAccessor::start() {
    if (m_proxy != nullptr) {
        errlog(m_log, "Already started");
        return false;
    }
    m_proxy = std::make_unique<dns::DnsProxy>();
    dns::DnsProxyEvents events;
    // The callback captures this, so the accessor has to stay at the same address and outlive the
    // proxy's use of it.
    events.on_certificate_verification = [this](dns::CertificateVerificationEvent event) {
        return verify_certificate(event);
    };
    auto [ok, error] = m_proxy->init(make_settings(), std::move(events));
    if (!ok) {
        errlog(m_log, "Failed to initialize DNS proxy: {}", error != nullptr ? error->description() : "");
        // Dropping the proxy first makes stop() skip deinit() for an instance that never
        // initialized; stop() then only clears the addresses.
        m_proxy.reset();
        stop();
        return false;
    }
    // An error next to a true result is only a warning, and startup goes on.
    if (error != nullptr) {
        warnlog(m_log, "DNS proxy initialization warning: {}", error->description());
    }
    m_request_timeout = m_proxy->get_settings().request_timeout();
    // These settings come from the running proxy, not from make_settings(), whose listeners still
    // have port 0.
    for (const dns::ListenerSettings &listener : m_proxy->get_settings().listeners) {
        SocketAddress address(listener.address, listener.port);
        if (listener.protocol == utils::TP_UDP) {
            m_udp_address = address;
        } else if (listener.protocol == utils::TP_TCP) {
            m_tcp_address = address;
        }
    }
    if (m_udp_address.valid() && m_tcp_address.valid()) {
        return true;
    }
    // Names the missing protocol: a valid UDP address means TCP is the one absent. If both are
    // absent, UDP is reported.
    errlog(m_log, "DNS proxy is not listening for queries over {}", m_udp_address.valid() ? "TCP" : "UDP");
    stop();
    return false;
}

// Can be called repeatedly or before start(): without a proxy it just resets the addresses.
// Afterwards start() can be used again.
void DnsProxyAccessor::stop() {
    if (m_proxy != nullptr) {
        m_proxy->deinit();
        m_proxy.reset();
    }
    m_udp_address = SocketAddress();
    m_tcp_address = SocketAddress();
}

// An empty optional accepts the certificate, while a string rejects it and gives the reason.
// Without a handler function, every certificate is rejected.
std::optional<std::string> DnsProxyAccessor::verify_certificate(const dns::CertificateVerificationEvent &event) const {
    std::unique_ptr<X509, X509Free> leaf(decode_certificate(event.certificate));
    std::unique_ptr<STACK_OF(X509), X509StackFree> chain(sk_X509_new_null());
    for (const std::vector<uint8_t> &der : event.chain) {
        if (X509 *cert = decode_certificate(der); cert != nullptr && chain != nullptr) {
            if (sk_X509_push(chain.get(), cert) == 0) {
                // A failed push leaves ownership here, so the certificate has to be freed by hand.
                X509_free(cert);
            }
        } else {
            // Reached when decoding failed or there is no stack; X509_free accepts null. An
            // undecodable chain entry is skipped and the rest are still passed on.
            X509_free(cert);
        }
    }
    const CertVerifyHandler &handler = m_parameters.cert_verify_handler;
    // The context borrows raw pointers that the unique pointers free on return, so they are valid
    // only during the handler call. The leaf is null if it could not be decoded.
    CertVerifyContext context{leaf.get(), chain.get(), nullptr, true};
    // Only a positive result accepts; zero and negative values both reject.
    if (handler.func != nullptr && handler.func(nullptr, nullptr, &context, handler.arg) > 0) {
        return std::nullopt;
    }
    return "Verification failed";
}

} // namespace qv
