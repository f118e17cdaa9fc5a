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
