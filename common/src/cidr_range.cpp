/*
 * Turns address text or raw bytes into a masked IPv4 or IPv6 range and answers ordering and
 * containment questions about it. Text is trimmed and split at the slash, its address part goes
 * through the string parsers to inet_pton, and both constructors end in `init`, which builds the
 * mask and clears the host bits. A failed step stores its message in `m_error` and ends
 * construction there. The comparisons use only the address, mask and prefix length and do not
 * consult that message, while `to_string` prints it in place of the address.
 */
#include "common/cidr_range.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <arpa/inet.h>

#include "common/text_utils.h"

namespace qv {

namespace {

constexpr size_t MAX_IPV4_TEXT = 15;
constexpr size_t MAX_IPV6_TEXT = 45;
// Digits only, the whole text, fitting 64 bits.
bool parse_prefix(std::string_view text, uint64_t &out) {
    if (text.empty()) {
        return false;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        uint64_t digit = uint64_t(c - '0');
        // True exactly when value * 10 + digit would exceed UINT64_MAX. It is tested before
        // multiplying, because unsigned arithmetic wraps silently and a huge number could pass as
        // a small prefix.
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

} // namespace

std::string ErrorCodeText<CidrError>::operator()(CidrError code) const {
    if (code == CidrError::ADDRESS_TOO_LONG) {
        return "Address string too long";
    }
    return "Failed to parse string to network address";
}

CidrRange::CidrRange(std::string_view text) {
    if (text.empty()) {
        m_error = "Empty CIDR range string";
        return;
    }
    auto [address_part, prefix_part] = utils::split2_by(utils::trim(text), '/', true);

    auto address = get_address_from_string(address_part);
    if (address.has_error()) {
        m_error = address.error()->str();
        return;
    }
    uint64_t prefix_len = 8 * address->size();
    if (!prefix_part.empty() && !parse_prefix(prefix_part, prefix_len)) {
        m_error = "Invalid prefix length";
        return;
    }
    init(address->size(), address->data(), prefix_len);
}

// An empty address is accepted as well; `init` then admits only prefix length 0.
CidrRange::CidrRange(Uint8View address, size_t prefix_len) {
    if (address.size() != 0 && address.size() != 4 && address.size() != 16) {
        m_error = "Invalid address length";
        return;
    }
    init(address.size(), address.data(), prefix_len);
}

void CidrRange::init(size_t length, const uint8_t *bytes, size_t prefix_len) {
    if (8 * length < prefix_len) {
        m_error = "Invalid prefix length";
        return;
    }
    m_address.assign(length, 0);
    m_mask.assign(length, 0);
    m_prefix_len = prefix_len;
    if (prefix_len > 0) {
        // n is the byte holding the last prefix bit. For /20, n = 19 / 8 = 2 and that byte is 0xff
        // << 4 cut to 0xf0; for /24, n is still 2 and the shift is 0, giving 0xff. Prefix 0 stays
        // out of this branch because prefix_len - 1 would wrap.
        size_t n = (prefix_len - 1) / 8;
        for (size_t i = 0; i < n; ++i) {
            m_mask[i] = 0xff;
        }
        m_mask[n] = uint8_t(0xff << (8 - (prefix_len - 8 * n)));
    }
    for (size_t i = 0; i < length; ++i) {
        m_address[i] = bytes[i] & m_mask[i];
    }
}

Result<std::vector<unsigned char>, CidrError> CidrRange::get_address_from_string(std::string_view text) {
    size_t dot = text.find('.');
    if (text.empty() || dot == text.npos) {
        return get_ipv6_address_from_string(text);
    }
    size_t last_colon = text.rfind(':');
    if (last_colon == text.npos) {
        return get_ipv4_address_from_string(text);
    }
    // An IPv6 address ending in dotted IPv4: rewrite the tail as two hex groups.
    auto tail = get_ipv4_address_from_string(text.substr(last_colon + 1));
    if (tail.has_error()) {
        return tail;
    }
    const auto &v4 = *tail;
    std::string rebuilt = fmt::format("{}{:x}:{:x}", text.substr(0, last_colon + 1), (v4[0] << 8) | v4[1],
            (v4[2] << 8) | v4[3]);
    return get_ipv6_address_from_string(rebuilt);
}

// inet_pton into `bytes` bytes; on failure the errno text for the error message.
static std::optional<std::vector<unsigned char>> convert(
        std::string_view text, int family, size_t bytes, std::string &error_text) {
    char buf[MAX_IPV6_TEXT + 1];
    // inet_pton stops at the first NUL, so text with one inside would be judged by its beginning
    // alone. The size limit leaves room in `buf` for the terminator.
    if (text.size() > MAX_IPV6_TEXT || text.find('\0') != text.npos) {
        error_text = strerror(EINVAL);
        return std::nullopt;
    }
    std::copy(text.begin(), text.end(), buf);
    buf[text.size()] = '\0';
    std::vector<unsigned char> out(bytes);
    if (inet_pton(family, buf, out.data()) != 1) {
        error_text = strerror(errno);
        return std::nullopt;
    }
    return out;
}

Result<std::vector<unsigned char>, CidrError> CidrRange::get_ipv4_address_from_string(std::string_view text) {
    if (text.size() > MAX_IPV4_TEXT) {
        return make_error(CidrError::ADDRESS_TOO_LONG);
    }
    std::string error_text;
    auto bytes = convert(text, AF_INET, 4, error_text);
    if (!bytes) {
        return make_error(CidrError::ADDRESS_PARSE_FAILED, std::move(error_text));
    }
    return std::move(*bytes);
}

Result<std::vector<unsigned char>, CidrError> CidrRange::get_ipv6_address_from_string(std::string_view text) {
    if (text.size() > MAX_IPV6_TEXT) {
        return make_error(CidrError::ADDRESS_TOO_LONG);
    }
    std::string error_text;
    auto bytes = convert(text, AF_INET6, 16, error_text);
    if (!bytes) {
        return make_error(CidrError::ADDRESS_PARSE_FAILED, std::move(error_text));
    }
    return std::move(*bytes);
}

std::string CidrRange::to_string() const {
    if (!m_error.empty()) {
        return fmt::format("{}/{}", m_error, m_prefix_len);
    }
    char buf[INET6_ADDRSTRLEN] = {};
    if (m_address.size() == 4) {
        inet_ntop(AF_INET, m_address.data(), buf, sizeof(buf));
    } else if (m_address.size() == 16) {
        inet_ntop(AF_INET6, m_address.data(), buf, sizeof(buf));
    }
    return fmt::format("{}/{}", buf, m_prefix_len);
}

bool CidrRange::operator<(const CidrRange &other) const {
    if (m_address.size() != other.m_address.size()) {
        return m_address.size() < other.m_address.size();
    }
    int c = memcmp(m_address.data(), other.m_address.data(), m_address.size());
    bool smaller = c < 0 || (c == 0 && m_prefix_len < other.m_prefix_len);
    return smaller && !contains(other);
}

bool CidrRange::contains(const CidrRange &other) const {
    if (m_address.size() != other.m_address.size()) {
        return false;
    }
    for (size_t i = 0; i < m_address.size(); ++i) {
        // The other mask must cover this one, so a /16 cannot contain a /8. After that, only the
        // bits under this mask have to agree.
        if ((m_mask[i] & other.m_mask[i]) != m_mask[i]) {
            return false;
        }
        if (((m_address[i] ^ other.m_address[i]) & m_mask[i]) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace qv

bool is_private_ipv4(const in_addr *address) {
    if (address == nullptr) {
        return false;
    }
    // The shifts need host byte order. Keeping the top 12 bits makes 0xac1 match 172.16 through
    // 172.31.
    uint32_t a = ntohl(address->s_addr);
    return (a >> 24) == 10             // 10.0.0.0/8
            || (a >> 16) == 0xa9fe     // 169.254.0.0/16
            || (a >> 20) == 0xac1      // 172.16.0.0/12
            || (a >> 16) == 0xc0a8;    // 192.168.0.0/16
}
