// CIDR texts: parsing, printing, and the order against fixed ranges.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/cidr_range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const qv::CidrRange FIXED[] = {qv::CidrRange("10.0.0.0/8"), qv::CidrRange("::/0"), qv::CidrRange("")};
    qv::CidrRange range(std::string_view{reinterpret_cast<const char *>(data), size});
    (void) range.to_string();
    for (const auto &other : FIXED) {
        // A range contained in another is never ordered before or after it.
        if (other.contains(range) && range.valid() && other.valid() && (range < other || other < range)) {
            __builtin_trap();
        }
    }
    if (range.valid()) {
        qv::CidrRange again(range.to_string());
        if (!again.valid() || again.to_string() != range.to_string()) {
            __builtin_trap();
        }
    }
    return 0;
}
