#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "common/defs.h"
#include "common/error.h"

namespace qv {

enum class CidrError : int32_t {
    ADDRESS_TOO_LONG = 0,
    ADDRESS_PARSE_FAILED = 1,
};

template <>
struct ErrorCodeText<CidrError> {
    std::string operator()(CidrError code) const;
};

/**
 * An IPv4 or IPv6 network: address and prefix length. Never throws: bad input gives an
 * invalid range, whose `error()` says why (a valid range has an empty error).
 *
 * The order makes a range equivalent to every range inside it and every range containing
 * it, so an ordered set of non-overlapping ranges finds the range holding an address with
 * `equal_range` on the address's full-length range.
 */
class CidrRange {
public:
    /** "address", "address/prefix"; blanks around both parts are trimmed. */
    explicit CidrRange(std::string_view text);
    /** 4 or 16 address bytes (host bits are cleared); 0 bytes with prefix 0 give an empty valid range. */
    CidrRange(Uint8View address, size_t prefix_len);

    /** Address text to 4 or 16 bytes; the family is chosen by the text (IPv6 may end in dotted IPv4). */
    static Result<std::vector<unsigned char>, CidrError> get_address_from_string(std::string_view text);
    /** At most 15 characters, else ADDRESS_TOO_LONG. */
    static Result<std::vector<unsigned char>, CidrError> get_ipv4_address_from_string(std::string_view text);
    /** At most 45 characters, else ADDRESS_TOO_LONG. */
    static Result<std::vector<unsigned char>, CidrError> get_ipv6_address_from_string(std::string_view text);

    /** "address/prefix"; for an invalid range "<error>/0". */
    std::string to_string() const;

    bool operator<(const CidrRange &other) const;
    /** Same family, a prefix not longer than the other's, and the same network bits. */
    bool contains(const CidrRange &other) const;

    /** Network bytes (host bits zero); empty while invalid. */
    const std::vector<uint8_t> &get_address() const {
        return m_address;
    }
    const std::vector<uint8_t> &get_mask() const {
        return m_mask;
    }
    size_t get_prefix_len() const {
        return m_prefix_len;
    }
    /** Empty for a valid range. */
    const std::string &get_error() const {
        return m_error;
    }
    bool valid() const {
        return m_error.empty();
    }

private:
    void init(size_t length, const uint8_t *bytes, size_t prefix_len);

    std::vector<uint8_t> m_address;
    std::vector<uint8_t> m_mask;
    uint64_t m_prefix_len = 0;
    std::string m_error;
};

} // namespace qv

/** 10.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12 or 192.168.0.0/16; null gives false. */
bool is_private_ipv4(const in_addr *address);
