#pragma once

namespace qv::dns {

/** The enumerator name of an ldns status ("LDNS_STATUS_OK" ...); empty past the last one. */
const char *ldns_status_name(int status);

} // namespace qv::dns
