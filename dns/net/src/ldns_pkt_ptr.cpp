/*
 * Deletes an ldns packet through ldns_pkt_free, which releases its records too.
 */
#include <stdbool.h>

#include <ldns/packet.h>

#include "dns/net/ldns_pkt_ptr.h"

void qv::dns::LdnsPktDeleter::operator()(ldns_pkt *pkt) const {
    ldns_pkt_free(pkt);
}
