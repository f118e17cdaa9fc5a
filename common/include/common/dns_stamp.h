#pragma once

#include <cstdint>

/** Owned bytes of a DNS stamp record (`malloc`ed, or null). */
struct DnsStampBytes {
    uint8_t *data;
    uint32_t size;
};

/**
 * The plain, zero-initialised record the DNS-stamp conversion hands out. Every owned part
 * is allocated with the `malloc` family; `dns_stamp_free` releases the record and all of it.
 */
struct DnsStampRecord {
    int32_t protocol;
    char *server_address; // owned, or null
    char *provider_name;  // owned, or null
    char *path;           // owned, or null
    DnsStampBytes server_public_key;
    struct {
        DnsStampBytes *data; // owned array of owned byte buffers, or null
        uint32_t size;
    } hashes;
    uint32_t *properties; // owned, null when the stamp has none
};

/** Frees every owned part of `record`, then the record itself. Null is ignored. */
void dns_stamp_free(DnsStampRecord *record);

/** Frees a string handed out by the DNS-stamp conversion. Null is ignored. */
void dns_string_free(char *s);
