// The client's configuration reader over arbitrary TOML text: every document the parser
// accepts is read whole, accepted or rejected, never a crash.
// toml++ 3.3 asserts, in builds without NDEBUG, that a table header starts with a key
// character before it reports the error for one that does not ("[!]"); release builds (and
// this target) get the parse error.
#define TOML_ASSERT(expr) static_cast<void>(0)

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/velmora_config.h"
#include "vpn/vpn_dns_validate.h"

// The reader checks each dns_upstreams entry with the core's upstream check, which needs the
// whole DNS upstream library: here every entry passes (the address parsers have targets of
// their own).
qv::VpnErrorCode qv::vpn_validate_dns_upstream(const char *) {
    return qv::VPN_EC_NOERROR;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        qv::Logger::set_callback([](qv::LogLevel, std::string_view) {});
        return true;
    }();
    (void) quiet;
    toml::table root;
    try {
        root = toml::parse(std::string_view(reinterpret_cast<const char *>(data), size));
    } catch (const toml::parse_error &) {
        return 0;
    }
    (void) qv::build_config(root);
    return 0;
}
