#include "dns/net/uv.h"

namespace qv {

std::string ErrorCodeText<uv_errno_t>::operator()(uv_errno_t code) const {
    // uv_strerror has a text for every libuv code and "Unknown system error" otherwise;
    // uv_err_name tells the two apart without leaking.
    char name[64];
    uv_err_name_r(int(code), name, sizeof(name));
    if (std::string_view(name).starts_with("Unknown system error")) {
        return fmt::format("Unknown error: {}", int(code));
    }
    return uv_strerror(int(code));
}

} // namespace qv
