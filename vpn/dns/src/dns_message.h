#pragma once

// The DNS packet helpers as this module uses them. The packet helpers' record-type names
// clash with the resolver's, so they stay in dns_message.cpp and nothing here names them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/defs.h"

namespace qv::dns_message {

enum Kind {
    KIND_INVALID, ///< not a DNS message; `error` holds the parser's text
    KIND_QUERY,   ///< a query with a question
    KIND_ANSWER,  ///< a response with NOERROR and a question
    KIND_OTHER,   ///< anything else (an error response, no question)
};

struct Address {
    Uint8Vector bytes; ///< 4 or 16
    uint32_t ttl;
};

struct Parsed {
    Kind kind = KIND_INVALID;
    uint16_t id = 0;
    std::string error;
    /** The question name (queries). */
    std::string qname;
    /** Answers: the question name, CNAME ends, owners of address and SVCB/HTTPS records. */
    std::vector<std::string> names;
    /** Answers: A and AAAA records in order. */
    std::vector<Address> addresses;
    /** Answers: the parsed message, for `strip_ech`. */
    std::shared_ptr<void> packet;
};

Parsed parse(Uint8View wire);

/** A recursive query for `name`, A or AAAA; the query id and bytes, or the error text. */
struct Query {
    uint16_t id = 0;
    Uint8Vector wire;
    std::string error;
};
Query make_query(std::string_view name, bool aaaa);

/** The answer without its "ech" parameters; none when nothing was removed or it cannot be written. */
std::optional<Uint8Vector> strip_ech(const Parsed &answer);

} // namespace qv::dns_message
