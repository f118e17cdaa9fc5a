/*
 * Holds the parts of a socket that do not depend on its transport: its id, its parameters and the
 * descriptor callback, plus the text form of error codes and peer addresses. prepare_descriptor
 * and get_peer both work through get_fd and accept that there may be no descriptor yet.
 * connect_peer checks the arguments of a connect call and hands back the address to connect to.
 */
#include "dns/net/socket.h"

#include <array>
#include <atomic>

#include "common/net_utils.h"

namespace qv {

// The code itself is the index, so the texts must stay in the order of the SocketError values. The
// count must match too: a missing text would leave a null pointer at the end of the array. Code 18
// is past the last index, 17, and gives "Unknown socket error: 18".
std::string ErrorCodeText<dns::SocketError>::operator()(dns::SocketError code) const {
    static constexpr std::array<const char *, 18> TEXTS = {
            "Sockets error",
            "Socket slready connected",
            "Error preparing socket",
            "Failed to set timeout",
            "Timed out",
            "Connection refused",
            "Non-existent connection ID",
            "Duplicate connection ID",
            "Invalid connection state",
            "Unexpected data",
            "UDP association terminated",
            "UDP association not found",
            "Bad proxy reply",
            "TLS error",
            "Proxy error",
            "Async operation in progress",
            "Failed to bind socket to interface",
            "Invalid socket parameters",
    };
    if (size_t(code) < TEXTS.size()) {
        return TEXTS[size_t(code)];
    }
    return fmt::format("Unknown socket error: {}", int(code));
}

namespace dns {

// Atomic, so sockets created on different threads still get distinct ids.
static std::atomic<uint64_t> g_next_socket_id{0};

std::string address_variant_str(const AddressVariant &peer) {
    if (const auto *addr = std::get_if<SocketAddress>(&peer)) {
        return fmt::format("variant({})", addr->str());
    }
    const auto &np = std::get<NamePort>(peer);
    return fmt::format("variant({}:{})", np.name, np.port);
}

Socket::Socket(std::string log_name, SocketParameters parameters, PrepareFdCallback prepare_fd)
        : m_log(std::move(log_name))
        , m_id(g_next_socket_id.fetch_add(1))
        , m_parameters(std::move(parameters))
        , m_prepare_fd(prepare_fd) {
}

// Having no callback or no descriptor counts as success. Only an error from the callback is
// reported, wrapped in SE_PREPARE_ERROR.
Error<SocketError> Socket::prepare_descriptor(const SocketAddress &peer) const {
    if (m_prepare_fd.func == nullptr) {
        return {};
    }
    if (std::optional<int> fd = get_fd()) {
        if (auto error = m_prepare_fd.func(m_prepare_fd.arg, *fd, peer, m_parameters.outbound_interface)) {
            return make_error(SE_PREPARE_ERROR, fmt::format("Failed to prepare descriptor: {}", error->str()));
        }
    }
    return {};
}

// A null peer or a NamePort is rejected, as no name is resolved here. The peer is checked before
// the connected flag, so a bad peer wins when both are wrong.
Result<SocketAddress, SocketError> Socket::connect_peer(const ConnectParameters &params, bool connected) const {
    const SocketAddress *peer = params.peer ? std::get_if<SocketAddress>(params.peer) : nullptr;
    if (peer == nullptr) {
        return make_error(SE_INVALID_SOCKET_PARAMETERS, "Peer must be a socket address");
    }
    if (connected) {
        return make_error(SE_ALREADY_CONNECTED);
    }
    return *peer;
}

SocketAddress Socket::get_peer() const {
    std::optional<int> fd = get_fd();
    if (!fd.has_value()) {
        return {};
    }
    return utils::get_peer_address(*fd).value_or(SocketAddress{});
}

} // namespace dns
} // namespace qv
