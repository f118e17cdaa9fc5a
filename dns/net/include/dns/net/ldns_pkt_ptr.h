#pragma once

#include <memory>

// ldns's packet type, declared without ldns's headers (they redefine bool in C++).
typedef struct ldns_struct_pkt ldns_pkt;

namespace qv::dns {

struct LdnsPktDeleter {
    void operator()(ldns_pkt *pkt) const;
};

/** An owned parsed DNS packet, freed with `ldns_pkt_free`. */
using ldns_pkt_ptr = std::unique_ptr<ldns_pkt, LdnsPktDeleter>;

} // namespace qv::dns
