#pragma once

// The stamp code as plain functions on plain records, for callers that cannot use the
// classes. Records, texts and byte arrays come from malloc; release records with
// dns_stamp_free and texts with dns_string_free (or free).

#include "common/dns_stamp.h"

using DnsStamp = DnsStampRecord;

/**
 * Parses a stamp, an upstream URL or a bare address. Null on failure, and `*error` (when
 * `error` is not null) receives a new copy of the error's long text, or null for an empty text.
 */
DnsStamp *dns_stamp_from_str(const char *text, char **error);
/** The stamp text ("sdns://..."), or a URL for a record without properties; null when empty. */
char *dns_stamp_to_str(const DnsStamp *stamp);
/** A readable URL; a DNSCrypt stamp is shown as its stamp text. Null when empty. */
char *dns_stamp_pretty_url(const DnsStamp *stamp);
/** A readable URL; a DNSCrypt stamp is shown as "dnscrypt://<provider>". Null when empty. */
char *dns_stamp_prettier_url(const DnsStamp *stamp);
