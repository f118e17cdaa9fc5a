/*
 * Frees a stamp record together with all it owns; each hash buffer goes before the array, because
 * its pointer is read from there, and the record itself goes last.
 */
#include "common/dns_stamp.h"

#include <cstdlib>

void dns_stamp_free(DnsStampRecord *record) {
    if (record == nullptr) {
        return;
    }
    std::free(record->path);
    std::free(record->server_address);
    std::free(record->provider_name);
    std::free(record->server_public_key.data);
    for (uint32_t i = 0; record->hashes.data != nullptr && i < record->hashes.size; ++i) {
        std::free(record->hashes.data[i].data);
    }
    std::free(record->hashes.data);
    std::free(record->properties);
    std::free(record);
}

void dns_string_free(char *s) {
    std::free(s);
}
