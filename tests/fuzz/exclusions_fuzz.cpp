// Exclusion lists and lookups over arbitrary text: the input is both the list and the names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vpn/domain_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    qv::DomainFilter filter;
    filter.update_exclusions(0, text);
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find_first_of(" \n", start);
        std::string_view word = text.substr(start, end == text.npos ? text.npos : end - start);
        filter.match_domain(word);
        qv::DomainFilter::classify_exclusion_entry(word);
        filter.match_tag({qv::SocketAddress(word), ""});
        start = end == text.npos ? text.size() : end + 1;
    }
    for (std::string_view name : filter.exact_domains()) {
        // Every exact entry matches its own name (a name left with "www." is looked up without it).
        if (!name.starts_with("www.") && !filter.match_domain(name)) {
            __builtin_trap();
        }
    }
    return 0;
}
